/*
 * Keeps the job queue in the jobs table, with every operation run as SQL on the caller's
 * connection. A worker's path is select_next_claimable_job, which only reads, then claim_job_row,
 * which takes the job, then extend_job_lease until the job is ended, paused or requeued. Changes
 * that depend on the current status test it in their WHERE clause and give none when no row
 * matched, while the terminal mark goes by id alone. Each update adds one to version. Times are
 * compared as text, so callers must pass one format whose text order is time order.
 */
#include "runtime/store/jobs.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

#include "runtime/store/row_reader.h"
#include "runtime/store/runs.h"

namespace zarvo::runtime::store {

// Columns are looked up by name, so the two extra ones that CANDIDATES_IN_ORDER appends do not
// disturb it. No single read is checked here; row.finish decides between the record and an error.
DbResult<JobRecord> read_job_row(const Statement& statement) {
  JobRecord r;
  RowReader row(statement);
  row.text("id", r.id);
  row.text("run_id", r.run_id);
  row.text("parent_job_id", r.parent_job_id);
  row.text("root_job_id", r.root_job_id);
  row.text("kind", r.kind);
  row.text("status", r.status);
  row.text("queue", r.queue);
  row.integer("priority", r.priority);
  row.text("available_at", r.available_at);
  row.text("lease_expires_at", r.lease_expires_at);
  row.text("claimed_by", r.claimed_by);
  row.text("dedupe_key", r.dedupe_key);
  row.json("payload_json", r.payload);
  row.json("reason_json", r.reason);
  row.json("result_json", r.result);
  row.text("last_heartbeat_at", r.last_heartbeat_at);
  row.text("completed_at", r.completed_at);
  row.integer("version", r.version);
  row.text("created_at", r.created_at);
  row.text("updated_at", r.updated_at);
  return row.finish(std::move(r));
}

namespace {

// Candidates in claim order, each with its run's thread key and parent, a
// batch at a time after the last one seen (?4..?7: priority, available_at,
// created_at, id). The LIMIT lets SQLite walk jobs(status, priority,
// available_at) in order instead of sorting the whole queue on every claim.
// CROSS JOIN fixes jobs as the outer loop: without statistics the planner may
// scan every run and sort the joined rows, a cost that grows with history.
constexpr std::string_view CANDIDATES_IN_ORDER =
    "SELECT jobs.*, COALESCE(runs.thread_id, runs.conversation_id) AS claim_thread_key, "
    "runs.parent_run_id AS claim_parent_run_id "
    "FROM jobs CROSS JOIN runs ON runs.id = jobs.run_id "
    "WHERE jobs.status = ?1 AND jobs.queue = ?2 AND jobs.available_at <= ?3 "
    "AND (?4 IS NULL OR (jobs.priority, jobs.available_at, jobs.created_at, jobs.id) > (?4, ?5, ?6, ?7)) "
    "ORDER BY jobs.priority ASC, jobs.available_at ASC, jobs.created_at ASC, jobs.id ASC LIMIT ?8";
// Serves both as the LIMIT and as the test for a full batch, so the two must stay equal. With 40
// blocked candidates the first batch gives 32 rows and the second 8, and those 8 show that nothing
// follows.
constexpr std::int64_t CANDIDATE_BATCH = 32;

// The other runs of a thread that hold it: running, cancelling, waiting or
// paused. Two index look-ups (thread_id, then conversation_id of runs
// without a thread id) instead of a scan for the thread key.
constexpr std::string_view ACTIVE_RUNS_OF_THREAD =
    "SELECT id FROM runs WHERE thread_id = ?1 AND status IN (?2, ?3, ?4, ?5) AND id <> ?6 "
    "UNION ALL "
    "SELECT id FROM runs WHERE thread_id IS NULL AND conversation_id = ?1 AND status IN (?2, ?3, ?4, ?5) AND id <> ?6";

// Whether run ?1 waits, pending, for the reply of run ?2.
constexpr std::string_view WAITS_FOR_REPLY_OF =
    "SELECT EXISTS(SELECT 1 FROM run_waits WHERE run_id = ?1 AND status = 'pending' AND kind = 'human_reply' "
    "AND target_kind = 'run' AND target_run_id = ?2)";

// The parent, grandparent, ... of a run whose parent is `parent`, as far as
// the chain of stored runs goes. A chain that loops ends where it repeats.
DbResult<std::set<std::string>> ancestors_from(std::optional<Statement>& lookup, Connection& connection,
                                               std::optional<std::string> parent) {
  std::set<std::string> ancestors;
  // The caller owns the statement and passes it in again for each candidate, so it is prepared at
  // most once per claim.
  if (!lookup) {
    auto prepared = connection.prepare("SELECT id, parent_run_id FROM runs WHERE id = ?1");
    if (!prepared) return std::unexpected(prepared.error());
    lookup.emplace(std::move(*prepared));
  }
  // With B's parent A and A's parent B, a walk from B collects B, then A, and stops on meeting B
  // again.
  while (parent && !ancestors.contains(*parent)) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    lookup->reset();
    if (auto bound = lookup->bind(1, *parent); !bound) return std::unexpected(bound.error());
    auto step = lookup->step();
    if (!step) return std::unexpected(step.error());
    if (*step == database::StepResult::Done) break;  // the chain ends at a run that is not stored
    // Added only after its row was found, so an id without a stored run never enters the set.
    ancestors.insert(*parent);
    // Taken out before the next pass resets the statement. A run without a parent gives none here,
    // which ends the loop.
    auto next = lookup->get<std::optional<std::string>>(1);
    if (!next) return std::unexpected(next.error());
    parent = std::move(*next);
  }
  return ancestors;
}

// Clearing the claim and the lease takes the job out of list_expired_claimed_jobs and makes a late
// extend_job_lease match no row. One time, ?4, fills both completed_at and updated_at.
constexpr std::string_view TERMINAL_MARK =
    "UPDATE jobs SET status = ?2, result_json = ?3, completed_at = ?4, claimed_by = NULL, lease_expires_at = NULL, "
    "updated_at = ?4, version = version + 1 WHERE id = ?1 RETURNING *";

// A guarded update of one job: the job as the update left it when a row
// changed, none otherwise.
template <class... A>
DbResult<std::optional<JobRecord>> guarded_update(Connection& connection, std::string_view sql,
                                                  const A&... values) {
  // RETURNING is appended here, so the SQL passed in must end with its WHERE clause.
  auto job = write_returning_row<JobRecord>(connection, std::string(sql) + " RETURNING *", read_job_row, values...);
  if (job) return std::optional<JobRecord>(std::move(*job));
  // No row means that the guard did not hold or that the id is unknown. Both are ordinary outcomes
  // here, and the caller cannot tell them apart.
  if (job.error().kind == DbError::Kind::QueryReturnedNoRows) return std::optional<JobRecord>{};
  return std::unexpected(job.error());
}

DbResult<StatusChange<JobRecord>> mark_job(Connection& connection, std::string_view job_id, std::string_view status,
                                           const std::optional<json::Json>& result, std::string_view now) {
  // The callback captures this text by reference, so it has to live until
  // mark_with_previous_status returns.
  auto result_text = json_text(result);
  return mark_with_previous_status<JobRecord>(connection, "jobs", job_id, [&]() -> DbResult<JobRecord> {
    return write_returning_row<JobRecord>(connection, TERMINAL_MARK, read_job_row, job_id, status, result_text, now);
  });
}

}  // namespace

