#include "runtime/executor/remote_action_tool_executions.h"

#include <fmt/format.h>

#include <set>

#include "runtime/scheduler/runtime_frame.h"
#include "runtime/store/runtime_events.h"
#include "runtime/store/runtime_transaction.h"
#include "util/text.h"
#include "util/time.h"

namespace zarvo::runtime::executor {

namespace {

using Record = store::ToolExecutionRecord;
using Result = std::expected<Record, std::string>;

constexpr std::string_view KIND = "remote_action";

template <class T>
json::Json or_null(const std::optional<T>& value) {
  return value ? json::Json(*value) : json::Json();
}

// The event payload's keys shared by the three steps.
json::Json base_payload(const store::RunRecord& run, const Record& row) {
  return {{"runId", run.id}, {"callId", or_null(row.call_id)}, {"toolName", row.tool_name}, {"toolKind", KIND}};
}

// One step: touch the run, write the row, append the step's event, commit;
// then refresh the projections of the run's thread and of the run.
template <class WriteRow, class Payload>
Result record_step(std::string_view label, std::string_view event_type, std::string_view commit_name,
                   const scheduler::ClaimedJob& job, const store::RunRecord& run, const std::string& now,
                   WriteRow&& write_row, Payload&& payload) {
  std::optional<std::string> thread_id;
  auto written = scheduler::run_in_frame(label, commit_name, [&](database::Connection& db) -> Result {
    auto touched = db.execute(
        "UPDATE runs SET last_progress_at = ?2, updated_at = ?2, version = version + 1 WHERE id = ?1", run.id, now);
    if (!touched) {
      return std::unexpected(fmt::format("failed to update run progress for {}: {}", run.id, touched.error().text()));
    }
    auto current = store::get_run(db, run.id);
    if (!current) {
      return std::unexpected(fmt::format("failed to update run progress for {}: {}", run.id, current.error().text()));
    }
    thread_id = current->thread_id;
    Result row = write_row(db);
    if (!row) return row;
    auto event = scheduler::domain_event(event_type, "tool_execution", row->id, now, run.id, job.job_id,
                                         job.attempt_id, payload(*row));
    if (auto appended = store::append_runtime_event(db, event); !appended) {
      return std::unexpected(
          fmt::format("failed to append remote action {} runtime event: {}", event_type, appended.error().text()));
    }
    return row;
  });
  if (!written) return written;
  std::set<std::string> threads;
  if (thread_id && !scheduler::is_blank(*thread_id)) threads.insert(*thread_id);
  scheduler::emit_projections_after_commit(label, threads, {run.id});
  return written;
}

}  // namespace

Result runtime_executor_create_remote_action_tool(const scheduler::ClaimedJob& job, const store::RunRecord& run,
                                                  const store::RuntimeRemoteActionConfig& config,
                                                  const json::Json& payload) {
  const std::string now = util::now_rfc3339();
  return record_step(
      "runtime_executor_create_remote_action_tool", "tool.started", "remote action tool creation", job, run, now,
      [&](database::Connection& db) -> Result {
        store::NewToolExecution row;
        row.id = store::new_runtime_id("tool");
        row.run_id = run.id;
        row.turn = run.turn_count + 1;
        row.call_id = store::new_runtime_id("call");
        row.status = "running";
        row.domain = std::string(KIND);
        row.tool_name = config.snippet_name && !util::trim_unicode(*config.snippet_name).empty()
                            ? *config.snippet_name
                            : std::string(REMOTE_ACTION_DEFAULT_TOOL_NAME);
        row.args = payload;
        row.started_at = now;
        row.created_at = now;
        auto inserted = store::insert_tool_execution(db, row);
        if (!inserted) {
          return std::unexpected(
              fmt::format("failed to create remote action tool execution: {}", inserted.error().text()));
        }
        return *inserted;
      },
      [&](const Record& row) {
        auto p = base_payload(run, row);
        p["webhook"] = or_null(config.webhook);
        return p;
      });
}

Result runtime_executor_complete_remote_action_tool(const scheduler::ClaimedJob& job, const store::RunRecord& run,
                                                    const Record& execution, const json::Json& outcome) {
  const std::string now = util::now_rfc3339();
  const auto duration = store::tool_execution_duration_ms(execution.started_at, now);
  return record_step(
      "runtime_executor_complete_remote_action_tool", "tool.completed", "remote action tool completion", job, run,
      now,
      [&](database::Connection& db) -> Result {
        auto marked = store::mark_tool_execution_completed(db, execution.id, outcome, now, duration);
        if (!marked) {
          return std::unexpected(
              fmt::format("failed to complete remote action tool {}: {}", execution.id, marked.error().text()));
        }
        return marked->record;
      },
      [&](const Record&) {
        auto p = base_payload(run, execution);
        p["durationMs"] = or_null(duration);
        return p;
      });
}

Result runtime_executor_fail_remote_action_tool(const scheduler::ClaimedJob& job, const store::RunRecord& run,
                                                const Record& execution, const std::string& message,
                                                const std::optional<json::Json>& outcome) {
  const std::string now = util::now_rfc3339();
  const auto duration = store::tool_execution_duration_ms(execution.started_at, now);
  return record_step(
      "runtime_executor_fail_remote_action_tool", "tool.failed", "remote action tool failure", job, run, now,
      [&](database::Connection& db) -> Result {
        auto marked = store::mark_tool_execution_failed(db, execution.id, message, outcome, now, duration);
        if (!marked) {
          return std::unexpected(
              fmt::format("failed to fail remote action tool {}: {}", execution.id, marked.error().text()));
        }
        return marked->record;
      },
      [&](const Record&) {
        auto p = base_payload(run, execution);
        p["message"] = message;
        p["durationMs"] = or_null(duration);
        return p;
      });
}

}  // namespace zarvo::runtime::executor
