// Delegation between runs through the job runner with a scripted model: a
// parent spawns a child and waits, the child asks, is answered and hands back
// its result, the parent resumes with it; refusals come back to the model as
// the tool's error and the run goes on.
#include <gtest/gtest.h>

#include "runtime/executor/run_rules.h"
#include "runtime/scheduler/child_runs.h"
#include "runtime/scheduler/scheduler_operations.h"
#include "runtime/scheduler/start_interaction.h"
#include "scripted_job_fixture.h"

namespace zarvo::runtime::executor::testing {
namespace {

using json::Json;

// The parent may delegate to "Writer", whose configuration was frozen with the
// parent's; the settings stores hold no assistants, so that frozen one is used.
constexpr const char* kParentSnapshot = R"({"model": "gpt-4o", "subagentTargets": [],
  "subagents": [{"assistantId": "w1", "assistantName": "Writer",
                 "configSnapshot": {"model": "gpt-4o", "system": "You write."}}]})";

// Drives runs with scripted model replies: script_ holds the replies, provider_turn hands out the
// next one whichever run asks, and turns_ keeps the order in which the runs asked. The order of
// the script must therefore match the order in which jobs are claimed.
class AgentToolsTest : public ScriptedJobTest {
 protected:
  void SetUp() override {
    ScriptedJobTest::SetUp();
    scheduler::install_delegation_hooks();
    snapshot(kParentSnapshot);
  }

  // Builds a fresh set each time, so a test can replace one step without touching the others. Two
  // of the lambdas capture this, so the set must not outlive the fixture.
  JobRunnerSteps steps() {
    JobRunnerSteps s;
    s.provider_turn = [this](const store::RunRecord& run, const framework::CancellationToken&)
        -> std::expected<ProviderTurnResult, std::string> {
      // Noted before the reply is taken, so a turn counts even when next_turn() returns an error.
      turns_.push_back(run.id);
      return next_turn();
    };
    s.servers = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    // Nothing is approved in advance, yet the delegation tools still run: the spawn test pauses on
    // a child_run wait, not on an approval.
    s.auto_approved = [](std::string_view, const store::ToolExecutionRecord&) { return false; };
    // Delegation calls are handled before this step, so reaching it is a failure. It still returns
    // a result because ADD_FAILURE does not stop the job.
    s.run_tool = [](const store::ToolExecutionRecord& e, std::string_view, bool, const framework::CancellationToken&) {
      ADD_FAILURE() << "the runtime carries out " << e.tool_name << " itself";
      return ToolRunResult{Json::object(), true};
    };
    s.app_data_dir = [this]() -> std::expected<std::filesystem::path, std::string> { return dir_.path(); };
    return s;
  }

  // Claims the next queued job and runs it.
  scheduler::ClaimedJob run_next() {
    // With no job to claim, the empty ClaimedJob carries an empty run_id, so the caller's
    // comparison with the expected run fails instead of the helper crashing.
    auto claimed = claim_next();
    if (!claimed) return {};
    auto done = run_job(*claimed, token_, steps());
    EXPECT_TRUE(done.has_value()) << done.error();
    return *claimed;
  }

  std::string status(const std::string& run_id) { return text("SELECT status FROM runs WHERE id = '" + run_id + "'"); }
  // Relies on the parent having a single child; with several, the query does not say which id
  // comes back.
  std::string child_id() { return text("SELECT id FROM runs WHERE parent_run_id = '" + job_.run_id + "'"); }

  // Model calls of parent and child in one list, one entry per turn and not per job.
  std::vector<std::string> turns_;
};

