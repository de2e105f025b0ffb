/*
 * Plain argument records for the run-control commands, each paired with a json::Record
 * specialization that binds its members to camelCase JSON keys. The structs hold data and no
 * behaviour: the JSON layer works from the layout, and a command then uses the filled struct. Ids
 * are plain strings and the tuning values are optionals, so an unset value stays distinct from a
 * sent 0 or empty text. The start request is an alias of the scheduler's own type and gets no
 * layout here.
 */
#pragma once
// Inputs of the run-control commands, read from the "input" argument.
#include <cstdint>
#include <optional>
#include <string>

#include "json/record.h"
#include "runtime/scheduler/start_interaction.h"

namespace zarvo::commands::runtime {

// The interaction's request is read as the scheduler declares it.
using StartInteractionInput = zarvo::runtime::scheduler::StartInteractionInput;

// mode is free text, so the record itself does not limit which modes can arrive.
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

// An unset lease_ms is not the same as 0; test for presence before using the number.
struct ClaimNextJobInput {
  std::string worker_id;
  std::optional<std::string> queue;
  std::optional<std::int64_t> lease_ms;
};

// Both ids are plain strings, so swapping them in an initializer still compiles.
struct HeartbeatAttemptInput {
  std::string attempt_id;
  std::string worker_id;
  std::optional<std::int64_t> lease_ms;
};

// With both members optional, a request naming neither a queue nor a limit can be represented.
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
struct Record<commands::runtime::RetryRunInput> {
  using T = commands::runtime::RetryRunInput;
  // The literal is the wire key and the member pointer is its target, so renaming run_id in C++
  // leaves "runId" unchanged.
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
  // Both members have the same type, so the compiler would not notice the two pointers being
  // exchanged.
  static constexpr auto layout = record<T>("ReapStuckCancellingRunsInput", field("limit", &T::limit),
                                         field("stuckThresholdMs", &T::stuck_threshold_ms));
};

}  // namespace zarvo::json
