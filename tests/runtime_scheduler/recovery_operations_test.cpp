// What the user and the maintenance pass do with runs that stopped: resume,
// retry, the stuck-cancelling reaper and its back-off, and the wind-up of a
// cancelled run's tool calls and parent.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <thread>

#include <fmt/format.h>

#include "json/json.h"
#include "runtime/cancellation_managers.h"
#include "runtime/scheduler/child_runs.h"
#include "runtime/scheduler/resume_retry.h"
#include "runtime/scheduler/run_dependants.h"
#include "runtime/scheduler/stuck_cancelling_reaper.h"
#include "runtime/scheduler/wait_operations.h"
#include "runtime/store/output_items.h"
#include "scheduler_fixture.h"

namespace zarvo::runtime::scheduler::testing {
namespace {

using json::Json;

// Time stands still at t throughout the loop, so the count of failures alone, not elapsed time,
// sets the delay. The same entry is also the guard that later tests see hold a run back.
TEST(ReaperBackoff, DelaysDoubleFromFiveSecondsToTwoMinutes) {
  ReaperBackoffManager manager;
  const std::int64_t t = 1'000'000;
  // Each failure doubles the delay from 5 s, up to a ceiling: the fifth gives 80 s, the sixth
  // would give 160 s and is held at 120 s, and the seventh stays there.
  const std::uint64_t delays[] = {5000, 10000, 20000, 40000, 80000, 120000, 120000};
  for (std::size_t i = 0; i < std::size(delays); ++i) {
    auto entry = record_reaper_backoff(manager, "r", t, "boom");
    EXPECT_EQ(entry.consecutive_failures, i + 1);
    EXPECT_EQ(entry.backoff_ms, delays[i]) << "failure " << i + 1;
    EXPECT_EQ(entry.last_error, "boom");
  }
  // Clearing forgets the count as well as the delay, so the next failure counts as the first again
  // and waits 5 s, not 120 s.
  clear_reaper_backoff(manager, "r");
  EXPECT_FALSE(reaper_backoff_blocks(manager, "r", t));
  auto first = record_reaper_backoff(manager, "r", t, "again");
  EXPECT_EQ(first.consecutive_failures, 1u);
  // The end of the delay is exclusive: with a 5000 ms delay the run is still blocked at t + 4999
  // and free at exactly t + 5000.
  EXPECT_TRUE(reaper_backoff_blocks(manager, "r", t + 4999));
  EXPECT_FALSE(reaper_backoff_blocks(manager, "r", t + 5000));
  EXPECT_FALSE(reaper_backoff_blocks(manager, "other", t));

  // INT64_MAX - 10 plus the 5000 ms delay would overflow a signed 64-bit value, so the next
  // attempt time stops at INT64_MAX.
  EXPECT_EQ(record_reaper_backoff(manager, "late", INT64_MAX - 10, "x").next_attempt_at_ms, INT64_MAX);
  // The count in this entry is already at its largest value. One more failure must leave it there,
  // because wrapping to 0 would bring the delay back to its start.
  manager.set("worn", ReaperBackoff{"x", 120000, 0, UINT32_MAX});
  EXPECT_EQ(record_reaper_backoff(manager, "worn", t, "y").consecutive_failures, UINT32_MAX);
}

// Two pure helpers that choose what a cancel must stop, tested on hand-made records without a
// database.
TEST(RunDependants, InFlightCallsAndJoinedChildren) {
  auto execution = [](const char* domain, std::optional<std::string> external, const char* name,
                      const char* status = "running") {
    store::ToolExecutionRecord e;
    e.domain = domain;
    e.external_call_id = std::move(external);
    e.tool_name = name;
    e.status = status;
    return e;
  };
  // The list mixes the cases that matter: a repeated id in each of two domains, a call without an
  // external id, a domain that is neither native nor mcp, and one call that has ended.
  const std::vector<store::ToolExecutionRecord> executions = {
      execution("native", "n2", "first"), execution("native", "n2", "second"), execution("native", "n1", "t"),
      execution("native", std::nullopt, "t"), execution("mcp", "b", "m"), execution("mcp", "a", "m"),
      execution("mcp", "b", "m"), execution("agent", "x", "t"), execution("native", "done", "t", "completed")};
  // Of the nine records just the completed one drops out. Those without an external id are still
  // active, even though nothing can be signalled for them.
  EXPECT_EQ(retain_active_tool_executions(executions).size(), executions.size() - 1);
  auto calls = collect_cancellable_call_ids(retain_active_tool_executions(executions));
  // Ids come out sorted and once each. n2 is listed under two tool names and keeps the one seen
  // first; the native call without an external id is left out, as there is no handle to cancel it
  // by.
  EXPECT_EQ(calls.native_calls, (std::vector<std::pair<std::string, std::string>>{{"n1", "t"}, {"n2", "first"}}));
  // b was given twice and before a. The agent call x appears in neither list.
  EXPECT_EQ(calls.mcp_call_ids, (std::vector<std::string>{"a", "b"}));

  auto wait = [](const char* kind, const char* target, Json payload) {
    store::RunWaitRecord w;
    w.kind = kind;
    w.target_run_id = target;
    w.request_payload = std::move(payload);
    return w;
  };
  const std::vector<store::RunWaitRecord> waits = {
      wait("child_run", "c1", Json{{"policyKey", "child_run.thread"}}),
      wait("child_run", "c2", Json::object()),
      wait("human_reply", "p", Json{{"policyKey", "child_run.inline"}}),
      wait("child_run", "c3", Json{{"policyKey", "child_run.inline"}}),
      wait("child_run", "c1", Json{{"policyKey", "child_run.inline"}})};
  // c2 is left out because its wait has no policy key, and p because its wait is not for a child
  // run, whatever its policy says. c1 is named by two waits but must be cancelled once.
  EXPECT_EQ(collect_cancel_cascade_targets(waits), (std::vector<std::string>{"c1", "c3"}));
}

// A retry reuses the run row and adds a job linked to the old one. The failed state is written
// with SQL, since no executor runs here.
TEST_F(SchedulerTest, RetryQueuesANewJobForAnEndedRun) {
  auto started = start("t");
  auto first = claim_one();
  // completed_at and error_json are filled in so that the check after the retry can show they were
  // cleared. The doubled braces are fmt escapes and store an empty JSON object.
  exec(fmt::format("UPDATE runs SET status = 'failed', completed_at = 'x', error_json = '{{}}' WHERE id = '{}'",
                   started.run_id));
  // With the first job ended too, the job made by the retry is the one job left to claim at the
  // end.
  exec("UPDATE jobs SET status = 'failed'");

  struct Refusal {
    std::string run_id;
    std::optional<std::string> mode;
    std::string error;
  };
  // A blank id is refused before any lookup and the mode is case-sensitive. An id with a leading
  // space is not trimmed: it is looked up as given and not found, hence the two spaces in the
  // third message.
  const Refusal refusals[] = {
      {" ", std::nullopt, "runId must not be empty"},
      {started.run_id, "Resume", "unsupported retry mode Resume; expected \"resume\" or \"restart\""},
      {" " + started.run_id, std::nullopt, "failed to load run  " + started.run_id + ": "},
  };
  for (const auto& r : refusals) {
    auto refused = runtime_retry_run(r.run_id, r.mode);
    ASSERT_FALSE(refused.has_value()) << r.error;
    // Compared by prefix, because the load failure goes on with the store's own error text.
    EXPECT_TRUE(refused.error().starts_with(r.error)) << refused.error();
  }

  // Without a mode the retry is a restart, as the answer below shows.
  auto retried = runtime_retry_run(started.run_id, std::nullopt);
  ASSERT_TRUE(retried.has_value()) << retried.error();
  EXPECT_EQ(to_json_text(*retried),
            fmt::format(R"({{"runId":"{}","jobId":"{}","status":"pending","mode":"restart"}})", started.run_id,
                        retried->job_id));
  // COALESCE is needed because joining a NULL with || makes the whole result NULL. The two dashes
  // prove that the end time and the error of the failed try are gone.
  EXPECT_EQ(text("SELECT status || '|' || COALESCE(completed_at, '-') || '|' || COALESCE(error_json, '-') FROM runs"),
            "pending|-|-");
  const auto job_sql = "FROM jobs WHERE id = '" + retried->job_id + "'";
  // The failed job had no retry before it, so it is both the parent and the root of the new job.
  EXPECT_EQ(text("SELECT parent_job_id || '|' || root_job_id || '|' || priority || '|' || kind " + job_sql),
            first.job_id + "|" + first.job_id + "|100|start_interaction");
  // The status the run had before the retry is kept in the job, since the run row itself now says
  // pending.
  EXPECT_EQ(Json::parse(text("SELECT payload_json " + job_sql)),
            (Json{{"retryFromStatus", "failed"}, {"retryMode", "restart"}}));
  // Starting and claiming the run wrote earlier events, so the last two are compared.
  auto events = event_types(started.run_id);
  EXPECT_EQ(std::vector<std::string>(events.end() - 2, events.end()),
            (std::vector<std::string>{"job.queued", "run.queued"}));
  EXPECT_EQ(claim_one().job_id, retried->job_id);

  // Only an ended run can be retried; a second retry finds it running.
  for (const char* from : {"running", "completed", "pending", "paused", "waiting"}) {
    // The mode is valid here, which leaves the status as the reason for the refusal. Note that
    // completed is refused too: a run that succeeded has nothing to retry.
    exec(fmt::format("UPDATE runs SET status = '{}'", from));
    auto refused = runtime_retry_run(started.run_id, "resume");
    ASSERT_FALSE(refused.has_value()) << from;
    EXPECT_EQ(refused.error(), fmt::format("run {} cannot be retried from status {}", started.run_id, from));
  }
  // The first job and the one from the accepted retry; the five refusals queued nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs"), 2);
}

TEST_F(SchedulerTest, ResumeRequeuesWhatRecoveryPaused) {
  auto a = start("thread-a");
  auto b = start("thread-a");
  auto other = start("thread-b");
  claim_one();
  // Just one run was claimed, but recovery pauses all three, so the resume has to handle a job
  // that was claimed as well as jobs that were still queued.
  auto recovered = recover_jobs_on_startup(std::nullopt, 100);
  ASSERT_TRUE(recovered.has_value()) << recovered.error();
  ASSERT_EQ(count("SELECT COUNT(*) FROM runs WHERE status = 'paused'"), 3);
  // A paused job whose run was cancelled stays where it is.
  exec("UPDATE runs SET status = 'cancelled' WHERE id = '" + other.run_id + "'");
  // Taken after the recovery's own events, so that any growth could come from the resume alone.
  auto events = count("SELECT COUNT(*) FROM runtime_events");

  // Nothing to resume is a success with empty lists, not an error, and it writes no event.
  auto none = runtime_resume_thread("thread-b");
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_EQ(to_json_text(*none), R"({"threadId":"thread-b","resumedCount":0,"resumedRunIds":[],"resumedJobIds":[]})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_events"), events);
  EXPECT_EQ(runtime_resume_thread("  ").error(), "threadId must not be empty");

