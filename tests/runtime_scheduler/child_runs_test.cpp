// Delegation over a real database: a parent spawns a child and waits, the
// child asks, the parent answers, the child's outcome wakes the parent.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "dev_logger/dev_log_test_support.h"
#include "json/json.h"
#include "runtime/scheduler/child_input.h"
#include "runtime/scheduler/child_runs.h"
#include "runtime/store/runs.h"
#include "runtime/store/tool_executions.h"
#include "scheduler_fixture.h"

namespace zarvo::runtime::scheduler::testing {
namespace {

using json::Json;

// Takes delegation through its steps against real tables and reads the rows back with SQL. spawn()
// starts a run, claims its job and creates the child, which leaves the parent waiting and the
// child's job queued. From there control moves through jobs: claim_one() picks up the child, and
// an outcome or a question from the child settles the parent's wait and queues a job to resume it.
// Each successful step that makes a run wait also completes the claim it was given, so a test must
// claim again before that run can act. Cancels are imitated by writing the status straight into
// the runs table.
class ChildRunTest : public SchedulerTest {
 protected:
  // A running parent that spawns a child run of "scout".
  struct Spawned {
    ClaimedJob parent_claim;
    // Read again after the spawn, so it already shows the parent as waiting. It is a copy; use
    // run() or status() to see later changes.
    store::RunRecord parent;
    ChildRunCreated created;
  };
  // The child's own name differs from the target's "Scout Bot", so a test can tell which of the
  // two is shown.
  Spawned spawn(Json config = Json::object(), std::optional<std::string> name = "Scout") {
    auto started = start("thread-p");
    auto parent_claim = claim_one();
    auto spawn_tool = tool(started.run_id, "spawn_agent");
    store::RuntimeSubagentTarget target;
    target.assistant_id = "scout";
    target.assistant_name = "Scout Bot";
    // The blanks around the context are there on purpose: the stored prompt must have them
    // trimmed.
    ChildRunSpawnRequest request{"scout", "Find the files", {}, name, std::string("  in /src ")};
    // These counts belong to the parent's attempt, which the spawn closes, and not to the child.
    store::AttemptTokenUsage usage;
    usage.totals.input_tokens = 11;
    usage.totals.output_tokens = 5;
    usage.totals.cached_tokens = 2;
    auto created = runtime_delegation_create_child_run(parent_claim, run(started.run_id), spawn_tool, target,
                                                       std::move(config), usage, request);
    // On failure the test goes on with empty ids instead of reading a value that is not there.
    EXPECT_TRUE(created.has_value()) << created.error();
    return {parent_claim, run(started.run_id), created.value_or(ChildRunCreated{})};
  }
};

TEST_F(ChildRunTest, SpawningWritesTheChildAndSuspendsTheParent) {
  dev_logger::ScopedDevLog log;
  // The config brings its own assistantName to show that the target's name does not replace it.
  // The second header has a name that says nothing about a secret, so masking must not depend on
  // well-known header names.
  auto config = Json::parse(R"({"apiKey": "sk-parent-key", "assistantName": "Kept",
      "settings": {"customHeaders": [{"key": "Authorization", "value": "Bearer abc"},
                                     {"key": "X-Team", "value": "team-secret-42"}]}})");
  auto s = spawn(config);
  const auto& child_id = s.created.child_run_id;
  auto child = run(child_id);
  EXPECT_EQ(child.parent_run_id, s.parent.id);
  EXPECT_EQ(child.root_run_id, s.parent.root_run_id);
  // The child has no thread of its own; it is tied to the parent through the parent and root run
  // ids.
  EXPECT_EQ(child.thread_id, std::nullopt);
  EXPECT_EQ(child.status, "pending");
  EXPECT_EQ(child.task, "Find the files");
  EXPECT_EQ(child.target_kind, "assistant");
  EXPECT_EQ(child.target_agent_id, "scout");
  EXPECT_EQ(child.config_snapshot["assistantName"], "Kept");
  // The id and the delegation mode were not in the given config; the spawn adds them to the
  // child's snapshot.
  EXPECT_EQ(child.config_snapshot["assistantId"], "scout");
  EXPECT_EQ(child.config_snapshot["delegationMode"], "inline");
  // Stored without secrets.
  EXPECT_EQ(child.config_snapshot["apiKey"], "");
  EXPECT_EQ(child.config_snapshot["settings"]["customHeaders"][0]["value"], "");

