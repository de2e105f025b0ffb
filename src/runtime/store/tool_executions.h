#pragma once
// Tool executions: one row per tool call of a run, from creation to its end.
// Operations run on the caller's connection and append no events.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.h"
#include "json/json.h"
#include "runtime/store/status_change.h"

namespace zarvo::runtime::store {

namespace tool_status {
inline constexpr std::string_view CREATED = "created";
inline constexpr std::string_view RUNNING = "running";
inline constexpr std::string_view WAITING = "waiting";
inline constexpr std::string_view COMPLETED = "completed";
inline constexpr std::string_view FAILED = "failed";
inline constexpr std::string_view CANCELLED = "cancelled";
}  // namespace tool_status

struct ToolExecutionRecord {
  std::string id;
  std::string run_id;
  std::int64_t turn = 0;
  std::optional<std::string> call_id;
  std::optional<std::string> external_call_id;
  std::string status;
  std::string domain;
  std::string tool_name;
  std::optional<json::Json> args;
  std::optional<json::Json> outcome;
  std::optional<std::string> error_text;
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
  std::optional<std::int64_t> duration_ms;
  std::string created_at;
};

struct NewToolExecution {
  std::string id;
  std::string run_id;
  std::int64_t turn = 0;
  std::optional<std::string> call_id;
  std::optional<std::string> external_call_id;
  std::string status;
  std::string domain;
  std::string tool_name;
  std::optional<json::Json> args;
  std::optional<std::string> started_at;
  std::string created_at;
};

using database::Connection;
using database::DbResult;

DbResult<ToolExecutionRecord> read_tool_execution_row(const database::Statement& statement);

DbResult<ToolExecutionRecord> insert_tool_execution(Connection& connection, const NewToolExecution& execution);
DbResult<ToolExecutionRecord> get_tool_execution(Connection& connection, std::string_view id);
// The run's call of this id not begun yet (a preview, or a stored call not
// run): services may number their calls afresh in each answer, so the id of a
// call that ran or ended names another call.
DbResult<std::optional<ToolExecutionRecord>> find_unstarted_tool_execution(Connection& connection,
                                                                          std::string_view run_id,
                                                                          std::string_view call_id);
DbResult<std::vector<ToolExecutionRecord>> list_tool_executions_for_run(Connection& connection,
                                                                        std::string_view run_id);
// The executions of several runs in one read, in no set order.
DbResult<std::vector<ToolExecutionRecord>> list_tool_executions_for_runs(Connection& connection,
                                                                         const std::vector<std::string>& run_ids);
DbResult<std::vector<ToolExecutionRecord>> list_tool_executions_for_thread(Connection& connection,
                                                                           std::string_view thread_id);
DbResult<std::vector<ToolExecutionRecord>> list_tool_executions_for_conversation(Connection& connection,
                                                                                 std::string_view conversation_id);
// Overwrites turn, domain and tool name; keeps the stored arguments when none are given.
DbResult<ToolExecutionRecord> update_tool_execution_details(Connection& connection, std::string_view id,
                                                            std::int64_t turn, std::string_view domain,
                                                            std::string_view tool_name,
                                                            const std::optional<json::Json>& args);
DbResult<ToolExecutionRecord> mark_tool_execution_waiting(Connection& connection, std::string_view id);
DbResult<ToolExecutionRecord> mark_tool_execution_waiting_with_outcome(Connection& connection, std::string_view id,
                                                                       const std::optional<json::Json>& outcome);
// Whole milliseconds from a call's start to its end (negative when the clock
// went back); none without a start, or when either time is not RFC 3339.
std::optional<std::int64_t> tool_execution_duration_ms(const std::optional<std::string>& started_at,
                                                       std::string_view ended_at);
DbResult<StatusChange<ToolExecutionRecord>> mark_tool_execution_completed(
    Connection& connection, std::string_view id, const std::optional<json::Json>& outcome,
    std::string_view completed_at, std::optional<std::int64_t> duration_ms);
DbResult<StatusChange<ToolExecutionRecord>> mark_tool_execution_failed(
    Connection& connection, std::string_view id, std::string_view error_text,
    const std::optional<json::Json>& outcome, std::string_view completed_at, std::optional<std::int64_t> duration_ms);
// Cancels the calls the page was shown while the model still streamed them
// (created for the turn after the run's `turn_count`, which a finished model
// turn advances): the model never finished them, so nothing may run them.
// Answers how many it cancelled.
DbResult<std::int64_t> cancel_unfinished_tool_call_previews(Connection& connection, std::string_view run_id,
                                                            std::string_view error_text,
                                                            std::string_view completed_at);
// Cancels the run's created, running and waiting executions and returns the
// ones this call cancelled (oldest first), never those cancelled earlier.
DbResult<std::vector<ToolExecutionRecord>> cancel_active_tool_executions(Connection& connection,
                                                                         std::string_view run_id,
                                                                         std::string_view error_text,
                                                                         std::string_view completed_at);

}  // namespace zarvo::runtime::store
