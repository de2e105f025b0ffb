// Runs, jobs, the claim rule, leases and attempts.
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "runtime/store/run_attempts.h"
#include "store_fixture.h"

namespace zarvo::runtime::store::testing {
namespace {

// Checks the state changes of runs, jobs and attempts, and the rule that picks the next job to
// claim. The tests create rows through the fixture, pass them through the store's functions with
// times from at(n), and compare both the returned record and, where it matters, the stored row.
// Times are explicit, so limits such as "available now" or "lease ended now" can be hit exactly. A
// recurring distinction is between an error for a missing row, recognised by the helper here, and
// an empty optional for an ordinary "none", such as no claimable job or a lost claim.
bool is_no_rows(const DbError& e) { return e.kind == DbError::Kind::QueryReturnedNoRows; }

class RunsTest : public StoreTest {};

// Follows one run through running, completed, failed and back to pending, to fix which columns
// each step overwrites, keeps or clears.
TEST_F(RunsTest, LifeCycleColumns) {
  auto run = make_run("run_1", "t");
  EXPECT_EQ(run.turn_count, 0);
  EXPECT_EQ(run.stale_recovery_count, 0);
  EXPECT_EQ(run.version, 1);
  EXPECT_FALSE(run.started_at || run.completed_at || run.result || run.error);
  EXPECT_EQ(run.config_snapshot, (json::Json{{"model", "m"}}));

  ASSERT_OK_AND_ASSIGN(first, mark_run_running(db_, "run_1", "attempt_1", at(5)));
  // Marking a running run again replaces the attempt but keeps the first start time at(5). Each
  // mark raises the version by one: 1, then 2, then 3.
  ASSERT_OK_AND_ASSIGN(second, mark_run_running(db_, "run_1", "attempt_2", at(6)));
  EXPECT_EQ(second.started_at, at(5));
  EXPECT_EQ(second.latest_attempt_id, "attempt_2");
  EXPECT_EQ(second.version, 3);

  // The result the mark answers is the caller's (not read back): the same
  // record as reading the row, a long answer's text and numbers included.
  const json::Json result{{"ok", true}, {"count", 3}, {"ratio", 0.1}, {"textPreview", std::string(70 * 1024, 'w')}};
  ASSERT_OK_AND_ASSIGN(done, mark_run_completed(db_, "run_1", result, "out_1", at(7)));
  EXPECT_EQ(done.previous_status, "running");
  EXPECT_TRUE(done.changed());
  EXPECT_EQ(done.record.latest_output_item_id, "out_1");
  EXPECT_EQ(done.record.turn_count, 1);
  ASSERT_OK_AND_ASSIGN(stored, get_run(db_, "run_1"));
  EXPECT_TRUE(done.record == stored) << "the record answered differs from the row";
  // Compared as serialized text too, so the answered result and the stored one must agree in their
  // written form.
  EXPECT_EQ(json::dump(*done.record.result), json::dump(*stored.result));
  // The two missing values are treated differently: no result clears the stored result, while no
  // output item keeps out_1. The turn count rises with each completion, here from 1 to 2, so a
  // repeated call isn't neutral.
  ASSERT_OK_AND_ASSIGN(again, mark_run_completed(db_, "run_1", std::nullopt, std::nullopt, at(8)));
  EXPECT_FALSE(again.changed()) << "a second completion overwrites but reports no change of status";
  EXPECT_EQ(again.record.latest_output_item_id, "out_1");
  EXPECT_EQ(again.record.turn_count, 2);
  EXPECT_FALSE(again.record.result.has_value());

  // A terminal status isn't protected by the store. The previous status in the answer is how the
  // caller learns that a completed run was overwritten.
  ASSERT_OK_AND_ASSIGN(failed, mark_run_failed(db_, "run_1", json::Json{{"message", "boom"}}, at(9)));
  EXPECT_EQ(failed.previous_status, "completed");
  // The reset clears the outcome but not the history: start time and turn count stay, so a later
  // turn goes on counting from 2.
  ASSERT_OK_AND_ASSIGN(reset, reset_run_to_pending(db_, "run_1", at(10)));
  EXPECT_EQ(reset.status, "pending");
  EXPECT_FALSE(reset.completed_at || reset.result || reset.error);
  EXPECT_EQ(reset.started_at, at(5));
  EXPECT_EQ(reset.turn_count, 2);

  auto missing = update_run_status(db_, "run_none", "waiting", at(1));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(is_no_rows(missing.error()));
  EXPECT_FALSE(mark_run_cancelled(db_, "run_none", std::nullopt, at(1)).has_value());
  auto never_completed = mark_run_completed(db_, "run_none", result, "out_1", at(1));
  ASSERT_FALSE(never_completed.has_value());
  EXPECT_TRUE(is_no_rows(never_completed.error()));
  // Marks on an unknown id must not create a row on the way to their error.
  EXPECT_EQ(count("SELECT COUNT(*) FROM runs"), 1);
}

TEST_F(RunsTest, ListingsAndTheCancelledCheck) {
  make_run("run_a", "t");
  // This run has "conv" only as its conversation id, and the listing by thread doesn't find it.
  // The claim rule differs here: it falls back to the conversation id.
  make_run("run_b", "conv", "pending", std::nullopt, /*thread_id_set=*/false);
  make_run("run_child", "t", "pending", "run_a");
  ASSERT_OK_AND_ASSIGN(in_thread, list_runs_for_thread(db_, "t"));
  EXPECT_EQ(in_thread.size(), 2u);
  ASSERT_OK_AND_ASSIGN(by_conversation_only, list_runs_for_thread(db_, "conv"));
  EXPECT_TRUE(by_conversation_only.empty());
  ASSERT_OK_AND_ASSIGN(children, list_child_runs(db_, "run_a"));
  ASSERT_EQ(children.size(), 1u);

  for (const char* id : {"run_c1", "run_c2", "run_c3"}) make_run(id, "x", "cancelling");
  // Letters serve as times, because only their text order counts: c2 is oldest with 'a', then c1
  // with 'b', then c3 with 'c'.
  ASSERT_TRUE(db_.exec("UPDATE runs SET updated_at = CASE id WHEN 'run_c1' THEN 'b' WHEN 'run_c2' THEN 'a' "
                       "ELSE 'c' END WHERE status = 'cancelling'")
                  .has_value());
  // Oldest first, and the limit is applied after sorting, so of the three runs the two longest
  // stuck are returned.
  ASSERT_OK_AND_ASSIGN(stuck, list_runs_with_status_updated_before(db_, "c", 2));
  ASSERT_EQ(stuck.size(), 2u);
  EXPECT_EQ(stuck[0].id, "run_c2");
  EXPECT_EQ(stuck[1].id, "run_c1");
  // The cutoff is inclusive in spite of "before" in the function's name: c3 has exactly 'c' and is
  // listed.
  ASSERT_OK_AND_ASSIGN(at_cutoff, list_runs_with_status_updated_before(db_, "c", 10));
  EXPECT_EQ(at_cutoff.size(), 3u);

  // run_a is still pending here, whatever the variable is called. The answer has three forms: an
  // empty optional for this pending run, the record for a cancelling one, and an error text for a
  // missing one.
  auto running = load_runtime_run("run_a");
  ASSERT_TRUE(running.has_value()) << running.error();
  EXPECT_FALSE(running->has_value());
  auto cancelling = load_runtime_run("run_c1");
  ASSERT_TRUE(cancelling.has_value());
  ASSERT_TRUE(cancelling->has_value());
  auto missing = load_runtime_run("run_none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "failed to reload run run_none: Query returned no rows");
}

// One unreadable row fails the whole listing. Skipping it would hide a run from callers that
// decide by the list.
TEST_F(RunsTest, AStoredJsonColumnThatDoesNotParseFailsTheReadAndTheListing) {
  make_run("run_a", "t");
  make_run("run_b", "t");
  ASSERT_TRUE(db_.exec("UPDATE runs SET result_json = '{broken' WHERE id = 'run_b'").has_value());
  auto bad = get_run(db_, "run_b");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, DbError::Kind::FromSqlConversionFailure);
  EXPECT_FALSE(list_runs_for_thread(db_, "t").has_value());
  // The broken JSON is removed first, so the wrong type is the only fault left. SQLite's loose
  // typing lets the word 'many' into the column, and the mismatch shows only on reading.
  ASSERT_TRUE(db_.exec("UPDATE runs SET result_json = NULL, turn_count = 'many' WHERE id = 'run_b'").has_value());
  auto wrong_type = get_run(db_, "run_b");
  ASSERT_FALSE(wrong_type.has_value());
  EXPECT_EQ(wrong_type.error().kind, DbError::Kind::InvalidColumnType);
}

class JobsTest : public StoreTest {};

// The one-active-run-per-thread rule, as a table of situations: which job of
// a thread is claimable.
TEST_F(JobsTest, ClaimRuleTable) {
  // Each situation starts from empty tables. The rows it arranges must yield job_cand or nothing,
  // and its name labels a failed check.
  struct Situation {
    const char* name;
    std::function<void(JobsTest&)> arrange;  // makes run "cand" and its job "job_cand" among others
    bool claimable;
  };
  // Builds the arrangement for the simple cases, where only the other run's status differs. The
  // captured string view is used after this call returns, so it must refer to a literal or other
  // text that outlives the table.
  auto other = [](std::string_view status) {
    return [status](JobsTest& t) {
      t.make_run("cand", "t");
      t.make_job("job_cand", "cand");
      t.make_run("other", "t", status);
    };
  };
  std::vector<Situation> situations = {
      {"no other run", [](JobsTest& t) { t.make_run("cand", "t"); t.make_job("job_cand", "cand"); }, true},
      {"other running", other("running"), false},
      {"other cancelling", other("cancelling"), false},
      {"other waiting", other("waiting"), false},
      {"other paused", other("paused"), false},
      {"other pending", other("pending"), true},
      {"other completed", other("completed"), true},
      {"own run running does not block itself",
       [](JobsTest& t) { t.make_run("cand", "t", "running"); t.make_job("job_cand", "cand"); }, true},
      {"active run in another thread",
       [](JobsTest& t) {
         t.make_run("cand", "t");
         t.make_job("job_cand", "cand");
         t.make_run("other", "u", "running");
       },
       true},
      {"thread key from conversation id",
       [](JobsTest& t) {
         // The candidate has no thread id and the other run does, yet both belong to "t" once the
         // conversation id stands in.
         t.make_run("cand", "t", "pending", std::nullopt, false);
         t.make_job("job_cand", "cand");
         t.make_run("other", "t", "running");
       },
       false},
      {"waiting parent lets its child run",
       [](JobsTest& t) {
         // The parent waits for the child, so if it blocked the child neither could go on.
         t.make_run("parent", "t", "waiting");
         t.make_run("cand", "t", "pending", "parent");
         t.make_job("job_cand", "cand");
       },
       true},
      {"waiting grandparent lets its grandchild run",
       [](JobsTest& t) {
         // Both runs above the candidate are waiting, so the exemption has to follow the parent
         // links up the whole chain, not just one level.
         t.make_run("grand", "t", "waiting");
         t.make_run("parent", "t", "waiting", "grand");
         t.make_run("cand", "t", "pending", "parent");
         t.make_job("job_cand", "cand");
       },
       true},
      {"waiting run that is not an ancestor blocks",
       [](JobsTest& t) {
         t.make_run("parent", "t", "waiting");
         // The sibling is the blocker here. The parent is exempt as an ancestor, but one waiting
         // run outside the chain is enough.
         t.make_run("sibling", "t", "waiting");
         t.make_run("cand", "t", "pending", "parent");
         t.make_job("job_cand", "cand");
       },
       false},
      {"pending human reply wait on the candidate unblocks",
       [](JobsTest& t) {
         t.make_run("cand", "t");
         t.make_job("job_cand", "cand");
         t.make_run("asker", "t", "waiting");
         // The asker can continue only after the candidate has replied, so its waiting status must
         // not hold the candidate back.
         t.make_wait("w", "asker", "human_reply", "run", "cand");
       },
       true},
      {"resolved human reply wait does not unblock",
       [](JobsTest& t) {
         t.make_run("cand", "t");
         t.make_job("job_cand", "cand");
         t.make_run("asker", "t", "waiting");
         t.make_wait("w", "asker", "human_reply", "run", "cand");
         // Only the wait is settled; the asker still counts as an active run, and without a
         // pending wait on the candidate it blocks.
         ASSERT_TRUE(resolve_run_wait(t.db_, "w", json::Json::object(), at(2)).has_value());
       },
       false},
      {"other wait kind does not unblock",
       [](JobsTest& t) {
         t.make_run("cand", "t");
         t.make_job("job_cand", "cand");
         t.make_run("asker", "t", "waiting");
         // Same target as in the human reply case, but the exemption asks for that kind of wait as
         // well.
         t.make_wait("w", "asker", "child_run", "run", "cand");
       },
       false},
      {"human reply aimed at the user does not unblock",
       [](JobsTest& t) {
         t.make_run("cand", "t");
         t.make_job("job_cand", "cand");
         t.make_run("asker", "t", "waiting");
         // The id names the candidate but the target kind is "user", and both have to match.
         t.make_wait("w", "asker", "human_reply", "user", "cand");
       },
       false},
  };
  for (const auto& s : situations) {
    // The situations reuse ids such as "cand", so leftovers would clash or change the outcome.
    // Rows that refer to runs are removed before the runs.
    ASSERT_TRUE(db_.exec("DELETE FROM run_waits; DELETE FROM jobs; DELETE FROM runs;").has_value());
    s.arrange(*this);
    ASSERT_OK_AND_ASSIGN(next, select_next_claimable_job(db_, "default", at(1)));
    EXPECT_EQ(next.has_value(), s.claimable) << s.name;
    if (next) {
      EXPECT_EQ(next->id, "job_cand") << s.name;
    }
  }
}

// All five jobs belong to one pending run, so the thread rule blocks none of them, and the choice
// depends on queue, availability, priority and id alone.
TEST_F(JobsTest, ClaimOrderAvailabilityAndTheOptimisticClaim) {
  make_run("r", "t");
  // job_b is inserted before job_a with equal priority and times. That job_a is chosen at at(1)
  // shows the id breaking the tie, not the insertion order.
  make_job("job_b", "r", 100, at(1), at(1));
  make_job("job_a", "r", 100, at(1), at(1));
  make_job("job_later_available", "r", 100, at(2), at(0));
  // The smaller number is taken first, so 50 goes ahead of 100 as soon as the job is available at
  // at(9).
  make_job("job_low_priority", "r", 50, at(9), at(0));
  // It would win on priority and time, so the picks below also show that the queue filter holds.
  make_job("job_other_queue", "r", 1, at(0), at(0));
  ASSERT_TRUE(db_.exec("UPDATE jobs SET queue = 'other' WHERE id = 'job_other_queue'").has_value());

  // At at(0) the only available job is the one in the other queue, hence none for this queue.
  ASSERT_OK_AND_ASSIGN(none_yet, select_next_claimable_job(db_, "default", at(0)));
  EXPECT_FALSE(none_yet.has_value());
  ASSERT_OK_AND_ASSIGN(exact, select_next_claimable_job(db_, "default", at(1)));
  ASSERT_TRUE(exact.has_value()) << "available_at equal to now is a candidate";
  EXPECT_EQ(exact->id, "job_a");
  ASSERT_OK_AND_ASSIGN(later, select_next_claimable_job(db_, "default", at(20)));
  EXPECT_EQ(later->id, "job_low_priority");

  // The claim takes effect only while the job is still queued. It sets the worker and raises the
  // version from 1 to 2, and a second lane then finds nothing to update.
  ASSERT_OK_AND_ASSIGN(claimed, claim_job_row(db_, "job_a", "lane-1", at(31), at(1)));
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(claimed->status, "claimed");
  EXPECT_EQ(claimed->claimed_by, "lane-1");
  EXPECT_EQ(claimed->version, 2);
  ASSERT_OK_AND_ASSIGN(lost, claim_job_row(db_, "job_a", "lane-2", at(31), at(1)));
  EXPECT_FALSE(lost.has_value()) << "a lost race is none, not an error";

  // Only the worker that holds the claim can extend it. Otherwise a lane that lost its job could
  // keep the lease of the new holder alive.
  ASSERT_OK_AND_ASSIGN(other_worker, extend_job_lease(db_, "job_a", "lane-2", at(2), at(40)));
  EXPECT_FALSE(other_worker.has_value());
  ASSERT_OK_AND_ASSIGN(extended, extend_job_lease(db_, "job_a", "lane-1", at(2), at(40)));
  ASSERT_TRUE(extended.has_value());
  EXPECT_EQ(extended->lease_expires_at, at(40));

  // Without a queue name all queues are searched. The extended lease ends at at(40), so it is
  // still running at at(39).
  ASSERT_OK_AND_ASSIGN(not_yet, list_expired_claimed_jobs(db_, std::nullopt, at(39), 10));
  EXPECT_TRUE(not_yet.empty());
  ASSERT_OK_AND_ASSIGN(expired, list_expired_claimed_jobs(db_, std::string("default"), at(40), 10));
  ASSERT_EQ(expired.size(), 1u) << "a lease end equal to now has expired";
  ASSERT_OK_AND_ASSIGN(recoverable, list_queued_or_claimed_jobs(db_, std::nullopt, 500));
  // Four queued jobs and the claimed one; the job of the other queue is included because no queue
  // was named.
  EXPECT_EQ(recoverable.size(), 5u);
}

TEST_F(JobsTest, ManyBlockedCandidatesAheadOfTheFirstClaimableOne) {
  make_run("busy", "t", "running");
  make_run("blocked", "t");
  // All 70 sort ahead of the free job, whose times are at(80), and all are available by at(90). A
  // search that looked at just a first batch of candidates could give up before reaching it.
  for (int n = 0; n < 70; ++n) make_job(fmt::format("job_blocked_{:02}", n), "blocked", 100, at(n), at(n));
  make_run("free", "u");
  make_job("job_free", "free", 100, at(80), at(80));
  ASSERT_OK_AND_ASSIGN(next, select_next_claimable_job(db_, "default", at(90)));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->id, "job_free");
  ASSERT_TRUE(db_.exec("DELETE FROM jobs WHERE id = 'job_free'").has_value());
  // With the free job gone, the search has to get past all 70 blocked ones and end with none,
  // neither an error nor a blocked job.
  ASSERT_OK_AND_ASSIGN(none, select_next_claimable_job(db_, "default", at(90)));
  EXPECT_FALSE(none.has_value());
}

// Sets up one job for each starting point: j1 stays queued, j2 is claimed, j3 is completed
// straight from the queue without ever having a worker.
TEST_F(JobsTest, TerminalMarksAndCancellingARunsOpenJobs) {
  make_run("r", "t");
  make_job("j1", "r", 100, at(0), at(1));
  make_job("j2", "r", 100, at(0), at(2));
  make_job("j3", "r", 100, at(0), at(3));
  ASSERT_TRUE(claim_job_row(db_, "j2", "lane", at(30), at(1)).has_value());
  ASSERT_OK_AND_ASSIGN(completed, mark_job_completed(db_, "j3", json::Json{{"done", 1}}, at(4)));
  EXPECT_EQ(completed.previous_status, "queued");
  EXPECT_FALSE(completed.record.claimed_by.has_value());

  // Queued and claimed jobs both count as open, so j1 and j2 are returned and j3 is left out. The
  // claim on j2 is released with the cancel, so no lease is left to expire.
  ASSERT_OK_AND_ASSIGN(first, cancel_open_jobs_for_run(db_, "r", json::Json{{"reason", "user"}}, at(5)));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].id, "j1");
  EXPECT_EQ(first[1].id, "j2");
  EXPECT_FALSE(first[1].claimed_by || first[1].lease_expires_at);
  EXPECT_EQ(first[1].completed_at, at(5));
  // A repeated cancel returns nothing more, so no second "job.cancelled" is appended.
  ASSERT_OK_AND_ASSIGN(second, cancel_open_jobs_for_run(db_, "r", json::Json{{"reason", "again"}}, at(6)));
  EXPECT_TRUE(second.empty());
  ASSERT_OK_AND_ASSIGN(kept, get_job(db_, "j1"));
  // The second cancel didn't touch the row, so the first reason stands.
  EXPECT_EQ(kept.result, (json::Json{{"reason", "user"}}));

  // Unlike the cancel, this mark has no check of the current status. It replaces "cancelled" and
  // clears the stored reason because no result is given.
  ASSERT_OK_AND_ASSIGN(overwritten, mark_job_completed(db_, "j1", std::nullopt, at(7)));
  EXPECT_EQ(overwritten.previous_status, "cancelled") << "the caller can see it overwrote a terminal status";
  EXPECT_FALSE(overwritten.record.result.has_value());
  auto missing = mark_job_failed(db_, "j_none", std::nullopt, at(7));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(is_no_rows(missing.error()));

  ASSERT_OK_AND_ASSIGN(latest, get_latest_job_for_run(db_, "r"));
  // Latest means created last, at at(3). j1 was changed more recently, at at(7), and still isn't
  // chosen.
  EXPECT_EQ(latest->id, "j3");
  ASSERT_OK_AND_ASSIGN(none, get_latest_job_for_run(db_, "r_none"));
  EXPECT_FALSE(none.has_value());
}

