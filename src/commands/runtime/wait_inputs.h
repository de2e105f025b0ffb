#pragma once
// Inputs of the wait and tool-execution commands, read from the "input" argument.
#include <cstdint>
#include <optional>
#include <string>

#include "json/record.h"

namespace zarvo::commands::runtime {

struct CreateWaitInput {
  std::string run_id;
  std::optional<std::string> source_tool_execution_id;
  std::string kind;
  std::string target_kind;
  std::optional<std::string> target_run_id;
  std::optional<std::string> target_ref;
  std::optional<std::string> call_id;
  std::optional<std::string> description;
  json::Json request_payload;
  std::optional<std::string> expires_at;
};

struct ResolveWaitInput {
  std::string wait_id;
  std::string action;
  std::optional<json::Json> payload;
};

struct SubmitWaitReplyInput {
  std::string wait_id;
  std::string text;
  std::optional<json::Json> content_json;
  std::optional<std::string> client_token;
};

struct CancelWaitInput {
  std::string wait_id;
  std::optional<std::string> reason;
};

struct ExpirePendingWaitsInput {
  std::optional<std::int64_t> limit;
};

struct WaitToolExecutionInput {
  std::string tool_execution_id;
  std::string kind;
  std::string target_kind;
  std::optional<std::string> target_run_id;
  std::optional<std::string> target_ref;
  std::optional<std::string> call_id;
  std::optional<std::string> description;
  json::Json request_payload;
  std::optional<std::string> expires_at;
};

}  // namespace zarvo::commands::runtime

namespace zarvo::json {

template <>
struct Record<commands::runtime::CreateWaitInput> {
  using T = commands::runtime::CreateWaitInput;
  static constexpr auto layout = record<T>(
      "CreateWaitInput", field("runId", &T::run_id), field("sourceToolExecutionId", &T::source_tool_execution_id),
      field("kind", &T::kind), field("targetKind", &T::target_kind), field("targetRunId", &T::target_run_id),
      field("targetRef", &T::target_ref), field("callId", &T::call_id), field("description", &T::description),
      field("requestPayload", &T::request_payload), field("expiresAt", &T::expires_at));
};

template <>
struct Record<commands::runtime::ResolveWaitInput> {
  using T = commands::runtime::ResolveWaitInput;
  static constexpr auto layout = record<T>("ResolveWaitInput", field("waitId", &T::wait_id),
                                         field("action", &T::action), field("payload", &T::payload));
};

template <>
struct Record<commands::runtime::SubmitWaitReplyInput> {
  using T = commands::runtime::SubmitWaitReplyInput;
  static constexpr auto layout =
      record<T>("SubmitWaitReplyInput", field("waitId", &T::wait_id), field("text", &T::text),
                field("contentJson", &T::content_json), field("clientToken", &T::client_token));
};

template <>
struct Record<commands::runtime::CancelWaitInput> {
  using T = commands::runtime::CancelWaitInput;
  static constexpr auto layout = record<T>("CancelWaitInput", field("waitId", &T::wait_id), field("reason", &T::reason));
};

template <>
struct Record<commands::runtime::ExpirePendingWaitsInput> {
  using T = commands::runtime::ExpirePendingWaitsInput;
  static constexpr auto layout = record<T>("ExpirePendingWaitsInput", field("limit", &T::limit));
};

template <>
struct Record<commands::runtime::WaitToolExecutionInput> {
  using T = commands::runtime::WaitToolExecutionInput;
  static constexpr auto layout = record<T>(
      "WaitToolExecutionInput", field("toolExecutionId", &T::tool_execution_id), field("kind", &T::kind),
      field("targetKind", &T::target_kind), field("targetRunId", &T::target_run_id),
      field("targetRef", &T::target_ref), field("callId", &T::call_id), field("description", &T::description),
      field("requestPayload", &T::request_payload), field("expiresAt", &T::expires_at));
};

}  // namespace zarvo::json