  // The conversation id names the thread too.
  auto resumed = runtime_resume_thread("conv");
  ASSERT_TRUE(resumed.has_value()) << resumed.error();
  // The fixture gives every run the conversation id conv, thread-b's included, yet the cancelled
  // run is passed over. The two paused runs come back in the order they were started.
  EXPECT_EQ(resumed->resumed_run_ids, (std::vector<std::string>{a.run_id, b.run_id}));
  EXPECT_EQ(resumed->resumed_job_ids, (std::vector<std::string>{a.job_id, b.job_id}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM runs WHERE status = 'pending'"), 2);
  // A requeued job must have no owner; the first of these had been claimed before the recovery.
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE status = 'queued' AND claimed_by IS NULL"), 2);
  // Two events for each of the two resumed runs, one for the job and one for the run, both
  // carrying the reason.
  EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_events WHERE type IN ('job.queued', 'run.queued') AND "
                  "payload_json LIKE '%manual_resume%'"),
            4);
  // Requeueing keeps the place in the queue: the older run of the thread goes first again.
  EXPECT_EQ(claim_one().run_id, a.run_id);
}

// Prepares runs left in cancelling and holds the back-off state that the reaper passes of one test
// share.
class ReaperTest : public SchedulerTest {
 protected:
  // A run whose worker was told to cancel `age` ago and never answered.
  ClaimedJob stuck(const std::string& thread, const std::string& updated_at = "2020-01-01T00:00:00+00:00") {
    // Callers give each run its own thread, because a second run of a thread cannot be claimed
    // until the first has ended.
    start(thread);
    auto job = claim_one();
    // A worker holds the job, so the cancel can only ask: the run goes to cancelling instead of
    // cancelled.
    EXPECT_TRUE(cancel_run(job.run_id, std::nullopt).has_value());
    // Backdated after the cancel, so that the cancel's own write cannot replace the time the
    // reaper goes by.
    exec(fmt::format("UPDATE runs SET updated_at = '{}' WHERE id = '{}'", updated_at, job.run_id));
    return job;
  }
  // Kept outside the reaper and handed to each pass, which lets a test read or replace an entry
  // between passes.
  ReaperBackoffManager backoff_;
};

TEST_F(ReaperTest, ForceFinalisesRunsStuckInCancelling) {
  auto old = stuck("a");
  auto fresh = stuck("b", read_frame_clock().now);
  auto reaped = runtime_reap_stuck_cancelling_runs(backoff_, std::nullopt, std::nullopt);
  ASSERT_TRUE(reaped.has_value()) << reaped.error();
  EXPECT_EQ(to_json_text(*reaped), fmt::format(R"({{"reapedCount":1,"reapedRunIds":["{}"]}})", old.run_id));
  EXPECT_EQ(status("runs", old.run_id), "cancelled");
  EXPECT_EQ(status("runs", fresh.run_id), "cancelling") << "within the 30 s threshold";
  EXPECT_EQ(status("run_attempts", old.attempt_id), "cancelled");
  EXPECT_EQ(status("jobs", old.job_id), "cancelled");
  // stuckSince is the backdated updated_at of the run. Both sides are parsed, so the order of the
  // keys does not matter.
  EXPECT_EQ(Json::parse(text("SELECT result_json FROM runs WHERE id = '" + old.run_id + "'")),
            Json::parse(R"({"code": "cancellation_timeout", "stuckSince": "2020-01-01T00:00:00+00:00",
              "message": "Run force-finalized by reaper because worker did not acknowledge cancellation in time."})"));
  // The ordinary cancel events come first, from job to run, and the telemetry event about the
  // timeout closes the series.
  auto events = event_types(old.run_id);
  EXPECT_EQ(std::vector<std::string>(events.end() - 4, events.end()),
            (std::vector<std::string>{"job.cancelled", "attempt.cancelled", "run.cancelled",
                                      "run.cancellation_timeout"}));
  EXPECT_EQ(text("SELECT category || '|' || attempt_id FROM runtime_events WHERE type = 'run.cancellation_timeout'"),
            "telemetry|" + old.attempt_id);

  // A negative threshold makes every cancelling run due; limits below 1 take one.
  auto all = runtime_reap_stuck_cancelling_runs(backoff_, 0, -5);
  ASSERT_TRUE(all.has_value()) << all.error();
  // The older run was finished by the first pass and is no longer cancelling, so the fresh one is
  // the one left to take.
  EXPECT_EQ(all->reaped_run_ids, (std::vector<std::string>{fresh.run_id}));
}

TEST_F(ReaperTest, AFailingRunIsBackedOffWhileTheOthersAreReaped) {
  // The failing run is the older of the two, so a pass that worked oldest first and stopped at an
  // error would never reach the good one.
  auto bad = stuck("a", "2020-01-01T00:00:00+00:00");
  auto good = stuck("b", "2020-01-02T00:00:00+00:00");
  // The trigger aborts just the final step for this one run, its change to cancelled. What the
  // reap wrote for the run before that step has to be rolled back.
  exec(fmt::format("CREATE TRIGGER refuse BEFORE UPDATE OF status ON runs WHEN NEW.id = '{}' AND "
                   "NEW.status = 'cancelled' BEGIN SELECT RAISE(ABORT, 'disk says no'); END",
                   bad.run_id));
  auto reaped = runtime_reap_stuck_cancelling_runs(backoff_, std::nullopt, std::nullopt);
  // A run that fails does not fail the pass. This differs from reclaim_expired_jobs, which returns
  // the error to its caller.
  ASSERT_TRUE(reaped.has_value()) << reaped.error();
  EXPECT_EQ(reaped->reaped_run_ids, (std::vector<std::string>{good.run_id}));
  EXPECT_EQ(status("runs", bad.run_id), "cancelling");
  EXPECT_EQ(status("jobs", bad.job_id), "claimed") << "the failed step left nothing behind";
  auto entry = backoff_.get(bad.run_id);
  ASSERT_TRUE(entry.has_value());
  // Searched for, not compared, as the stored error may wrap the database message in more text.
  EXPECT_NE(entry->last_error.find("disk says no"), std::string::npos) << entry->last_error;

  // Mended, but still within its back-off: left alone until the delay passes.
  exec("DROP TRIGGER refuse");
  // With the trigger gone the back-off is all that holds the run. This relies on the pass coming
  // within the 5 s that follow a first failure.
  auto again = runtime_reap_stuck_cancelling_runs(backoff_, std::nullopt, std::nullopt);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->reaped_run_ids.empty());
  // Instead of sleeping, the entry is replaced by one whose next attempt time is 0, long past, so
  // the run is due at once.
  backoff_.set(bad.run_id, ReaperBackoff{"", 0, 0, 1});
  auto later = runtime_reap_stuck_cancelling_runs(backoff_, std::nullopt, std::nullopt);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->reaped_run_ids, (std::vector<std::string>{bad.run_id}));
  // A successful reap removes the entry, so a later failure would start again from the shortest
  // delay.
  EXPECT_FALSE(backoff_.get(bad.run_id).has_value());
}