TEST_F(JobsTest, PausedJobsOfAThread) {
  make_run("paused_run", "conv", "paused", std::nullopt, false);
  make_run("running_run", "conv", "running", std::nullopt, false);
  make_job("j_paused", "paused_run");
  make_job("j_of_running", "running_run");
  // Both jobs are paused but only one of their runs is, so the listing must check the run's status
  // too. Both runs are found by conversation id, as neither has a thread id.
  ASSERT_TRUE(db_.exec("UPDATE jobs SET status = 'paused'").has_value());
  ASSERT_OK_AND_ASSIGN(paused, list_paused_jobs_for_thread(db_, "conv"));
  ASSERT_EQ(paused.size(), 1u);
  EXPECT_EQ(paused[0].id, "j_paused");
}

class AttemptsTest : public StoreTest {
 protected:
  // Uses EXPECT because gtest's fatal assertions can't be used in a function that returns a value.
  // If the insert fails, an empty record is returned and the test goes on.
  RunAttemptRecord attempt(const std::string& id, const std::string& started) {
    NewRunAttempt a{.id = id, .run_id = "r", .job_id = "j", .status = "running", .worker_id = "lane",
                    .provider_request_id = std::nullopt, .lease_expires_at = at(30), .started_at = started,
                    .last_heartbeat_at = started};
    auto stored = insert_run_attempt(db_, a);
    EXPECT_TRUE(stored.has_value()) << stored.error().text();
    return stored.value_or(RunAttemptRecord{});
  }
};

