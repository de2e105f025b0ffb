#pragma once
// Inputs of the run-control commands, read from the "input" argument.
#include <cstdint>
#include <optional>
#include <string>

#include "json/record.h"

namespace zarvo::commands::runtime {

struct StartInteractionInput {
  std::string conversation_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> task;
  std::optional<std::string> input_text;
  std::optional<json::Json> input_content_json;
  std::optional<json::Json> user_input;
  std::optional<std::string> target_kind;
  std::optional<std::string> target_agent_id;
  std::optional<std::string> target_agent_revision_id;
  std::optional<json::Json> target;
  std::optional<json::Json> config_snapshot;
  std::optional<json::Json> runtime_seed;
  std::optional<json::Json> workspace;
  std::optional<std::string> workspace_id;
  std::optional<json::Json> workspace_ref;
  std::optional<std::string> client_token;
};

struct RetryRunInput {
  std::string run_id;
  std::optional<std::string> mode;
};

struct ResumeThreadInput {
  std::string thread_id;
};

struct CancelRunInput {
  std::string run_id;
  std::optional<std::string> reason;
};

struct ClaimNextJobInput {
  std::string worker_id;
  std::optional<std::string> queue;
  std::optional<std::int64_t> lease_ms;
};

struct HeartbeatAttemptInput {
  std::string attempt_id;
  std::string worker_id;
  std::optional<std::int64_t> lease_ms;
};

struct ReclaimExpiredJobsInput {
  std::optional<std::string> queue;
  std::optional<std::int64_t> limit;
};

struct ReapStuckCancellingRunsInput {
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> stuck_threshold_ms;
};

}  // namespace zarvo::commands::runtime

namespace zarvo::json {

template <>
struct Record<commands::runtime::StartInteractionInput> {
  using T = commands::runtime::StartInteractionInput;
  static constexpr auto layout = record<T>(
      "StartInteractionInput", field("conversationId", &T::conversation_id), field("threadId", &T::thread_id),
      field("task", &T::task), field("inputText", &T::input_text), field("inputContentJson", &T::input_content_json),
      field("userInput", &T::user_input), field("targetKind", &T::target_kind),
      field("targetAgentId", &T::target_agent_id), field("targetAgentRevisionId", &T::target_agent_revision_id),
      field("target", &T::target), field("configSnapshot", &T::config_snapshot),
      field("runtimeSeed", &T::runtime_seed), field("workspace", &T::workspace),
      field("workspaceId", &T::workspace_id), field("workspaceRef", &T::workspace_ref),
      field("clientToken", &T::client_token));
};

template <>
struct Record<commands::runtime::RetryRunInput> {
  using T = commands::runtime::RetryRunInput;
  static constexpr auto layout = record<T>("RetryRunInput", field("runId", &T::run_id), field("mode", &T::mode));
};

template <>
struct Record<commands::runtime::ResumeThreadInput> {
  using T = commands::runtime::ResumeThreadInput;
  static constexpr auto layout = record<T>("ResumeThreadInput", field("threadId", &T::thread_id));
};

template <>
struct Record<commands::runtime::CancelRunInput> {
  using T = commands::runtime::CancelRunInput;
  // The array form may leave the reason out.
  static constexpr auto layout =
      record<T>("CancelRunInput", field("runId", &T::run_id), field("reason", &T::reason).defaulted());
};

template <>
struct Record<commands::runtime::ClaimNextJobInput> {
  using T = commands::runtime::ClaimNextJobInput;
  static constexpr auto layout = record<T>("ClaimNextJobInput", field("workerId", &T::worker_id),
                                         field("queue", &T::queue), field("leaseMs", &T::lease_ms));
};

template <>
struct Record<commands::runtime::HeartbeatAttemptInput> {
  using T = commands::runtime::HeartbeatAttemptInput;
  static constexpr auto layout = record<T>("HeartbeatAttemptInput", field("attemptId", &T::attempt_id),
                                         field("workerId", &T::worker_id), field("leaseMs", &T::lease_ms));
};

template <>
struct Record<commands::runtime::ReclaimExpiredJobsInput> {
  using T = commands::runtime::ReclaimExpiredJobsInput;
  static constexpr auto layout =
      record<T>("ReclaimExpiredJobsInput", field("queue", &T::queue), field("limit", &T::limit));
};

template <>
struct Record<commands::runtime::ReapStuckCancellingRunsInput> {
  using T = commands::runtime::ReapStuckCancellingRunsInput;
  static constexpr auto layout = record<T>("ReapStuckCancellingRunsInput", field("limit", &T::limit),
                                         field("stuckThresholdMs", &T::stuck_threshold_ms));
};

}  // namespace zarvo::json
