#include "sandbox/execute/execute.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "api/runtime_assembly/sandbox_policy.h"
#include "commands/linked_folders/folder_records.h"
#include "framework/async_runtime.h"
#include "mcp/bundled_node.h"
#include "sandbox/execute/bridge/bridge_calls.h"
#include "json/record_value.h"
#include "sandbox/execute/audit/audit_store.h"
#include "sandbox/execute/guards.h"
#include "sandbox/execute/layout.h"
#include "sandbox/execute/node/path_shim_script.h"
#include "sandbox/execute/node/runner_script.h"
#include "sandbox/execute/node/sandbox_process.h"
#include "sandbox/execute/node/shell_runner.h"
#include "sandbox/execute/outputs.h"
#include "sandbox/execute/result.h"
#include "sandbox/execute/scratch.h"
#include "sandbox/execute/write_back.h"
#include "sandbox/execute/write_back/write_back_decisions.h"
#include "util/file_access.h"
#include "json/pretty.h"
#include "util/text.h"

namespace zarvo::sandbox {

namespace fs = std::filesystem;
namespace ai = commands::ai;

namespace {

// A sweep takes only folders left for a minute or more, so one a minute finds
// all there is to find; each lists every entry of /var/tmp and /tmp.
bool scratch_sweep_due() {
  static std::atomic<std::int64_t> next{0};
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  std::int64_t due = next.load();
  return now >= due && next.compare_exchange_strong(due, now + 60);
}

MountFolderLookup linked_folder_lookup() {
  return [](const std::string& id) -> std::expected<std::optional<MountFolder>, std::string> {
    auto folder = commands::linked_folders::linked_folder_get(id);
    if (!folder) return std::unexpected(folder.error());
    if (!*folder) return std::nullopt;
    return MountFolder{(*folder)->id, (*folder)->root_path, (*folder)->allow_write};
  };
}

// The catalogue's servers cut down to the loaded bindings, with their counts.
std::vector<ai::McpCodeModeServerBinding> group_by_server(const ai::McpCodeModeCatalog& catalog,
                                                          const std::set<std::string>& loaded_runtime_names) {
  std::vector<ai::McpCodeModeServerBinding> servers;
  for (const auto& tool : catalog.tools) {
    if (!loaded_runtime_names.contains(tool.runtime_name)) continue;
    auto it = std::find_if(servers.begin(), servers.end(), [&](const auto& s) { return s.server_id == tool.server_id; });
    if (it == servers.end()) {
      ai::McpCodeModeServerBinding server;
      server.server_id = tool.server_id;
      server.server_label = tool.server_label;
      server.namespace_name = tool.namespace_name;
      for (const auto& known : catalog.servers) {
        if (known.server_id == tool.server_id) {
          server.server_label = known.server_label;
          server.namespace_name = known.namespace_name;
        }
      }
      servers.push_back(std::move(server));
      it = std::prev(servers.end());
    }
    it->tools.push_back(tool);
    ++it->tool_count;
    if (tool.executable) ++it->executable_tool_count;
  }
  return servers;
}

std::expected<void, std::string> write_in_run_dir(const fs::path& dir, const std::string& name, std::string_view text,
                                                  std::string_view failure) {
  auto written = util::write_file_beneath(dir, name, text, {.create_dirs = false, .sync = false});
  if (!written) return std::unexpected(fmt::format("{}{}", failure, written.error().text));
  return {};
}

}  // namespace

std::expected<SandboxExecuteResult, std::string> run_sandbox_execution(const SandboxExecutionServices& services,
                                                                       const api::SandboxPolicy& effective_policy,
                                                                       SandboxExecuteInput input,
                                                                       const ai::McpCodeModeCatalog& catalog,
                                                                       std::optional<framework::CancellationToken> cancel) {
  // 1. Policy: the run's own copy is always enabled.
  api::SandboxPolicy policy = effective_policy;
  policy.enabled = true;
  if (auto broken = validate_sandbox_policy(policy); !broken.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < broken.size(); ++i) joined += (i ? "; " : "") + broken[i];
    return std::unexpected(fmt::format("Invalid sandbox policy: {}", joined));
  }
  // 2-4. Mode, code and the script checks.
  const std::string mode = input.mode.value_or("script");
  if (mode != "script" && mode != "bash") return std::unexpected(fmt::format("Unsupported sandbox execute mode: {}", mode));
  if (util::trim_unicode(input.code).empty()) return std::unexpected(std::string("Sandbox execute code cannot be empty"));
  std::vector<ai::McpCodeModeToolBinding> loaded;
  if (mode == "bash") {
    if (!input.loaded_tools.empty()) return std::unexpected(std::string("zarvo_bash does not support loaded MCP bindings"));
  } else {
    auto checked = check_script(catalog, input.code, input.loaded_tools);
    if (!checked) return std::unexpected(checked.error());
    loaded = std::move(*checked);
  }
  // The conversation names the folder the outputs are copied to: a bad one
  // is refused before the code runs, not after.
  if (input.conversation_id) {
    if (auto checked = check_attachment_conversation_id(*input.conversation_id); !checked) {
      return std::unexpected(checked.error());
    }
  }
  // 5-7. Id, data folder, clean-up (whose failures never stop the run).
  const std::string execution_id = new_execution_id(input.execution_id);
  if (!services.data_dir) return std::unexpected(fmt::format("Failed to resolve app data dir: {}", services.data_dir.error()));
  const fs::path& data_dir = *services.data_dir;
  (void)cleanup_old_executions(executions_root(data_dir), RETENTION_SECONDS);
  (void)cleanup_old_audit_records(audit_dir(data_dir), RETENTION_SECONDS);
  if (scratch_sweep_due()) (void)sweep_stale_scratch_runs(services.scratch_parents);
  // 8-9. Layout and marker; from here every way out clears the marker.
  if (auto claimed = claim_execution_id(data_dir, execution_id); !claimed) {
    return std::unexpected(fmt::format("Failed to create sandbox layout: {}", claimed.error()));
  }
  auto kept_made = create_execution_layout(data_dir, execution_id);
  if (!kept_made) return std::unexpected(fmt::format("Failed to create sandbox layout: {}", kept_made.error()));
  const SandboxExecutionLayout kept = std::move(*kept_made);
  if (auto marked = mark_execution_active(kept); !marked) {
    return std::unexpected(fmt::format("Failed to mark sandbox execution active: {}", marked.error()));
  }
  ActiveMarkerGuard marker(kept);
  // The run itself works outside the data folder, whose path the code must
  // not learn; every way out from here carries its files into `kept`, before
  // the marker goes.
  auto scratch = ScratchRun::create(services.scratch_parents, kept);
  if (!scratch) return std::unexpected(fmt::format("Failed to create sandbox layout: {}", scratch.error()));
  const SandboxExecutionLayout& layout = scratch->layout();

