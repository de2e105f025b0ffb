/*
 * Deletes what the store holds for a thread, or for given runs, as a fixed sequence of statements
 * in which rows are found through other rows that must still exist. The main path counts the runs
 * and notes the running attempts, deletes events and compression data, detaches waits held by
 * other threads' runs, and then removes the thread's own waits and run rows. What the caller must
 * act on afterwards is gathered along the way, since the tables can no longer tell it. The
 * remaining functions clear view stamps, compression data and events, the last two from ids the
 * caller supplies. On failure a function returns at once with a message saying what was being
 * deleted, and does not undo its earlier statements.
 */
#include "runtime/store/thread_deletion.h"

#include <fmt/format.h>

#include "runtime/store/row_reader.h"
#include "runtime/store/runtime_transaction.h"

namespace zarvo::runtime::store {

namespace {

// Macros because adjacent string literals join at compile time, which lets the tables below stay
// constexpr. The parameter is numbered, so one bound thread id serves every place a statement
// repeats it.
#define THREAD_RUNS "(SELECT id FROM runs WHERE thread_id = ?1 OR conversation_id = ?1)"
#define THREAD_SUMMARIES "(SELECT id FROM context_summaries WHERE thread_id = ?1 OR scope_ref = ?1)"
#define THREAD_RECORDS "(SELECT id FROM compression_memory_records WHERE thread_id = ?1 OR scope_ref = ?1)"

// The sql takes the thread id as its sole parameter. The failure text needs exactly two
// placeholders, in the order given, because it is formatted at run time and the compiler cannot
// check it.
struct ThreadDelete {
  const char* sql;
  const char* failure;  // thread id, cause
};

// Dependants before what they depend on: events and compression data while
// the runs that identify them still exist, the runs last.
constexpr ThreadDelete EVENT_AND_COMPRESSION_DELETES[] = {
    {"DELETE FROM runtime_events WHERE run_id IN " THREAD_RUNS
     " OR job_id IN (SELECT id FROM jobs WHERE run_id IN " THREAD_RUNS ")"
     " OR attempt_id IN (SELECT id FROM run_attempts WHERE run_id IN " THREAD_RUNS ")"
     " OR aggregate_id IN " THREAD_RUNS
     " OR (aggregate_type = 'output_item' AND aggregate_id IN (SELECT id FROM output_items WHERE run_id IN " THREAD_RUNS "))"
     " OR (aggregate_type = 'tool_execution' AND aggregate_id IN (SELECT id FROM tool_executions WHERE run_id IN " THREAD_RUNS "))"
     " OR (aggregate_type = 'job' AND aggregate_id IN (SELECT id FROM jobs WHERE run_id IN " THREAD_RUNS "))"
     " OR (aggregate_type = 'attempt' AND aggregate_id IN (SELECT id FROM run_attempts WHERE run_id IN " THREAD_RUNS "))"
     " OR (aggregate_type = 'wait' AND aggregate_id IN (SELECT id FROM run_waits WHERE run_id IN " THREAD_RUNS "))",
     "failed to delete runtime events for thread {}: {}"},
    {"DELETE FROM compression_memory_record_sources WHERE source_run_id IN " THREAD_RUNS
     " OR source_summary_id IN " THREAD_SUMMARIES " OR record_id IN " THREAD_RECORDS
     " OR source_record_id IN " THREAD_RECORDS,
     "failed to delete compression memory sources for thread {}: {}"},
    {"DELETE FROM context_summaries WHERE thread_id = ?1 OR scope_ref = ?1",
     "failed to delete context summaries for thread {}: {}"},
    {"DELETE FROM compression_memory_records WHERE thread_id = ?1 OR scope_ref = ?1",
     "failed to delete compression memory records for thread {}: {}"},
};

// Shared by the two steps that touch waits, the detaching of foreign ones and the delete of the
// thread's own.
constexpr const char* WAITS_FAILURE = "failed to delete run waits for thread {}: {}";

// These statements find their rows through the runs table, so the runs must go last: with them
// gone first, the subqueries would be empty and the other deletes would match nothing. The
// dependency delete works in both directions, also taking rows in which another thread's run
// depends directly on a run deleted here.
constexpr ThreadDelete RUN_ROW_DELETES[] = {
    {"DELETE FROM run_dependencies WHERE run_id IN " THREAD_RUNS
     " OR (dependency_kind = 'run' AND dependency_id IN " THREAD_RUNS ")",
     "failed to delete run dependencies for thread {}: {}"},
    {"DELETE FROM streaming_output_journal WHERE run_id IN " THREAD_RUNS,
     "failed to delete streaming output journal for thread {}: {}"},
    {"DELETE FROM output_items WHERE run_id IN " THREAD_RUNS, "failed to delete output items for thread {}: {}"},
    {"DELETE FROM tool_executions WHERE run_id IN " THREAD_RUNS, "failed to delete tool executions for thread {}: {}"},
    {"DELETE FROM run_attempts WHERE run_id IN " THREAD_RUNS, "failed to delete run attempts for thread {}: {}"},
    {"DELETE FROM jobs WHERE run_id IN " THREAD_RUNS, "failed to delete jobs for thread {}: {}"},
    {"DELETE FROM runs WHERE thread_id = ?1 OR conversation_id = ?1", "failed to delete runs for thread {}: {}"},
};

// Runs the statements in array order and stops at the first error. A statement that matches no
// rows is a success, so a thread without runs passes through.
DbResult<void> run_deletes(Connection& connection, std::string_view thread_id, const ThreadDelete* deletes,
                           std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (auto done = connection.execute(deletes[i].sql, thread_id); !done) {
      return std::unexpected(
          with_message(done.error(), fmt::format(fmt::runtime(deletes[i].failure), thread_id, done.error().text())));
    }
  }
  return {};
}

// A run of another thread that waits on one of the deleted runs keeps its
// wait, cancelled, and its dependency resolved: deleting the wait would leave
// the run waiting with nothing to answer, blocking its whole thread. The
// cancelled waits go back to the caller, which records their events and moves
// the runs holding them on, as after any other cancel of waits.
DbResult<std::vector<RunWaitRecord>> cancel_and_keep_foreign_waits(Connection& connection, std::string_view thread_id,
                                                                   std::string_view now) {
  // RETURNING gives the rows as changed by this statement, so the records already show the
  // cancelled status and the payload. The payload copies target_run_id now because the column is
  // set to NULL further down. Waits that are no longer pending keep their status and are not
  // returned.
  auto cancelled = query_all<RunWaitRecord>(
      connection,
      "UPDATE run_waits SET status = 'cancelled', resolved_at = ?2, "
      "resolution_payload_json = json_object('reason', 'target_run_deleted', 'targetRunId', target_run_id) "
      "WHERE target_run_id IN " THREAD_RUNS " AND run_id NOT IN " THREAD_RUNS " AND status = 'pending' RETURNING *",
      read_run_wait_row, thread_id, now);
  if (!cancelled) return cancelled;
  for (const auto& wait : *cancelled) {
    // The payload was set by the update above, so value() has something to return. Passing the
    // wait's own payload gives the dependency the same reason and target run id as the wait.
    if (auto resolved =
            resolve_run_dependencies(connection, DEPENDENCY_KIND_WAIT, wait.id, wait.resolution_payload.value(), now);
        !resolved) {
      return std::unexpected(resolved.error());
    }
  }
  // Every foreign wait stops naming a run that is about to disappear (what
  // the foreign key's SET NULL does where foreign keys are on).
  if (auto cleared = connection.execute(
          "UPDATE run_waits SET target_run_id = NULL WHERE target_run_id IN " THREAD_RUNS
          " AND run_id NOT IN " THREAD_RUNS,
          thread_id);
      !cleared) {
    return std::unexpected(cleared.error());
  }
  return cancelled;
}

// Runs one statement; a failure reads `context` followed by the cause.
template <class... A>
DbResult<void> execute_or(Connection& connection, std::string_view sql, const std::string& context,
                          const A&... values) {
  // The cause is appended directly, so the context has to end with its own separator, as in
  // "failed to delete runtime events for run r1: ".
  if (auto done = connection.execute(sql, values...); !done) {
    return std::unexpected(with_message(done.error(), context + done.error().text()));
  }
  return {};
}

// Ids of a one-column query, with the three failure sentences of cleanup.
DbResult<std::vector<std::string>> collect_ids(Connection& connection, std::string_view sql,
                                               std::string_view thread_id, const char* prepare_failure,
                                               const char* query_failure, const char* read_failure) {
  auto statement = connection.prepare(sql);
  if (!statement) {
    return std::unexpected(
        with_message(statement.error(), fmt::format(fmt::runtime(prepare_failure), statement.error().text())));
  }
  // A failed bind is reported with the query sentence, as a failed step is; the prepare sentence
  // covers the statement's text alone.
  if (auto bound = statement->bind(1, thread_id); !bound) {
    return std::unexpected(
        with_message(bound.error(), fmt::format(fmt::runtime(query_failure), bound.error().text())));
  }
  std::vector<std::string> ids;
  // The ids are gathered in full before returning, so the caller can delete the very rows they
  // came from without a cursor still open on them. No rows gives an empty list.
  for (;;) {
    auto step = statement->step();
    if (!step) {
      return std::unexpected(
          with_message(step.error(), fmt::format(fmt::runtime(query_failure), step.error().text())));
    }
    if (*step == database::StepResult::Done) return ids;
    auto id = statement->get<std::string>(0);
    if (!id) {
      return std::unexpected(with_message(id.error(), fmt::format(fmt::runtime(read_failure), id.error().text())));
    }
    ids.push_back(std::move(*id));
  }
}

#undef THREAD_RUNS
#undef THREAD_SUMMARIES
#undef THREAD_RECORDS

}  // namespace