TEST_F(AttemptsTest, UsageMarksAndExpiry) {
  make_run("r", "t");
  make_job("j", "r");
  attempt("attempt_1", at(1));
  AttemptTokenUsage usage;
  usage.finish_reason = "stop";
  // Twelve distinct figures, so a counter written to another's column shows.
  usage.totals = {10, 11, 12, 13, 14, 15};
  usage.last_call = {20, 21, 22, 23, 24, 25};
  ASSERT_OK_AND_ASSIGN(with_usage, update_attempt_token_usage(db_, "attempt_1", usage));
  EXPECT_EQ(with_usage.finish_reason, "stop");
  EXPECT_EQ(with_usage.totals, usage.totals);
  EXPECT_EQ(with_usage.last_call, usage.last_call);
  // Reads the columns directly, so a swap made alike in writing and reading can't cancel itself
  // out. The first and last counter of both groups are checked.
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_attempts WHERE input_tokens = 10 AND cached_tokens = 15 AND "
                  "last_call_input_tokens = 20 AND last_call_cached_tokens = 25"),
            1);
  AttemptTokenUsage zeros;
  // Counters are replaced, not added up, so zeros overwrite the earlier figures. The finish reason
  // isn't set this time and keeps its stored value "stop".
  ASSERT_OK_AND_ASSIGN(zeroed, update_attempt_token_usage(db_, "attempt_1", zeros));
  EXPECT_EQ(zeroed.finish_reason, "stop");
  EXPECT_EQ(zeroed.totals, UsageCounters{});

  ASSERT_OK_AND_ASSIGN(failed, mark_attempt_failed(db_, "attempt_1", json::Json{{"code", "x"}}, at(2)));
  EXPECT_EQ(failed.previous_status, "running");
  ASSERT_OK_AND_ASSIGN(completed, mark_attempt_completed(db_, "attempt_1", at(3)));
  EXPECT_EQ(completed.record.error, (json::Json{{"code", "x"}})) << "completion keeps an earlier error";
  EXPECT_EQ(completed.record.finished_at, at(3));

  // attempt_1 is already completed, so the job has no running attempt and the answer is none.
  ASSERT_OK_AND_ASSIGN(nothing, finish_running_attempt_for_job(db_, "j", at(4), json::Json::object()));
  EXPECT_FALSE(nothing.has_value());
  attempt("attempt_2", at(5));
  attempt("attempt_3", at(6));
  json::Json lease_error{{"code", "lease_expired"}};
  // Both running attempts of the job are expired, so none is left open, but only the one started
  // last, attempt_3, is returned.
  ASSERT_OK_AND_ASSIGN(expired, finish_running_attempt_for_job(db_, "j", at(7), lease_error));
  ASSERT_TRUE(expired.has_value());
  EXPECT_EQ(expired->id, "attempt_3");
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_attempts WHERE status = 'expired'"), 2);

  ASSERT_OK_AND_ASSIGN(listed, list_attempts_for_run(db_, "r"));
  ASSERT_EQ(listed.size(), 3u);
  // The listing begins with the attempt that started first, whatever its status.
  EXPECT_EQ(listed[0].id, "attempt_1");
  // A lookup by id treats a missing attempt as an error, unlike the search for a running attempt
  // above, which answers with an empty optional.
  EXPECT_FALSE(get_run_attempt(db_, "attempt_none").has_value());
}

}  // namespace
}  // namespace zarvo::runtime::store::testing