  // 10. Loaded bindings grouped by server.
  std::set<std::string> loaded_runtime_names;
  for (const auto& b : loaded) loaded_runtime_names.insert(b.runtime_name);
  const auto servers = group_by_server(catalog, loaded_runtime_names);

  // 11. Staging.
  if (auto staged = stage_input_files(data_dir, layout.input, input.inputs); !staged) return std::unexpected(staged.error());
  auto mounts = stage_mounts(policy.filesystem, layout, services.folder_lookup ? services.folder_lookup : linked_folder_lookup());
  if (!mounts) return std::unexpected(mounts.error());

  // 12. Runner files.
  std::vector<std::string> read_only_roots;
  std::vector<fs::path> read_only_dirs;
  for (const auto& m : *mounts) {
    if (m.info.effective_mode == SandboxMountMode::ReadOnly) {
      read_only_roots.push_back("/mnt/" + m.info.mount_name);
      read_only_dirs.push_back(m.staged_root);
    }
  }
  std::vector<fs::path> read_paths;
  std::string entry;
  if (mode == "bash") {
    auto bundle = resolve_just_bash_bundle_path(services.app);
    if (!bundle) return std::unexpected(bundle.error());
    if (auto modules = just_bash_read_path(*bundle); !modules.empty()) read_paths.push_back(modules);
    BashRunRequest request{input.code, input.cwd, input.stdin_text, input.env, input.raw_script.value_or(false)};
    std::vector<BashMount> bash_mounts;
    for (const auto& m : *mounts) {
      bash_mounts.push_back({m.info.mount_name, m.info.effective_mode == SandboxMountMode::ReadWrite});
    }
    auto script = build_bash_runner_script(request, bash_mounts, *bundle);
    if (!script) return std::unexpected(script.error());
    entry = std::move(*script);
  } else {
    entry = build_main_mjs(servers, input.code);
  }
  const std::string shim = build_path_shim_cjs(read_only_roots);
  if (auto w = write_in_run_dir(layout.work, "path-shim.cjs", shim, "Failed to write path shim: "); !w) return std::unexpected(w.error());
  if (auto w = write_in_run_dir(layout.work, "main.mjs", entry, "Failed to write entry script: "); !w) return std::unexpected(w.error());
  json::JsonWriter request_json;
  request_json.begin_object();
  request_json.key("loadedTools");
  json::write(request_json, input.loaded_tools);
  request_json.key("mode").value(mode);
  request_json.key("task");
  json::write(request_json, input.task);
  request_json.end_object();
  // The run's record is ours, not the code's: it goes where the code cannot
  // write.
  if (auto w = write_in_run_dir(kept.root, "request.json", json::pretty(std::move(request_json).str()),
                                "Failed to write sandbox request: ");
      !w) {
    return std::unexpected(w.error());
  }
  if (auto w = write_in_run_dir(kept.root, "policy.json", api::sandbox_policy_to_text(policy),
                                "Failed to write sandbox policy: ");
      !w) {
    return std::unexpected(w.error());
  }