TEST_F(SchedulerTest, CancellingAWaitingRunAnswersItsToolCallsAndStopsThem) {
  auto started = start("t");
  auto job = claim_one();
  // The model asked for one native call, still running under its own token.
  store::NewOutputItem asked;
  asked.id = store::new_runtime_id("out");
  asked.run_id = started.run_id;
  asked.sequence = 5;
  asked.role = "assistant";
  // The id must equal the call id that tool() builds from the name below, "call-" plus "search".
  // The cancel answers the call under this id.
  asked.content = Json::parse(R"([{"type": "toolCall", "id": "call-search"}])");
  asked.created_at = read_frame_clock().now;
  ASSERT_TRUE(store::insert_message_output_item(db_, asked).has_value());
  tool(started.run_id, "search", "native", "ext-1");
  // Registered under the external call id before the cancel, so the handle held here shares the
  // state that the cancel sets.
  auto call_token = attempt_tokens().get_or_create("ext-1");
  // A waiting run has no worker to wait for, so the cancel can finish it in one step.
  exec("UPDATE runs SET status = 'waiting'");

  auto cancelled = cancel_run(started.run_id, std::nullopt);
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error();
  EXPECT_EQ(cancelled->status, "cancelled");
  EXPECT_TRUE(call_token.is_cancelled());
  // The stored call gets an error as its result, so the conversation holds no call without an
  // answer.
  EXPECT_EQ(Json::parse(text("SELECT output_text FROM output_items WHERE role = 'tool' AND call_id = 'call-search'")),
            (Json{{"error", "Tool execution cancelled because the run was cancelled."}}));
  // The order counts: the call is answered and stopped before the job and the run are closed.
  auto events = event_types(started.run_id);
  EXPECT_EQ(std::vector<std::string>(events.end() - 4, events.end()),
            (std::vector<std::string>{"output_item.created", "tool.cancelled", "job.cancelled", "run.cancelled"}));
  // The registry is not part of the fixture, so the entry is taken out by hand.
  attempt_tokens().remove("ext-1");
  (void)job;
}

