/*
 * Resolves a requested sub-agent name to an entry of the parent's snapshot, and turns such an
 * entry into a configuration for the child's run. The lookup and the listing read the same two
 * snapshot lists through read_list and share no state. The builder takes the target that a lookup
 * yields, but finds the assistant again in the settings stores, so it can fail for a target that
 * was found a moment before. Errors travel as plain text and the first one ends the work.
 */
#include "runtime/executor/child_run_config.h"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/runtime_assembly/backend_assembly.h"
#include "json/record.h"
#include "util/text.h"

namespace zarvo::runtime::executor {

namespace {

// A snapshot that is no object, a missing key and a JSON null all count as an empty list. The
// error is kept for a value that is present but does not read as a list of T.
template <class T>
std::expected<std::vector<T>, std::string> read_list(const json::Json& snapshot, const char* key) {
  if (!snapshot.is_object()) return std::vector<T>{};
  auto found = snapshot.find(key);
  if (found == snapshot.end() || found->is_null()) return std::vector<T>{};
  return json::read<std::vector<T>>(*found);
}

// Expects requested already trimmed and normalized_request made from that same text. The "@" is
// dropped for names alone: "@Code  Reviewer" matches the name "code reviewer", while "@a1" does
// not match the id "a1".
bool matches(std::string_view requested, std::string_view normalized_request, const std::string& assistant_id,
             const std::optional<std::string>& target_agent_id, const std::optional<std::string>& assistant_name) {
  if (util::equals_ignore_ascii_case(assistant_id, requested)) return true;
  if (target_agent_id && util::equals_ignore_ascii_case(*target_agent_id, requested)) return true;
  return assistant_name && normalize_assistant_name(*assistant_name) == normalized_request;
}

// The subagent's config_snapshot is not part of a target; find_spawn_target hands it over
// separately as stored_config.
store::RuntimeSubagentTarget target_of(const store::RuntimeSubagentSnapshot& snapshot) {
  store::RuntimeSubagentTarget target;
  target.assistant_id = snapshot.assistant_id;
  target.assistant_name = snapshot.assistant_name;
  target.target_kind = snapshot.target_kind;
  target.target_agent_id = snapshot.target_agent_id;
  target.target_agent_revision_id = snapshot.target_agent_revision_id;
  return target;
}

// A name " Coder " with id "a1" gives "Coder (a1)"; a missing or blank name gives just "a1", so no
// entry starts with an empty name.
std::string assistant_entry(const std::optional<std::string>& name, const std::string& id) {
  if (name) {
    auto trimmed = util::trim_unicode(*name);
    if (!trimmed.empty()) return fmt::format("{} ({})", trimmed, id);
  }
  return id;
}

// Only a JSON true switches the mode on. A missing scope, a missing key, the number 1 or the text
// "true" all read as off.
bool mode_flag(const json::Json& parent, const char* key) {
  if (!parent.is_object()) return false;
  auto scope = parent.find("modeScope");
  if (scope == parent.end() || !scope->is_object()) return false;
  auto flag = scope->find(key);
  return flag != scope->end() && flag->is_boolean() && flag->get<bool>();
}

// The result points into parent and is valid only while parent is left unchanged. A key holding
// JSON null gives a non-null pointer, which is why callers also check the type of the value.
const json::Json* parent_setting(const json::Json& parent, const char* key) {
  if (!parent.is_object()) return nullptr;
  auto settings = parent.find("settings");
  if (settings == parent.end() || !settings->is_object()) return nullptr;
  auto found = settings->find(key);
  return found == settings->end() ? nullptr : &*found;
}

}  // namespace

// The stored name and the request must both pass through here for the comparison in matches to
// work. "@@Code   Reviewer" loses both "@" signs, is split into two words and becomes "code
// reviewer".
std::string normalize_assistant_name(std::string_view name) {
  auto trimmed = util::trim_unicode(name);
  while (!trimmed.empty() && trimmed.front() == '@') trimmed.remove_prefix(1);
  return util::to_lower_unicode(fmt::format("{}", fmt::join(util::split_unicode_whitespace(trimmed), " ")));
}

std::expected<std::optional<SpawnTarget>, std::string> find_spawn_target(const json::Json& snapshot,
                                                                         std::string_view requested) {
  const auto request = util::trim_unicode(requested);
  // A blank request is answered as not found before either list is read, so it gives no error even
  // when a list is unreadable.
  if (request.empty()) return std::nullopt;
  const auto normalized = normalize_assistant_name(request);
  auto targets = read_list<store::RuntimeSubagentTarget>(snapshot, "subagentTargets");
  if (!targets) return std::unexpected(targets.error());
  for (auto& target : *targets) {
    if (matches(request, normalized, target.assistant_id, target.target_agent_id, target.assistant_name)) {
      return SpawnTarget{std::move(target), std::nullopt};
    }
  }
  // Read only after no target matched: an unreadable "subagents" list does not spoil a request
  // that "subagentTargets" already answers.
  auto subagents = read_list<store::RuntimeSubagentSnapshot>(snapshot, "subagents");
  if (!subagents) return std::unexpected(subagents.error());
  for (auto& subagent : *subagents) {
    if (matches(request, normalized, subagent.assistant_id, subagent.target_agent_id, subagent.assistant_name)) {
      // Braced initialisers are evaluated left to right, so the target is copied out before
      // config_snapshot is moved away.
      return SpawnTarget{target_of(subagent), std::move(subagent.config_snapshot)};
    }
  }
  return std::nullopt;
}

std::string list_snapshot_assistants(const json::Json& snapshot) {
  std::vector<std::string> entries;
  // An unreadable list names nobody; the caller only words an error with it.
  if (auto targets = read_list<store::RuntimeSubagentTarget>(snapshot, "subagentTargets")) {
    for (const auto& t : *targets) entries.push_back(assistant_entry(t.assistant_name, t.assistant_id));
  }
  if (auto subagents = read_list<store::RuntimeSubagentSnapshot>(snapshot, "subagents")) {
    for (const auto& s : *subagents) entries.push_back(assistant_entry(s.assistant_name, s.assistant_id));
  }
  // std::unique merges neighbours only, so the sort has to come first. The order is by byte value,
  // which puts "Zed (z1)" before "amy (a1)".
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  return fmt::format("{}", fmt::join(entries, ", "));
}

std::expected<json::Json, std::string> build_child_config_snapshot(const std::filesystem::path& data_dir,
                                                                   const store::RuntimeSubagentTarget& target,
                                                                   const json::Json& parent_snapshot,
                                                                   std::shared_ptr<api::McpServerAccess> mcp) {
  auto stores = api::load_settings_stores(data_dir);
  if (!stores) return std::unexpected(stores.error());
  auto entry = stores->assistants.find(target.assistant_id);
  // The agent id is tried only when the assistant id is no key of the store. If both fail, the
  // error still names the assistant id.
  if (entry == stores->assistants.end() && target.target_agent_id) {
    entry = stores->assistants.find(*target.target_agent_id);
  }
  if (entry == stores->assistants.end()) {
    return std::unexpected(fmt::format("spawn_agent target `{}` is no longer available", target.assistant_id));
  }
  const api::PersistedAssistant& assistant = entry->second;
  // Checked against the settings as they are now, because the assistant may have been excluded
  // after the parent's snapshot was taken.
  if (api::excluded_from_delegation(assistant)) {
    return std::unexpected(fmt::format("spawn_agent target `{}` is not available", target.assistant_id));
  }

  const auto model = api::parse_provider_model_ref(assistant.model);
  // Held here by value because the assembly call at the end receives a pointer to it. It stays
  // empty for providers other than "custom", and the call then gets a null pointer.
  std::optional<api::PersistedCustomConnection> connection;
  if (model.provider_kind == "custom") {
    auto found = api::resolve_custom_connection_for_model(stores->connections, model.model);
    if (!found) return std::unexpected(found.error());
    connection = std::move(*found);
  }

  // Web access and image generation follow the parent; the other switches
  // are the child assistant's own.
  api::NormalizedRuntimeSeed seed;
  seed.assistant_id = assistant.uuid;
  seed.web_search = mode_flag(parent_snapshot, "online");
  seed.image_generation = mode_flag(parent_snapshot, "image");
  seed.mcp_tools = assistant.default_mcp;
  seed.documents = assistant.default_docs;
  seed.memory = assistant.default_memory;
  seed.history = assistant.default_history;
  if (const auto* temperature = parent_setting(parent_snapshot, "temperature"); temperature && temperature->is_number()) {
    seed.temperature = temperature->get<float>();
  }
  // A negative, fractional or too large limit leaves the seed's own value in place. Without the
  // range check, 4294967296 would be cut to 0 by the cast to 32 bits.
  if (const auto* limit = parent_setting(parent_snapshot, "maxOutputTokens");
      limit && limit->is_number_unsigned() &&
      limit->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    seed.max_output_tokens = static_cast<std::uint32_t>(limit->get<std::uint64_t>());
  }
  const auto mentioned = api::read_request_context(parent_snapshot);
  api::BackendAssemblyOptions options;
  options.child_run = true;
  options.mcp = std::move(mcp);
  return api::assemble_seed_turn_runtime(data_dir, mentioned, seed, assistant, *stores, model, nullptr,
                                         connection ? &*connection : nullptr, options);
}

}  // namespace zarvo::runtime::executor
