/*
 * Turns a run's stored configuration snapshot into the objects its tool calls work with.
 * build_tool_executor reads the snapshot for write folders, the code-mode catalog and tool
 * definitions, registers the definitions on the executor and logs what it found.
 * build_tool_call_context joins the same snapshot with the run and execution rows and, when they
 * are given, the settings stores. Both look into the JSON through small lenient helpers, so a
 * missing or wrongly typed field becomes an absent value rather than an error.
 */
#include "runtime/executor/tool_executor_build.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/runtime_assembly/mcp_catalog.h"
#include "api/runtime_assembly/run_model.h"
#include "commands/agent/core/app_adapters/tool_server_resolution.h"
#include "dev_logger/dev_log_entry.h"
#include "dev_logger/dev_log_store.h"
#include "framework/app_handle.h"
#include "framework/managed_state.h"
#include "runtime/streaming/tool_context_debug.h"
#include "util/text.h"

namespace zarvo::runtime::executor {

namespace core = commands::agent::core;

namespace {

// The pointer refers into `object`, so it must not outlive that JSON or a change to it. A
// non-object gives null, which lets callers probe optional sections without a type check first; a
// key that holds JSON null still gives a pointer.
const json::Json* member(const json::Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// An empty string counts as present: only a missing key or a value of another type gives nullopt.
std::optional<std::string> text_member(const json::Json& object, const char* key) {
  const auto* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Keeps absent and empty apart in the log: None for no value, Some("") for an empty one.
std::string debug_text(const std::optional<std::string>& value) {
  return value ? fmt::format("Some(\"{}\")", *value) : std::string("None");
}

// Missing, negative, fractional and text values all count as 0, so the log line can be built from
// an incomplete summary.
std::uint64_t count_member(const json::Json& object, const char* key) {
  const auto* value = member(object, key);
  return value && value->is_number_unsigned() ? value->get<std::uint64_t>() : 0;
}

// Counts are taken from the condensed debug summary, while names, model and provider come straight
// from the snapshot. The same facts go into the message, the metadata and the payload of one
// entry.
void log_child_executor(const store::RunRecord& run, const json::Json& snapshot, std::size_t tool_count) {
  const auto summary = streaming::build_tool_context_debug(snapshot);
  const auto delegation_mode = text_member(snapshot, "delegationMode");
  const json::Json* direct = member(summary, "directTools");
  const std::uint64_t direct_count = direct ? count_member(*direct, "count") : 0;
  const json::Json* code = member(summary, "mcpCodeMode");
  const json::Json* enabled = code ? member(*code, "enabled") : nullptr;
  const bool code_enabled = enabled && enabled->is_boolean() && enabled->get<bool>();
  const std::uint64_t code_tools = code ? count_member(*code, "toolCount") : 0;
  const std::uint64_t code_servers = code ? count_member(*code, "serverCount") : 0;
  const auto assistant_id = text_member(snapshot, "assistantId");
  const auto assistant_name = text_member(snapshot, "assistantName");
  // The label falls back from assistant name to assistant id to run id. With no name, id "a1",
  // three direct tools and code mode off, the message reads "[CHILD_EXECUTOR] a1 | direct=3
  // code=off".
  const auto label = assistant_name ? *assistant_name : assistant_id ? *assistant_id : run.id;
  auto entry = dev_logger::new_dev_log_entry_owned(
      dev_logger::DevLogLevel::Debug, dev_logger::DevLogCategory::Delegation,
      fmt::format("[CHILD_EXECUTOR] {} | direct={} code={}", label, direct_count,
                  code_enabled ? fmt::format("{}@{}", code_tools, code_servers) : std::string("off")),
      dev_logger::dev_log_elapsed_ms());
  entry.conversation_id = run.conversation_id;
  // Falls back from the snapshot's assistant to the run's target and last to the run's own id, so
  // the entry has an agent id in each case.
  entry.agent_id = assistant_id ? assistant_id : run.target_agent_id ? run.target_agent_id : std::optional(run.id);
  // Absent values are written as JSON null, so the keys of the metadata and payload stay the same
  // for every child run.
  const auto nullable = [](const std::optional<std::string>& v) { return v ? json::Json(*v) : json::Json(); };
  entry.metadata = {{"event_type", "child_executor_config_snapshot"},
                    {"runId", run.id},
                    {"parentRunId", nullable(run.parent_run_id)},
                    {"assistantId", nullable(assistant_id)},
                    {"assistantName", nullable(assistant_name)},
                    {"delegationMode", nullable(delegation_mode)},
                    {"model", nullable(text_member(snapshot, "model"))},
                    {"providerKind", nullable(text_member(snapshot, "providerKind"))},
                    {"toolCount", tool_count},
                    {"directToolCount", direct_count},
                    {"codeModeEnabled", code_enabled},
                    {"codeModeToolCount", code_tools},
                    {"codeModeServerCount", code_servers}};
  // The payload is one serialized JSON text, not a nested object, and it holds the summary instead
  // of the full snapshot.
  entry.payload = json::Json{{"run",
                              {{"runId", run.id},
                               {"parentRunId", nullable(run.parent_run_id)},
                               {"conversationId", run.conversation_id},
                               {"threadId", nullable(run.thread_id)},
                               {"delegationMode", nullable(delegation_mode)}}},
                             {"snapshot", summary}}
                      .dump();
  dev_logger::push_dev_log_entry(std::move(entry));
}

}  // namespace

core::AppToolExecutor build_tool_executor(const framework::AppHandle* app, const store::RunRecord& run) {
  const auto& snapshot = run.config_snapshot;
  core::AppToolExecutor executor;
  executor.app = app;
  executor.conversation_id = run.conversation_id;
  // Without an app handle the executor's MCP access keeps its default value; the rest of the build
  // does not depend on the app.
  if (app) executor.mcp = app->state().get<api::McpServerAccess>();
  // Entries that are not strings are skipped one by one, so one bad entry does not drop the
  // folders around it.
  if (const auto* folders = member(snapshot, "trustedWriteFolders"); folders && folders->is_array()) {
    for (const auto& folder : *folders) {
      if (folder.is_string()) executor.trusted_folders.push_back(folder.get<std::string>());
    }
  }
  if (const auto* code_mode = member(snapshot, "mcpCodeMode"); code_mode && code_mode->is_object()) {
    const auto* catalog = member(*code_mode, "catalog");
    // When the section has no "catalog" key, the whole "mcpCodeMode" object serves as the catalog.
    executor.code_mode_catalog = catalog ? *catalog : *code_mode;
  }
  std::vector<std::string> names;
  if (const auto* tools = member(snapshot, "tools")) {
    auto definitions = core::read_tool_definitions(*tools);
    // This loop must run before the definitions are moved into the executor below. A definition
    // whose name is blank is left out of the log only; it is still passed on for registration.
    for (const auto& definition : definitions) {
      // The log names each tool trimmed, and counts only names left.
      const auto name = util::trim_unicode(definition.name);
      if (!name.empty()) names.push_back(fmt::format("\"{}\"", name));
    }
    core::register_tool_definitions(executor, std::move(definitions));
  }
  dev_logger::push_dev_log(
      dev_logger::DevLogLevel::Debug, dev_logger::DevLogCategory::Provider,
      fmt::format("[runtime] build_tool_executor run_id={} parent_run_id={} assistant_id={} assistant_name={} "
                  "tool_count={} tool_names=[{}]",
                  run.id, debug_text(run.parent_run_id), debug_text(text_member(snapshot, "assistantId")),
                  debug_text(text_member(snapshot, "assistantName")), names.size(), fmt::join(names, ", ")));
  // Only a run with a parent gets the second entry, and its tool count is the same count of
  // non-blank names as in the line above.
  if (run.parent_run_id) log_child_executor(run, snapshot, names.size());
  return executor;
}

core::ToolCallContext build_tool_call_context(const store::RunRecord& run, const store::ToolExecutionRecord& execution,
                                              const std::optional<api::SettingsStores>& stores, bool approval_granted) {
  const auto& snapshot = run.config_snapshot;
  core::ToolCallContext context;
  context.tool_execution_id = execution.id;
  context.run_id = run.id;
  context.thread_id = run.thread_id;
  context.conversation_id = run.conversation_id;
  context.agent_id = run.target_agent_id;
  // A snapshot the page made without its assistant still runs for the
  // assistant the run was started for (an agent's run names no assistant).
  context.assistant_id = text_member(snapshot, "assistantId");
  // The fallback applies only when the snapshot has no text under "assistantId" and the target is
  // an assistant; for other targets the id stays unset, though agent_id above still carries the
  // target.
  if (!context.assistant_id && run.target_kind == "assistant") context.assistant_id = run.target_agent_id;
  context.initiating_message_id = run.initiating_message_id;
  context.image_generation_model = text_member(snapshot, "imageGenerationModel");
  context.image_generation_backend = text_member(snapshot, "imageGenerationBackend");
  // Without stores the key fields stay as they were constructed. The image key is looked up only
  // when the snapshot names a backend, because the backend decides which key is read.
  if (stores) {
    context.openai_api_key = api::active_provider_api_key(stores->user, "openai");
    context.openrouter_api_key = api::active_provider_api_key(stores->user, "openrouter");
    if (context.image_generation_backend) {
      context.image_generation_api_key = api::image_backend_api_key(*context.image_generation_backend, stores->user);
    }
  }
  if (const auto* policy = member(snapshot, "sandboxPolicy"); policy && policy->is_object()) {
    if (auto read = api::read_sandbox_policy(*policy)) context.sandbox_policy = std::move(*read);
  }
  context.approval_granted = approval_granted;
  return context;
}

}  // namespace zarvo::runtime::executor
