/*
 * Exercises the start of an interaction from the raw JSON request to the stored rows, and the
 * projections sent once a commit is done. A request is parsed into an input, start_interaction
 * turns that input into a run, a job, an optional message and their events, and the returned ids
 * lead the checks back to the rows. The later tests install recording emitters and compare the
 * exact sequence of calls made by a start, a claim or a heartbeat. Emitters have to be installed
 * before the step they observe, and the recorded calls are cleared between steps so that each list
 * belongs to one step.
 */
#include <gtest/gtest.h>

#include "json/json.h"
#include "runtime/scheduler/start_interaction.h"
#include "scheduler_fixture.h"

namespace zarvo::runtime::scheduler::testing {
namespace {

using json::Json;

// Refusals come from two places: the parser rejects a wrong shape, such as an unknown targetKind
// or a bad element count, while start_interaction rejects values that parsed well but cannot be
// used.
TEST_F(SchedulerTest, StartInteractionRefusesBadRequestsBeforeStoringAnything) {
  struct Case {
    const char* name;
    Json request;
    const char* error;
  };
  // A task inside userInput hides the top-level one completely: with "t" outside and " " inside,
  // the blank is chosen and refused, with no fallback to "t". A missing task and a blank task give
  // different errors.
  const Case cases[] = {
      {"blank conversation", Json{{"conversationId", "  "}, {"task", "t"}}, "conversationId must not be empty"},
      {"no task", Json{{"conversationId", "c"}}, "task is required"},
      {"user input's task wins, even blank", Json{{"conversationId", "c"}, {"task", "t"}, {"userInput", {{"task", " "}}}},
       "task must not be empty"},
      {"assembly needs the app", Json{{"conversationId", "c"}, {"task", "t"}, {"configSnapshot", {{"assistant", {{"id", "a"}}}}}},
       "failed to assemble backend runtime config: no application"},
      {"text snapshot", Json{{"conversationId", "c"}, {"task", "t"}, {"configSnapshot", "gpt-4o"}},
       "configSnapshot must be a JSON object"},
      {"list snapshot", Json{{"conversationId", "c"}, {"task", "t"}, {"configSnapshot", Json::array({1})}},
       "configSnapshot must be a JSON object"},
  };
  for (const auto& c : cases) {
    auto input = parse_start_interaction_input(c.request);
    // Every request in the table must parse, so the error compared below is known to come from
    // start_interaction and not from the parser.
    ASSERT_TRUE(input.has_value()) << c.name << ": " << input.error();
    // The null pointer is the application. Only the snapshot that holds an assistant object needs
    // it, which is why that case alone fails with "no application".
    auto started = start_interaction(nullptr, *input);
    // This must stop the test on an unexpected success, because error() may be read only when
    // there is no value.
    ASSERT_FALSE(started.has_value()) << c.name;
    EXPECT_EQ(started.error(), c.error) << c.name;
  }
  // Neither count can be negative, so a sum of zero proves that both tables are empty after all
  // the refusals.
  EXPECT_EQ(count("SELECT COUNT(*) FROM runs") + count("SELECT COUNT(*) FROM runtime_events"), 0);
  EXPECT_FALSE(parse_start_interaction_input(Json{{"conversationId", "c"}, {"targetKind", "robot"}}).has_value());

  // The array form may end after any element: the missing tail is absent.
  auto short_form = parse_start_interaction_input(Json::array({"c", "thread-9"}));
  ASSERT_TRUE(short_form.has_value()) << short_form.error();
  EXPECT_EQ(short_form->thread_id, "thread-9");
  EXPECT_FALSE(short_form->task || short_form->config_snapshot);
  EXPECT_TRUE(parse_start_interaction_input(Json::array({"c"})).has_value());
  EXPECT_FALSE(parse_start_interaction_input(Json::array()).has_value());
  // One id and 16 nulls make 17 elements, one more than the array form takes. Erasing the last
  // leaves 16, which parses, so trailing nulls are accepted as long as the length fits.
  Json too_long = Json::array({"c"});
  for (int i = 0; i < 16; ++i) too_long.push_back(nullptr);
  EXPECT_FALSE(parse_start_interaction_input(too_long).has_value());
  too_long.erase(too_long.size() - 1);
  EXPECT_TRUE(parse_start_interaction_input(too_long).has_value());
}

// The request gives some facts twice to fix which one wins: target.kind "assistant" beats the flat
// targetKind "agent", while targetAgentId still supplies the agent that target lacks. The
// workspace's ref and id are likewise gathered from two places into one run.
TEST_F(SchedulerTest, StartInteractionWritesRunJobMessageAndEventsAtOneTime) {
  auto input = parse_start_interaction_input(Json::parse(R"({
    "conversationId": " conv ", "threadId": "thread-1", "clientToken": "tok",
    "target": {"kind": "assistant"}, "targetAgentId": "agent-7", "targetKind": "agent",
    "userInput": {"task": "Summarise"}, "inputText": "hello there",
    "configSnapshot": {"model": "x"}, "workspace": {"ref": "w-ref"}, "workspaceId": "w-id"})"));
  ASSERT_TRUE(input.has_value()) << input.error();
  auto started = start_interaction(nullptr, *input);
  ASSERT_TRUE(started.has_value()) << started.error();
  // The spaces survive: an id is refused when it is blank, but one with other characters is stored
  // and returned untrimmed.
  EXPECT_EQ(started->conversation_id, " conv ");
  EXPECT_EQ(started->thread_id, "thread-1");

  // The braces stay open for a column name, which field fills in for each check. As the string is
  // built at run time, it needs fmt::runtime in place of a compile-time format check.
  auto run = "SELECT {} FROM runs WHERE id = '" + started->run_id + "'";
  auto field = [&](const std::string& column) { return text(fmt::format(fmt::runtime(run), column)); };
  EXPECT_EQ(field("status"), "pending");
  EXPECT_EQ(field("target_kind"), "assistant");
  EXPECT_EQ(field("target_agent_id"), "agent-7");
  EXPECT_EQ(field("workspace_id"), "w-id");
  EXPECT_EQ(field("workspace_ref"), "w-ref");
  EXPECT_EQ(field("task"), "Summarise");
  // Every run gets a step limit, the default one when the page set none.
  EXPECT_EQ(Json::parse(field("config_snapshot_json")), Json({{"model", "x"}, {"settings", {{"maxStepCount", 100}}}}));
  // The run points at the message that began it, so this id finds the output item without assuming
  // that it is the only one.
  auto message = field("initiating_message_id");
  EXPECT_EQ(text("SELECT content_json FROM output_items WHERE id = '" + message + "'"),
            R"([{"text":"hello there","type":"text"}])");
  EXPECT_EQ(text("SELECT provider_payload_json FROM output_items WHERE id = '" + message + "'"),
            R"({"clientToken":"tok"})");
  EXPECT_EQ(Json::parse(text("SELECT payload_json FROM jobs WHERE id = '" + started->job_id + "'")),
            Json({{"conversationId", " conv "}, {"threadId", "thread-1"}, {"task", "Summarise"}}));
  // The inner query sorts by event_no before the types are joined, so the expected string fixes
  // the order of the events as well as their number.
  EXPECT_EQ(text("SELECT group_concat(type, ',') FROM (SELECT type FROM runtime_events ORDER BY event_no)"),
            "run.created,job.queued,output_item.created");
  // One clock reading for every row and event of the call.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT t) FROM (SELECT created_at t FROM runs UNION ALL SELECT available_at FROM "
                  "jobs UNION ALL SELECT created_at FROM output_items UNION ALL SELECT created_at FROM runtime_events)"),
            1);
}

