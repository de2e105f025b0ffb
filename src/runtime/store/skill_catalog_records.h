#pragma once
// The skill catalogue frozen into a run's configuration under "skillCatalog".
// The written form carries "toolName", "count" and each entry's "sourceId",
// which the reader skips.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace zarvo::runtime::store {

inline constexpr std::string_view USE_SKILL_TOOL_NAME = "zarvo_use_skill";

struct RuntimeSkillCatalogEntry {
  std::string id;
  std::string name;
  std::string command_name;
  std::optional<std::string> description;
  std::optional<std::string> when_to_use;
  std::optional<std::string> argument_hint;
  std::vector<std::string> argument_names;
  std::vector<std::string> paths;
  std::string source;
  bool trusted = false;
  bool user_invocable = true;
  bool model_invocable = true;
  bool code_mode_callable = false;
  std::string body;

  bool operator==(const RuntimeSkillCatalogEntry&) const = default;
};

struct RuntimeSkillCatalog {
  std::optional<bool> enabled;
  std::vector<RuntimeSkillCatalogEntry> skills;
};

// One entry in its written form: all fifteen keys, sorted, none as null.
json::Json runtime_skill_catalog_entry_to_json(const RuntimeSkillCatalogEntry& entry, std::string_view source_id);

// The written catalogue: "enabled", "toolName", "count" and "skills" (entries
// already written), always all four.
json::Json runtime_skill_catalog_to_json(bool enabled, std::uint64_t count, json::Json skills);

// What stands in for a catalogue that could not be written.
json::Json empty_runtime_skill_catalog_json();

}  // namespace zarvo::runtime::store

template <>
struct zarvo::json::Record<zarvo::runtime::store::RuntimeSkillCatalogEntry> {
  using R = zarvo::runtime::store::RuntimeSkillCatalogEntry;
  static constexpr auto layout = record<R>(
      "RuntimeSkillCatalogEntry", field("id", &R::id), field("name", &R::name),
      field("commandName", &R::command_name), field("description", &R::description).defaulted(),
      field("whenToUse", &R::when_to_use).defaulted(), field("argumentHint", &R::argument_hint).defaulted(),
      field("argumentNames", &R::argument_names).defaulted(), field("paths", &R::paths).defaulted(),
      field("source", &R::source), field("trusted", &R::trusted).defaulted(),
      field("userInvocable", &R::user_invocable).defaulted(),
      field("modelInvocable", &R::model_invocable).defaulted(),
      field("codeModeCallable", &R::code_mode_callable).defaulted(), field("body", &R::body).defaulted());
};

template <>
struct zarvo::json::Record<zarvo::runtime::store::RuntimeSkillCatalog> {
  using R = zarvo::runtime::store::RuntimeSkillCatalog;
  static constexpr auto layout = record<R>("RuntimeSkillCatalog", field("enabled", &R::enabled).defaulted(),
                                         field("skills", &R::skills).defaulted());
};
