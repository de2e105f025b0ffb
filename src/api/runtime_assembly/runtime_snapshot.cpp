/*
 * Completes a run's configuration snapshot from the page's seed and manages the secrets in it.
 * build_runtime_config_snapshot copies seed values over and adds prompt parts, and
 * check_required_snapshot_keys reports absent fields. strip_runtime_config_secrets blanks the
 * credentials and returns them by JSON pointer, a form that remember_run_secrets holds in process
 * memory and apply_remembered_run_secrets writes back. resolve_runtime_config_secrets instead
 * fills the blanks from the user's saved settings. Blanked entries stay in place because both ways
 * of refilling use their presence as the sign that the run needs them.
 */
#include "api/runtime_assembly/runtime_snapshot.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/runtime_assembly/run_model.h"
#include "api/runtime_assembly/turn_assembly.h"
#include "util/secret_names.h"
#include "util/text.h"

namespace zarvo::api {

namespace {

// Only presence is checked: a key that holds null satisfies the requirement.
constexpr std::string_view kRequiredKeys[] = {
    "model",       "providerKind", "system",     "promptAssembly", "tokenEstimate",      "settings",
    "assistantId", "assistantName", "modeScope", "mcpCodeMode",    "skillCatalog",       "sandboxPolicy",
    "trustedWriteFolders", "tools", "subagentTargets", "subagents"};

// Stripping walks this list, while resolve_runtime_config_secrets handles the same four keys by
// name. A new top-level credential therefore needs an entry here and a step there.
constexpr std::string_view kSecretKeys[] = {"apiKey", "imageGenerationApiKey", "openaiApiKey", "aiPlanApiKey"};

// Copies the first non-null of the seed paths into `key`.
void copy_from(json::Json& snapshot, std::string_view key, const json::Json& seed,
               std::initializer_list<std::string_view> paths) {
  // A match overwrites what the snapshot already holds; without one the existing entry stays.
  for (auto path : paths) {
    const json::Json* v = seed_path(seed, path);
    if (v && !v->is_null()) {
      snapshot[std::string(key)] = *v;
      return;
    }
  }
}

// Same search as copy_from, but the result points into the seed, for callers that inspect the
// value before using it.
const json::Json* find_copy(const json::Json& seed, std::initializer_list<std::string_view> paths) {
  for (auto path : paths) {
    const json::Json* v = seed_path(seed, path);
    if (v && !v->is_null()) return v;
  }
  return nullptr;
}

// Creates the assembly and its list when they are missing or null, and drops the part silently
// when either has another type. The first part of a kind wins, so building a snapshot twice
// doesn't repeat a part.
void add_prompt_part(json::Json& snapshot, json::Json part) {
  auto& assembly = snapshot["promptAssembly"];
  if (assembly.is_null()) assembly = json::Json::object();
  if (!assembly.is_object()) return;
  auto& parts = assembly["currentUserPrefixParts"];
  if (parts.is_null()) parts = json::Json::array();
  if (!parts.is_array()) return;
  for (const auto& existing : parts) {
    if (existing.is_object() && existing.contains("kind") && existing["kind"].is_string() &&
        existing["kind"] == part["kind"]) {
      return;
    }
  }
  parts.push_back(std::move(part));
}

std::string text_or(const json::Json& object, std::string_view key, std::string_view fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

std::string count_or(const json::Json* v, std::string_view fallback) {
  // Negative and fractional numbers give the fallback. The sign is checked before the value is
  // read as unsigned, where -1 would turn into a huge count.
  if (v && v->is_number_integer() && (v->is_number_unsigned() || v->get<std::int64_t>() >= 0)) {
    return std::to_string(v->get<std::uint64_t>());
  }
  return std::string(fallback);
}

std::string flag_text(const json::Json* v) {
  if (!v || !v->is_boolean()) return "unknown";
  return v->get<bool>() ? "on" : "off";
}

std::string list_text(std::vector<std::string> items, std::size_t limit) {
  if (items.empty()) return "none";
  // Worked out before the list is cut: 20 names with a limit of 18 give 18 names and "+2 more".
  std::size_t extra = items.size() > limit ? items.size() - limit : 0;
  items.resize(std::min(items.size(), limit));
  if (extra) items.push_back(fmt::format("+{} more", extra));
  return fmt::format("{}", fmt::join(items, ", "));
}

// Rebuilds the value recursively. A member whose name marks it as secret is replaced whole, even
// when it is an object or a list. A null stays visible, which shows that nothing was set.
json::Json mask_facts(const json::Json& value) {
  if (value.is_object()) {
    json::Json out = json::Json::object();
    for (const auto& [key, v] : value.items()) {
      bool secret = util::normalized_key_name(key) == "key" || util::has_secret_name_word(key);
      out[key] = secret && !v.is_null() ? json::Json("<redacted>") : mask_facts(v);
    }
    return out;
  }
  if (value.is_array()) {
    json::Json out = json::Json::array();
    for (const auto& v : value) out.push_back(mask_facts(v));
    return out;
  }
  return value;
}

// Describes the snapshot as it stands at the call, so the model, limits, policies and settings
// should already be in it. Missing or mistyped entries appear as "unknown", "none" or a default
// phrase instead of failing. For credentials only labels are printed.
std::string self_awareness_sheet(const json::Json& s, const json::Json& awareness) {
  const json::Json empty = json::Json::object();
  auto at = [&](std::string_view key) -> const json::Json* {
    auto it = s.find(key);
    return it == s.end() ? nullptr : &*it;
  };
  const json::Json& scope = at("modeScope") && at("modeScope")->is_object() ? *at("modeScope") : empty;
  const json::Json& settings = at("settings") && at("settings")->is_object() ? *at("settings") : empty;
  auto scope_flag = [&](std::string_view key) { return flag_text(scope.contains(key) ? &scope[std::string(key)] : nullptr); };
  // The run's mode scope outranks the settings; if neither holds a boolean, the sheet says
  // "unknown".
  std::string web = scope.contains("online") && scope["online"].is_boolean() ? scope_flag("online")
                    : flag_text(settings.contains("webSearchEnabled") ? &settings["webSearchEnabled"] : nullptr);
  std::string provider = text_or(s, "providerKind", "unknown");

  std::vector<std::string> tools;
  if (at("tools") && at("tools")->is_array()) {
    for (const auto& t : *at("tools")) {
      if (!t.is_object()) continue;
      const json::Json* name = nullptr;
      // Accepts both tool shapes, a name nested under "function" and a name on the tool itself.
      // Entries without a text name are not counted.
      if (t.contains("function") && t["function"].is_object() && t["function"].contains("name")) name = &t["function"]["name"];
      else if (t.contains("name")) name = &t["name"];
      if (name && name->is_string()) tools.push_back(name->get<std::string>());
    }
  }
  std::vector<std::string> skills;
  if (at("skillCatalog") && at("skillCatalog")->is_object() && (*at("skillCatalog")).contains("skills") &&
      (*at("skillCatalog"))["skills"].is_array()) {
    for (const auto& e : (*at("skillCatalog"))["skills"]) {
      if (!e.is_object()) continue;
      // The mere presence of commandName decides: when it is not text, the skill is left out and
      // its plain name is not used.
      if (e.contains("commandName")) {
        if (e["commandName"].is_string()) skills.push_back(e["commandName"].get<std::string>());
      } else if (e.contains("name") && e["name"].is_string()) {
        skills.push_back(e["name"].get<std::string>());
      }
    }
  }
  std::vector<std::string> targets;
  if (at("subagentTargets") && at("subagentTargets")->is_array()) {
    for (const auto& t : *at("subagentTargets")) {
      if (!t.is_object()) continue;
      if (t.contains("assistantName") && t["assistantName"].is_string()) targets.push_back(t["assistantName"].get<std::string>());
      else if (t.contains("assistantId") && t["assistantId"].is_string()) targets.push_back(t["assistantId"].get<std::string>());
    }
  }
  std::vector<std::string> folders;
  if (at("trustedWriteFolders") && at("trustedWriteFolders")->is_array()) {
    for (const auto& f : *at("trustedWriteFolders")) {
      if (f.is_string()) folders.push_back(f.get<std::string>());
    }
  }
  // A set sorts the labels and merges repeats: with provider "openai", both apiKey and
  // openaiApiKey give the single label "openai".
  std::set<std::string> labels;
  auto has_text = [&](std::string_view key) { return at(key) && at(key)->is_string(); };
  if (has_text("apiKey")) labels.insert(provider);
  if (has_text("openaiApiKey")) labels.insert("openai");
  if (has_text("aiPlanApiKey")) labels.insert("ai_plan/openrouter");
  if (has_text("imageGenerationApiKey")) labels.insert("image_generation");
  const json::Json* sandbox = at("sandboxPolicy") && at("sandboxPolicy")->is_object() && at("sandboxPolicy")->contains("enabled")
                                  ? &(*at("sandboxPolicy"))["enabled"]
                                  : nullptr;
  std::string facts;
  if (awareness.is_object() && awareness.contains("facts")) {
    // Starts with its own blank line because the template puts it directly after the credentials
    // line; without facts it adds nothing.
    facts = fmt::format("\n\nFrontend-provided request facts:\n```json\n{}\n```", mask_facts(awareness["facts"]).dump(2));
  }
  const json::Json* max_output = settings.contains("maxOutputTokens") ? &settings["maxOutputTokens"] : nullptr;
  return fmt::format(
      "BEGIN SELF-AWARENESS SHEET\n\nThis sheet is generated by Zarvo from the current run snapshot plus named frontend "
      "request facts. It describes this turn's actual local runtime configuration and capabilities; it does not expose "
      "secret values and does not grant access to anything not present in the tool list.\n\nAgent:\n- Name: {}\n- ID: "
      "{}\n\nModel:\n- Snapshot: {}\n- Provider: {}\n- Context Window: {}\n- Output Limit: {}\n- Max Output Tokens: "
      "{}\n\nActive Modes:\n- Web Search: {}\n- MCP Tools: {}\n- Documents: {}\n- Memory: {}\n- History: {}\n- Image "
      "Generation: {}\n\nCapabilities:\n- Tools: {}\n- Assigned model-invocable skills: {}\n- Delegation targets: "
      "{}\n- Sandbox enabled: {}\n- Trusted write folders: {}\n- Configured provider credentials: {}{}\n\nEND "
      "SELF-AWARENESS SHEET",
      text_or(s, "assistantName", "Current assistant"), text_or(s, "assistantId", "unknown"),
      text_or(s, "model", "unknown"), provider, count_or(at("contextWindow"), "model default"),
      count_or(at("outputLimit"), "model default"), count_or(max_output, "default"), web, scope_flag("mcp"),
      scope_flag("docs"), scope_flag("memory"), scope_flag("history"), scope_flag("image"), list_text(tools, 18),
      list_text(skills, 12), list_text(targets, 8), flag_text(sandbox), list_text(folders, 8),
      list_text({labels.begin(), labels.end()}, 8), facts);
}

}  // namespace

// Collects every absent key before failing, so one message names them all. A snapshot that is not
// an object lacks all of them.
std::expected<void, std::string> check_required_snapshot_keys(const json::Json& snapshot) {
  std::vector<std::string_view> missing;
  for (auto key : kRequiredKeys) {
    if (!snapshot.is_object() || !snapshot.contains(key)) missing.push_back(key);
  }
  if (missing.empty()) return {};
  return std::unexpected(
      fmt::format("runtime config snapshot missing required field(s): {}", fmt::join(missing, ", ")));
}

void build_runtime_config_snapshot(json::Json& snapshot, const json::Json& seed) {
  if (!snapshot.is_object()) return;
  // Read from the snapshot, not the seed, so the agent policy must be written before this call. A
  // Codex run gets neither the seed's apiKey nor the self-awareness sheet.
  bool codex = snapshot.value("backend", json::Json()) == "agent_sdk" && snapshot.value("sdk", json::Json()) == "codex";
  if (!codex) copy_from(snapshot, "apiKey", seed, {"apiKey"});
  copy_from(snapshot, "providerKind", seed, {"providerKind"});
  // The order covers both forms of the seed's model: for an object the id is found first, while
  // for plain text "model.id" leads nowhere and the text itself is copied.
  copy_from(snapshot, "model", seed, {"model.id", "model"});
  copy_from(snapshot, "provider", seed, {"model.provider", "provider"});
  copy_from(snapshot, "trigger", seed, {"uiMetadata.trigger", "trigger"});
  copy_from(snapshot, "remoteAction", seed, {"requestContext.remoteAction", "remoteAction"});
  copy_from(snapshot, "contextWindow", seed, {"model.contextWindow", "contextWindow"});
  copy_from(snapshot, "outputLimit", seed, {"model.outputLimit", "outputLimit"});
  copy_from(snapshot, "sandboxPolicy", seed, {"sessionPolicy.sandboxPolicy", "sandboxPolicy"});
  copy_from(snapshot, "trustedWriteFolders", seed, {"sessionPolicy.trustedWriteFolders", "trustedWriteFolders"});
  copy_from(snapshot, "skillId", seed, {"skill.id", "skillId"});
  copy_from(snapshot, "skillName", seed, {"skill.name", "skillName"});
  copy_from(snapshot, "skillSource", seed, {"skill.source", "skillSource"});
  copy_from(snapshot, "skillInvocation", seed, {"skill.invocation", "skillInvocation"});
  if (!codex) {
    if (const json::Json* awareness = find_copy(seed, {"requestContext.selfAwareness", "selfAwareness"})) {
      snapshot["selfAwareness"] = *awareness;
      // Either a bare true or an object with "enabled": true switches the sheet on. The value is
      // stored in the snapshot in both cases, even when it is off.
      bool on = (awareness->is_boolean() && awareness->get<bool>()) ||
                (awareness->is_object() && awareness->contains("enabled") && (*awareness)["enabled"] == true);
      // The sheet is rendered from the snapshot, so this must stay below the copies above; moved
      // up, it would report stale or unknown values.
      if (on) add_prompt_part(snapshot, {{"kind", "self_awareness"}, {"content", self_awareness_sheet(snapshot, *awareness)}});
    }
  }
  if (const json::Json* prompt = find_copy(seed, {"requestContext.activeMcpPrompt", "activeMcpPrompt"})) {
    snapshot["activeMcpPrompt"] = *prompt;
    const json::Json* content = seed_path(*prompt, "content");
    // Only a missing or null "content" gives way to "promptContent"; an empty string doesn't, and
    // then no part is added.
    if (!content || content->is_null()) content = seed_path(*prompt, "promptContent");
    if (content && content->is_string() && !util::trim_unicode(content->get_ref<const std::string&>()).empty()) {
      auto meta = [&](std::string_view key) {
        const json::Json* v = seed_path(*prompt, key);
        // Absent members become null, so the metadata has the same three keys whatever the prompt
        // supplies.
        return v ? *v : json::Json(nullptr);
      };
      add_prompt_part(snapshot, {{"kind", "mcp_prompt"},
                                 {"content", std::string(util::trim_unicode(content->get_ref<const std::string&>()))},
                                 {"metadata",
                                  {{"serverId", meta("serverId")},
                                   {"serverName", meta("serverName")},
                                   {"promptName", meta("promptName")}}}});
    }
  }
  // These values are written only into an existing settings object, so the settings must be built
  // beforehand. The seed's reasoning then replaces the one taken from the snippet or the
  // assistant.
  if (snapshot.contains("settings") && snapshot["settings"].is_object()) {
    auto& settings = snapshot["settings"];
    if (const json::Json* v = find_copy(seed, {"webSearch.domainFiltering", "settings.webSearchDomainFiltering"})) {
      settings["webSearchDomainFiltering"] = *v;
    }
    if (const json::Json* v = find_copy(seed, {"webSearch.userLocation", "settings.webSearchUserLocation"})) {
      settings["webSearchUserLocation"] = *v;
    }
    if (const json::Json* v = find_copy(seed, {"modelSettings.reasoning", "settings.reasoning"})) {
      settings["reasoning"] = *v;
    }
  }
}

namespace {

// The header lists of a snapshot whose values are secrets, with the JSON
// pointer of each: the custom connection's headers and the remote action's
// webhook headers.
std::vector<std::pair<std::string, json::Json*>> secret_header_lists(json::Json& snapshot) {
  // The list pointers lead into the snapshot itself. Callers may change header values through
  // them, but must not replace the owning objects or arrays while they are in use.
  std::vector<std::pair<std::string, json::Json*>> lists;
  for (auto [parent, member] : {std::pair{"settings", "customHeaders"}, std::pair{"remoteAction", "headers"}}) {
    auto owner = snapshot.find(parent);
    if (owner == snapshot.end() || !owner->is_object()) continue;
    auto list = owner->find(member);
    if (list != owner->end() && list->is_array()) lists.emplace_back(fmt::format("/{}/{}", parent, member), &*list);
  }
  return lists;
}

bool blank_text(const json::Json& value) {
  // A value that is not text counts as blank, so stripping overwrites it without keeping a copy.
  return !value.is_string() || util::trim_unicode(value.get_ref<const std::string&>()).empty();
}

// Guards remembered_runs; hold it for every access. Both are function-local statics, which are
// created on first use and whose initialisation is thread-safe.
std::mutex& remembered_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Run id -> the secrets its snapshot was stored without, oldest run first.
std::deque<std::pair<std::string, json::Json>>& remembered_runs() {
  static std::deque<std::pair<std::string, json::Json>> runs;
  return runs;
}
// Bounds the memory held by a long-lived process. Once there are more entries, the oldest are
// discarded and applying their run ids changes nothing.
constexpr std::size_t REMEMBERED_RUNS_LIMIT = 1024;

}  // namespace

// Returns what it removed as a flat object from JSON pointer to value, for example "/apiKey" or
// "/settings/customHeaders/0/value". Blank values are not recorded, so an empty result means there
// was nothing to remember.
json::Json strip_runtime_config_secrets(json::Json& snapshot) {
  json::Json taken = json::Json::object();
  if (!snapshot.is_object()) return taken;
  for (auto key : kSecretKeys) {
    auto it = snapshot.find(key);
    if (it == snapshot.end()) continue;
    if (!blank_text(*it)) taken["/" + std::string(key)] = *it;
    *it = "";
  }
  for (auto& [pointer, list] : secret_header_lists(snapshot)) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      auto& header = (*list)[i];
      if (!header.is_object()) continue;
      auto value = header.find("value");
      if (value == header.end()) continue;
      if (!blank_text(*value)) taken[fmt::format("{}/{}/value", pointer, i)] = *value;
      *value = "";
    }
  }
  return taken;
}