TEST_F(SchedulerTest, StartInteractionWithoutTextWritesNoMessageAndFallsBackToTheConversation) {
  // A blank threadId counts as absent rather than as an error, so the thread takes the
  // conversation's id, "c1". Leaving out inputText is what suppresses the message.
  auto input = parse_start_interaction_input(Json{{"conversationId", "c1"}, {"threadId", " "}, {"task", "t"}});
  ASSERT_TRUE(input.has_value());
  auto started = start_interaction(nullptr, *input);
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(started->thread_id, "c1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM output_items"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM runs WHERE initiating_message_id IS NULL AND thread_id = 'c1' AND "
                  "target_kind = 'agent' AND config_snapshot_json = '{\"settings\":{\"maxStepCount\":100}}'"),
            1);
  // A start with text records three events; without a message there is no output_item.created,
  // which leaves two.
  EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_events"), 2);
}

TEST_F(SchedulerTest, AFailedMessageInsertLeavesNeitherRunNorJob) {
  // The trigger makes only the message insert fail. The zero counts at the end then show that the
  // run, the job and the message are stored together or not at all.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON output_items BEGIN SELECT RAISE(ABORT, 'no room'); END");
  // An empty inputText still leads to a message insert, unlike an absent one. Without the field
  // the trigger would not fire and the start would succeed.
  auto input = parse_start_interaction_input(Json{{"conversationId", "c"}, {"task", "t"}, {"inputText", ""}});
  auto started = start_interaction(nullptr, *input);
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(started.error().starts_with("failed to create runtime output item: ")) << started.error();
  EXPECT_EQ(count("SELECT COUNT(*) FROM runs") + count("SELECT COUNT(*) FROM jobs"), 0);
}