// The row is read back after the insert, so the returned record also has the columns the statement
// leaves out, such as version, as the table holds them.
DbResult<JobRecord> insert_job(Connection& connection, const NewJob& job) {
  auto inserted = connection.execute(
      "INSERT INTO jobs (id, run_id, parent_job_id, root_job_id, kind, status, queue, priority, available_at, "
      "dedupe_key, payload_json, reason_json, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
      job.id, job.run_id, job.parent_job_id, job.root_job_id, job.kind, job.status, job.queue, job.priority,
      job.available_at, job.dedupe_key, json_text(job.payload), json_text(job.reason), job.created_at,
      job.updated_at);
  if (!inserted) return std::unexpected(inserted.error());
  return get_job(connection, job.id);
}

// An unknown id is an error here, unlike in the look-ups that return an optional.
DbResult<JobRecord> get_job(Connection& connection, std::string_view job_id) {
  return connection.query_row("SELECT * FROM jobs WHERE id = ?1", read_job_row, job_id);
}

// Takes jobs of any status, so the result may have ended long ago. The id settles ties between
// equal creation times, which keeps the answer the same from call to call.
DbResult<std::optional<JobRecord>> get_latest_job_for_run(Connection& connection, std::string_view run_id) {
  return query_optional<JobRecord>(
      connection, "SELECT * FROM jobs WHERE run_id = ?1 ORDER BY created_at DESC, id DESC LIMIT 1", read_job_row,
      run_id);
}