  EXPECT_EQ(text("SELECT priority || ' ' || kind || ' ' || status FROM jobs WHERE run_id = '" + child_id + "'"),
            "95 start_interaction queued");
  // The child's job records the parent's job that created it, so the chain can be followed through
  // jobs as well as runs.
  EXPECT_EQ(text("SELECT parent_job_id FROM jobs WHERE run_id = '" + child_id + "'"), s.parent_claim.job_id);
  auto content = Json::parse(text("SELECT content_json FROM output_items WHERE run_id = '" + child_id + "'"));
  // The child's first input is the task, a blank line and the trimmed context, so "  in /src "
  // ends up as "in /src".
  EXPECT_EQ(content, Json::parse(R"([{"type": "text", "text": "Find the files\n\nContext:\nin /src"}])"));

  // The run waits, but its attempt and job are completed. The worker is free during the wait, and
  // going on later takes a new claim.
  EXPECT_EQ(status("runs", s.parent.id), "waiting");
  EXPECT_EQ(status("run_attempts", s.parent_claim.attempt_id), "completed");
  EXPECT_EQ(text("SELECT input_tokens || '/' || output_tokens FROM run_attempts WHERE id = '" +
                 s.parent_claim.attempt_id + "'"),
            "11/5");
  // The finished job says that it ended in a wait and names the wait and the child.
  EXPECT_EQ(Json::parse(text("SELECT result_json FROM jobs WHERE id = '" + s.parent_claim.job_id + "'")),
            (Json{{"status", "completed"}, {"outcome", "waiting"}, {"waitId", s.created.wait_id},
                  {"childRunId", child_id}, {"childThreadId", nullptr}}));
  const auto wait_sql = "FROM run_waits WHERE id = '" + s.created.wait_id + "'";
  EXPECT_EQ(text("SELECT kind || ' ' || status || ' ' || target_run_id || ' ' || description " + wait_sql),
            "child_run pending " + child_id + " Waiting for child agent Scout");
  auto payload = Json::parse(text("SELECT request_payload_json " + wait_sql));
  EXPECT_EQ(payload["timeoutMs"], 900000);
  EXPECT_EQ(payload["policyKey"], "child_run.inline");
  // The expiry is held both in the payload and in its own column, and the two must agree.
  EXPECT_EQ(payload["expiresAt"], text("SELECT expires_at " + wait_sql));
  // The dependency row is keyed by the wait, so settling that wait can release the parent.
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_dependencies WHERE status = 'pending' AND dependency_id = '" +
                  s.created.wait_id + "'"),
            1);
  EXPECT_EQ(event_types(child_id), (std::vector<std::string>{"run.created", "job.queued", "output_item.created"}));
  auto parent_events = event_types(s.parent.id);
  ASSERT_GE(parent_events.size(), 5u);
  // Only the last five events come from the spawn; the earlier ones belong to starting and
  // claiming the parent. The tool and the wait are recorded before the run, the attempt and the
  // job are closed.
  EXPECT_EQ(std::vector<std::string>(parent_events.end() - 5, parent_events.end()),
            (std::vector<std::string>{"tool.waiting", "wait.created", "run.waiting", "attempt.completed",
                                      "job.completed"}));

  // The developer log names the child's configuration, secrets masked.
  const auto entry = log.last();
  EXPECT_EQ(entry.title, "[CHILD_CONFIG] Scout | direct=0 code=off | Find the files");
  EXPECT_EQ(entry.metadata["event_type"], "child_run_config_snapshot");
  EXPECT_EQ(entry.metadata["childRunId"], child_id);
  ASSERT_TRUE(entry.payload.has_value());
  // The log entry must hide the value of the custom header but keep its name, as the X-Team check
  // below shows.
  EXPECT_EQ(entry.payload->find("team-secret-42"), std::string::npos) << *entry.payload;
  EXPECT_EQ(entry.payload->find("sk-parent-key"), std::string::npos);
  EXPECT_NE(entry.payload->find("X-Team"), std::string::npos);
}

