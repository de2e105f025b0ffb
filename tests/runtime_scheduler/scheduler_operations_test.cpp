/*
 * Takes jobs through claim, heartbeat, lease expiry, startup recovery and cancel, and checks the
 * stored rows and events after each step. A claim ties a job, a new attempt and its run together,
 * so most tests read all three. Expiry is produced with a 1 ms lease and a 5 ms sleep, while
 * claims without a lease argument stay valid for the whole test. Reclaim goes by the lease;
 * recovery takes jobs whatever their lease says.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

#include "runtime/scheduler/runtime_frame.h"
#include "runtime/scheduler/scheduler_operations.h"
#include "scheduler_fixture.h"

namespace zarvo::runtime::scheduler::testing {
namespace {

// The connection a thread keeps for the operations is not reused for a
// database created afresh at the same path.
TEST(FrameConnection, ADatabaseRecreatedAtTheSamePathIsOpenedAgain) {
  zarvo::testing::TempDir dir;
  ASSERT_TRUE(database::open_app_db(dir.path(), &store::create_runtime_schema).has_value());
  auto first = frame_connection();
  ASSERT_TRUE(first.has_value()) << first.error();
  // A marker that exists in the first database alone, to tell later which file a connection is
  // reading.
  ASSERT_TRUE((*first)->execute("CREATE TABLE only_in_the_first(x)").has_value());
  const auto path = database::app_db_path().value();
  // SQLite keeps recent writes in the -wal file and its index in -shm. Both go with the main file,
  // so nothing of the old database can be picked up by the new one.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
  ASSERT_TRUE(database::open_app_db(dir.path(), &store::create_runtime_schema).has_value());
  // Where an open file can be deleted, the old connection would still work and still show the
  // marker table, so a stale one gives no error of its own.
  auto second = frame_connection();
  ASSERT_TRUE(second.has_value()) << second.error();
  auto tables = (*second)->query_row("SELECT COUNT(*) FROM sqlite_master WHERE name = 'only_in_the_first'",
                                     [](const database::Statement& s) { return s.column_int64(0); });
  ASSERT_TRUE(tables.has_value());
  EXPECT_EQ(*tables, 0);
}

// Like the fixture's claim_one, but the caller can choose the lease; 1 makes it expire almost at
// once.
ClaimedJob claim(const std::string& worker = "w1", std::optional<std::int64_t> lease = std::nullopt) {
  auto claimed = claim_next_job({worker, lease, std::nullopt});
  EXPECT_TRUE(claimed.has_value()) << claimed.error();
  EXPECT_TRUE(claimed.has_value() && claimed->has_value()) << "nothing claimed";
  return claimed.has_value() && claimed->has_value() ? **claimed : ClaimedJob{};
}

// True for an empty queue alone: an error is reported as a failure and gives false.
bool nothing_to_claim() {
  auto claimed = claim_next_job({"w", std::nullopt, std::nullopt});
  EXPECT_TRUE(claimed.has_value()) << claimed.error();
  return claimed.has_value() && !claimed->has_value();
}

// Runs of one thread go one at a time, while other threads are not held up by them.
TEST_F(SchedulerTest, ClaimHoldsBackASecondRunOfTheSameThreadUntilTheFirstEnds) {
  // Asking an empty queue is no error and leaves no event behind.
  EXPECT_TRUE(nothing_to_claim());
  EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_events"), 0);
  auto first = start("thread-a");
  auto second = start("thread-a");
  auto other = start("thread-b");

  auto a = claim();
  EXPECT_EQ(a.run_id, first.run_id);
  EXPECT_EQ(a.thread_id, "thread-a");
  // The second run of thread-a was queued before this one, so the claim has to look past the head
  // of the queue.
  auto b = claim();
  EXPECT_EQ(b.run_id, other.run_id) << "the second run of thread-a must wait";
  EXPECT_TRUE(nothing_to_claim());

  // Closing the first run is what releases its thread; nothing else changes before the next claim.
  ASSERT_TRUE(finish_claimed(a).has_value());
  auto c = claim();
  EXPECT_EQ(c.run_id, second.run_id);
  EXPECT_EQ(text("SELECT status FROM runs WHERE id = '" + second.run_id + "'"), "running");
  // One for each successful claim. The claims that found nothing added none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_events WHERE type = 'run.started'"), 3);
}

TEST_F(SchedulerTest, ClaimValidatesItsInputAndClampsTheLease) {
  auto blank = claim_next_job({"  ", std::nullopt, std::nullopt});
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error(), "workerId must not be empty");
  start("t");
  // The worker id is tested for being blank but stored as given, spaces included. The lease of 0
  // is raised to 1 ms.
  auto job = claim(" lane ", 0);
  EXPECT_EQ(text("SELECT claimed_by FROM jobs"), " lane ");
  // A 1 ms lease: expiry and claim time differ by at most a millisecond.
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE lease_expires_at > last_heartbeat_at"), 1);
  EXPECT_EQ(job.status, "claimed");
}

// An expired lease puts the same job back in the queue; what is new on the next claim is the
// attempt.
TEST_F(SchedulerTest, AReclaimedRunResumesOnItsNextClaim) {
  auto started = start("t");
  claim("w1", 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the lease is 1 ms
  auto reclaimed = reclaim_expired_jobs(std::nullopt, std::nullopt);
  ASSERT_TRUE(reclaimed.has_value()) << reclaimed.error();
  // The reclaim reports the original job's id, so no replacement job was made.
  EXPECT_EQ(reclaimed->job_ids, std::vector<std::string>{started.job_id});
  EXPECT_EQ(text("SELECT status FROM runs"), "pending");
  EXPECT_EQ(text("SELECT status FROM run_attempts"), "expired");
  auto again = claim("w2");
  EXPECT_EQ(again.job_id, started.job_id);
  // The expired attempt stays as a record beside the new one, and the run points to the newer.
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_attempts"), 2);
  EXPECT_EQ(text("SELECT latest_attempt_id FROM runs"), again.attempt_id);
  // A later claim of a run that already had an attempt is logged as run.resumed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_events WHERE type = 'run.resumed'"), 1);
}

TEST_F(SchedulerTest, HeartbeatExtendsOnlyTheOwnersLease) {
  start("t");
  auto job = claim("w1", 1);
  // Moves the 1 ms lease a minute ahead, which the reclaim at the end depends on.
  auto beat = heartbeat_attempt({job.attempt_id, "w1", 60000});
  ASSERT_TRUE(beat.has_value()) << beat.error();
  // The expiry is stored on both the job and the attempt, and the two must agree with the answer.
  EXPECT_EQ(text("SELECT lease_expires_at FROM jobs"), beat->lease_expires_at);
  EXPECT_EQ(text("SELECT lease_expires_at FROM run_attempts"), beat->lease_expires_at);
  // The attempt exists and is active, but it belongs to w1, so the worker id decides.
  auto stranger = heartbeat_attempt({job.attempt_id, "w2", 60000});
  ASSERT_FALSE(stranger.has_value());
  EXPECT_EQ(stranger.error(), fmt::format("attempt {} is not claimable by worker w2", job.attempt_id));
  // Had the beat not extended the lease, this could take the job away from a living worker.
  auto reclaimed = reclaim_expired_jobs(std::nullopt, std::nullopt);
  EXPECT_TRUE(reclaimed.has_value() && reclaimed->job_ids.empty());
}

// Each status a run can be in when the user cancels it.
TEST_F(SchedulerTest, CancelFinishesIdleRunsAndStopsRunningOnes) {
  // The status the run is put in, then the status expected of the run and of its job after the
  // cancel.
  struct Case {
    const char* from;
    const char* status;
    const char* job;
  };
  // Idle runs end at once along with their job. A running one waits for its worker, so its job
  // stays claimed; ended runs are returned unchanged and their job is not touched.
  const Case cases[] = {
      {"pending", "cancelled", "cancelled"},  {"waiting", "cancelled", "cancelled"},
      {"paused", "cancelled", "cancelled"},   {"running", "cancelling", "claimed"},
      {"completed", "completed", "claimed"},  {"failed", "failed", "claimed"},
  };
  for (const auto& c : cases) {
    // A thread for each case, as the running case leaves a run that has not ended.
    auto started = start(std::string("thread-") + c.from);
    auto job = claim();
    // Created before the cancel, so that this copy shows whether the signal was sent.
    auto token = attempt_tokens().get_or_create(job.attempt_id);
    // The claim has already made the run running, so that case needs no update.
    if (std::string_view(c.from) != "running") {
      exec(fmt::format("UPDATE runs SET status = '{}' WHERE id = '{}'", c.from, started.run_id));
    }
    // A paused run has a paused job, as startup recovery leaves them, so the job is changed to
    // match.
    if (std::string_view(c.from) == "paused") {
      exec(fmt::format("UPDATE jobs SET status = 'paused' WHERE id = '{}'", started.job_id));
    }
    auto events = count("SELECT COUNT(*) FROM runtime_events");
    auto cancelled = cancel_run(started.run_id, std::nullopt);
    ASSERT_TRUE(cancelled.has_value()) << c.from << ": " << cancelled.error();
    EXPECT_EQ(cancelled->status, c.status) << c.from;
    EXPECT_EQ(text("SELECT status FROM runs WHERE id = '" + started.run_id + "'"), c.status) << c.from;
    EXPECT_EQ(text("SELECT status FROM jobs WHERE id = '" + started.job_id + "'"), c.job) << c.from;
    bool ended = std::string_view(c.from) == "completed" || std::string_view(c.from) == "failed";
    // The comparison is itself compared: the event count must stay the same for an ended run and
    // must change for the others.
    EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_events") == events, ended) << c.from;
    // Just the running case goes to cancelling, and just there does a worker need the signal.
    EXPECT_EQ(token.is_cancelled(), std::string_view(c.status) == "cancelling") << c.from;
    attempt_tokens().remove(job.attempt_id);
  }
  // Three runs were cancelled without a reason and so share this default text; any one of them
  // will do.
  EXPECT_EQ(text("SELECT result_json FROM runs WHERE status = 'cancelled' LIMIT 1"),
            R"({"code":"cancelled","message":"Run cancelled by user."})");
  auto blank = cancel_run(" ", std::nullopt);
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error(), "runId must not be empty");
  auto missing = cancel_run("run_missing", std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("failed to load run run_missing: ")) << missing.error();
}

// A run in cancelling must not go back to the queue when its worker is lost. Both ways of picking
// up lost jobs end it instead.
TEST_F(SchedulerTest, CancellingRunsAreFinishedAsCancelledByReclaimAndRecovery) {
  auto reclaimed_run = start("t1");
  auto reclaimed_job = claim("w1", 1);
  auto recovered_run = start("t2");
  // This claim keeps the default lease, so the reclaim leaves it alone and it is still there for
  // the recovery.
  claim("w1");
  ASSERT_TRUE(cancel_run(reclaimed_run.run_id, std::nullopt).has_value());
  ASSERT_TRUE(cancel_run(recovered_run.run_id, std::nullopt).has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(5));

  auto reclaimed = reclaim_expired_jobs(std::nullopt, std::nullopt);
  ASSERT_TRUE(reclaimed.has_value()) << reclaimed.error();
  EXPECT_EQ(text("SELECT status FROM runs WHERE id = '" + reclaimed_run.run_id + "'"), "cancelled");
  EXPECT_EQ(text("SELECT status FROM jobs WHERE id = '" + reclaimed_run.job_id + "'"), "cancelled");
  // The attempt is recorded as expired, since its lease ran out, although the run and the job are
  // cancelled.
  EXPECT_EQ(text("SELECT status FROM run_attempts WHERE id = '" + reclaimed_job.attempt_id + "'"), "expired");

  auto recovered = recover_jobs_on_startup(std::nullopt, 100);
  ASSERT_TRUE(recovered.has_value()) << recovered.error();
  EXPECT_EQ(text("SELECT status FROM runs WHERE id = '" + recovered_run.run_id + "'"), "cancelled");
  // Neither path left a job that could still be claimed or resumed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE status IN ('queued', 'claimed', 'paused')"), 0);
}

// Recovery treats a claimed and a queued job alike: both wait, paused, until the user resumes
// them.
TEST_F(SchedulerTest, RecoveryPausesWhatThePreviousProcessLeft) {
  auto claimed_run = start("t1");
  auto job = claim();
  auto queued_run = start("t2");
  auto recovered = recover_jobs_on_startup(std::nullopt, 100);
  ASSERT_TRUE(recovered.has_value()) << recovered.error();
  EXPECT_EQ(recovered->job_ids.size(), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM runs WHERE status = 'paused'"), 2);
  // The owner is cleared too, since the worker that held the claim is gone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE status = 'paused' AND claimed_by IS NULL"), 2);
  EXPECT_EQ(text("SELECT status FROM run_attempts WHERE id = '" + job.attempt_id + "'"), "expired");
  // Compared as text, so the order of the keys is part of the check. previousStatus keeps what the
  // row no longer shows.
  EXPECT_EQ(text("SELECT payload_json FROM runtime_events WHERE type = 'job.paused' AND job_id = '" + job.job_id + "'"),
            R"({"previousStatus":"claimed","reason":"startup_recovery","runId":")" + claimed_run.run_id +
                R"(","status":"paused"})");
  // Both jobs are still there, but paused ones are not offered to workers.
  EXPECT_TRUE(nothing_to_claim());
  (void)queued_run;
}

// The dead process had finished one model turn (its call stored, turn 1) and
// was streaming the next (a call the page was shown, turn 2): only the
// finished call is left for the resumed run to execute.
TEST_F(SchedulerTest, RecoveryCancelsOnlyTheCallsTheDeadStreamHadNotFinished) {
  auto run = start("t1");
  claim();
  // turn_count holds the number of finished turns, so a call of turn 2 belongs to a turn that
  // never completed.
  exec("UPDATE runs SET turn_count = 1 WHERE id = '" + run.run_id + "'");
  // tool_done and tool_half differ in their turn alone, and tool_ran shows that a completed call
  // keeps its status.
  for (const auto& [id, turn, status] : {std::tuple{"tool_done", 1, "created"}, std::tuple{"tool_half", 2, "created"},
                                         std::tuple{"tool_ran", 1, "completed"}}) {
    // Inserted directly because the fixture's tool() makes running calls and sets no turn. {0} is
    // used twice, so tool_done gets the call id call_tool_done.
    exec(fmt::format("INSERT INTO tool_executions (id, run_id, turn, call_id, status, domain, tool_name, created_at) "
                     "VALUES ('{0}', '{1}', {2}, 'call_{0}', '{3}', 'mcp', 'lookup', '2026-01-01T00:00:00+00:00')",
                     id, run.run_id, turn, status));
  }
  auto recovered = recover_jobs_on_startup(std::nullopt, 100);
  ASSERT_TRUE(recovered.has_value()) << recovered.error();
  // The inner query sorts the rows before they are joined into one string.
  EXPECT_EQ(text("SELECT group_concat(id || ':' || status, ',') FROM (SELECT id, status FROM tool_executions "
                 "ORDER BY id)"),
            "tool_done:created,tool_half:cancelled,tool_ran:completed");
}

// A job that cannot be put back fails the batch, never hides in an answer
// that lists only the jobs that were: the page would take it for not stuck.
// The batch stops there; the job's back-off lets the next batch reach the
// jobs behind it.
TEST_F(SchedulerTest, AReclaimThatFailsFailsTheBatchAndTheNextGetsPastIt) {
  auto bad = start("t1");
  claim("w1", 1);
  auto good = start("t2");
  // Both jobs get a 1 ms lease, so both are due in the first batch and the older, bad one comes
  // first.
  claim("w1", 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The reclaim has to mark the old attempt expired. The trigger refuses that write for the bad
  // run and no other.
  exec("CREATE TRIGGER refuse BEFORE UPDATE ON run_attempts WHEN OLD.run_id = '" + bad.run_id +
       "' BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  auto first = reclaim_expired_jobs(std::nullopt, std::nullopt);
  ASSERT_FALSE(first.has_value()) << "answered " << first->job_ids.size() << " reclaimed job(s)";
  EXPECT_NE(first.error().find("disk says no"), std::string::npos) << first.error();
  EXPECT_EQ(text("SELECT status FROM jobs WHERE id = '" + good.job_id + "'"), "claimed")
      << "the jobs behind the failed one are left for the next batch";
  // No sleep is needed: the good job is still expired, and the failure just recorded makes the
  // batch skip the bad one.
  auto second = reclaim_expired_jobs(std::nullopt, std::nullopt);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->job_ids, std::vector<std::string>{good.job_id}) << "the bad job is in back-off";
  // Still claimed, so the failed reclaim changed nothing on the job and it can be tried again
  // after its delay.
  EXPECT_EQ(text("SELECT status FROM jobs WHERE id = '" + bad.job_id + "'"), "claimed");
  EXPECT_EQ(text("SELECT status FROM jobs WHERE id = '" + good.job_id + "'"), "queued");
}

}  // namespace
}  // namespace zarvo::runtime::scheduler::testing
