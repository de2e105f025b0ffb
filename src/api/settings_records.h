#pragma once
// Records of the settings stores that the page writes and the run
// configuration reads.
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace zarvo::api {

struct PersistedCustomHeader {
  std::string key;
  std::string value;
};

struct PersistedCustomModel {
  std::string value;
};

struct PersistedSnippetSettings {
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<std::int64_t> max_tokens;
  std::optional<json::Json> reasoning;
  std::optional<bool> default_online;
  std::optional<bool> default_mcp;
  std::optional<bool> default_docs;
  std::optional<bool> default_memory;
  std::optional<bool> default_history;
  std::optional<json::Json> native_tools;
  std::optional<json::Json> remote_action;
  std::optional<json::Json> sandbox_policy;
};

struct PersistedSnippetMetadata {
  std::optional<std::string> skill_id;
  std::optional<std::string> skill_name;
  std::optional<std::string> skill_command_name;
  std::optional<std::string> skill_path;
  std::optional<std::string> skill_source;
  std::optional<bool> user_invocable;
  std::optional<bool> model_invocable;
};

// One sub-agent a run may delegate to.
struct RuntimeSubagentTarget {
  std::string assistant_id;
  std::optional<std::string> assistant_name;
  std::optional<std::string> assistant_description;
  std::optional<std::string> target_kind;
  std::optional<std::string> target_agent_id;
  std::optional<std::string> target_agent_revision_id;
  std::vector<std::string> tool_names;
  std::vector<std::string> capability_tags;
};

}  // namespace zarvo::api

namespace zarvo::json {

template <>
struct Record<api::PersistedCustomHeader> {
  using T = api::PersistedCustomHeader;
  static constexpr auto layout =
      record<T>("PersistedCustomHeader", field("key", &T::key), field("value", &T::value));
};

template <>
struct Record<api::PersistedCustomModel> {
  using T = api::PersistedCustomModel;
  static constexpr auto layout = record<T>("PersistedCustomModel", field("value", &T::value));
};

template <>
struct Record<api::PersistedSnippetSettings> {
  using T = api::PersistedSnippetSettings;
  static constexpr auto layout = record<T>(
      "PersistedSnippetSettings", field("temperature", &T::temperature), field("topP", &T::top_p),
      field("maxTokens", &T::max_tokens), field("reasoning", &T::reasoning),
      field("defaultOnline", &T::default_online), field("defaultMcp", &T::default_mcp),
      field("defaultDocs", &T::default_docs), field("defaultMemory", &T::default_memory),
      field("defaultHistory", &T::default_history), field("nativeTools", &T::native_tools),
      field("remoteAction", &T::remote_action), field("sandboxPolicy", &T::sandbox_policy));
};

template <>
struct Record<api::PersistedSnippetMetadata> {
  using T = api::PersistedSnippetMetadata;
  static constexpr auto layout = record<T>(
      "PersistedSnippetMetadata", field("skillId", &T::skill_id), field("skillName", &T::skill_name),
      field("skillCommandName", &T::skill_command_name), field("skillPath", &T::skill_path),
      field("skillSource", &T::skill_source), field("userInvocable", &T::user_invocable),
      field("modelInvocable", &T::model_invocable));
};

template <>
struct Record<api::RuntimeSubagentTarget> {
  using T = api::RuntimeSubagentTarget;
  static constexpr auto layout = record<T>(
      "RuntimeSubagentTarget", field("assistantId", &T::assistant_id), field("assistantName", &T::assistant_name),
      field("assistantDescription", &T::assistant_description), field("targetKind", &T::target_kind),
      field("targetAgentId", &T::target_agent_id), field("targetAgentRevisionId", &T::target_agent_revision_id),
      field("toolNames", &T::tool_names).defaulted(), field("capabilityTags", &T::capability_tags).defaulted());
};

}  // namespace zarvo::json
