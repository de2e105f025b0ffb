/*
 * Plain structs carry the data between the agent SDK commands and JSON, and one json::Record
 * specialisation per struct ties its members to camelCase keys. The two halves meet only through
 * member pointers. Renaming a member without its layout entry therefore fails to compile, while a
 * misspelt key string does not. A member added to a struct also needs its own field() entry, or
 * the layout knows nothing of it.
 */
#pragma once
// Records of the agent SDK commands: their inputs, read from the "input"
// argument, and the results they answer with (keys in declared order).
#include <optional>
#include <string>

#include "json/record.h"

namespace zarvo::commands::agent_sdk {

struct AgentSdkLoginStartInput {
  std::string sdk;
};
struct AgentSdkLoginCancelInput {
  std::string sdk;
  std::string login_id;
};
struct AgentSdkLoginCompletedInput {
  std::string sdk;
  std::string login_id;
};
struct AgentSdkListModelsInput {
  std::string sdk;
  // Three states: unset, false and true. A reader has to choose what unset means before using the
  // value.
  std::optional<bool> include_hidden;
};
struct AgentSdkAuthStatusInput {
  std::string sdk;
};


struct AgentSdkDescriptor {
  std::string id;
  std::string display_name;
  std::string auth_kind;
  bool supports_models = false;
  bool supports_approvals = false;
};

struct AgentSdkAuthStatus {
  // Preset to "codex", as in AgentSdkLoginStartResult, so code that builds a result need not fill
  // it in. The input structs have no such preset, and their sdk starts out empty.
  std::string sdk = "codex";
  bool account_present = false;
  // Unset is distinct from false here: a status can carry no answer to this question at all. The
  // three texts below likewise keep "no value" apart from an empty string.
  std::optional<bool> requires_openai_auth;
  std::optional<std::string> auth_mode;
  std::optional<std::string> plan_type;
  std::optional<std::string> account_email;
};

struct AgentSdkLoginStartResult {
  std::string sdk = "codex";
  std::string login_id;
  std::string verification_url;
  std::string user_code;
};

struct AgentSdkModel {
  std::string id;
  std::string raw_id;
  std::string display_name;
  std::optional<std::string> description;
  bool is_default = false;
  bool hidden = false;
  // Holds JSON of any shape, whereas the other members have fixed types.
  json::Json metadata;
};

}  // namespace zarvo::commands::agent_sdk

namespace zarvo::json {

// The specialisations stand in zarvo::json, because a template can only be specialised in a
// namespace that encloses its primary template. This is why the structs' own namespace is closed
// first.
template <>
struct Record<commands::agent_sdk::AgentSdkLoginStartInput> {
  using T = commands::agent_sdk::AgentSdkLoginStartInput;
  static constexpr auto layout = record<T>("AgentSdkLoginStartInput", field("sdk", &T::sdk));
};
template <>
struct Record<commands::agent_sdk::AgentSdkLoginCancelInput> {
  using T = commands::agent_sdk::AgentSdkLoginCancelInput;
  static constexpr auto layout =
      record<T>("AgentSdkLoginCancelInput", field("sdk", &T::sdk), field("loginId", &T::login_id));
};
template <>
struct Record<commands::agent_sdk::AgentSdkLoginCompletedInput> {
  using T = commands::agent_sdk::AgentSdkLoginCompletedInput;
  static constexpr auto layout =
      record<T>("AgentSdkLoginCompletedInput", field("sdk", &T::sdk), field("loginId", &T::login_id));
};
template <>
struct Record<commands::agent_sdk::AgentSdkListModelsInput> {
  using T = commands::agent_sdk::AgentSdkListModelsInput;
  // The only field in these layouts marked defaulted(). The optional members of the result records
  // carry no such mark, so being std::optional does not imply it.
  static constexpr auto layout =
      record<T>("AgentSdkListModelsInput", field("sdk", &T::sdk), field("includeHidden", &T::include_hidden).defaulted());
};
template <>
struct Record<commands::agent_sdk::AgentSdkAuthStatusInput> {
  using T = commands::agent_sdk::AgentSdkAuthStatusInput;
  static constexpr auto layout = record<T>("AgentSdkAuthStatusInput", field("sdk", &T::sdk));
};
template <>
struct Record<commands::agent_sdk::AgentSdkDescriptor> {
  using T = commands::agent_sdk::AgentSdkDescriptor;
  static constexpr auto layout =
      record<T>("AgentSdkDescriptor", field("id", &T::id), field("displayName", &T::display_name),
                field("authKind", &T::auth_kind), field("supportsModels", &T::supports_models),
                field("supportsApprovals", &T::supports_approvals));
};
template <>
struct Record<commands::agent_sdk::AgentSdkAuthStatus> {
  using T = commands::agent_sdk::AgentSdkAuthStatus;
  // The order of the field() entries is the key order, so moving an entry changes the written text
  // even though the struct stays the same.
  static constexpr auto layout =
      record<T>("AgentSdkAuthStatus", field("sdk", &T::sdk), field("accountPresent", &T::account_present),
                field("requiresOpenaiAuth", &T::requires_openai_auth), field("authMode", &T::auth_mode),
                field("planType", &T::plan_type), field("accountEmail", &T::account_email));
};
template <>
struct Record<commands::agent_sdk::AgentSdkLoginStartResult> {
  using T = commands::agent_sdk::AgentSdkLoginStartResult;
  static constexpr auto layout =
      record<T>("AgentSdkLoginStartResult", field("sdk", &T::sdk), field("loginId", &T::login_id),
                field("verificationUrl", &T::verification_url), field("userCode", &T::user_code));
};
template <>
struct Record<commands::agent_sdk::AgentSdkModel> {
  using T = commands::agent_sdk::AgentSdkModel;
  static constexpr auto layout =
      record<T>("AgentSdkModel", field("id", &T::id), field("rawId", &T::raw_id),
                field("displayName", &T::display_name), field("description", &T::description),
                field("isDefault", &T::is_default), field("hidden", &T::hidden), field("metadata", &T::metadata));
};

}  // namespace zarvo::json