TEST_F(AgentToolsTest, SpawnedChildAsksIsAnsweredAndItsResultResumesTheParent) {
  // "@writer" has to find the assistant named "Writer", so the leading @ and the letter case do
  // not matter.
  script_ = {tool_call("call_s", "spawn_agent", {{"assistant", "@writer"}, {"task", "Draft the note."}})};
  // The fixture has already claimed job_, so it is run directly; the later jobs are taken from the
  // queue by run_next().
  ASSERT_TRUE(run_job(job_, token_, steps()).has_value());
  const auto child = child_id();
  ASSERT_FALSE(child.empty());
  EXPECT_EQ(status(job_.run_id), "waiting");
  EXPECT_EQ(text("SELECT kind || ':' || target_run_id FROM run_waits WHERE run_id = '" + job_.run_id + "'"),
            "child_run:" + child);
  // Pausing on a wait ends the attempt normally. The run is resumed later by another claimed job,
  // not by keeping this attempt open.
  EXPECT_EQ(text("SELECT status FROM run_attempts WHERE id = '" + job_.attempt_id + "'"), "completed");
  // The system text comes from the configSnapshot nested under Writer in the parent's snapshot,
  // which shows that the child got that configuration and not the parent's own.
  EXPECT_EQ(json::parse(text("SELECT config_snapshot_json FROM runs WHERE id = '" + child + "'"))->value("system", ""),
            "You write.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM output_items WHERE role = 'user' AND content_json LIKE '%Draft the note.%' "
                  "AND run_id = '" + child + "'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_events WHERE type = 'tool.started'"), 0) << "never marked running";

  // The child asks its parent, which resumes with the question.
  script_ = {tool_call("call_q", "agent_message", {{"type", "question"}, {"message", "Formal or casual?"}}),
             tool_call("call_r", "respond_to_agent", {{"childRunId", child}, {"response", "Casual."}})};
  // The two replies above go to different runs: the child takes call_q and pauses, which queues
  // the parent, and the parent takes call_r.
  EXPECT_EQ(run_next().run_id, child);
  EXPECT_EQ(status(child), "waiting");
  EXPECT_EQ(run_next().run_id, job_.run_id);
  EXPECT_EQ(status(job_.run_id), "waiting") << "the parent answered and waits for the child again";
  // The question reaches the parent as a tool result with needs_input, so the parent's model can
  // answer it in an ordinary turn.
  EXPECT_EQ(count("SELECT COUNT(*) FROM output_items WHERE role = 'tool' AND content_json LIKE '%needs_input%' "
                  "AND content_json LIKE '%Formal or casual?%' AND run_id = '" + job_.run_id + "'"),
            1);

  // The child hears the answer, then hands back its result and ends.
  script_ = {tool_call("call_p", "agent_message", {{"type", "progress"}, {"message", "Half way."}}),
             tool_call("call_f", "agent_message", {{"type", "result"}, {"message", "Hi all, casually."}})};
  // One job uses up both replies: a progress message does not wait, so the model is asked again at
  // once, and the result message then ends the run.
  EXPECT_EQ(run_next().run_id, child);
  EXPECT_EQ(status(child), "completed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM output_items WHERE role = 'tool' AND content_json LIKE '%Casual.%' "
                  "AND run_id = '" + child + "'"),
            1)
      << "the parent's answer is the question's result";

  script_ = {answer("The child wrote: Hi all, casually.")};
  EXPECT_EQ(run_next().run_id, job_.run_id);
  EXPECT_EQ(status(job_.run_id), "completed");
  // The result settles call_r, not call_s: the spawn call was already answered by the question,
  // and respond_to_agent opened the wait that the child's end resolves.
  auto outcome = json::parse(text("SELECT outcome_json FROM tool_executions WHERE call_id = 'call_r'"));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ((*outcome)["status"], "completed");
  EXPECT_EQ((*outcome)["childRunId"], child);
  EXPECT_EQ((*outcome)["textPreview"], "Hi all, casually.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM output_items WHERE role = 'tool' AND content_json LIKE '%\"isError\":false%' "
                  "AND content_json LIKE '%Hi all, casually.%'"),
            1);
  EXPECT_EQ(text("SELECT status FROM tool_executions WHERE call_id = 'call_s'"), "completed");
  // Six turns: the parent spawns, the child asks, the parent answers, the child reports progress,
  // the child hands back its result, the parent concludes.
  EXPECT_EQ(turns_, (std::vector<std::string>{job_.run_id, child, job_.run_id, child, child, job_.run_id}));
  // Each run is paused and resumed at least once, so this checks that only the real end emits
  // run.completed.
  for (const auto& run : {job_.run_id, child}) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_events WHERE type = 'run.completed' AND run_id = '" + run + "'"), 1)
        << run;
  }
  // A job still queued or running here would mean that a resume was queued twice or never
  // finished.
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE status NOT IN ('completed')"), 0);
}

TEST_F(AgentToolsTest, ARunBeingCancelledSpawnsNothing) {
  // The assistant is named by its id here, where the test above uses its name.
  script_ = {tool_call("call_s", "spawn_agent", {{"assistant", "w1"}, {"task", "t"}})};
  // The cancel lands while the child's configuration is being read.
  auto steps_ = steps();
  // The step succeeds and only changes the run's status on the way, so the spawn is stopped by the
  // new status and not by a failed read of the folder.
  steps_.app_data_dir = [&]() -> std::expected<std::filesystem::path, std::string> {
    exec("UPDATE runs SET status = 'cancelling' WHERE id = '" + job_.run_id + "'");
    return dir_.path();
  };
  auto done = run_job(job_, token_, steps_);
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(mentions_cancellation(done.error())) << done.error() << ": the entry settles the run as cancelled";
  // Child and wait are checked separately, since either one stored alone would leave the parent
  // tied to a child that cannot resume it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM runs WHERE parent_run_id IS NOT NULL"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_waits"), 0);
  // run_job only returns the error; the status stays as the cancel request left it.
  EXPECT_EQ(status(job_.run_id), "cancelling");
}