void remember_run_secrets(std::string run_id, json::Json secrets) {
  // Empty sets are not stored, since they would only push the secrets of older runs out of the
  // queue.
  if (!secrets.is_object() || secrets.empty()) return;
  std::lock_guard lock(remembered_mutex());
  auto& runs = remembered_runs();
  // A repeated run id adds a second entry instead of replacing the first;
  // apply_remembered_run_secrets relies on the newest standing last.
  runs.emplace_back(std::move(run_id), std::move(secrets));
  while (runs.size() > REMEMBERED_RUNS_LIMIT) runs.pop_front();
}

void apply_remembered_run_secrets(std::string_view run_id, json::Json& snapshot) {
  if (!snapshot.is_object()) return;
  json::Json secrets;
  {
    // The lock covers only the search and the copy; the snapshot is changed after it is released.
    std::lock_guard lock(remembered_mutex());
    for (const auto& [id, values] : remembered_runs()) {
      // No early exit: the scan runs from oldest to newest, so the last entry for a repeated id
      // wins.
      if (id == run_id) secrets = values;
    }
  }
  // Still null when the run id was not found, in which case the snapshot keeps its blanks.
  if (!secrets.is_object()) return;
  for (const auto& [pointer_text, value] : secrets.items()) {
    const json::Json::json_pointer pointer(pointer_text);
    // Writes only where the entry still exists, so a key that has since been dropped is not
    // brought back. Header pointers carry an index, so the header lists must keep their order
    // between stripping and this call.
    if (snapshot.contains(pointer)) snapshot[pointer] = value;
  }
}