// The order of steps matters. Events are matched through jobs, attempts, waits, output items and
// tool executions, so they go while those rows exist; foreign waits are recognised by comparing
// their run with the thread's runs, so they are handled before the runs go.
DbResult<ThreadDeletion> delete_thread_runtime_rows(Connection& connection, std::string_view thread_id,
                                                    std::string_view now) {
  ThreadDeletion deletion;
  auto count = query_integer(connection, "SELECT COUNT(*) FROM runs WHERE thread_id = ?1 OR conversation_id = ?1",
                             thread_id);
  if (!count) return std::unexpected(count.error());
  deletion.run_count = *count;
  // Taken before any delete, because the run_attempts rows and their status are gone by the end.
  // The join applies the same two-column rule for the thread's runs as the deletes do.
  auto running = query_all<std::string>(
      connection,
      "SELECT a.id FROM run_attempts a JOIN runs r ON r.id = a.run_id "
      "WHERE (r.thread_id = ?1 OR r.conversation_id = ?1) AND a.status = 'running' ORDER BY a.id",
      [](const database::Statement& s) { return s.get<std::string>(0); }, thread_id);
  if (!running) return std::unexpected(running.error());
  deletion.running_attempt_ids = std::move(*running);
  if (auto done = run_deletes(connection, thread_id, EVENT_AND_COMPRESSION_DELETES,
                              std::size(EVENT_AND_COMPRESSION_DELETES));
      !done) {
    return std::unexpected(done.error());
  }
  // Must come before the run rows are deleted: afterwards no target_run_id would match a run of
  // this thread, and the waiting runs would never be found.
  auto foreign = cancel_and_keep_foreign_waits(connection, thread_id, now);
  if (!foreign) {
    return std::unexpected(
        with_message(foreign.error(), fmt::format(fmt::runtime(WAITS_FAILURE), thread_id, foreign.error().text())));
  }
  deletion.cancelled_foreign_waits = std::move(*foreign);
  // Matches on the run that holds the wait, not on its target, so the foreign waits just cancelled
  // survive. The subquery is written out because the macros are undefined by this point.
  if (auto done = connection.execute(
          "DELETE FROM run_waits WHERE run_id IN (SELECT id FROM runs WHERE thread_id = ?1 OR conversation_id = ?1)",
          thread_id);
      !done) {
    return std::unexpected(
        with_message(done.error(), fmt::format(fmt::runtime(WAITS_FAILURE), thread_id, done.error().text())));
  }
  if (auto done = run_deletes(connection, thread_id, RUN_ROW_DELETES, std::size(RUN_ROW_DELETES)); !done) {
    return std::unexpected(done.error());
  }
  return deletion;
}