// Open means the same three statuses that cancel_open_jobs_for_run ends; a new open status would
// have to be added to both.
DbResult<std::optional<JobRecord>> get_open_job_for_run(Connection& connection, std::string_view run_id) {
  return query_optional<JobRecord>(connection,
                                   "SELECT * FROM jobs WHERE run_id = ?1 AND status IN (?2, ?3, ?4) "
                                   "ORDER BY created_at ASC, id ASC LIMIT 1",
                                   read_job_row, run_id, job_status::QUEUED, job_status::CLAIMED,
                                   job_status::PAUSED);
}

// The job returned is still queued. Another connection may take it before claim_job_row runs,
// which then gives none, and the caller has to select again.
DbResult<std::optional<JobRecord>> select_next_claimable_job(Connection& connection, std::string_view queue,
                                                             std::string_view now) {
  // The candidates are visited in claim order and the first one that no
  // other run of its thread blocks is returned. Each candidate costs a few
  // index look-ups, so a claim grows with the blocked candidates ahead of it,
  // not with the size of the queue times the number of runs.
  auto candidates = connection.prepare(CANDIDATES_IN_ORDER);
  if (!candidates) return std::unexpected(candidates.error());
  auto active = connection.prepare(ACTIVE_RUNS_OF_THREAD);
  if (!active) return std::unexpected(active.error());
  // These two statements are prepared only when a candidate meets another active run in its
  // thread, and are then reused for later candidates.
  std::optional<Statement> reply_wait;
  std::optional<Statement> parent_lookup;
  std::optional<JobRecord> last;  // the last candidate seen, where the next batch starts
  std::int64_t in_batch = 0;
  bool batch_open = false;

  for (;;) {
    if (!batch_open) {
      candidates->reset();
      // The position is all four ORDER BY columns of the last candidate. Without the id, jobs
      // equal in the other three could be skipped at a batch border. In the first batch ?4 is
      // null, which switches the comparison off.
      auto bound = last ? candidates->bind_all(job_status::QUEUED, queue, now, last->priority, last->available_at,
                                               last->created_at, last->id, CANDIDATE_BATCH)
                        : candidates->bind_all(job_status::QUEUED, queue, now, nullptr, nullptr, nullptr, nullptr,
                                               CANDIDATE_BATCH);
      if (!bound) return std::unexpected(bound.error());
      batch_open = true;
      in_batch = 0;
    }
    auto step = candidates->step();
    if (!step) return std::unexpected(step.error());
    if (*step == database::StepResult::Done) {
      // A full batch says nothing about what follows, so another one is opened. With exactly 32
      // blocked candidates the second batch is empty, and 0 < 32 ends the search.
      if (in_batch < CANDIDATE_BATCH) return std::optional<JobRecord>{};  // the queue is exhausted
      batch_open = false;
      continue;
    }
    ++in_batch;
    auto job = read_job_row(*candidates);
    if (!job) return std::unexpected(job.error());
    // The two appended columns are addressed from the end, because jobs.* before them is as wide
    // as the table. Another column added after them would shift both positions.
    auto thread_key = candidates->get<std::string>(candidates->column_count() - 2);
    if (!thread_key) return std::unexpected(thread_key.error());

    // The job's own run is passed as the id to leave out, so a run that is already active does not
    // block its own job.
    active->reset();
    if (auto bound = active->bind_all(*thread_key, run_status::RUNNING, run_status::CANCELLING, run_status::WAITING,
                                      run_status::PAUSED, job->run_id);
        !bound) {
      return std::unexpected(bound.error());
    }
    // The ids are gathered in full first, so the loop below works on plain strings while it runs
    // other statements.
    auto others = query_rows<std::string>(*active, [](const Statement& s) { return s.get<std::string>(0); });
    if (!others) return std::unexpected(others.error());

    std::optional<std::set<std::string>> ancestors;
    bool blocked = false;
    // One run that is neither an ancestor nor waiting for this run's reply is enough to block. If
    // parent P waits and its child C is queued, P is an ancestor and lets C pass; a running
    // sibling S is not, and blocks C unless it waits for C's reply.
    for (const auto& other : *others) {
      // The chain is walked at most once per candidate, and not at all when the thread has no
      // other active run.
      if (!ancestors) {
        auto parent = candidates->get<std::optional<std::string>>(candidates->column_count() - 1);
        if (!parent) return std::unexpected(parent.error());
        auto found = ancestors_from(parent_lookup, connection, std::move(*parent));
        if (!found) return std::unexpected(found.error());
        ancestors = std::move(*found);
      }
      if (ancestors->contains(other)) continue;  // a child may run below the runs that wait for it
      if (!reply_wait) {
        auto prepared = connection.prepare(WAITS_FOR_REPLY_OF);
        if (!prepared) return std::unexpected(prepared.error());
        reply_wait.emplace(std::move(*prepared));
      }
      reply_wait->reset();
      if (auto bound = reply_wait->bind_all(other, job->run_id); !bound) return std::unexpected(bound.error());
      auto waits = query_rows<bool>(*reply_wait, [](const Statement& s) { return s.get<bool>(0); });
      if (!waits) return std::unexpected(waits.error());
      // EXISTS yields a row holding 0 or 1, so the value decides; the test for an empty list only
      // guards front().
      if (!waits->empty() && waits->front()) continue;  // it waits for this run's reply
      blocked = true;
      break;
    }
    if (!blocked) return std::optional<JobRecord>(std::move(*job));
    // A blocked job is left unchanged in the queue and only moves the position forward, so the
    // next call considers it again.
    last = std::move(*job);
  }
}