TEST_F(AgentToolsTest, RefusalsReachTheModelAndTheRunGoesOn) {
  struct Case {
    std::string tool;
    Json args;
    std::string result;  // the tool result the model reads
    bool is_error;
  };
  // zarvo_agent_spawn is another name for spawn_agent, and its refusal uses the plain name. The
  // two respond_to_agent rows both name the unknown run_x: with continueAgent false the flag is
  // refused before the child is looked up, and without it the lookup fails. The progress and list
  // rows succeed, so the false value of the error flag is covered too.
  const std::vector<Case> cases = {
      {"spawn_agent", {{"assistant", "Editor"}, {"task", "t"}},
       R"({"error":"spawn_agent assistant `Editor` is not available in the run config snapshot. Available assistants )"
       R"(in this run snapshot: Writer (w1)."})",
       true},
      {"zarvo_agent_spawn", {{"assistant", "w1"}},
       R"({"error":"failed to parse spawn_agent args for tool execution <id>: missing field `task`"})", true},
      {"respond_to_agent", {{"agentId", "run_x"}, {"response", "r"}, {"continueAgent", false}},
       R"({"error":"respond_to_agent currently requires continueAgent=true"})", true},
      {"respond_to_agent", {{"agentId", "run_x"}, {"response", "r"}},
       R"({"error":"failed to load child run run_x: Query returned no rows"})", true},
      {"agent_message", {{"type", "shout"}, {"message", "m"}}, R"({"error":"Unsupported agent_message type `shout`"})",
       true},
      {"agent_message", {{"type", "progress"}, {"message", "m"}},
       R"({"data":null,"delivered":true,"message":"m","messageType":"progress","waitingForResponse":false})", false},
      {"manage_agent", Json::object(), R"({"action":"list","children":[],"success":true})", false},
      {"manage_agent", {{"action", "check"}}, R"({"error":"agentId is required for manage_agent check"})", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    // A run of its own per case, with the same delegation targets.
    scheduler::StartInteractionInput input;
    // Gives the eight cases conversations case-1 to case-8, so none of them continues the history
    // of another.
    input.conversation_id = "case-" + std::to_string(++n);
    input.task = input.conversation_id;
    input.input_text = "go";
    auto started = scheduler::start_interaction(nullptr, input);
    ASSERT_TRUE(started.has_value()) << started.error();
    // Must happen before run_next(), because the job reads the stored snapshot. The snapshot text
    // holds no single quote, so it fits in the SQL literal as it is.
    exec("UPDATE runs SET config_snapshot_json = '" + std::string(kParentSnapshot) + "' WHERE id = '" +
         started->run_id + "'");
    // The second reply is needed because the tool result, refusal or not, goes back to the model,
    // and the run completes only on a plain answer.
    script_ = {tool_call("call_x", c.tool, c.args), answer("Noted.")};
    EXPECT_EQ(run_next().run_id, started->run_id);
    EXPECT_EQ(status(started->run_id), "completed");
    // Each case makes one tool call in its own run, so the run id alone picks out the execution.
    const std::string of_run = " FROM tool_executions WHERE run_id = '" + started->run_id + "'";
    auto outcome = json::parse(text("SELECT outcome_json" + of_run));
    ASSERT_TRUE(outcome.has_value());
    auto result = outcome->dump();
    const auto id = text("SELECT id" + of_run);
    // The execution id is generated, so it is replaced by a fixed marker before the comparison.
    // Only the spawn_agent parse error quotes it; the other results pass through unchanged.
    if (auto at = result.find(id); at != std::string::npos) result.replace(at, id.size(), "<id>");
    EXPECT_EQ(result, c.result);
    // The flag is checked in the stored tool message as well, as the outcome text alone does not
    // show whether the model was told of an error.
    EXPECT_EQ(count("SELECT COUNT(*) FROM output_items WHERE role = 'tool' AND run_id = '" + started->run_id +
                    "' AND content_json LIKE '%\"isError\":" + (c.is_error ? "true" : "false") + "%'"),
              1);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM runs WHERE parent_run_id IS NOT NULL"), 0) << "nothing was spawned";
}

}  // namespace
}  // namespace zarvo::runtime::executor::testing