DbResult<void> delete_thread_view_rows(Connection& connection, std::string_view thread_id) {
  // A table name cannot be a bound parameter, so it is formatted in from this fixed list, while
  // the thread id is bound.
  for (const char* table : {"thread_view_stamps", "thread_view_versions"}) {
    if (auto done = execute_or(connection, fmt::format("DELETE FROM {} WHERE thread_id = ?1", table),
                               fmt::format("failed to delete the view stamp of thread {}: ", thread_id), thread_id);
        !done) {
      return done;
    }
  }
  return {};
}

// The runs come as ids, not through a subquery, so source rows can still be matched when the runs
// themselves are already gone. With two records, one summary and one run, four statements clear
// the source rows, and two more then delete the summaries and the records by thread.
DbResult<void> delete_thread_compression_data(Connection& connection, std::string_view thread_id,
                                              const std::vector<std::string>& run_ids) {
  // Both id lists are read before anything is deleted, since the source rows name summaries and
  // records by id and carry no thread id that these deletes could use.
  auto summary_ids = collect_ids(connection, "SELECT id FROM context_summaries WHERE thread_id = ?1 OR scope_ref = ?1",
                                 thread_id, "failed to prepare context summary cleanup: {}",
                                 "failed to query context summaries for cleanup: {}",
                                 "failed to read context summary ids for cleanup: {}");
  if (!summary_ids) return std::unexpected(summary_ids.error());
  auto record_ids = collect_ids(
      connection, "SELECT id FROM compression_memory_records WHERE thread_id = ?1 OR scope_ref = ?1", thread_id,
      "failed to prepare compression memory cleanup: {}", "failed to query compression memory for cleanup: {}",
      "failed to read compression memory ids for cleanup: {}");
  if (!record_ids) return std::unexpected(record_ids.error());
  // A record can stand on either side of a source row, as the one built or the one drawn from, so
  // both columns are matched.
  for (const auto& id : *record_ids) {
    if (auto done = execute_or(connection,
                               "DELETE FROM compression_memory_record_sources WHERE record_id = ?1 OR "
                               "source_record_id = ?1",
                               fmt::format("failed to delete compression memory sources for record {}: ", id), id);
        !done) {
      return done;
    }
  }
  for (const auto& id : *summary_ids) {
    if (auto done = execute_or(connection, "DELETE FROM compression_memory_record_sources WHERE source_summary_id = ?1",
                               fmt::format("failed to delete compression memory sources for summary {}: ", id),
                               id);
        !done) {
      return done;
    }
  }
  // Catches source rows that name one of the runs but none of the thread's records or summaries,
  // which the two loops above leave behind.
  for (const auto& id : run_ids) {
    if (auto done = execute_or(connection, "DELETE FROM compression_memory_record_sources WHERE source_run_id = ?1",
                               fmt::format("failed to delete compression memory sources for run {}: ", id), id);
        !done) {
      return done;
    }
  }
  std::string thread(thread_id);
  // Summaries and records go after their source rows, so at no point does a source row name one
  // that this function has already deleted.
  if (auto done = execute_or(connection, "DELETE FROM context_summaries WHERE thread_id = ?1 OR scope_ref = ?1",
                             fmt::format("failed to delete context summaries for thread {}: ", thread), thread);
      !done) {
    return done;
  }
  return execute_or(connection, "DELETE FROM compression_memory_records WHERE thread_id = ?1 OR scope_ref = ?1",
                    fmt::format("failed to delete compression memory records for thread {}: ", thread), thread);
}

// Both lists may be empty, in which case nothing is executed and the call succeeds. Deleting an
// event twice over is harmless: one already removed by its run id just does not match again.
DbResult<void> delete_runtime_events_for_run(Connection& connection, const std::vector<std::string>& run_ids,
                                             const std::vector<std::string>& output_item_ids) {
  for (const auto& id : run_ids) {
    // The second condition reaches events that are about the run but do not carry it in run_id.
    if (auto done = execute_or(connection, "DELETE FROM runtime_events WHERE run_id = ?1 OR aggregate_id = ?1",
                               fmt::format("failed to delete runtime events for run {}: ", id), id);
        !done) {
      return done;
    }
  }
  // Covers events about an output item whose run_id is not among the runs given. The aggregate
  // type is checked too, so an event about another kind of thing with the same id is left alone.
  for (const auto& id : output_item_ids) {
    if (auto done = execute_or(connection,
                               "DELETE FROM runtime_events WHERE aggregate_type = 'output_item' AND aggregate_id = ?1",
                               fmt::format("failed to delete runtime events for output item {}: ", id), id);
        !done) {
      return done;
    }
  }
  return {};
}

}  // namespace zarvo::runtime::store