TEST_F(SchedulerTest, AProjectionFailureAfterTheCommitStillReturnsTheStartedRun) {
  int calls = 0;
  // The slots are, in order, the thread, run, wait and combined thread-and-run emitters. With the
  // last one null, the start falls back to the thread emitter, which is the one that fails here.
  set_projection_emitters({[&](const std::string&) -> OpResult<void> {
                             ++calls;
                             return std::unexpected(std::string("page gone"));
                           },
                           nullptr, nullptr, nullptr});
  auto started = start("t1");
  // Checked before the claim, since a claim commits too and sends projections of its own.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM runs WHERE id = '" + started.run_id + "'"), 1);
  auto claim = claim_next_job({"w", std::nullopt, std::nullopt});
  ASSERT_TRUE(claim.has_value()) << claim.error();
  // Two layers are checked: the outer one holds an error, the inner one is empty when there was no
  // job to take.
  ASSERT_TRUE(claim->has_value());
  EXPECT_EQ((*claim)->job_id, started.job_id);
}

// After a commit the page gets the threads' views, then the runs', then the
// waits'; one thread with its run is read once for both, and what comes
// after (other runs, waits) still follows, unless a send failed.
TEST_F(SchedulerTest, ACommitsProjectionsGoOutInOrderWithOneThreadAndItsRunReadOnce) {
  struct Case {
    const char* name;
    bool combined;  // the one-read emitter installed
    std::vector<std::string> threads, runs, waits;
    const char* failing;  // the call that fails, if any
    std::vector<std::string> calls;
  };
  // The combined read needs exactly one thread and at least one run. It covers the first run only:
  // for t with r1 and r2, "both t r1" is followed by "run r2" and then the waits. A failure ends
  // the sequence, so when r2 fails the wait w is not sent.
  const Case cases[] = {
      {"a start or a claim", true, {"t"}, {"r"}, {}, nullptr, {"both t r"}},
      {"more runs and waits", true, {"t"}, {"r1", "r2"}, {"w"}, nullptr, {"both t r1", "run r2", "wait w"}},
      {"two threads", true, {"t1", "t2"}, {"r"}, {"w"}, nullptr, {"thread t1", "thread t2", "run r", "wait w"}},
      {"no run", true, {"t"}, {}, {"w"}, nullptr, {"thread t", "wait w"}},
      {"not installed", false, {"t"}, {"r1", "r2"}, {}, nullptr, {"thread t", "run r1", "run r2"}},
      {"the one read fails", true, {"t"}, {"r1", "r2"}, {"w"}, "both t r1", {"both t r1"}},
      {"a later run fails", true, {"t"}, {"r1", "r2"}, {"w"}, "run r2", {"both t r1", "run r2"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> calls;
    auto record = [&](std::string call) -> OpResult<void> {
      // Recorded before the failure is decided, so the failing call is itself the last entry of
      // the expected list.
      calls.push_back(call);
      if (c.failing && call == c.failing) return std::unexpected(std::string("page gone"));
      return {};
    };
    ProjectionEmitters emitters{[&](const std::string& id) { return record("thread " + id); },
                                [&](const std::string& id) { return record("run " + id); },
                                [&](const std::string& id) { return record("wait " + id); }, nullptr};
    if (c.combined) {
      emitters.thread_and_run = [&](const std::string& thread, const std::string& run) {
        return record("both " + thread + " " + run);
      };
    }
    set_projection_emitters(std::move(emitters));
    emit_projections_after_commit("test", c.threads, c.runs, c.waits);
    EXPECT_EQ(calls, c.calls) << c.name;
  }
}

// The start sends the whole thread; the lane's claim right after it sends the
// thread's newest rows with the run, read once, or what any commit sends when
// that emitter is not installed.
TEST_F(SchedulerTest, AClaimSendsItsThreadsNewestRowsWithItsRun) {
  for (const bool installed : {true, false}) {
    SCOPED_TRACE(installed);
    std::vector<std::string> calls;
    ProjectionEmitters emitters{[&](const std::string& id) -> OpResult<void> {
                                  calls.push_back("thread " + id);
                                  return {};
                                },
                                [&](const std::string& id) -> OpResult<void> {
                                  calls.push_back("run " + id);
                                  return {};
                                },
                                nullptr,
                                [&](const std::string& thread, const std::string& run) -> OpResult<void> {
                                  calls.push_back("both " + thread + " " + run);
                                  return {};
                                }};
    if (installed) {
      emitters.claimed_thread_and_run = [&](const std::string& thread, const std::string& run) -> OpResult<void> {
        calls.push_back("newest " + thread + " " + run);
        return {};
      };
    }
    set_projection_emitters(std::move(emitters));
    // Both passes share one database, so each uses its own thread. The first pass's job is already
    // claimed by then, which leaves the new one as the only job the second claim can take.
    const std::string thread = installed ? "t-newest" : "t-whole";
    auto started = start(thread);
    // Even with the newest-rows emitter installed, a start uses the combined one; only the claim
    // below switches.
    ASSERT_EQ(calls, std::vector<std::string>{"both " + thread + " " + started.run_id});
    calls.clear();
    auto claim = claim_next_job({"w", std::nullopt, std::nullopt});
    ASSERT_TRUE(claim.has_value()) << claim.error();
    ASSERT_TRUE(claim->has_value());
    EXPECT_EQ(calls, std::vector<std::string>{(installed ? "newest " : "both ") + thread + " " + started.run_id});
  }
}

// A lane's heartbeat changes the run's progress and none of its thread's
// rows: it sends the run's view (and its ancestors' refreshes), never the
// thread, which a long chat would send whole every beat.
TEST_F(SchedulerTest, AHeartbeatSendsTheRunsProgressNotItsThread) {
  std::vector<std::string> calls;
  auto record = [&](std::string what) {
    // The label is copied because the returned emitter outlives this call's parameter, while the
    // list is held by reference so that all emitters write to the same one.
    return [&calls, what](const std::string& id) -> OpResult<void> {
      calls.push_back(what + " " + id);
      return {};
    };
  };
  auto record_both = [&](std::string what) {
    return [&calls, what](const std::string& thread, const std::string& run) -> OpResult<void> {
      calls.push_back(what + " " + thread + " " + run);
      return {};
    };
  };
  // Every emitter that could carry the thread's rows is installed under its own label, so a beat
  // that sent the thread in any of these ways would show up as an extra entry.
  ProjectionEmitters emitters{record("thread"), record("run"), nullptr, record_both("both")};
  emitters.claimed_thread_and_run = record_both("newest");
  emitters.run_progress = record("progress");
  set_projection_emitters(std::move(emitters));
  auto started = start("t-beat");
  auto job = claim_one("w1");
  calls.clear();
  for (int beat = 0; beat < 3; ++beat) {
    // The beat names the attempt together with the worker that claimed it, so "w1" has to match
    // the name used in the claim above.
    auto beaten = heartbeat_attempt({job.attempt_id, "w1", 60000});
    ASSERT_TRUE(beaten.has_value()) << beaten.error();
  }
  const std::string progress = "progress " + started.run_id;
  // Three beats give three entries: each beat sends the progress once, and repeated beats are not
  // merged.
  EXPECT_EQ(calls, (std::vector<std::string>{progress, progress, progress}));
}

}  // namespace
}  // namespace zarvo::runtime::scheduler::testing