  // 13-15. Node.js, its launch plan and the process.
  fs::path node;
  if (services.node_program) {
    node = *services.node_program;
  } else {
    auto found = mcp::find_bundled_node(services.app);
    if (!found) {
      return std::unexpected(fmt::format(
          "sandbox requires bundled sidecar Node.js: {}\nInstall Node.js 20 or later (scripts/install-deps.sh installs "
          "one) and build Zarvo again: the build places it beside the program as `node`.",
          found.error()));
    }
    node = *found;
  }
  NodeLaunchRequest launch;
  launch.node_program = node;
  launch.run_dir = layout.root;
  launch.read_paths = read_paths;
  launch.shim_path = layout.work / "path-shim.cjs";
  launch.entry_path = layout.work / "main.mjs";
  launch.memory_mb = policy.limits.memory_mb;
  launch.mode = policy.os_hardening;
  launch.read_only_dirs = read_only_dirs;
  launch.home_dir = layout.work;
  launch.network_open = policy.network.mode == api::SandboxNetworkMode::Open;
  launch.network_allowlist = policy.network.mode == api::SandboxNetworkMode::Allowlist;
  launch.max_file_bytes = services.max_disk_bytes;
  auto plan = build_node_arguments(launch);
  if (!plan) return std::unexpected(plan.error());

  auto context = std::make_shared<BridgeCallContext>();
  if (services.app) {
    context->exit_count = services.app->runtime().count_outside_work();
    // The exit has begun: the run ends as cancelled, and no call reaches a server.
    if (!context->exit_count) {
      cancel = framework::CancellationToken();
      cancel->cancel();
    }
  }
  context->mcp = services.mcp;
  context->execution_id = execution_id;
  context->conversation_id = input.conversation_id;
  context->tools = loaded;
  context->skills = catalog.skills;
  context->app_data_dir = data_dir;
  SandboxProcessRequest process;
  process.launch = std::move(*plan);
  process.work_dir = layout.work;
  process.timeout_ms = policy.limits.timeout_ms;
  process.max_stdout_bytes = policy.limits.max_stdout_bytes;
  process.max_stderr_bytes = policy.limits.max_stderr_bytes;
  process.cancel = cancel;
  process.max_disk_bytes = services.max_disk_bytes;
  process.max_entries = services.max_entries;
  process.on_call = make_bridge_call_handler(context);
  for (const auto& b : loaded) {
    if (b.skill && b.skill->kind == ai::McpCodeModeSkillToolKind::Script) process.skill_call_bindings.insert(b.binding);
  }
  const SandboxPolicySummary summary = api::summarize_sandbox_policy(policy);
  const auto mount_infos = public_mount_infos(*mounts);
  // Once the code has run, its record is written however the run ends: what
  // it called and proposed must never be lost with a failure that came after.
  SandboxAuditRecord audit;
  audit.assistant_id = input.assistant_id;
  audit.conversation_id = input.conversation_id;
  audit.execution_id = execution_id;
  audit.hardening = json::record_value(process.launch.hardening);
  audit.loaded_tools = input.loaded_tools;
  for (const auto& mount : mount_infos) audit.mounts.push_back(json::record_value(mount));
  audit.policy = policy;
  audit.policy_summary = summary;
  audit.task = input.task;
  auto fail_after_run = [&](std::string error) -> std::unexpected<std::string> {
    // The run's own failure is what the caller hears; a record that cannot
    // be written either changes nothing of that.
    (void)write_sandbox_audit_record(data_dir, audit);
    return std::unexpected(std::move(error));
  };
  auto ran = run_sandbox_process(process);
  if (!ran) {
    if (ran.error().starts_with(SPAWN_FAILED)) return std::unexpected(ran.error());
    return fail_after_run(ran.error());
  }
  SandboxProcessOutcome outcome = std::move(*ran);
  audit.hardening = json::record_value(outcome.hardening);
  for (const auto& call : outcome.mcp_calls) audit.mcp_calls.push_back(json::record_value(call));

  // A run that filled its disk, or made more entries than a run may, keeps
  // nothing it wrote: no output, no proposed change, no file left in the
  // data folder.
  const bool over_limit = outcome.disk_limit_exceeded || outcome.entry_limit_exceeded;
  if (over_limit) scratch->discard();