// The status test and the change are one statement: if two workers selected the same job, the
// first update makes it claimed and the second matches no row. The claim also counts as the first
// heartbeat. Availability and the thread rule are not tested again here; they belong to
// select_next_claimable_job.
DbResult<std::optional<JobRecord>> claim_job_row(Connection& connection, std::string_view job_id,
                                                 std::string_view worker_id, std::string_view lease_expires_at,
                                                 std::string_view now) {
  return guarded_update(connection,
                        "UPDATE jobs SET status = ?2, claimed_by = ?3, lease_expires_at = ?4, last_heartbeat_at = ?5, "
                        "updated_at = ?5, version = version + 1 WHERE id = ?1 AND status = ?6",
                        job_id, job_status::CLAIMED, worker_id, lease_expires_at, now, job_status::QUEUED);
}

// Once the job was requeued and claimed by another worker, the former holder gets none and so
// learns that it lost the job. The old expiry is not tested, so a lapsed lease can still be
// extended while the claim stands. Note that `now` comes before `lease_expires_at`, the reverse of
// claim_job_row; swapped arguments would still compile.
DbResult<std::optional<JobRecord>> extend_job_lease(Connection& connection, std::string_view job_id,
                                                    std::string_view worker_id, std::string_view now,
                                                    std::string_view lease_expires_at) {
  return guarded_update(connection,
                        "UPDATE jobs SET last_heartbeat_at = ?3, lease_expires_at = ?4, updated_at = ?3, "
                        "version = version + 1 WHERE id = ?1 AND claimed_by = ?2 AND status = ?5",
                        job_id, worker_id, now, lease_expires_at, job_status::CLAIMED);
}