TEST_F(ChildRunTest, AFailedSpawnLeavesNothingBehind) {
  auto started = start("thread-p");
  auto parent_claim = claim_one();
  // This tool call was never stored, so marking it as waiting has to fail and bring the whole
  // spawn down with it.
  store::ToolExecutionRecord missing;
  missing.id = "tool-missing";
  missing.tool_name = "spawn_agent";
  store::RuntimeSubagentTarget target;
  target.assistant_id = "scout";
  auto created = runtime_delegation_create_child_run(parent_claim, run(started.run_id), missing, target, Json(),
                                                     std::nullopt, {"scout", "t", {}, std::nullopt, std::nullopt});
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(created.error().starts_with("failed to mark spawn tool waiting: ")) << created.error();
  // The one run is the parent. No child or wait is left, and the parent is still running, so the
  // same claim can be used again below.
  EXPECT_EQ(count("SELECT COUNT(*) FROM runs"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_waits"), 0);
  EXPECT_EQ(status("runs", started.run_id), "running");

  // An attachment ref the parent cannot see fails before anything is written.
  set_delegatable_attachment_collector([](const std::vector<store::OutputItemRecord>&) {
    // img-1 has a host path and img-2 has none, so only the first can be handed to a child.
    return std::vector<DelegatableAttachment>{{"img-1", "a.png", "image/png", std::nullopt, "/a.png", false},
                                              {"img-2", "b.png", "image/png", std::nullopt, std::nullopt, false}};
  });
  auto spawn_tool = tool(started.run_id, "spawn_agent");
  struct Case {
    std::vector<std::string> refs;
    const char* error;
  };
  // Refs are trimmed before the lookup, so " nope " is reported as `nope`. The list of available
  // refs leaves out img-2, which is known but has its own error.
  const Case cases[] = {
      {{"img-1", " nope "}, "Unknown attachment ref `nope` for spawn_agent. Available delegatable refs: img-1."},
      {{"img-2"}, "Attachment ref `img-2` cannot be delegated because it has no durable host path."},
  };
  for (const auto& c : cases) {
    auto refused = runtime_delegation_create_child_run(parent_claim, run(started.run_id), spawn_tool, target, Json(),
                                                       std::nullopt, {"scout", "t", c.refs, std::nullopt, std::nullopt});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), c.error);
  }
  // Three entries come down to one: blanks are dropped, and the two spellings of img-1 are the
  // same after trimming.
  auto seen = resolve_child_attachment_refs(run(started.run_id), {" img-1", "", "img-1 "});
  ASSERT_TRUE(seen.has_value()) << seen.error();
  EXPECT_EQ(seen->size(), 1u);
  // The collector stays set for the whole process, so it is removed here to keep later tests free
  // of it. Without one no ref is visible, and the error ends differently.
  set_delegatable_attachment_collector(nullptr);
  auto none = resolve_child_attachment_refs(run(started.run_id), {"img-1"});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "Unknown attachment ref `img-1` for spawn_agent. No delegatable attachment refs are currently visible.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM runs"), 1);
}

