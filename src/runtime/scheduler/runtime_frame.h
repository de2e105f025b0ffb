#pragma once
// What the scheduler's operations share around their one transaction: the
// clock read once, event rows, the process's cancellation tokens and the
// projection updates sent after a commit.
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "runtime/cancellation_managers.h"
#include "runtime/store/runtime_events.h"
#include "runtime/store/runtime_transaction.h"

namespace zarvo::runtime::scheduler {

template <class T>
using OpResult = std::expected<T, std::string>;

// The operation's one reading of the clock, as stored text, and the instant
// it stands for (leases are counted from it).
struct FrameClock {
  std::chrono::system_clock::time_point instant;
  std::string now;
  std::string plus_ms(std::int64_t milliseconds) const;
};
FrameClock read_frame_clock();

// One "domain" event about a changed row, stamped with the frame's time.
store::NewRuntimeEvent domain_event(std::string_view type, std::string_view aggregate_type, std::string aggregate_id,
                                    const std::string& now, std::optional<std::string> run_id,
                                    std::optional<std::string> job_id, std::optional<std::string> attempt_id,
                                    json::Json payload);

// This thread's connection to the application database, opened once per
// thread and database file: a fresh connection parses the whole schema again
// before its first statement, which costs more than a claim itself. Inside a
// frame (the thread holds the write gate) it is the frame's own connection,
// so reads there see the frame's writes.
OpResult<database::Connection*> frame_connection();

// One operation's write: waits its turn at the process's write gate, begins
// the named IMMEDIATE transaction on the writer connection (so a read before
// the first write can never meet a stale snapshot), runs `body` and commits;
// any earlier return rolls back. `commit_name` words the commit failure:
// "failed to commit {commit_name}: {cause}".
template <class F>
auto run_in_frame(std::string_view label, std::string_view commit_name, F&& body)
    -> std::invoke_result_t<F&, database::Connection&> {
  store::RuntimeWriteGate gate;
  auto connection = gate.connection();
  if (!connection) return std::unexpected(connection.error().text());
  auto transaction = store::begin_runtime_write_transaction(**connection, label);
  if (!transaction) return std::unexpected(transaction.error().text());
  auto result = body(transaction->connection());
  if (!result) return result;
  if (auto committed = store::commit_runtime_transaction(std::move(*transaction)); !committed) {
    return std::unexpected("failed to commit " + std::string(commit_name) + ": " + committed.error().text());
  }
  return result;
}

// Appends `event`; a failure reads `failure_prefix` followed by the cause.
OpResult<void> append_event(database::Connection& connection, const store::NewRuntimeEvent& event,
                            std::string_view failure_prefix);

// The storage layer's text of a failed result, for the operations' messages.
template <class T>
std::string db_cause(const database::DbResult<T>& result) {
  return result.error().text();
}

// Blank: empty once leading and trailing white space is removed.
bool is_blank(std::string_view text);

// The page's projections, refreshed after a commit. The application's setup
// installs the projection builders; an unset member does nothing.
struct ProjectionEmitters {
  std::function<OpResult<void>(const std::string& thread_id)> thread;
  std::function<OpResult<void>(const std::string& run_id)> run_and_ancestors;
  std::function<OpResult<void>(const std::string& wait_id)> wait;
  // A thread's views, then one of its runs' and that run's ancestors', all
  // from one read: what `thread` then `run_and_ancestors` send, built once.
  std::function<OpResult<void>(const std::string& thread_id, const std::string& run_id)> thread_and_run;
  // What `thread_and_run` sends, the thread's projection holding its newest
  // rows only: a lane's claim, right after the start sent the whole thread.
  std::function<OpResult<void>(const std::string& thread_id, const std::string& run_id)> claimed_thread_and_run{};
  // A run's view, and its ancestors' threads refreshed where followed as
  // while a reply streams: what a lane's heartbeat sends every few seconds,
  // which changes the run's progress and nothing the thread's rows show.
  std::function<OpResult<void>(const std::string& run_id)> run_progress{};
};
// The emitters now installed (a copy, taken under the lock).
ProjectionEmitters current_projection_emitters();
void set_projection_emitters(ProjectionEmitters emitters);

// Emits the threads' then the runs' projections. A failure is logged and not
// returned: the change is committed, and a caller that saw an error would
// send its request again (a second run, a second paid call).
void emit_projections_after_commit(std::string_view operation, const std::set<std::string>& thread_ids,
                                   const std::set<std::string>& run_ids);
// The same in the order first met, followed by the waits' projections.
void emit_projections_after_commit(std::string_view operation, const std::vector<std::string>& thread_ids,
                                   const std::vector<std::string>& run_ids,
                                   const std::vector<std::string>& wait_ids);

// After a lane claimed a run's job: its thread's newest rows and the run's
// views (`claimed_thread_and_run`); unset, what a commit sends.
void emit_claim_projections(std::string_view operation, const std::optional<std::string>& thread_id,
                            const std::string& run_id);

// After a heartbeat: the run's progress (`run_progress`); unset, the run's
// and its ancestors' views as after any commit.
void emit_run_progress_projections(std::string_view operation, const std::string& run_id);

// The process's tokens of running attempts, keyed by attempt id.
RuntimeCancellationManager& attempt_tokens();

// Wakes idle worker lanes: new work was queued.
void notify_work_queued();
void set_work_queued_listener(std::function<void()> listener);

}  // namespace zarvo::runtime::scheduler