// Three rounds on one parent run: each delegates to a new child, and the first two end with the
// parent pending, which lets the next round claim it.
TEST_F(SchedulerTest, ACancelledChildWakesItsParentAndACancelledParentTakesItsChild) {
  auto started = start("t");
  auto parent_claim = claim_one();
  store::RuntimeSubagentTarget target;
  target.assistant_id = "scout";
  auto created = runtime_delegation_create_child_run(parent_claim, run(started.run_id),
                                                     tool(started.run_id, "spawn_agent"), target, Json(),
                                                     std::nullopt, {"scout", "look", {}, std::nullopt, std::nullopt});
  ASSERT_TRUE(created.has_value()) << created.error();

  // The child is not claimed yet, so it ends at once, and its parent's wait is resolved within the
  // same call.
  ASSERT_TRUE(cancel_run(created->child_run_id, std::string("Not needed")).has_value());
  auto resolution = Json::parse(text("SELECT resolution_payload_json FROM run_waits WHERE id = '" +
                                     created->wait_id + "'"));
  EXPECT_EQ(resolution["action"], "cancelled");
  // The reason given to the cancel travels to the parent as the child's text.
  EXPECT_EQ(resolution["payload"]["textPreview"], "Not needed");
  EXPECT_EQ(resolution["payload"]["payload"]["code"], "cancelled");
  EXPECT_EQ(status("runs", started.run_id), "pending");

  // A child whose cancellation the lease reclaim finishes wakes its parent too.
  auto parent_again = claim_one();
  auto waiting_again = runtime_delegation_create_child_run(
      parent_again, run(started.run_id), tool(started.run_id, "spawn_agent"), target, Json(), std::nullopt,
      {"scout", "look once more", {}, std::nullopt, std::nullopt});
  ASSERT_TRUE(waiting_again.has_value()) << waiting_again.error();
  // A 1 ms lease for the child, so that the reclaim below finds it expired after a short sleep.
  auto child_claim = claim_next_job({"lane-2", 1, std::nullopt});
  ASSERT_TRUE(child_claim.has_value() && child_claim->has_value());
  // The child now has a worker, so the cancel stops halfway and the parent is not yet woken.
  ASSERT_EQ(cancel_run(waiting_again->child_run_id, std::nullopt)->status, "cancelling");
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(reclaim_expired_jobs(std::nullopt, std::nullopt).has_value());
  EXPECT_EQ(status("runs", waiting_again->child_run_id), "cancelled");
  EXPECT_EQ(text("SELECT status FROM run_waits WHERE id = '" + waiting_again->wait_id + "'"), "resolved");
  EXPECT_EQ(status("runs", started.run_id), "pending");

  // A parent cancelled while it waits takes its joined child with it.
  auto second_claim = claim_one();
  // Makes sure the claim returned the parent and not a leftover child job.
  ASSERT_EQ(second_claim.run_id, started.run_id);
  auto again = runtime_delegation_create_child_run(second_claim, run(started.run_id),
                                                   tool(started.run_id, "spawn_agent"), target, Json(), std::nullopt,
                                                   {"scout", "look again", {}, std::nullopt, std::nullopt});
  ASSERT_TRUE(again.has_value()) << again.error();
  ASSERT_TRUE(cancel_run(started.run_id, std::nullopt).has_value());
  EXPECT_EQ(status("runs", started.run_id), "cancelled");
  EXPECT_EQ(status("runs", again->child_run_id), "cancelled");
  // The child's result names the parent as the cause, which sets it apart from a child the user
  // cancelled directly.
  EXPECT_EQ(Json::parse(text("SELECT result_json FROM runs WHERE id = '" + again->child_run_id + "'"))["message"],
            fmt::format("Parent run {} cancelled; cascading to joined child.", started.run_id));
}