TEST_F(ChildRunTest, TheChildsOutcomeWakesTheParentWithAResumeJob) {
  auto s = spawn();
  // The parent's job was completed by the spawn, so the next job to claim is the child's.
  auto child_claim = claim_one();
  ASSERT_EQ(child_claim.run_id, s.created.child_run_id) << "the child runs while its parent waits";
  // The child's own job is finished first; handing its outcome to the parent is a separate step.
  ASSERT_TRUE(finish_claimed(child_claim).has_value());
  auto child = run(s.created.child_run_id);
  // Stands for what a finished child reports; the item id and the preview text are looked for
  // again on the parent's side below.
  ChildRunResultEnvelope envelope{"completed", child.id, "scout", std::nullopt, "out-9", "All done", Json::object()};
  ASSERT_TRUE(runtime_delegation_finalize_child_run_completion(child, envelope).has_value());

  const auto wait_sql = "FROM run_waits WHERE id = '" + s.created.wait_id + "'";
  EXPECT_EQ(text("SELECT status " + wait_sql), "resolved");
  auto resolution = Json::parse(text("SELECT resolution_payload_json " + wait_sql));
  EXPECT_EQ(resolution["action"], "completed");
  EXPECT_EQ(resolution["payload"]["textPreview"], "All done");
  // The parent is only queued here. It does not run until the resume job is claimed.
  EXPECT_EQ(status("runs", s.parent.id), "pending");
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_dependencies WHERE status = 'resolved'"), 1);
  auto resume = claim_one();
  EXPECT_EQ(resume.run_id, s.parent.id);
  EXPECT_EQ(resume.kind, "resume_wait");
  // The dedupe key contains the wait id, which ties the resume job to this one wait.
  EXPECT_EQ(text("SELECT priority || ' ' || dedupe_key FROM jobs WHERE id = '" + resume.job_id + "'"),
            "90 resume_wait:" + s.created.wait_id);
  // The parent resumes from the stored envelope.
  auto wait = store::get_run_wait(db_, s.created.wait_id);
  ASSERT_TRUE(wait.has_value());
  // The record needs no stored row. The result takes its call id from here and its output from the
  // wait.
  store::ToolExecutionRecord call;
  call.id = "t";
  call.call_id = "call-1";
  auto result = parse_child_run_result_envelope(call, *wait);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_FALSE(result->is_error);
  EXPECT_EQ(result->output["outputItemId"], "out-9");
  EXPECT_EQ(result->call_id, "call-1");

  // Nothing waits any more: a second hand-over changes nothing.
  ASSERT_TRUE(runtime_delegation_finalize_child_run_completion(child, envelope).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE kind = 'resume_wait'"), 1);
}

TEST_F(ChildRunTest, AnEndingParentsWaitIsResolvedButNotRequeued) {
  auto s = spawn();
  // Set before the outcome arrives, so the hand-over meets a parent that is already ending.
  exec("UPDATE runs SET status = 'cancelling' WHERE id = '" + s.parent.id + "'");
  auto child = run(s.created.child_run_id);
  auto envelope = child_run_outcome_envelope(child, child_status::CANCELLED, "stopped", Json{{"reason", "x"}});
  // The assistant id is taken from the child's record, as no argument supplies it.
  EXPECT_EQ(envelope.assistant_id, "scout");
  ASSERT_TRUE(runtime_delegation_finalize_child_run_completion(child, envelope).has_value());
  // The wait is closed so that it does not stay pending, but the parent must not go back to
  // pending, which would undo the cancel.
  EXPECT_EQ(text("SELECT status FROM run_waits WHERE id = '" + s.created.wait_id + "'"), "resolved");
  EXPECT_EQ(status("runs", s.parent.id), "cancelling");
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE kind = 'resume_wait'"), 0);
  auto events = event_types(s.parent.id);
  // Nothing follows the resolved wait, so no event reports the parent as queued again.
  EXPECT_EQ(events.back(), "wait.resolved");
}

TEST_F(ChildRunTest, AChildAsksAndItsParentAnswers) {
  auto s = spawn();
  // The child has to hold a claim before it can ask, because asking completes its attempt.
  auto child_claim = claim_one();
  auto child = run(s.created.child_run_id);
  auto ask_tool = tool(child.id, "agent_message");
  ASSERT_TRUE(runtime_delegation_pause_child_for_parent_response(child_claim, child, ask_tool, "question",
                                                                 "  Which folder?  ", std::nullopt, std::nullopt)
                  .has_value());
  EXPECT_EQ(status("runs", child.id), "waiting");
  EXPECT_EQ(status("run_attempts", child_claim.attempt_id), "completed");
  const auto question_sql = "FROM run_waits WHERE run_id = '" + child.id + "'";
  // The question is a wait of the child's own that points at the parent. Its description is
  // trimmed, while the payload below keeps the message as it was sent.
  EXPECT_EQ(text("SELECT kind || '|' || description || '|' || target_run_id " + question_sql),
            "human_reply|Which folder?|" + s.parent.id);
  auto request = Json::parse(text("SELECT request_payload_json " + question_sql));
  EXPECT_EQ(request["message"], "  Which folder?  ");
  // Ten minutes for an answer, less than the fifteen the parent allows for its wait on the child.
  EXPECT_EQ(request["timeoutMs"], 600000);
  EXPECT_EQ(request["waitId"], text("SELECT id " + question_sql));
  EXPECT_EQ(request["data"], nullptr);
  // The parent learnt of the question and is requeued.
  auto parent_wait = Json::parse(text("SELECT resolution_payload_json FROM run_waits WHERE id = '" +
                                      s.created.wait_id + "'"));
  // The question settles the parent's wait although the child has not ended. That is why the
  // parent needs a new wait once it has answered.
  EXPECT_EQ(parent_wait["action"], "needs_input");
  // The outer payload belongs to the resolution and the inner one to the child's message, which
  // tells the parent which tool to use next.
  EXPECT_EQ(parent_wait["payload"]["payload"]["nextAction"], "respond_to_agent");
  EXPECT_EQ(status("runs", s.parent.id), "pending");

  auto parent_claim = claim_one();
  ASSERT_EQ(parent_claim.run_id, s.parent.id);
  auto answer_tool = tool(s.parent.id, "respond_to_agent");
  auto parent = run(s.parent.id);
  // The parent names itself as the child. The refusal must leave the claim usable, since the next
  // call answers with the same one.
  auto stranger = runtime_delegation_respond_to_child_and_wait(parent_claim, parent, answer_tool, s.parent.id, "x");
  ASSERT_FALSE(stranger.has_value());
  EXPECT_EQ(stranger.error(), fmt::format("run {} is not a direct child of run {}", s.parent.id, s.parent.id));

  // One call does both halves: it settles the child's question and requeues the child, then makes
  // the parent wait again under the returned id.
  auto new_wait = runtime_delegation_respond_to_child_and_wait(parent_claim, parent, answer_tool, child.id, "src/");
  ASSERT_TRUE(new_wait.has_value()) << new_wait.error();
  EXPECT_EQ(status("runs", child.id), "pending");
  EXPECT_EQ(status("runs", s.parent.id), "waiting");
  EXPECT_EQ(text("SELECT status FROM run_waits WHERE id = '" + *new_wait + "'"), "pending");
  EXPECT_EQ(Json::parse(text("SELECT resolution_payload_json " + question_sql)),
            Json::parse(R"({"action": "reply", "payload": {"response": "src/"}})"));
  // The parent waits again, so the job to claim is the child's resume job, and it carries the
  // answer.
  auto resume = claim_one();
  EXPECT_EQ(resume.run_id, child.id);
  EXPECT_EQ(Json::parse(text("SELECT payload_json FROM jobs WHERE id = '" + resume.job_id + "'"))["payload"],
            (Json{{"response", "src/"}}));
  auto events = event_types(s.parent.id);
  // Answering suspends the parent with the same five closing events as a spawn.
  EXPECT_EQ(std::vector<std::string>(events.end() - 5, events.end()),
            (std::vector<std::string>{"tool.waiting", "wait.created", "run.waiting", "attempt.completed",
                                      "job.completed"}));

  // Asked again without a pending question: refused, nothing written.
  auto again = runtime_delegation_respond_to_child_and_wait(parent_claim, parent, answer_tool, child.id, "y");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "child run " + child.id + " is not waiting for a parent response");

  // The parent is a top-level run, so it has no one to ask. The refusal names the missing parent
  // although the claim passed in is already completed.
  auto orphan = run(s.parent.id);
  auto refused = runtime_delegation_pause_child_for_parent_response(parent_claim, orphan, answer_tool, "question",
                                                                    "?", std::nullopt, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "child run " + orphan.id + " has no parent_run_id");
}

