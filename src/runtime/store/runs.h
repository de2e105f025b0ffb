#pragma once
// Runs: one request to an assistant or agent, with its frozen configuration,
// status and the times and results of its life. Operations run on the
// caller's connection (normally inside its named transaction) and append no
// events; an update of an unknown id fails with the no-rows error.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.h"
#include "json/json.h"
#include "runtime/store/status_change.h"

namespace zarvo::runtime::store {

namespace run_status {
inline constexpr std::string_view PENDING = "pending";
inline constexpr std::string_view RUNNING = "running";
inline constexpr std::string_view WAITING = "waiting";
inline constexpr std::string_view PAUSED = "paused";
inline constexpr std::string_view CANCELLING = "cancelling";
inline constexpr std::string_view CANCELLED = "cancelled";
inline constexpr std::string_view COMPLETED = "completed";
inline constexpr std::string_view FAILED = "failed";
}  // namespace run_status

// The statuses a run never leaves: "completed", "failed" and "cancelled".
inline bool is_terminal_run_status(std::string_view status) {
  return status == run_status::COMPLETED || status == run_status::FAILED || status == run_status::CANCELLED;
}

struct RunRecord {
  std::string id;
  std::string root_run_id;
  std::optional<std::string> parent_run_id;
  std::string conversation_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> initiating_message_id;
  std::string target_kind;
  std::optional<std::string> target_agent_id;
  std::optional<std::string> target_agent_revision_id;
  json::Json config_snapshot;
  std::string status;
  std::string task;
  std::int64_t turn_count = 0;
  std::optional<std::string> latest_attempt_id;
  std::optional<std::string> latest_output_item_id;
  std::optional<std::string> workspace_id;
  std::optional<std::string> workspace_ref;
  std::optional<std::string> started_at;
  std::optional<std::string> last_progress_at;
  std::optional<std::string> completed_at;
  std::optional<json::Json> result;
  std::optional<json::Json> error;
  std::int64_t stale_recovery_count = 0;
  std::int64_t version = 0;
  std::string created_at;
  std::string updated_at;

  bool operator==(const RunRecord&) const = default;
};

struct NewRun {
  std::string id;
  std::string root_run_id;
  std::optional<std::string> parent_run_id;
  std::string conversation_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> initiating_message_id;
  std::string target_kind;
  std::optional<std::string> target_agent_id;
  std::optional<std::string> target_agent_revision_id;
  json::Json config_snapshot;
  std::string status;
  std::string task;
  std::optional<std::string> workspace_id;
  std::optional<std::string> workspace_ref;
  std::string created_at;
  std::string updated_at;
};

using database::Connection;
using database::DbResult;

DbResult<RunRecord> read_run_row(const database::Statement& statement);

DbResult<RunRecord> get_run(Connection& connection, std::string_view run_id);
// A run's thread and parent: what a walk up its ancestors needs, read without
// the rest of the row (a finished run's result holds its whole answer).
struct RunLineage {
  std::optional<std::string> thread_id;
  std::optional<std::string> parent_run_id;
};
DbResult<RunLineage> get_run_lineage(Connection& connection, std::string_view run_id);
// The runs of these ids that exist, in no set order.
DbResult<std::vector<RunRecord>> get_runs(Connection& connection, const std::vector<std::string>& run_ids);
DbResult<RunRecord> insert_run(Connection& connection, const NewRun& run);
DbResult<RunRecord> update_run_status(Connection& connection, std::string_view run_id, std::string_view status,
                                      std::string_view now);
DbResult<RunRecord> mark_run_cancelling(Connection& connection, std::string_view run_id, std::string_view now);
DbResult<RunRecord> reset_run_to_pending(Connection& connection, std::string_view run_id, std::string_view now);
DbResult<RunRecord> mark_run_running(Connection& connection, std::string_view run_id, std::string_view attempt_id,
                                     std::string_view now);
DbResult<StatusChange<RunRecord>> mark_run_failed(Connection& connection, std::string_view run_id,
                                                  const json::Json& error, std::string_view now);
DbResult<StatusChange<RunRecord>> mark_run_cancelled(Connection& connection, std::string_view run_id,
                                                     const std::optional<json::Json>& result, std::string_view now);
DbResult<StatusChange<RunRecord>> mark_run_completed(Connection& connection, std::string_view run_id,
                                                     std::optional<json::Json> result,
                                                     const std::optional<std::string>& output_item_id,
                                                     std::string_view now);
DbResult<RunRecord> touch_run_progress(Connection& connection, std::string_view run_id, std::string_view now);
DbResult<RunRecord> touch_run_updated(Connection& connection, std::string_view run_id, std::string_view now);
DbResult<std::vector<RunRecord>> list_runs_for_thread(Connection& connection, std::string_view thread_id);
// The same runs in the same order, read in one pass of short rows: without
// their task and error, and with the result of cancelled runs only (it words
// their row in the thread), which is all a thread's summary uses of them.
DbResult<std::vector<RunRecord>> list_run_heads_for_thread(Connection& connection, std::string_view thread_id);
DbResult<std::vector<RunRecord>> list_child_runs(Connection& connection, std::string_view parent_run_id);
// Runs in "cancelling" whose updated_at is at or before the cutoff, oldest first.
DbResult<std::vector<RunRecord>> list_runs_with_status_updated_before(Connection& connection,
                                                                      std::string_view cutoff, std::int64_t limit);

// On its own connection: the run when it is "cancelled" or "cancelling", else
// none. Fails with "failed to open runtime database: {}" or
// "failed to reload run {}: {}".
std::expected<std::optional<RunRecord>, std::string> load_runtime_run(std::string_view run_id);

}  // namespace zarvo::runtime::store
