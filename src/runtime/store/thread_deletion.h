#pragma once
// Removing a thread's runtime rows, and the events and compression data of
// deleted runs. Each runs inside the caller's transaction and stops at the
// first failure (the caller then rolls back, so nothing is half deleted).
// Errors carry the texts below with SQLite's codes kept.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.h"
#include "runtime/store/run_waits.h"

namespace zarvo::runtime::store {

struct ThreadDeletion {
  std::int64_t run_count = 0;  // runs of the thread, counted before the deletes
  // Pending waits of other threads' runs that were waiting on a deleted run,
  // as cancelled at `now`: they are kept, no longer naming the deleted run,
  // and their dependencies resolved. Nothing else moves the runs holding
  // them, so the caller records the cancels ("wait.cancelled") and resumes or
  // fails those runs.
  std::vector<RunWaitRecord> cancelled_foreign_waits;
  // Attempts of the deleted runs that a worker was running: the caller stops
  // them once the deletion is committed.
  std::vector<std::string> running_attempt_ids;
};

// The thread's runs are those whose thread_id or conversation_id is the id.
database::DbResult<ThreadDeletion> delete_thread_runtime_rows(database::Connection& connection,
                                                              std::string_view thread_id, std::string_view now);
// The thread's view stamp and the version kept with it. Last of the thread's
// deletes, its conversation's included: each delete of a row the view reads
// draws the thread a stamp again.
database::DbResult<void> delete_thread_view_rows(database::Connection& connection, std::string_view thread_id);
database::DbResult<void> delete_thread_compression_data(database::Connection& connection, std::string_view thread_id,
                                                        const std::vector<std::string>& run_ids);
database::DbResult<void> delete_runtime_events_for_run(database::Connection& connection,
                                                       const std::vector<std::string>& run_ids,
                                                       const std::vector<std::string>& output_item_ids);

}  // namespace zarvo::runtime::store
