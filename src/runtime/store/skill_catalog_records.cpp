/*
 * Writes a skill catalogue as JSON in two steps: entries are turned into objects one at a time,
 * then the finished array is wrapped with its header values.
 */
#include "runtime/store/skill_catalog_records.h"

#include "runtime/store/json_values.h"

namespace zarvo::runtime::store {

// The entry has no source id of its own, so the caller supplies it. The other keys must match the
// names in the entry's Record layout, which reads them back.
json::Json runtime_skill_catalog_entry_to_json(const RuntimeSkillCatalogEntry& entry, std::string_view source_id) {
  return json::Json{
      {"id", entry.id},
      {"sourceId", source_id},
      {"name", entry.name},
      {"commandName", entry.command_name},
      {"description", optional_text_json(entry.description)},
      {"whenToUse", optional_text_json(entry.when_to_use)},
      {"argumentHint", optional_text_json(entry.argument_hint)},
      {"argumentNames", entry.argument_names},
      {"paths", entry.paths},
      {"source", entry.source},
      {"trusted", entry.trusted},
      {"userInvocable", entry.user_invocable},
      {"modelInvocable", entry.model_invocable},
      {"codeModeCallable", entry.code_mode_callable},
      {"body", entry.body},
  };
}

// `count` is written as given, not taken from `skills`, so the caller keeps the two in step.
json::Json runtime_skill_catalog_to_json(bool enabled, std::uint64_t count, json::Json skills) {
  return json::Json{{"enabled", enabled},
                    {"toolName", USE_SKILL_TOOL_NAME},
                    {"count", count},
                    {"skills", std::move(skills)}};
}

json::Json empty_runtime_skill_catalog_json() { return runtime_skill_catalog_to_json(false, 0, json::Json::array()); }

}  // namespace zarvo::runtime::store
