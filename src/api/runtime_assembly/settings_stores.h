#pragma once
// The four settings stores that the page writes into the application data
// folder ("assistants.json", "snippets.json", "user.json",
// "customConnections.json"): their records, the one reader of a store file, and
// the lookups the run configuration makes in them.
//
// Records are read leniently about absence and strictly about form: unknown
// keys are skipped, a repeated key, a missing required key or a value of the
// wrong type fails the whole file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/runtime_assembly/sandbox_policy.h"
#include "json/record.h"

namespace zarvo::api {

inline constexpr std::string_view ASSISTANTS_STORE = "assistants.json";
inline constexpr std::string_view SNIPPETS_STORE = "snippets.json";
inline constexpr std::string_view USER_STORE = "user.json";
inline constexpr std::string_view CUSTOM_CONNECTIONS_STORE = "customConnections.json";

struct PersistedNativeToolSetting {
  bool enabled = true;
};

struct PersistedAssistantMcpToolSetting {
  bool enabled = true;
  bool trusted = false;
};

struct PersistedAssistantMcpServerSetting {
  std::string id;
  bool enabled = false;
  std::map<std::string, PersistedAssistantMcpToolSetting> tools;
};

struct PersistedImageGenerationConfig {
  bool enabled = false;
  std::optional<std::string> model;
};

struct PersistedAssistantAcpConfig {
  bool enabled = false;
};

// An empty working directory means the per-user folder under the application
// data folder (see `codex_work_dir`).
struct PersistedAssistantCodexConfig {
  std::string working_directory;
  std::string approval_policy = "untrusted";
  std::string sandbox = "workspace-write";
};

struct PersistedAssistantAgentSdkConfig {
  PersistedAssistantCodexConfig codex;
};

struct PersistedSkillAssignment {
  std::string uuid;
  bool active = true;
};

struct PersistedAssistant {
  std::string uuid;
  std::string name;
  std::optional<std::string> description;
  std::string model;
  std::string prompt;
  bool default_online = false;
  bool default_mcp = false;
  bool default_docs = false;
  bool default_memory = false;
  bool default_history = false;
  std::optional<std::int64_t> max_tokens;
  std::optional<std::uint32_t> max_step_count;  // model calls per run
  std::optional<json::Json> reasoning;
  std::map<std::string, PersistedNativeToolSetting> native_tools;
  std::map<std::string, json::Json> native_tools_settings;
  std::vector<PersistedAssistantMcpServerSetting> mcp_settings;
  PersistedImageGenerationConfig image_generation;
  SandboxPolicy sandbox_policy = default_sandbox_policy();
  PersistedAssistantAcpConfig acp;
  PersistedAssistantAgentSdkConfig agent_sdk;
  std::vector<PersistedSkillAssignment> skills;
  std::vector<PersistedSkillAssignment> snippets;
};

struct PersistedApiKey {
  std::string key;
  bool active = false;
};

struct PersistedUser {
  std::optional<std::string> name;
  std::map<std::string, PersistedApiKey> api_keys;
};

struct PersistedSnippetSettings {
  bool default_online = false;
  bool default_mcp = false;
  bool default_docs = false;
  bool default_memory = false;
  bool default_history = false;
  std::optional<std::map<std::string, PersistedNativeToolSetting>> native_tools;
  std::optional<json::Json> sandbox_policy;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<json::Json> reasoning;
  std::optional<std::uint32_t> max_tokens;
  bool remote_action = false;
};

struct PersistedSnippetMetadata {
  std::optional<std::string> skill_id;
  std::optional<std::string> skill_name;
  std::optional<std::string> skill_source;
  std::optional<std::string> skill_command_name;
  std::optional<std::string> skill_path;
  std::optional<bool> user_invocable;
  std::optional<bool> model_invocable;
};

struct PersistedSnippet {
  std::string uuid;
  std::string name;
  std::optional<std::string> description;
  std::string prompt;
  std::string model;
  PersistedSnippetSettings settings;
  std::optional<PersistedSnippetMetadata> metadata;
};

struct PersistedCustomHeader {
  std::string key;
  std::string value;
};

struct PersistedCustomModel {
  std::string value;
};

struct PersistedCustomConnection {
  std::string id;
  std::string name;
  std::string url;
  std::vector<PersistedCustomHeader> headers;
  std::vector<PersistedCustomModel> models;
  bool is_enabled = true;
  bool is_streaming = false;
  std::optional<std::string> api_format;
};

using AssistantStore = std::map<std::string, PersistedAssistant>;
using SnippetStore = std::map<std::string, PersistedSnippet>;
using CustomConnections = std::vector<PersistedCustomConnection>;

// The envelope of every store file: "state" is required, every other member
// ("metadata" among them) is skipped.
template <class State>
struct StateWrapper {
  State state;
};

// The text of a store file read as its envelope; the error is the cause alone.
template <class State>
std::expected<StateWrapper<State>, std::string> parse_store_text(std::string_view text);

// A store file read whole: nothing when the path cannot be inspected (a missing
// file), else the record or "failed to read {path}: {cause}" /
// "failed to parse {path}: {cause}".
template <class State>
std::expected<std::optional<StateWrapper<State>>, std::string> read_optional_json_file(
    const std::filesystem::path& folder, std::string_view file_name);

// The four stores as the run configuration uses them: a missing file is an
// empty store, no user record or no connections.
struct SettingsStores {
  AssistantStore assistants;
  SnippetStore snippets;
  std::optional<PersistedUser> user;
  CustomConnections connections;
};
std::expected<SettingsStores, std::string> load_settings_stores(const std::filesystem::path& data_dir);

// The text of a store file the page writes into the data folder: a link in
// its place is not followed, a pipe or device is refused before it is read,
// and a file past the store's size limit is not read. The error is the
// system's text.
std::expected<std::string, std::string> read_store_file(const std::filesystem::path& path);

// The usable key saved under `provider` (exact name), or nothing. A key without
// a hyphen may be a value stored by an older version in a scrambled form; see
// `unscramble_legacy_secret`.
std::optional<std::string> active_provider_api_key(const std::optional<PersistedUser>& user, std::string_view provider);

// Custom connections.
std::string slugify_connection_name(std::string_view name);
std::string slugify_model_name(std::string_view name);
std::string custom_connection_model_id(const PersistedCustomConnection& connection, const PersistedCustomModel& model);
std::expected<PersistedCustomConnection, std::string> resolve_custom_connection_for_model(
    const CustomConnections& connections, std::string_view model_id);
std::optional<std::string> custom_connection_model_value(const PersistedCustomConnection& connection,
                                                         std::string_view model_id);
const PersistedCustomConnection* find_custom_connection_by_id(const CustomConnections& connections,
                                                              std::string_view id);

// The Codex agent's working folder when the assistant names none: a folder of
// this user under the application data folder, created with mode 0700.
std::expected<std::filesystem::path, std::string> codex_work_dir(const std::filesystem::path& data_dir);

}  // namespace zarvo::api

