/*
 * Defines the detailed view of a single run and the JSON layouts that name its members.
 * RunProjection gathers identity, progress, output and outcome in one value, and nests smaller
 * records for target, error, snippet, retry and usage, some of them declared in the included
 * headers. Nested values go through their own Record layouts, so a key inside the target is
 * changed there and not in the run's layout. The result type wraps the view under one key.
 */
#pragma once
// The full view of one run: where it sits in its thread and tree of runs, what
// it addresses, what it is doing, what it produced, and its failure, retry
// state and token usage.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/runtime/run_summary_projection.h"
#include "commands/runtime/usage_projection.h"
#include "json/record.h"

namespace zarvo::commands::runtime {

inline constexpr std::string_view kRunProjectionKind = "run_projection";
// The colon is part of the prefix: put before the text r1 it gives run:r1, with no separator to
// add.
inline constexpr std::string_view kRunProjectionIdPrefix = "run:";

struct RunTargetProjection {
  std::string kind;
  std::optional<std::string> agent_id;
  std::optional<std::string> agent_name;

  // Memberwise equality: an unset agent_name differs from an empty one, and a member added later
  // takes part without further code.
  bool operator==(const RunTargetProjection&) const = default;
};

struct RunProjectionError {
  std::string message;
  std::string error_type;

  bool operator==(const RunProjectionError&) const = default;
};

struct RunProjection {
  std::string id;
  std::string kind;
  std::string run_id;
  // Required while the parent is optional, so a run without a parent still names a root.
  std::string root_run_id;
  std::optional<std::string> parent_run_id;
  std::string thread_id;
  std::optional<std::string> message_id;
  std::optional<std::string> assistant_message_id;
  std::optional<std::string> trigger;
  std::optional<RunProjectionSnippet> snippet;
  std::int64_t version = 0;
  RunTargetProjection target;
  // Status and phase are stored separately and may differ: for a stored "cancelling" with no
  // pending wait, the rules in run_summary_projection.cpp give Running here and Cancelled as the
  // phase.
  RunProjectionStatus status = RunProjectionStatus::Queued;
  RunProjectionPhase phase = RunProjectionPhase::Queued;
  std::int64_t current_turn = 0;
  // A list has no unset state; having no blocks is an empty vector, unlike the optional preview
  // below.
  std::vector<std::string> latest_block_ids;
  std::optional<std::string> latest_text_preview;
  std::optional<std::string> pending_wait_id;
  std::vector<std::string> child_run_ids;
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
  std::string updated_at;
  std::optional<RunProjectionError> error;
  std::optional<RunRetryProjection> retry;
  std::optional<RunUsageProjection> usage;

  // version and updated_at count too, so two views with otherwise equal content are unequal when
  // either of these differs.
  bool operator==(const RunProjection&) const = default;
};

// Result of `runtime_get_run_projection`.
struct RunProjectionResult {
  RunProjection projection;
};

}  // namespace zarvo::commands::runtime

namespace zarvo::json {

template <>
struct Record<commands::runtime::RunTargetProjection> {
  using T = commands::runtime::RunTargetProjection;
  static constexpr auto layout = record<T>("RunTargetProjection",
      field("kind", &T::kind),
      field("agentId", &T::agent_id),
      field("agentName", &T::agent_name));
};

template <>
struct Record<commands::runtime::RunProjectionError> {
  using T = commands::runtime::RunProjectionError;
  static constexpr auto layout = record<T>("RunProjectionError",
      field("message", &T::message),
      field("errorType", &T::error_type));
};

template <>
struct Record<commands::runtime::RunProjection> {
  using T = commands::runtime::RunProjection;
  // The list is kept by hand: a member added to the struct but not here still compiles, yet has no
  // key in the JSON layout.
  static constexpr auto layout = record<T>("RunProjection",
      field("id", &T::id),
      field("kind", &T::kind),
      field("runId", &T::run_id),
      field("rootRunId", &T::root_run_id),
      field("parentRunId", &T::parent_run_id),
      field("threadId", &T::thread_id),
      field("messageId", &T::message_id),
      field("assistantMessageId", &T::assistant_message_id),
      field("trigger", &T::trigger),
      field("snippet", &T::snippet),
      field("version", &T::version),
      field("target", &T::target),
      field("status", &T::status),
      field("phase", &T::phase),
      field("currentTurn", &T::current_turn),
      field("latestBlockIds", &T::latest_block_ids),
      field("latestTextPreview", &T::latest_text_preview),
      field("pendingWaitId", &T::pending_wait_id),
      field("childRunIds", &T::child_run_ids),
      field("startedAt", &T::started_at),
      field("completedAt", &T::completed_at),
      field("updatedAt", &T::updated_at),
      field("error", &T::error),
      field("retry", &T::retry),
      field("usage", &T::usage));
};

template <>
struct Record<commands::runtime::RunProjectionResult> {
  using T = commands::runtime::RunProjectionResult;
  static constexpr auto layout = record<T>("RunProjectionResult", field("projection", &T::projection));
};

}  // namespace zarvo::json
