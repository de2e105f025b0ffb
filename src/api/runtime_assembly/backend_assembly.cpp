/*
 * Builds the runtime configuration of one chat turn from a JSON seed and the settings stored in
 * the data folder, and logs how that went. The outermost call runs the work on its own thread with
 * a time limit; the work loads the stores, resolves assistant, snippet, model and connection,
 * gathers the prompt context and hands it all to the turn assembly. The outcome then goes to the
 * developer log: an error, the keys built from a compact seed, or the differences between a full
 * seed and the result. Secrets are split from the result only after that, so the diff masks them
 * itself.
 */
#include "api/runtime_assembly/backend_assembly.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/runtime_assembly/run_sandbox_policy.h"
#include "api/runtime_assembly/runtime_snapshot.h"
#include "dev_logger/dev_log_entry.h"
#include "dev_logger/dev_log_store.h"
#include "framework/app_handle.h"
#include "framework/managed_state.h"
#include "util/secret_names.h"
#include "util/text.h"

namespace zarvo::api {

namespace {

// Caps the entries of one diff, so a reported count of 200 may stand for more.
constexpr std::size_t kMaxDiffs = 200;

// Masks by member name at every depth, replacing the whole value whatever its type. Two different
// secrets therefore compare as equal, while null stays null, so a secret present on one side only
// still shows up as a difference.
json::Json mask_for_diff(const json::Json& value) {
  if (value.is_object()) {
    json::Json out = json::Json::object();
    for (const auto& [key, v] : value.items()) {
      if (v.is_null()) out[key] = nullptr;
      else if (util::is_secret_member_name(key)) out[key] = "<redacted>";
      else if (key == "customHeaders") out[key] = "<redacted-custom-headers>";
      else out[key] = mask_for_diff(v);
    }
    return out;
  }
  if (value.is_array()) {
    json::Json out = json::Json::array();
    for (const auto& v : value) out.push_back(mask_for_diff(v));
    return out;
  }
  return value;
}

// Counts characters, not bytes, so a multi-byte character is never split. A text of 240 characters
// stays whole; one of 241 becomes its first 237 plus three dots, 240 again.
std::string cut_240(std::string text) {
  if (util::utf8_char_count(text) <= 240) return text;
  return std::string(util::utf8_char_slice(text, 0, 237)) + "...";
}

std::string diff_text(const json::Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return json::dump(v);
  if (v.is_string()) return cut_240(v.get<std::string>());
  if (v.is_array()) return fmt::format("array(len={}, preview={})", v.size(), cut_240(json::dump(v)));
  std::vector<std::string> keys;
  for (const auto& [k, x] : v.items()) keys.push_back(k);
  return fmt::format("object(keys=[{}], preview={})", fmt::join(keys, ","), cut_240(json::dump(v)));
}

// A missing value, a null and an empty array count as nothing. False, 0, an empty string and an
// empty object do carry something.
bool carries(const json::Json* v) { return v && !v->is_null() && !(v->is_array() && v->empty()); }

// Compares masked copies and descends only where both sides are objects; arrays are compared
// whole. With {"a":{"b":1}} against {"a":{"b":2}} it adds one entry with path "$.a.b", input "1"
// and backend "2".
void diff_into(const std::string& path, const json::Json* input, const json::Json* backend, json::Json& out) {
  if (out.size() >= kMaxDiffs) return;
  json::Json a = input ? mask_for_diff(*input) : json::Json(nullptr);
  json::Json b = backend ? mask_for_diff(*backend) : json::Json(nullptr);
  if (a == b) return;
  if (a.is_object() && b.is_object()) {
    // The union of both key sets, so members found on one side only are visited too, in sorted
    // order and once each.
    std::set<std::string> keys;
    for (const auto& [k, v] : a.items()) keys.insert(k);
    for (const auto& [k, v] : b.items()) keys.insert(k);
    for (const auto& k : keys) {
      auto ia = a.find(k);
      auto ib = b.find(k);
      // The pointers lead into a and b, which belong to this frame and outlive the nested call.
      // The values are masked already, and masking them again changes nothing.
      diff_into(path + "." + k, ia == a.end() ? nullptr : &*ia, ib == b.end() ? nullptr : &*ib, out);
      if (out.size() >= kMaxDiffs) return;
    }
    return;
  }
  // Reached when the two sides differ, for example a member left out on one side and an empty
  // array on the other, which is not worth an entry.
  if (!carries(input) && !carries(backend)) return;
  out.push_back({{"path", path}, {"input", diff_text(a)}, {"backend", diff_text(b)}});
}

void push_outcome(const std::string& conversation_id, std::uint64_t elapsed, const json::Json& seed,
                  const std::expected<json::Json, std::string>& result) {
  using dev_logger::DevLogCategory;
  using dev_logger::DevLogLevel;
  dev_logger::DevLogEntry entry;
  if (!result) {
    entry = dev_logger::new_dev_log_entry(DevLogLevel::Warn, DevLogCategory::System,
                                          "Runtime config backend assembly failed", dev_logger::dev_log_elapsed_ms());
    entry.metadata = {{"eventType", "runtime_config_backend_assembly_failed"}, {"error", result.error()}};
  } else if (!is_full_snapshot(seed)) {
    entry = dev_logger::new_dev_log_entry(DevLogLevel::Info, DevLogCategory::System,
                                          "Runtime config backend assembly: compact seed consumed",
                                          dev_logger::dev_log_elapsed_ms());
    json::Json keys = json::Json::array();
    if (result->is_object()) {
      for (const auto& [k, v] : result->items()) keys.push_back(k);
    }
    entry.metadata = {{"eventType", "runtime_config_backend_assembly"},
                      {"backendSnapshotConsumed", true},
                      {"compactSeed", true},
                      {"backendKeys", std::move(keys)}};
  } else {
    json::Json diffs = shadow_diff(seed, *result);
    std::size_t count = diffs.size();
    bool green = count == 0;
    entry = dev_logger::new_dev_log_entry_owned(
        green ? DevLogLevel::Info : DevLogLevel::Warn, DevLogCategory::System,
        green ? std::string("Runtime config shadow diff: green")
              : fmt::format("Runtime config shadow diff: {} difference(s)", count),
        dev_logger::dev_log_elapsed_ms());
    entry.metadata = {{"eventType", "runtime_config_shadow_diff"},
                      {"green", green},
                      {"diffCount", count},
                      {"backendSnapshotConsumed", true}};
    entry.payload = json::Json{{"diffs", std::move(diffs)}}.dump(2);
  }
  entry.conversation_id = conversation_id;
  entry.duration_ms = elapsed;
  dev_logger::push_dev_log_entry(std::move(entry));
}

}  // namespace

// One of these keys is enough, whatever its value, null included. The answer decides whether the
// outcome is logged as a diff or as a consumed compact seed.
bool is_full_snapshot(const json::Json& seed) {
  if (!seed.is_object()) return false;
  for (auto key : {"promptAssembly", "tools", "skillCatalog", "mcpCodeMode", "subagentTargets"}) {
    if (seed.contains(key)) return true;
  }
  return false;
}

json::Json shadow_diff(const json::Json& input, const json::Json& backend) {
  json::Json out = json::Json::array();
  diff_into("$", &input, &backend, out);
  return out;
}

// For each mode but image, a flag in the seed wins, then the snippet's default, then the
// assistant's. A snippet replaces the assistant's defaults even when its own is false: with no
// flag, snippet false and assistant true give false.
ModeScope effective_modes(const NormalizedRuntimeSeed& seed, const PersistedAssistant& a, const PersistedSnippet* s) {
  auto pick = [&](const std::optional<bool>& flag, bool snippet_default, bool assistant_default) {
    if (flag) return *flag;
    if (s) return snippet_default;
    return assistant_default;
  };
  ModeScope m;
  const auto* st = s ? &s->settings : nullptr;
  m.online = pick(seed.web_search, st && st->default_online, a.default_online);
  // An assistant that is online by default gets MCP as well; a snippet's online default has no
  // such effect.
  m.mcp = pick(seed.mcp_tools, st && st->default_mcp, a.default_mcp || a.default_online);
  m.docs = pick(seed.documents, st && st->default_docs, a.default_docs);
  m.memory = pick(seed.memory, st && st->default_memory, a.default_memory);
  m.history = pick(seed.history, st && st->default_history, a.default_history);
  // No stored default applies here: without a flag in the seed, image generation is off.
  m.image = seed.image_generation.value_or(false);
  return m;
}

// Fills the context in steps, loading lists only when a mode, tool or policy calls for them. A
// failed list of documents, folders or artifacts ends the assembly with its error.
std::expected<json::Json, std::string> assemble_seed_turn_runtime(
    const std::filesystem::path& data_dir, const std::vector<RuntimeMentionedPath>& mentioned,
    const NormalizedRuntimeSeed& seed, const PersistedAssistant& assistant, const SettingsStores& stores,
    const ResolvedModel& model, const PersistedSnippet* snippet, const PersistedCustomConnection* connection,
    const BackendAssemblyOptions& options) {
  TurnPromptContext context;
  context.modes = effective_modes(seed, assistant, snippet);
  if (context.modes.docs) {
    auto documents = list_prompt_documents(assistant.uuid);
    if (!documents) return std::unexpected(documents.error());
    context.documents = std::move(*documents);
  }
  // The sandbox policy below is resolved from these folders, so they are needed with documents off
  // too, and must be loaded before it.
  if (context.modes.docs || assistant.sandbox_policy.enabled) {
    auto folders = list_prompt_linked_folders(assistant.uuid);
    if (!folders) return std::unexpected(folders.error());
    context.linked_folders = std::move(*folders);
  }
  if (is_native_tool_enabled(assistant, snippet, "zarvo_artifact_create", false)) {
    auto artifacts = list_assistant_artifacts(assistant.uuid);
    if (!artifacts) return std::unexpected(artifacts.error());
    context.artifacts = std::move(*artifacts);
  }
  context.sandbox_policy = resolve_run_sandbox_policy(
      assistant.sandbox_policy, snippet ? snippet->settings.sandbox_policy : std::nullopt, context.linked_folders,
      assistant.native_tools);
  if (context.modes.mcp) {
    auto catalog = load_code_mode_catalog(assistant, options.mcp, options.catalog);
    // A catalog that fails to load does not end the turn: the error travels on as a warning in the
    // context.
    if (catalog) context.code_mode_catalog = std::move(*catalog);
    else context.catalog_warning = catalog.error();
  }
  context.artifact_network_policy = artifact_tool_network_policy(assistant.native_tools_settings);

  TurnAssemblyInput in{data_dir,         mentioned,       RunSettings{seed.temperature, seed.max_output_tokens},
                       seed.system,      assistant,       stores.assistants,
                       stores.snippets,  model,           snippet,
                       connection,       stores.user,     context};
  // The callback holds its own copy of the handle rather than a reference to options. Without MCP
  // access it answers with an empty list, not an error.
  auto mcp = options.mcp;
  in.list_mcp_tools = [mcp] {
    return mcp ? mcp->list_tools() : std::expected<std::vector<McpToolInfo>, std::string>(std::vector<McpToolInfo>{});
  };
  in.collect_skills = options.collect_skills;
  in.child_run = options.child_run;
  in.clock = options.clock ? *options.clock : LocalClock::system();
  return assemble_turn_runtime(in);
}

std::expected<json::Json, std::string> load_backend_runtime_config(const std::filesystem::path& data_dir,
                                                                   const json::Json& seed,
                                                                   const BackendAssemblyOptions& options) {
  auto stores = load_settings_stores(data_dir);
  if (!stores) return std::unexpected(stores.error());
  auto normalized = normalize_runtime_seed(seed);
  if (!normalized.assistant_id) return std::unexpected(std::string("runtime seed has no assistant id"));
  // Points into stores, which must stay alive and unchanged until the assembly below is done.
  const PersistedAssistant* assistant = nullptr;
  if (auto it = stores->assistants.find(*normalized.assistant_id); it != stores->assistants.end()) {
    assistant = &it->second;
  } else {
    // The seed's id may also be an assistant's name, compared without regard to ASCII case. An
    // exact key wins over a name, and among equal names the first in map order is taken.
    for (const auto& [key, a] : stores->assistants) {
      if (util::equals_ignore_ascii_case(a.name, *normalized.assistant_id)) {
        assistant = &a;
        break;
      }
    }
  }
  if (!assistant) {
    return std::unexpected(fmt::format("assistant `{}` from runtime seed not found", *normalized.assistant_id));
  }
  const PersistedSnippet* snippet = nullptr;
  // An unknown snippet id is no error: the pointer stays null and the assistant's own defaults
  // apply.
  if (normalized.snippet_id) {
    if (auto it = stores->snippets.find(*normalized.snippet_id); it != stores->snippets.end()) snippet = &it->second;
  }
  auto model = resolve_seed_model(seed, *assistant);
  // Declared out here because the assembly receives a pointer to it; for providers other than
  // "custom" it stays empty and that pointer is null.
  std::optional<PersistedCustomConnection> connection;
  if (model.provider_kind == "custom") {
    auto found = resolve_seed_custom_connection(stores->connections, seed, model.model);
    if (!found) return std::unexpected(found.error());
    connection = std::move(*found);
  }
  auto mentioned = read_request_context(seed);
  auto snapshot = assemble_seed_turn_runtime(data_dir, mentioned, normalized, *assistant, *stores, model, snippet,
                                             connection ? &*connection : nullptr, options);
  if (!snapshot) return snapshot;
  build_runtime_config_snapshot(*snapshot, seed);
  return snapshot;
}

// Blocks the caller until the work ends or options.limit has passed. Each outcome is logged, an
// unresolved data folder included.
std::expected<json::Json, std::string> assemble_backend_runtime_config_with_timeout(
    const framework::AppHandle& app, const std::string& conversation_id, const json::Json& seed,
    const BackendAssemblyOptions& options, json::Json* secrets) {
  auto started = std::chrono::steady_clock::now();
  std::expected<json::Json, std::string> result;
  auto data_dir = app.app_data_dir();
  if (!data_dir) {
    result = std::unexpected(fmt::format("failed to resolve app data dir for backend runtime config: {}", data_dir.error()));
  } else {
    struct Shared {
      std::mutex mutex;
      std::condition_variable done;
      std::optional<std::expected<json::Json, std::string>> result;
    };
    // Owned by both threads, so a worker that ends after the caller has given up still writes to
    // live memory.
    auto shared = std::make_shared<Shared>();
    // The work holds copies of its inputs: past the limit it is left to end on
    // its own and whatever it produces is dropped.
    auto effective = options;
    // Looked up on the calling thread, so the detached one never has to reach for app, which it
    // holds only by reference here.
    if (!effective.mcp) effective.mcp = app.state().get<McpServerAccess>();
    std::thread([shared, dir = *data_dir, seed, options = std::move(effective)] {
      auto r = load_backend_runtime_config(dir, seed, options);
      std::lock_guard lock(shared->mutex);
      shared->result = std::move(r);
      shared->done.notify_all();
    }).detach();
    std::unique_lock lock(shared->mutex);
    // The wait releases the lock so the worker can store its result. The predicate covers a result
    // that came before the wait began, and wakeups without one.
    if (shared->done.wait_for(lock, options.limit, [&] { return shared->result.has_value(); })) {
      result = std::move(*shared->result);
    } else {
      result = std::unexpected(std::string("backend runtime config assembly timed out after 8s"));
    }
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  push_outcome(conversation_id, static_cast<std::uint64_t>(elapsed.count()), seed, result);
  if (result) {
    // The secrets leave the returned configuration even when the caller passes no place for them,
    // and are then dropped. On failure the caller's object is left untouched.
    auto taken = strip_runtime_config_secrets(*result);
    if (secrets) *secrets = std::move(taken);
  }
  return result;
}

}  // namespace zarvo::api