namespace {

// Back on the queue, available at once, while the job is still `from`.
DbResult<std::optional<JobRecord>> requeue_job_from(Connection& connection, std::string_view job_id,
                                                    std::string_view now, std::string_view from) {
  // Priority and created_at stay as they were, but available_at becomes `now`, so the job goes
  // behind jobs of equal priority that were available earlier.
  return guarded_update(connection,
                        "UPDATE jobs SET status = ?2, claimed_by = NULL, lease_expires_at = NULL, available_at = ?3, "
                        "updated_at = ?3, version = version + 1 WHERE id = ?1 AND status = ?4",
                        job_id, job_status::QUEUED, now, from);
}

}  // namespace

// Only the status is tested, not the worker or the lease, so the caller decides when a claim has
// lapsed.
DbResult<std::optional<JobRecord>> requeue_claimed_job(Connection& connection, std::string_view job_id,
                                                       std::string_view now) {
  return requeue_job_from(connection, job_id, now, job_status::CLAIMED);
}

// A second call finds the job queued and gives none, so its place in the queue does not move
// again.
DbResult<std::optional<JobRecord>> requeue_paused_job(Connection& connection, std::string_view job_id,
                                                      std::string_view now) {
  return requeue_job_from(connection, job_id, now, job_status::PAUSED);
}

// With the claim cleared, the former worker's next extend_job_lease gives none. The job cannot be
// claimed until requeue_paused_job puts it back, and pausing it twice gives none the second time.
DbResult<std::optional<JobRecord>> pause_open_job(Connection& connection, std::string_view job_id,
                                                  std::string_view now) {
  return guarded_update(connection,
                        "UPDATE jobs SET status = ?2, claimed_by = NULL, lease_expires_at = NULL, updated_at = ?3, "
                        "version = version + 1 WHERE id = ?1 AND status IN (?4, ?5)",
                        job_id, job_status::PAUSED, now, job_status::QUEUED, job_status::CLAIMED);
}

// Only lists the jobs; requeuing them is a separate step. A lease that ends exactly at `now`
// counts as expired. The longest expired come first, so a small limit leaves the newest for a
// later call.
DbResult<std::vector<JobRecord>> list_expired_claimed_jobs(Connection& connection,
                                                           const std::optional<std::string>& queue,
                                                           std::string_view now, std::int64_t limit) {
  if (queue) {
    return query_all<JobRecord>(connection,
                                "SELECT * FROM jobs WHERE status = ?4 AND queue = ?1 AND lease_expires_at IS NOT NULL "
                                "AND lease_expires_at <= ?2 ORDER BY lease_expires_at ASC, priority ASC, id ASC "
                                "LIMIT ?3",
                                read_job_row, *queue, now, limit, job_status::CLAIMED);
  }
  // Without a queue the placeholders shift: `now` is ?1, the limit ?2 and the status ?3, so the
  // arguments of the two branches cannot be exchanged.
  return query_all<JobRecord>(connection,
                              "SELECT * FROM jobs WHERE status = ?3 AND lease_expires_at IS NOT NULL AND "
                              "lease_expires_at <= ?1 ORDER BY lease_expires_at ASC, priority ASC, id ASC LIMIT ?2",
                              read_job_row, now, limit, job_status::CLAIMED);
}

