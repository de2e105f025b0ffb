#pragma once
// The short form of a run inside a thread's projection, its automatic-retry
// state and the skill it was started with, with the value sets of a run's
// status and phase.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace zarvo::commands::runtime {

enum class RunProjectionStatus { Queued, Running, Waiting, Paused, Completed, Failed, Cancelled };

enum class RunProjectionPhase {
  Queued,
  Assembling,
  Generating,
  ExecutingTools,
  Waiting,
  Resuming,
  Paused,
  Completed,
  Failed,
  Cancelled,
};

enum class RunRetryState { Scheduled, Exhausted };
enum class RunRetryClassification { Transient, RateLimited };

struct RunRetryProjection {
  RunRetryState state = RunRetryState::Scheduled;
  std::int64_t attempt = 0;
  std::int64_t max_attempts = 0;
  RunRetryClassification classification = RunRetryClassification::Transient;
  std::optional<std::string> next_attempt_at;
  std::optional<std::int64_t> delay_ms;
  std::optional<std::string> error_message;

  bool operator==(const RunRetryProjection&) const = default;
};

struct RunProjectionSnippet {
  std::string id;
  std::string name;

  bool operator==(const RunProjectionSnippet&) const = default;
};

struct RunProjectionSummary {
  std::string run_id;
  std::string root_run_id;
  std::optional<std::string> parent_run_id;
  std::optional<std::string> message_id;
  std::optional<std::string> assistant_message_id;
  std::optional<std::string> trigger;
  std::optional<RunProjectionSnippet> snippet;
  RunProjectionStatus status = RunProjectionStatus::Queued;
  RunProjectionPhase phase = RunProjectionPhase::Queued;
  std::optional<std::string> pending_wait_id;
  std::vector<std::string> child_run_ids;
  std::optional<RunRetryProjection> retry;
  std::string updated_at;

  bool operator==(const RunProjectionSummary&) const = default;
};

// ---- builder rules --------------------------------------------------------

// A run's stored status as the page sees it: "pending" (and any unknown text)
// shows as queued, a run being cancelled as running.
RunProjectionStatus run_projection_status(std::string_view stored_status);

// A pending wait makes the phase "waiting" whatever the status; a running run
// is "executing_tools" while one of its tool executions is unfinished;
// a run being cancelled is "cancelled".
RunProjectionPhase run_projection_phase(std::string_view stored_status, bool has_unfinished_tool_execution,
                                        bool has_pending_wait);

// True when some tool execution status is "created", "running" or "waiting".
bool has_unfinished_tool_execution(std::span<const std::string_view> tool_execution_statuses);

}  // namespace zarvo::commands::runtime

namespace zarvo::json {

template <>
struct EnumNames<commands::runtime::RunProjectionStatus> {
  static constexpr std::array<std::string_view, 7> names{"queued",    "running", "waiting",  "paused",
                                                         "completed", "failed",  "cancelled"};
};

template <>
struct EnumNames<commands::runtime::RunProjectionPhase> {
  static constexpr std::array<std::string_view, 10> names{"queued",  "assembling", "generating", "executing_tools",
                                                          "waiting", "resuming",   "paused",     "completed",
                                                          "failed",  "cancelled"};
};

template <>
struct EnumNames<commands::runtime::RunRetryState> {
  static constexpr std::array<std::string_view, 2> names{"scheduled", "exhausted"};
};

template <>
struct EnumNames<commands::runtime::RunRetryClassification> {
  static constexpr std::array<std::string_view, 2> names{"transient", "rate_limited"};
};

template <>
struct Record<commands::runtime::RunRetryProjection> {
  using T = commands::runtime::RunRetryProjection;
  static constexpr auto layout = record<T>("RunRetryProjection",
      field("state", &T::state),
      field("attempt", &T::attempt),
      field("maxAttempts", &T::max_attempts),
      field("classification", &T::classification),
      field("nextAttemptAt", &T::next_attempt_at),
      field("delayMs", &T::delay_ms),
      field("errorMessage", &T::error_message));
};

template <>
struct Record<commands::runtime::RunProjectionSnippet> {
  using T = commands::runtime::RunProjectionSnippet;
  static constexpr auto layout = record<T>("RunProjectionSnippet",
      field("id", &T::id),
      field("name", &T::name));
};

template <>
struct Record<commands::runtime::RunProjectionSummary> {
  using T = commands::runtime::RunProjectionSummary;
  static constexpr auto layout = record<T>("RunProjectionSummary",
      field("runId", &T::run_id),
      field("rootRunId", &T::root_run_id),
      field("parentRunId", &T::parent_run_id),
      field("messageId", &T::message_id),
      field("assistantMessageId", &T::assistant_message_id),
      field("trigger", &T::trigger),
      field("snippet", &T::snippet),
      field("status", &T::status),
      field("phase", &T::phase),
      field("pendingWaitId", &T::pending_wait_id),
      field("childRunIds", &T::child_run_ids),
      field("retry", &T::retry),
      field("updatedAt", &T::updated_at));
};

}  // namespace zarvo::json
