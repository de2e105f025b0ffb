#pragma once
// The append-only runtime event log: one global, dense sequence of numbered
// events about runs, jobs, attempts, waits, tool executions and output items.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "database/sqlite.h"
#include "json/json.h"

namespace zarvo::runtime::store {

// The category every runtime operation writes.
inline constexpr std::string_view EVENT_CATEGORY_DOMAIN = "domain";

namespace aggregate {
inline constexpr std::string_view RUN = "run";
inline constexpr std::string_view JOB = "job";
inline constexpr std::string_view ATTEMPT = "attempt";
inline constexpr std::string_view WAIT = "wait";
inline constexpr std::string_view TOOL_EXECUTION = "tool_execution";
inline constexpr std::string_view OUTPUT_ITEM = "output_item";
}  // namespace aggregate

// Event types the runtime writes. The log stores any type it is given; the
// compression flows add types of their own.
namespace event_type {
inline constexpr std::string_view RUN_CREATED = "run.created";
inline constexpr std::string_view RUN_QUEUED = "run.queued";
inline constexpr std::string_view RUN_STARTED = "run.started";
inline constexpr std::string_view RUN_WAITING = "run.waiting";
inline constexpr std::string_view RUN_PAUSED = "run.paused";
inline constexpr std::string_view RUN_RESUMED = "run.resumed";
inline constexpr std::string_view RUN_CANCELLING = "run.cancelling";
inline constexpr std::string_view RUN_CANCELLED = "run.cancelled";
inline constexpr std::string_view RUN_CANCELLATION_TIMEOUT = "run.cancellation_timeout";
inline constexpr std::string_view RUN_COMPLETED = "run.completed";
inline constexpr std::string_view RUN_FAILED = "run.failed";
inline constexpr std::string_view JOB_QUEUED = "job.queued";
inline constexpr std::string_view JOB_CLAIMED = "job.claimed";
inline constexpr std::string_view JOB_PAUSED = "job.paused";
inline constexpr std::string_view JOB_REQUEUED = "job.requeued";
inline constexpr std::string_view JOB_CANCELLED = "job.cancelled";
inline constexpr std::string_view JOB_COMPLETED = "job.completed";
inline constexpr std::string_view JOB_FAILED = "job.failed";
inline constexpr std::string_view ATTEMPT_STARTED = "attempt.started";
inline constexpr std::string_view ATTEMPT_HEARTBEAT = "attempt.heartbeat";
inline constexpr std::string_view ATTEMPT_COMPLETED = "attempt.completed";
inline constexpr std::string_view ATTEMPT_FAILED = "attempt.failed";
inline constexpr std::string_view ATTEMPT_CANCELLED = "attempt.cancelled";
inline constexpr std::string_view ATTEMPT_EXPIRED = "attempt.expired";
inline constexpr std::string_view WAIT_CREATED = "wait.created";
inline constexpr std::string_view WAIT_RESOLVED = "wait.resolved";
inline constexpr std::string_view WAIT_CANCELLED = "wait.cancelled";
inline constexpr std::string_view WAIT_EXPIRED = "wait.expired";
inline constexpr std::string_view TOOL_STARTED = "tool.started";
inline constexpr std::string_view TOOL_WAITING = "tool.waiting";
inline constexpr std::string_view TOOL_COMPLETED = "tool.completed";
inline constexpr std::string_view TOOL_FAILED = "tool.failed";
inline constexpr std::string_view TOOL_CANCELLED = "tool.cancelled";
inline constexpr std::string_view OUTPUT_ITEM_CREATED = "output_item.created";
inline constexpr std::string_view OUTPUT_ITEM_UPDATED = "output_item.updated";
}  // namespace event_type

struct NewRuntimeEvent {
  std::string id;  // new_runtime_id("evt")
  std::string aggregate_type;
  std::string aggregate_id;
  std::string category;
  std::string type;
  std::string created_at;
  std::optional<std::string> run_id;
  std::optional<std::string> job_id;
  std::optional<std::string> attempt_id;
  std::optional<std::string> causation_id;
  std::optional<std::string> trace_id;
  json::Json payload;
};

struct RuntimeEventRecord {
  std::string id;
  std::int64_t event_no = 0;
  std::string aggregate_type;
  std::string aggregate_id;
  std::string category;
  std::string type;
  json::Json payload;
  std::optional<std::string> run_id;
  std::optional<std::string> job_id;
  std::optional<std::string> attempt_id;
  std::string created_at;
  std::optional<std::string> causation_id;
  std::optional<std::string> trace_id;
};

database::DbResult<RuntimeEventRecord> read_runtime_event_row(const database::Statement& statement);

// Appends under the next global number (the log's maximum plus one) and
// returns the stored event. Normally called after the transaction's first
// write, so the write lock already keeps other appenders out; otherwise a
// concurrent append fails on the unique number rather than sharing it.
database::DbResult<RuntimeEventRecord> append_runtime_event(database::Connection& connection,
                                                            const NewRuntimeEvent& event);

}  // namespace zarvo::runtime::store