// Takes the credentials from the given stores, so a key the user has changed since the snapshot
// was stored takes effect. A credential that can't be found is removed without an error.
std::expected<void, std::string> resolve_runtime_config_secrets(json::Json& snapshot, const SettingsStores& stores) {
  if (!snapshot.is_object()) return {};
  const PersistedCustomConnection* connection = nullptr;
  if (const json::Json* id = seed_path(snapshot, "settings.connectionId"); id && id->is_string()) {
    connection = find_custom_connection_by_id(stores.connections, id->get_ref<const std::string&>());
  }
  // The connection's key and headers go to the connection's own address
  // only: a snapshot that names the connection beside another base URL gets
  // none of them.
  if (connection) {
    const json::Json* base = seed_path(snapshot, "settings.baseUrl");
    // Ignores surrounding blanks and trailing slashes, so addresses ending in "/v1/" and "/v1"
    // match. The rest must be identical, including case.
    auto address = [](std::string_view url) {
      url = util::trim_unicode(url);
      while (url.ends_with('/')) url.remove_suffix(1);
      return url;
    };
    // A missing base URL reads as an empty address. That matches only a connection whose own URL
    // is blank, the case in which build_turn_settings writes no baseUrl.
    const std::string_view named =
        base && base->is_string() ? std::string_view(base->get_ref<const std::string&>()) : std::string_view();
    if (address(named) != address(connection->url)) connection = nullptr;
  }
  // Presence in the snapshot means the run uses this key, so absent ones are never added. A key
  // without a usable value is erased, which leaves no empty credential behind. Whatever the
  // snapshot held before is overwritten, blank or not.
  auto set_or_drop = [&](std::string_view key, const std::optional<std::string>& value) {
    if (!snapshot.contains(key)) return;
    if (value && !util::trim_unicode(*value).empty()) snapshot[std::string(key)] = *value;
    else snapshot.erase(std::string(key));
  };
  ResolvedModel model;
  // The type is tested first because reading a non-text value with a string default would throw.
  model.provider_kind = snapshot.value("providerKind", json::Json("")).is_string()
                            ? snapshot.value("providerKind", std::string())
                            : std::string();
  set_or_drop("apiKey", resolve_turn_api_key(model, connection, stores.user));
  set_or_drop("openaiApiKey", active_provider_api_key(stores.user, "openai"));
  // Same order as image_backend_api_key: the openrouter key first, then the ai_plan one.
  auto plan = active_provider_api_key(stores.user, "openrouter");
  if (!plan) plan = active_provider_api_key(stores.user, "ai_plan");
  set_or_drop("aiPlanApiKey", plan);
  if (snapshot.contains("imageGenerationApiKey")) {
    // The key depends on which image provider was chosen when the snapshot was made; if none is
    // recorded as text, the entry is dropped.
    const json::Json* backend = seed_path(snapshot, "imageGenerationBackend");
    set_or_drop("imageGenerationApiKey",
                backend && backend->is_string() ? image_backend_api_key(backend->get<std::string>(), stores.user)
                                                : std::nullopt);
  }
  // Every header of the connection is stored blank and read back here from
  // the connection the user keeps.
  auto settings = snapshot.find("settings");
  if (settings != snapshot.end() && settings->is_object() && settings->contains("customHeaders") &&
      (*settings)["customHeaders"].is_array()) {
    for (auto& header : (*settings)["customHeaders"]) {
      if (!header.is_object() || !header.contains("key") || !header["key"].is_string()) continue;
      // A header that already has a value is kept, such as one put back by
      // apply_remembered_run_secrets.
      if (header.contains("value") && !blank_text(header["value"])) continue;
      const auto& key = header["key"].get_ref<const std::string&>();
      std::string value;
      if (connection) {
        for (const auto& h : connection->headers) {
          // HTTP header names are case-insensitive, so "X-Token" finds "x-token". The first match
          // is used, so repeated names all receive the first one's value.
          if (util::equals_ignore_ascii_case(h.key, key)) {
            value = h.value;
            break;
          }
        }
      }
      // Stays an empty string when the connection was ruled out above or no longer has a header of
      // this name; the entry itself remains.
      header["value"] = value;
    }
  }
  return {};
}

// Loads the stores from the data directory for a single use. If loading fails, the error is
// returned and the snapshot has not been touched.
std::expected<void, std::string> resolve_runtime_config_secrets(json::Json& snapshot,
                                                                const std::filesystem::path& data_dir) {
  auto stores = load_settings_stores(data_dir);
  if (!stores) return std::unexpected(stores.error());
  return resolve_runtime_config_secrets(snapshot, *stores);
}

}  // namespace zarvo::api