namespace zarvo::json {

template <>
struct Record<api::PersistedNativeToolSetting> {
  using T = api::PersistedNativeToolSetting;
  static constexpr auto layout = record<T>("PersistedNativeToolSetting", field("enabled", &T::enabled).defaulted());
};

template <>
struct Record<api::PersistedAssistantMcpToolSetting> {
  using T = api::PersistedAssistantMcpToolSetting;
  static constexpr auto layout = record<T>("PersistedAssistantMcpToolSetting",
                                           field("enabled", &T::enabled).defaulted(),
                                           field("trusted", &T::trusted).defaulted());
};

template <>
struct Record<api::PersistedAssistantMcpServerSetting> {
  using T = api::PersistedAssistantMcpServerSetting;
  static constexpr auto layout =
      record<T>("PersistedAssistantMcpServerSetting", field("id", &T::id), field("enabled", &T::enabled).defaulted(),
                field("tools", &T::tools).defaulted());
};

template <>
struct Record<api::PersistedImageGenerationConfig> {
  using T = api::PersistedImageGenerationConfig;
  static constexpr auto layout = record<T>("PersistedImageGenerationConfig",
                                           field("enabled", &T::enabled).defaulted(), field("model", &T::model));
};

template <>
struct Record<api::PersistedAssistantAcpConfig> {
  using T = api::PersistedAssistantAcpConfig;
  static constexpr auto layout = record<T>("PersistedAssistantAcpConfig", field("enabled", &T::enabled).defaulted());
};

template <>
struct Record<api::PersistedAssistantCodexConfig> {
  using T = api::PersistedAssistantCodexConfig;
  static constexpr auto layout =
      record<T>("PersistedAssistantCodexConfig", field("workingDirectory", &T::working_directory).defaulted(),
                field("approvalPolicy", &T::approval_policy).defaulted(), field("sandbox", &T::sandbox).defaulted());
};

template <>
struct Record<api::PersistedAssistantAgentSdkConfig> {
  using T = api::PersistedAssistantAgentSdkConfig;
  static constexpr auto layout =
      record<T>("PersistedAssistantAgentSdkConfig", field("codex", &T::codex).defaulted());
};

template <>
struct Record<api::PersistedSkillAssignment> {
  using T = api::PersistedSkillAssignment;
  static constexpr auto layout =
      record<T>("PersistedSkillAssignment", field("uuid", &T::uuid), field("active", &T::active).defaulted());
};

template <>
struct Record<api::PersistedAssistant> {
  using T = api::PersistedAssistant;
  static constexpr auto layout = record<T>(
      "PersistedAssistant", field("uuid", &T::uuid), field("name", &T::name), field("description", &T::description),
      field("model", &T::model), field("prompt", &T::prompt), field("defaultOnline", &T::default_online).defaulted(),
      field("defaultMcp", &T::default_mcp).defaulted(), field("defaultDocs", &T::default_docs).defaulted(),
      field("defaultMemory", &T::default_memory).defaulted(),
      field("defaultHistory", &T::default_history).defaulted(), field("maxTokens", &T::max_tokens),
      field("maxStepCount", &T::max_step_count), field("reasoning", &T::reasoning), field("nativeTools", &T::native_tools).defaulted().alias("native_tools"),
      field("nativeToolsSettings", &T::native_tools_settings).defaulted().alias("native_tools_settings"),
      field("mcpSettings", &T::mcp_settings).defaulted().alias("mcp_settings"),
      field("imageGeneration", &T::image_generation).defaulted().alias("image_generation"),
      field("sandboxPolicy", &T::sandbox_policy).defaulted().alias("sandbox_policy"),
      field("acp", &T::acp).defaulted(), field("agentSdk", &T::agent_sdk).defaulted().alias("agent_sdk"),
      field("skills", &T::skills).defaulted(), field("snippets", &T::snippets).defaulted());
};

template <>
struct Record<api::PersistedApiKey> {
  using T = api::PersistedApiKey;
  static constexpr auto layout =
      record<T>("PersistedApiKey", field("key", &T::key).defaulted(), field("active", &T::active).defaulted());
};

template <>
struct Record<api::PersistedUser> {
  using T = api::PersistedUser;
  static constexpr auto layout =
      record<T>("PersistedUser", field("name", &T::name), field("apiKeys", &T::api_keys).defaulted());
};

template <>
struct Record<api::PersistedSnippetSettings> {
  using T = api::PersistedSnippetSettings;
  static constexpr auto layout = record<T>(
      "PersistedSnippetSettings", field("defaultOnline", &T::default_online).defaulted(),
      field("defaultMcp", &T::default_mcp).defaulted(), field("defaultDocs", &T::default_docs).defaulted(),
      field("defaultMemory", &T::default_memory).defaulted(),
      field("defaultHistory", &T::default_history).defaulted(),
      field("nativeTools", &T::native_tools).alias("native_tools"),
      field("sandboxPolicy", &T::sandbox_policy).alias("sandbox_policy"), field("temperature", &T::temperature),
      field("topP", &T::top_p), field("reasoning", &T::reasoning), field("maxTokens", &T::max_tokens),
      field("remoteAction", &T::remote_action).defaulted());
};

template <>
struct Record<api::PersistedSnippetMetadata> {
  using T = api::PersistedSnippetMetadata;
  static constexpr auto layout = record<T>(
      "PersistedSnippetMetadata", field("skillId", &T::skill_id), field("skillName", &T::skill_name),
      field("skillSource", &T::skill_source), field("skillCommandName", &T::skill_command_name),
      field("skillPath", &T::skill_path), field("userInvocable", &T::user_invocable),
      field("modelInvocable", &T::model_invocable));
};

template <>
struct Record<api::PersistedSnippet> {
  using T = api::PersistedSnippet;
  static constexpr auto layout = record<T>(
      "PersistedSnippet", field("uuid", &T::uuid), field("name", &T::name), field("description", &T::description),
      field("prompt", &T::prompt).defaulted(), field("model", &T::model).defaulted(),
      field("settings", &T::settings).defaulted(), field("metadata", &T::metadata));
};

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
struct Record<api::PersistedCustomConnection> {
  using T = api::PersistedCustomConnection;
  static constexpr auto layout = record<T>(
      "PersistedCustomConnection", field("id", &T::id), field("name", &T::name), field("url", &T::url),
      field("headers", &T::headers).defaulted(), field("models", &T::models).defaulted(),
      field("isEnabled", &T::is_enabled).defaulted(), field("isStreaming", &T::is_streaming).defaulted(),
      field("apiFormat", &T::api_format));
};

template <class State>
struct Record<api::StateWrapper<State>> {
  using T = api::StateWrapper<State>;
  static constexpr auto layout = record<T>("StateWrapper", field("state", &T::state));
};

}  // namespace zarvo::json
