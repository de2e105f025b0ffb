#pragma once
// Waits (a run that cannot go on until a user, a parent or a child answers)
// and the dependencies that record what a run is blocked on. The first of
// resolution, expiry and cancellation wins: each changes a wait only while it
// is pending. Operations run on the caller's connection and append no events.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.h"
#include "json/json.h"

namespace zarvo::runtime::store {

namespace wait_status {
inline constexpr std::string_view PENDING = "pending";
inline constexpr std::string_view RESOLVED = "resolved";
inline constexpr std::string_view CANCELLED = "cancelled";
inline constexpr std::string_view EXPIRED = "expired";
}  // namespace wait_status

namespace wait_kind {
inline constexpr std::string_view TOOL_APPROVAL = "tool_approval";
inline constexpr std::string_view MEMORY_APPROVAL = "memory_approval";
inline constexpr std::string_view HUMAN_REPLY = "human_reply";
inline constexpr std::string_view CHILD_RUN = "child_run";
}  // namespace wait_kind

inline constexpr std::string_view DEPENDENCY_KIND_WAIT = "wait";
inline constexpr std::string_view DEPENDENCY_RELATION_BLOCKING_WAIT = "blocking_wait";

struct RunWaitRecord {
  std::string id;
  std::string run_id;
  std::optional<std::string> source_tool_execution_id;
  std::optional<std::string> call_id;
  std::string kind;
  std::string status;
  std::string target_kind;
  std::optional<std::string> target_ref;
  std::optional<std::string> target_run_id;
  std::optional<std::string> description;
  json::Json request_payload;
  std::optional<json::Json> resolution_payload;
  std::optional<std::string> expires_at;
  std::string created_at;
  std::optional<std::string> resolved_at;
};

struct NewRunWait {
  std::string id;
  std::string run_id;
  std::optional<std::string> source_tool_execution_id;
  std::optional<std::string> call_id;
  std::string kind;
  std::string status{wait_status::PENDING};
  std::string target_kind;
  std::optional<std::string> target_ref;
  std::optional<std::string> target_run_id;
  std::optional<std::string> description;
  json::Json request_payload;
  std::optional<std::string> expires_at;
  std::string created_at;
};

struct RunDependencyRecord {
  std::string id;
  std::string run_id;
  std::string dependency_kind;
  std::string dependency_id;
  std::string relation;
  std::optional<std::string> call_id;
  std::string status;
  std::optional<json::Json> resolution;
  std::string created_at;
  std::optional<std::string> resolved_at;
};

struct NewRunDependency {
  std::string id;
  std::string run_id;
  std::string dependency_kind{DEPENDENCY_KIND_WAIT};
  std::string dependency_id;
  std::string relation{DEPENDENCY_RELATION_BLOCKING_WAIT};
  std::optional<std::string> call_id;
  std::string status{"pending"};
  std::string created_at;
};

using database::Connection;
using database::DbResult;

DbResult<RunWaitRecord> read_run_wait_row(const database::Statement& statement);
DbResult<RunDependencyRecord> read_run_dependency_row(const database::Statement& statement);

DbResult<RunWaitRecord> insert_run_wait(Connection& connection, const NewRunWait& wait);
DbResult<RunWaitRecord> get_run_wait(Connection& connection, std::string_view wait_id);
DbResult<std::vector<RunWaitRecord>> list_pending_waits_for_run(Connection& connection, std::string_view run_id);
// The id of the run's oldest pending wait, none when it has none: the one
// look-up a test of whether the run still waits needs.
DbResult<std::optional<std::string>> first_pending_wait_id_for_run(Connection& connection, std::string_view run_id);
// The newest wait that the tool execution suspended on, whatever its status;
// none when it never suspended.
DbResult<std::optional<RunWaitRecord>> get_latest_wait_for_tool_execution(Connection& connection,
                                                                        std::string_view run_id,
                                                                        std::string_view execution_id);
// The newest wait that the tool execution suspended on, when it was
// resolved; none otherwise.
DbResult<std::optional<RunWaitRecord>> get_latest_resolved_wait_for_tool_execution(Connection& connection,
                                                                                 std::string_view run_id,
                                                                                 std::string_view execution_id);
DbResult<std::vector<RunWaitRecord>> list_pending_waits_for_thread(Connection& connection,
                                                                   std::string_view thread_id);
DbResult<std::vector<RunWaitRecord>> list_pending_waits_targeting_run(Connection& connection,
                                                                      std::string_view run_id);
// A limit below 1 counts as 1.
DbResult<std::vector<RunWaitRecord>> list_expired_pending_waits(Connection& connection, std::string_view now,
                                                                std::int64_t limit);
DbResult<RunWaitRecord> update_wait_request_payload(Connection& connection, std::string_view wait_id,
                                                    const json::Json& payload);
// Both return the wait re-read; its status tells whether this call decided it.
DbResult<RunWaitRecord> resolve_run_wait(Connection& connection, std::string_view wait_id,
                                         const json::Json& resolution, std::string_view now);
DbResult<RunWaitRecord> mark_wait_expired(Connection& connection, std::string_view wait_id,
                                          const json::Json& resolution, std::string_view now);
// Cancels the run's pending waits and returns the waits this call cancelled
// (oldest first); waits cancelled earlier are not returned again.
DbResult<std::vector<RunWaitRecord>> cancel_pending_waits_for_run(Connection& connection, std::string_view run_id,
                                                                  const json::Json& resolution,
                                                                  std::string_view now);

DbResult<RunDependencyRecord> insert_run_dependency(Connection& connection, const NewRunDependency& dependency);
// Resolves every pending dependency on (kind, id), whichever run holds it.
DbResult<void> resolve_run_dependencies(Connection& connection, std::string_view dependency_kind,
                                        std::string_view dependency_id, const json::Json& resolution,
                                        std::string_view now);

}  // namespace zarvo::runtime::store