  // 16-18. Outputs, policy summary, attachments.
  const std::uint64_t max_output = policy.limits.max_output_bytes;
  // The code has run: an output that cannot be kept is left out with its
  // reason, never the end of the result and of the mount changes.
  std::vector<std::string> skipped_outputs;
  std::expected<std::vector<SandboxOutputFile>, std::string> outputs;
  if (!over_limit) outputs = collect_sandbox_outputs(layout, max_output, &skipped_outputs);
  if (!outputs) return fail_after_run(redact_sandbox_root(layout, outputs.error()));
  if (input.conversation_id) {
    if (auto saved = save_output_attachments(data_dir, layout, *input.conversation_id, *outputs, &skipped_outputs);
        !saved) {
      return fail_after_run(redact_sandbox_root(layout, saved.error()));
    }
  }
  for (const auto& file : *outputs) audit.output_files.push_back(json::record_value(file));
  // 19-21. Mount changes and the audit record. The record is written before
  // trusted mounts are applied, so the apply goes through the same per-
  // execution review path (and lock) as a later user decision and every
  // outcome lands in the record.
  std::expected<std::vector<PersistedSandboxWriteBackRequest>, std::string> requests;
  if (!over_limit) requests = detect_mount_changes(*mounts, max_output);
  if (!requests) return fail_after_run(redact_sandbox_root(layout, requests.error()));
  audit.write_back_requests = std::move(*requests);
  if (auto w = write_sandbox_audit_record(data_dir, audit); !w) return std::unexpected(w.error());
  std::vector<SandboxWriteBackRequestSummary> write_backs = summarize_write_back_requests(audit.write_back_requests);
  if (summary.write_backs == SandboxWriteBackPolicy::TrustedMounts && !write_backs.empty()) {
    auto applied = apply_write_back_requests(data_dir, SandboxApplyWriteBackInput{execution_id, {}, {}});
    if (!applied) return std::unexpected(applied.error());
    write_backs = std::move(applied->requests);
  }

  // 22. Result.
  SandboxExecuteResult result;
  result.execution_id = execution_id;
  result.audit_id = execution_id;
  result.cancelled = outcome.cancelled;
  result.timed_out = outcome.timed_out;
  result.exit_code = outcome.exit_code;
  result.signal = outcome.signal;
  const bool ran_ok = !outcome.cancelled && !outcome.timed_out && !over_limit && outcome.exit_code == 0;
  // Changes applied at once are part of what was asked: one that failed
  // fails the execution, as in a review.
  const bool write_back_failed = std::any_of(write_backs.begin(), write_backs.end(), [](const auto& request) {
    return request.status == SandboxWriteBackStatus::Failed;
  });
  result.ok = ran_ok && !write_back_failed;
  result.stdout_text = redact_sandbox_root(layout, outcome.stdout_text);
  result.stderr_text = redact_sandbox_root(layout, outcome.stderr_text);
  result.stdout_bytes = outcome.stdout_bytes;
  result.stderr_bytes = outcome.stderr_bytes;
  result.stdout_truncated = outcome.stdout_truncated;
  result.stderr_truncated = outcome.stderr_truncated;
  result.hardening = std::move(outcome.hardening);
  result.mcp_calls = std::move(outcome.mcp_calls);
  result.mounts = mount_infos;
  result.output_files = std::move(*outputs);
  result.policy_summary = summary;
  result.write_back_requests = std::move(write_backs);
  result.message = compose_sandbox_result_message(ran_ok, result.timed_out, result.cancelled, result.stdout_text,
                                                  result.stderr_text, result.stdout_truncated, result.stderr_truncated,
                                                  result.output_files, result.write_back_requests);
  // The first few of a list, the rest counted: the message stays short.
  auto list_some = [&](const std::vector<std::string>& items) {
    std::string listed;
    for (std::size_t i = 0; i < items.size() && i < 3; ++i) {
      listed += fmt::format("{}{}", i ? "; " : "", redact_sandbox_root(layout, items[i]));
    }
    if (items.size() > 3) listed += fmt::format("; +{} more", items.size() - 3);
    return listed;
  };
  if (!skipped_outputs.empty()) result.message += fmt::format(" Outputs skipped: {}.", list_some(skipped_outputs));
  std::vector<std::string> not_staged;
  for (const auto& m : *mounts) {
    for (const auto& entry : m.skipped) not_staged.push_back(fmt::format("/mnt/{}/{}", m.info.mount_name, entry));
  }
  if (!not_staged.empty()) result.message += fmt::format(" Mount entries not staged: {}.", list_some(not_staged));
  if (outcome.disk_limit_exceeded && !outcome.timed_out && !outcome.cancelled) {
    result.message =
        fmt::format("Sandbox execution stopped: it wrote more than {} bytes to disk.", services.max_disk_bytes);
  } else if (outcome.entry_limit_exceeded && !outcome.timed_out && !outcome.cancelled) {
    result.message =
        fmt::format("Sandbox execution stopped: it made more than {} files and folders.", services.max_entries);
  }
  return result;
}

}  // namespace zarvo::sandbox
