// The two kinds of run the job loop hands elsewhere: a run of the agent-SDK
// back end goes to its agent turn before any model is looked for, and the
// final answer of a remote-action run goes to its webhook in place of the
// usual completion.
#include <gtest/gtest.h>

#include "scripted_job_fixture.h"

namespace zarvo::runtime::executor::testing {
namespace {

// The tests tell which route run_job took by what the fakes collected and by the statuses left in
// the database. Each one writes a configuration snapshot, scripts model answers where a model is
// needed, and runs the claimed job with steps(). The agent and remote-action fakes only note their
// call and never touch the run, so a final status comes from the loop itself.
class JobRunModesTest : public ScriptedJobTest {
 protected:
  JobRunnerSteps steps() {
    JobRunnerSteps s;
    s.provider_turn = [this](const store::RunRecord&, const framework::CancellationToken&)
        -> std::expected<ProviderTurnResult, std::string> { return next_turn(); };
    // Every tool belongs to "zarvo" and is approved, so no call parks the run on an approval wait.
    s.servers = [](std::string_view) -> std::optional<std::string> { return std::string("zarvo"); };
    s.auto_approved = [](std::string_view, const store::ToolExecutionRecord&) { return true; };
    s.run_tool = [](const store::ToolExecutionRecord&, std::string_view, bool, const framework::CancellationToken&) {
      return ToolRunResult{json::Json{{"content", "ok"}}, false};
    };
    s.agent_sdk_turn = [this](const store::RunRecord& run, const std::optional<ResumeWaitContext>& resume,
                              const framework::CancellationToken&) -> VoidResult {
      // The suffix tells a fresh start from one that carries a resume context.
      agent_turns_.push_back(run.id + (resume ? ":resumed" : ":new"));
      return {};
    };
    s.remote_action = [this](const store::RunRecord&, const ProviderMessage& answer,
                             const framework::CancellationToken&) -> VoidResult {
      for (const auto& part : answer.content) {
        // get_if gives null for parts that are not text, so only the answer's text is collected.
        if (const auto* text = std::get_if<providers::TextPart>(&part)) remote_answers_.push_back(text->text);
      }
      return {};
    };
    return s;
  }

  std::vector<std::string> agent_turns_;
  std::vector<std::string> remote_answers_;
};

TEST_F(JobRunModesTest, OnlyTheExactBackendNameSelectsTheAgentTurn) {
  struct Case {
    std::string backend;
    bool agent;
  };
  // The name is compared as it stands, neither trimmed nor case-folded: "Agent_sdk" and "agent_sdk
  // " take the provider route and fail there on the unknown model.
  const Case cases[] = {{"agent_sdk", true}, {"Agent_sdk", false}, {"agent_sdk ", false}, {"provider", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backend);
    // All rows share one fixture, so the turn noted by the first row would otherwise show up in
    // the later ones.
    agent_turns_.clear();
    // A model no provider knows: only the agent turn can answer.
    snapshot(R"({"backend":")" + c.backend + R"(","model":"codex:mystery"})");
    auto done = run_job(job_, token_, steps());
    if (c.agent) {
      ASSERT_TRUE(done) << done.error();
      EXPECT_EQ(agent_turns_, std::vector<std::string>{job_.run_id + ":new"});
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), "unable to resolve provider for model codex:mystery");
      EXPECT_TRUE(agent_turns_.empty());
    }
  }
}

TEST_F(JobRunModesTest, AgentTurnIsNotStartedForARunAlreadyCancelling) {
  snapshot(R"({"backend":"agent_sdk","model":"codex:gpt-5-codex"})");
  // The cancel is honoured before the agent turn is chosen, and run_job itself closes the run and
  // reports success.
  exec("UPDATE runs SET status = 'cancelling'");
  ASSERT_TRUE(run_job(job_, token_, steps()));
  EXPECT_TRUE(agent_turns_.empty());
  EXPECT_EQ(text("SELECT status FROM runs"), "cancelled");
}

TEST_F(JobRunModesTest, RemoteActionTakesTheFinalAnswerNotTheToolTurn) {
  snapshot(R"({"model":"gpt-4o","remoteAction":{"webhook":"https://hooks.example/x"}})");
  // The first turn only asks for a tool, so the loop runs it and calls the model again; the second
  // turn has no call and is the one handed to the webhook step.
  script_ = {tool_call("call_1", "zarvo_fs_read", json::Json::object()), answer(R"({"order":"A-17"})")};
  auto done = run_job(job_, token_, steps());
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(remote_answers_, std::vector<std::string>{R"({"order":"A-17"})"});
  EXPECT_EQ(text("SELECT status FROM tool_executions"), "completed");
  EXPECT_EQ(text("SELECT status FROM runs"), "running") << "the remote action finishes the run, not the loop";
}

TEST_F(JobRunModesTest, BlankWebhookIsNoRemoteAction) {
  // A webhook of spaces counts as none, so the loop completes the run itself, where the test above
  // leaves it "running".
  snapshot(R"({"model":"gpt-4o","remoteAction":{"webhook":"   "}})");
  script_ = {answer("Plain answer.")};
  ASSERT_TRUE(run_job(job_, token_, steps()));
  EXPECT_TRUE(remote_answers_.empty());
  EXPECT_EQ(text("SELECT status FROM runs"), "completed");
}

}  // namespace
}  // namespace zarvo::runtime::executor::testing