// A cancel that lands before a delegation step's transaction is kept: the
// step refuses and leaves the run as the cancel left it.
TEST_F(ChildRunTest, ARunBeingCancelledIsNotSetWaitingAgain) {
  // The three delegation steps must refuse with the same text, differing only in the run id.
  const auto refusal = [](const std::string& run_id) {
    return "run " + run_id + " is no longer running; delegation cancelled";
  };
  auto started = start("thread-c");
  auto parent_claim = claim_one();
  // The claim is still held while the status changes, as when a cancel arrives in the middle of a
  // step.
  exec("UPDATE runs SET status = 'cancelling' WHERE id = '" + started.run_id + "'");
  store::RuntimeSubagentTarget target;
  target.assistant_id = "scout";
  auto created = runtime_delegation_create_child_run(parent_claim, run(started.run_id),
                                                     tool(started.run_id, "spawn_agent"), target, Json(), std::nullopt,
                                                     {"scout", "t", {}, std::nullopt, std::nullopt});
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), refusal(started.run_id));
  EXPECT_EQ(status("runs", started.run_id), "cancelling");
  EXPECT_EQ(count("SELECT COUNT(*) FROM runs"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_waits"), 0);

  // A child being cancelled does not ask; a parent being cancelled does not answer.
  auto s = spawn();
  auto child_claim = claim_one();
  // Read before the cancel below, so this copy does not show it. The refusal therefore has to come
  // from the status in the database and not from the record passed in.
  auto child = run(s.created.child_run_id);
  exec("UPDATE runs SET status = 'cancelling' WHERE id = '" + child.id + "'");
  auto asked = runtime_delegation_pause_child_for_parent_response(child_claim, child, tool(child.id, "agent_message"),
                                                                  "question", "Which?", std::nullopt, std::nullopt);
  ASSERT_FALSE(asked.has_value());
  EXPECT_EQ(asked.error(), refusal(child.id));
  EXPECT_EQ(status("runs", child.id), "cancelling");
  // The refused question leaves no wait behind, so the parent has nothing to answer.
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_waits WHERE run_id = '" + child.id + "'"), 0);

  // Puts the child back to running. The same claim then succeeds, which shows that the refusal did
  // not use it up.
  exec("UPDATE runs SET status = 'running' WHERE id = '" + child.id + "'");
  ASSERT_TRUE(runtime_delegation_pause_child_for_parent_response(child_claim, child, tool(child.id, "agent_message"),
                                                                 "question", "Which?", std::nullopt, std::nullopt)
                  .has_value());
  // The child's question queued the parent's resume job, so the parent holds a claim when its own
  // cancel arrives.
  auto resumed_claim = claim_one();
  ASSERT_EQ(resumed_claim.run_id, s.parent.id);
  exec("UPDATE runs SET status = 'cancelling' WHERE id = '" + s.parent.id + "'");
  auto answered = runtime_delegation_respond_to_child_and_wait(resumed_claim, run(s.parent.id),
                                                               tool(s.parent.id, "respond_to_agent"), child.id, "x");
  ASSERT_FALSE(answered.has_value());
  EXPECT_EQ(answered.error(), refusal(s.parent.id));
  EXPECT_EQ(status("runs", s.parent.id), "cancelling");
  EXPECT_EQ(status("runs", child.id), "waiting") << "the question is still open";
  // Answering would change both runs, so the refusal must cover both: the parent stays cancelling,
  // and the child's question is still pending and unanswered.
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_waits WHERE status = 'pending' AND run_id = '" + child.id + "'"), 1);
}

}  // namespace
}  // namespace zarvo::runtime::scheduler::testing