// The jobs untouched for longest come first. A heartbeat also sets updated_at, so a job whose
// worker is active keeps moving towards the end.
DbResult<std::vector<JobRecord>> list_queued_or_claimed_jobs(Connection& connection,
                                                             const std::optional<std::string>& queue,
                                                             std::int64_t limit) {
  if (queue) {
    return query_all<JobRecord>(connection,
                                "SELECT * FROM jobs WHERE status IN (?3, ?4) AND queue = ?1 "
                                "ORDER BY updated_at ASC, priority ASC, id ASC LIMIT ?2",
                                read_job_row, *queue, limit, job_status::QUEUED, job_status::CLAIMED);
  }
  return query_all<JobRecord>(connection,
                              "SELECT * FROM jobs WHERE status IN (?2, ?3) "
                              "ORDER BY updated_at ASC, priority ASC, id ASC LIMIT ?1",
                              read_job_row, limit, job_status::QUEUED, job_status::CLAIMED);
}

// Both the job and its run must be paused. The match is wider than in ACTIVE_RUNS_OF_THREAD, since
// conversation_id counts even for a run that has a thread_id: a run with thread T and conversation
// C is listed for either key.
DbResult<std::vector<JobRecord>> list_paused_jobs_for_thread(Connection& connection, std::string_view thread_id) {
  return query_all<JobRecord>(connection,
                              "SELECT jobs.* FROM jobs INNER JOIN runs ON runs.id = jobs.run_id "
                              "WHERE jobs.status = ?2 AND runs.status = ?3 "
                              "AND (runs.thread_id = ?1 OR runs.conversation_id = ?1) "
                              "ORDER BY jobs.created_at ASC, jobs.id ASC",
                              read_job_row, thread_id, job_status::PAUSED, run_status::PAUSED);
}

// Every job cancelled here gets the same result and time. Jobs that had already ended keep their
// own result, and a run without open jobs gives an empty list, not an error.
DbResult<std::vector<JobRecord>> cancel_open_jobs_for_run(Connection& connection, std::string_view run_id,
                                                          const std::optional<json::Json>& result,
                                                          std::string_view now) {
  // RETURNING gives exactly the rows this statement moved; the order it
  // gives is unspecified, so the list is sorted afterwards.
  auto cancelled = query_all<JobRecord>(
      connection,
      "UPDATE jobs SET status = ?2, result_json = ?3, completed_at = ?4, claimed_by = NULL, lease_expires_at = NULL, "
      "updated_at = ?4, version = version + 1 WHERE run_id = ?1 AND status IN (?5, ?6, ?7) RETURNING *",
      read_job_row, run_id, job_status::CANCELLED, json_text(result), now, job_status::QUEUED, job_status::CLAIMED,
      job_status::PAUSED);
  if (!cancelled) return cancelled;
  // Sorts by creation and then id, so jobs created at the same time still come in a fixed order.
  std::sort(cancelled->begin(), cancelled->end(), [](const JobRecord& a, const JobRecord& b) {
    return std::tie(a.created_at, a.id) < std::tie(b.created_at, b.id);
  });
  return cancelled;
}

DbResult<StatusChange<JobRecord>> mark_job_completed(Connection& connection, std::string_view job_id,
                                                     const std::optional<json::Json>& result, std::string_view now) {
  return mark_job(connection, job_id, job_status::COMPLETED, result, now);
}

// The details of a failure go into the same result_json column as the result of a completed job;
// the status tells them apart.
DbResult<StatusChange<JobRecord>> mark_job_failed(Connection& connection, std::string_view job_id,
                                                  const std::optional<json::Json>& result, std::string_view now) {
  return mark_job(connection, job_id, job_status::FAILED, result, now);
}

// Ends one job by id without a status test in the SQL, whereas cancel_open_jobs_for_run passes
// over jobs that have ended.
DbResult<StatusChange<JobRecord>> mark_job_cancelled(Connection& connection, std::string_view job_id,
                                                     const std::optional<json::Json>& result, std::string_view now) {
  return mark_job(connection, job_id, job_status::CANCELLED, result, now);
}

}  // namespace zarvo::runtime::store
