/*
 * Pairs plain structs with `Record` specialisations that tell the JSON layer which key belongs to
 * which member. The structs hold data only, so a new member takes no part in the JSON until its
 * layout lists it too.
 */
#pragma once
// Inputs of the coding-agent client commands, read from the "input" argument.
#include <optional>
#include <string>

#include "json/record.h"

namespace zarvo::agent_sdk {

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
  // Being optional, it keeps an unset flag apart from an explicit false.
  std::optional<bool> include_hidden;
};
struct AgentSdkAuthStatusInput {
  std::string sdk;
};

}  // namespace zarvo::agent_sdk

namespace zarvo::json {

template <>
struct Record<agent_sdk::AgentSdkLoginStartInput> {
  using T = agent_sdk::AgentSdkLoginStartInput;
  static constexpr auto layout = record<T>("AgentSdkLoginStartInput", field("sdk", &T::sdk));
};
template <>
struct Record<agent_sdk::AgentSdkLoginCancelInput> {
  using T = agent_sdk::AgentSdkLoginCancelInput;
  // The key is spelled out rather than taken from the member: `login_id` travels as "loginId", so
  // renaming the member leaves the JSON unchanged, while changing the string breaks callers that
  // send the old key.
  static constexpr auto layout =
      record<T>("AgentSdkLoginCancelInput", field("sdk", &T::sdk), field("loginId", &T::login_id));
};
template <>
struct Record<agent_sdk::AgentSdkLoginCompletedInput> {
  using T = agent_sdk::AgentSdkLoginCompletedInput;
  static constexpr auto layout =
      record<T>("AgentSdkLoginCompletedInput", field("sdk", &T::sdk), field("loginId", &T::login_id));
};
template <>
struct Record<agent_sdk::AgentSdkListModelsInput> {
  using T = agent_sdk::AgentSdkListModelsInput;
  static constexpr auto layout =
      record<T>("AgentSdkListModelsInput", field("sdk", &T::sdk), field("includeHidden", &T::include_hidden));
};
template <>
struct Record<agent_sdk::AgentSdkAuthStatusInput> {
  using T = agent_sdk::AgentSdkAuthStatusInput;
  static constexpr auto layout = record<T>("AgentSdkAuthStatusInput", field("sdk", &T::sdk));
};

}  // namespace zarvo::json