// A child ended by the wait layer (here: its own wait cancelled) reaches its
// parent through the installed delegation hooks.
TEST_F(SchedulerTest, AChildEndedByItsWaitWakesItsParent) {
  install_delegation_hooks();
  auto parent = start("t-parent");
  auto child = start("t-child");
  // The link and the waiting states are written by hand, so no delegation code has run for this
  // pair beyond the hooks.
  exec(fmt::format("UPDATE runs SET parent_run_id = '{}', status = 'waiting' WHERE id = '{}'", parent.run_id,
                   child.run_id));
  exec("UPDATE runs SET status = 'waiting' WHERE id = '" + parent.run_id + "'");
  exec("UPDATE jobs SET status = 'completed'");
  // A wait with a target is on another run, one without is on the user.
  auto add_wait = [&](const std::string& run_id, const char* kind, std::optional<std::string> target) {
    store::NewRunWait wait;
    wait.id = store::new_runtime_id("wait");
    wait.run_id = run_id;
    wait.kind = kind;
    wait.target_kind = target ? "run" : "user";
    wait.target_run_id = target;
    wait.request_payload = Json::object();
    wait.created_at = read_frame_clock().now;
    EXPECT_TRUE(store::insert_run_wait(db_, wait).has_value());
    return wait.id;
  };
  auto parent_wait = add_wait(parent.run_id, "child_run", child.run_id);
  auto child_wait = add_wait(child.run_id, "human_reply", std::nullopt);

  // The cancel enters through the child's own wait, not through cancel_run. Ending the child and
  // waking the parent both follow from it.
  auto cancelled = cancel_wait({child_wait, std::string("Stop it")}, scheduler_projection_sink());
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error();
  EXPECT_EQ(status("runs", child.run_id), "cancelled");
  EXPECT_EQ(text("SELECT status FROM run_waits WHERE id = '" + parent_wait + "'"), "resolved");
  EXPECT_EQ(Json::parse(text("SELECT resolution_payload_json FROM run_waits WHERE id = '" + parent_wait + "'"))["action"],
            "cancelled");
  EXPECT_EQ(status("runs", parent.run_id), "pending");
  // Takes the handler out again, so that later tests in this process start without it.
  set_child_outcome_handler(nullptr);
}

}  // namespace
}  // namespace zarvo::runtime::scheduler::testing
