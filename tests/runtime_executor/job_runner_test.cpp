// The job loop with a scripted provider: a final answer completes the run, a
// tool call that needs approval pauses it, and the step limit stops it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>

#include "commands/agent/providers/tool_arguments.h"
#include "runtime/executor/run_rules.h"
#include "runtime/executor/tool_call_persistence.h"
#include "runtime/streaming/streaming_output.h"
#include "scripted_job_fixture.h"
#include "wait_resolution.h"

namespace zarvo::runtime::executor::testing {
namespace {

class JobRunnerTest : public ScriptedJobTest {
 protected:
  void SetUp() override {
    ScriptedJobTest::SetUp();
    snapshot(R"({"model": "gpt-4o"})");
  }

  JobRunnerSteps steps() {
    JobRunnerSteps s;
    s.provider_turn = [this](const store::RunRecord& run, const framework::CancellationToken&)
        -> std::expected<ProviderTurnResult, std::string> {
      ++provider_calls_;
      api_keys_.push_back(run.config_snapshot.value("apiKey", std::string()));
      return next_turn();
    };
    s.servers = [](std::string_view name) -> std::optional<std::string> {
      if (name == "zarvo_fs_read") return std::string("zarvo");
      if (name == "mystery_tool") return std::string("github");
      return std::nullopt;
    };
    s.auto_approved = [](std::string_view server, const store::ToolExecutionRecord&) { return server == "zarvo"; };
    s.run_tool = [this](const store::ToolExecutionRecord& e, std::string_view, bool, const framework::CancellationToken&) {
      tools_run_.push_back(e.tool_name);
      return ToolRunResult{json::Json{{"content", "file text"}}, false};
    };
    s.settings_stores = []() -> std::expected<api::SettingsStores, std::string> {
      api::SettingsStores stores;
      stores.user = api::PersistedUser{};
      stores.user->api_keys["openai"] = {"sk-live-1", true};
      return stores;
    };
    return s;
  }

  std::vector<std::string> tools_run_;
  std::vector<std::string> api_keys_;
  int provider_calls_ = 0;
};

TEST_F(JobRunnerTest, ToolTurnThenAnswerCompletesTheRun) {
  script_ = {tool_call("call_1", "zarvo_fs_read"), answer("The file says hi.")};
  auto done = run_job(job_, token_, steps());
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(tools_run_, std::vector<std::string>{"zarvo_fs_read"});
  EXPECT_EQ(api_keys_, (std::vector<std::string>{"sk-live-1", "sk-live-1"})) << "each call has the stored key";
  EXPECT_EQ(text("SELECT config_snapshot_json FROM runs").find("sk-live"), std::string::npos) << "never written back";
  EXPECT_EQ(text("SELECT status FROM tool_executions"), "completed");
  EXPECT_EQ(text("SELECT status FROM runs"), "completed");
  EXPECT_EQ(text("SELECT status FROM jobs"), "completed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM output_items WHERE role = 'assistant' AND output_text LIKE '%says hi%'"), 1);
}

TEST_F(JobRunnerTest, UntrustedServerToolPausesOnAnApprovalWait) {
  script_ = {tool_call("call_1", "mystery_tool")};
  auto done = run_job(job_, token_, steps());
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_TRUE(tools_run_.empty());
  EXPECT_EQ(provider_calls_, 1);
  EXPECT_EQ(text("SELECT status FROM runs"), "waiting");
  EXPECT_EQ(text("SELECT kind || ':' || status FROM run_waits"), "tool_approval:pending");
  EXPECT_EQ(text("SELECT json_extract(request_payload_json, '$.serverId') FROM run_waits"), "github");
}

// A tool no server owns does not park the run: the executor answers it at
// once (the deferred-tool hint) and the model hears that in its next turn.
TEST_F(JobRunnerTest, ToolOfNoServerRunsAtOnce) {
  script_ = {tool_call("call_1", "not_loaded"), answer("Done.")};
  ASSERT_TRUE(run_job(job_, token_, steps()).has_value());
  EXPECT_EQ(tools_run_, std::vector<std::string>{"not_loaded"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_waits"), 0);
  EXPECT_EQ(text("SELECT status FROM runs"), "completed");
}

// An error result closes its row failed with the error the page shows; a
// result without error closes it completed. Either way the model hears the
// result, and the tool's event carries the call's duration.
TEST_F(JobRunnerTest, AnErrorResultClosesItsCallFailedWithItsErrorText) {
  struct Case {
    const char* call;
    ToolRunResult result;
    const char* status;
    const char* error_text;  // "" for none
    const char* event;
  };
  const Case cases[] = {
      {"call_ok", {json::Json{{"content", "file text"}}, false}, "completed", "", "tool.completed"},
      {"call_stale", {json::Json{{"error", "File changed since it was read."}, {"code", 409}}, true}, "failed",
       "File changed since it was read.", "tool.failed"},
      {"call_text", {json::Json("Server is disabled."), true}, "failed", "Server is disabled.", "tool.failed"},
      {"call_object", {json::Json{{"code", 7}}, true}, "failed", "{\n  \"code\": 7\n}", "tool.failed"},
  };
  for (const auto& c : cases) script_.push_back(tool_call(c.call, "zarvo_fs_read"));
  script_.push_back(answer("Done."));
  auto s = steps();
  s.run_tool = [&](const store::ToolExecutionRecord& e, std::string_view, bool, const framework::CancellationToken&) {
    for (const auto& c : cases) {
      if (e.call_id == c.call) return c.result;
    }
    return ToolRunResult{json::Json{{"error", "unexpected call"}}, true};
  };
  auto done = run_job(job_, token_, s);
  ASSERT_TRUE(done.has_value()) << done.error();
  for (const auto& c : cases) {
    const std::string row = std::string("FROM tool_executions WHERE call_id = '") + c.call + "'";
    EXPECT_EQ(text("SELECT status " + row), c.status) << c.call;
    EXPECT_EQ(text("SELECT COALESCE(error_text, '') " + row), c.error_text) << c.call;
    EXPECT_EQ(count("SELECT COUNT(*) " + row + " AND completed_at IS NOT NULL AND duration_ms >= 0"), 1) << c.call;
    EXPECT_EQ(text("SELECT GROUP_CONCAT(e.type) FROM runtime_events e JOIN tool_executions t ON t.id = e.aggregate_id "
                   "WHERE t.call_id = '" + std::string(c.call) + "' AND e.type IN ('tool.completed', 'tool.failed')"),
              c.event)
        << c.call;
    EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_events e JOIN tool_executions t ON t.id = e.aggregate_id WHERE "
                    "t.call_id = '" + std::string(c.call) + "' AND e.type = '" + c.event +
                    "' AND json_extract(e.payload_json, '$.durationMs') = t.duration_ms AND "
                    "json_extract(e.payload_json, '$.callId') = t.call_id"),
              1)
        << c.call;
    EXPECT_EQ(count("SELECT COUNT(*) FROM output_items WHERE role = 'tool' AND content_json LIKE '%" +
                    std::string(c.call) + "%'"),
              1)
        << "the model hears the result of " << c.call;
  }
  EXPECT_EQ(text("SELECT status FROM runs"), "completed");
}

// The answer to the approval wait comes back as a "resume_wait" job: the
// approved call runs without asking again, a rejected one never runs, and
// the model hears either outcome in the next turn.
struct ResumeCase {
  std::string action;
  std::vector<std::string> tools_run;
  std::string tool_status;
  std::string model_hears;
};

class JobRunnerResumeTest : public JobRunnerTest, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(JobRunnerResumeTest, ResolvedApprovalResumesTheRunFromItsStoredState) {
  const auto& c = GetParam();
  script_ = {tool_call("call_1", "mystery_tool")};
  ASSERT_TRUE(run_job(job_, token_, steps()).has_value());
  ASSERT_EQ(text("SELECT status FROM runs"), "waiting");

  resolve_pending_wait(db_, job_.run_id, c.action);
  script_ = {answer("Done.")};
  auto resumed = run_resumed(steps());
  ASSERT_TRUE(resumed.has_value()) << resumed.error();

  EXPECT_EQ(tools_run_, c.tools_run);
  EXPECT_EQ(provider_calls_, 2);
  EXPECT_EQ(text("SELECT status FROM tool_executions"), c.tool_status);
  EXPECT_EQ(count("SELECT COUNT(*) FROM output_items WHERE role = 'tool' AND content_json LIKE '%" + c.model_hears +
                  "%'"),
            1);
  EXPECT_EQ(text("SELECT status FROM runs"), "completed");
}

INSTANTIATE_TEST_SUITE_P(Answers, JobRunnerResumeTest,
                         ::testing::Values(ResumeCase{"approve", {"mystery_tool"}, "completed", "file text"},
                                           ResumeCase{"reject", {}, "failed", "Tool execution rejected by user."}),
                         [](const auto& info) { return info.param.action; });

// A call whose wait was answered while the run still waited on another
// takes that answer once another wait's job resumes the run, but only from
// its newest wait: an older answer never speaks for a later wait of the same
// call that ended another way. One whose newest wait ended unanswered (its
// target deleted) is answered with that, and the run goes on; a wait still
// pending fails the run. Either way the job and its attempt end.
struct AnsweredEarlierCase {
  const char* name;
  const char* newest_wait;  // status of a later wait of the same call; "" for none
  std::vector<std::string> tools_run;
  const char* run_status;
  const char* tool_status;
  const char* model_hears;  // "" for nothing to check
};

class JobRunnerAnsweredEarlierTest : public JobRunnerTest, public ::testing::WithParamInterface<AnsweredEarlierCase> {};

TEST_P(JobRunnerAnsweredEarlierTest, AWaitingCallTakesOnlyItsNewestWaitsAnswer) {
  const auto& c = GetParam();
  script_ = {tool_call("call_1", "mystery_tool")};
  ASSERT_TRUE(run_job(job_, token_, steps()).has_value());
  const auto wait = text("SELECT id FROM run_waits");
  const auto tool = text("SELECT id FROM tool_executions");
  exec("UPDATE run_waits SET status = 'resolved', resolved_at = '2026-01-01T00:00:00+00:00', "
       "resolution_payload_json = '{\"action\":\"approve\",\"payload\":null}' WHERE id = '" + wait + "';"
       "UPDATE run_dependencies SET status = 'resolved' WHERE dependency_id = '" + wait + "'");
  if (*c.newest_wait) {
    exec("INSERT INTO run_waits (id, run_id, source_tool_execution_id, kind, status, target_kind, "
         "request_payload_json, created_at) VALUES ('w-later', '" + job_.run_id + "', '" + tool +
         "', 'tool_approval', '" + c.newest_wait + "', 'user', '{}', '2999-01-01T00:00:00+00:00')");
  }
  // The page's question, answered last: its job resumes the run.
  exec("INSERT INTO run_waits (id, run_id, kind, status, target_kind, request_payload_json, resolution_payload_json, "
       "created_at) VALUES ('w-page', '" + job_.run_id + "', 'human_reply', 'resolved', 'user', '{}', "
       "'{\"action\":\"reply\",\"payload\":null}', '2999-01-02T00:00:00+00:00');"
       "INSERT INTO jobs (id, run_id, root_job_id, kind, status, available_at, payload_json, created_at, updated_at) "
       "VALUES ('job-page', '" + job_.run_id + "', 'job-page', 'resume_wait', 'queued', '2000-01-01T00:00:00+00:00', "
       "'{\"action\":\"reply\",\"payload\":null,\"waitId\":\"w-page\"}', '2000-01-01T00:00:00+00:00', "
       "'2000-01-01T00:00:00+00:00');"
       "UPDATE runs SET status = 'pending'");
  script_ = {answer("Done.")};
  // Through the executor's entry, which records a failed attempt's end.
  ExecutorSteps entry = default_executor_steps();
  entry.run_job = [this](const ClaimedJob& claimed, const framework::CancellationToken& token) {
    return run_job(claimed, token, steps());
  };
  auto resumed = claim_next("resume_wait");
  ASSERT_TRUE(resumed);
  (void)execute_claimed_job(*resumed, token_, entry);
  EXPECT_EQ(tools_run_, c.tools_run);
  EXPECT_EQ(text("SELECT status FROM runs"), c.run_status);
  EXPECT_EQ(text("SELECT status FROM tool_executions"), c.tool_status);
  if (*c.model_hears) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM output_items WHERE role = 'tool' AND content_json LIKE '%" +
                    std::string(c.model_hears) + "%'"),
              1);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE status IN ('queued', 'claimed')"), 0) << "no job left to repeat";
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_attempts WHERE status = 'running'"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    NewestWait, JobRunnerAnsweredEarlierTest,
    ::testing::Values(
        AnsweredEarlierCase{"Answered", "", {"mystery_tool"}, "completed", "completed", "file text"},
        AnsweredEarlierCase{"Cancelled", "cancelled", {}, "completed", "failed",
                            "Tool execution cancelled because its wait was cancelled."},
        AnsweredEarlierCase{"Expired", "expired", {}, "completed", "failed",
                            "Tool execution cancelled because its wait expired."},
        AnsweredEarlierCase{"StillPending", "pending", {}, "failed", "cancelled", ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(JobRunnerTest, UserReplyBecomesTheQuestionsResult) {
  ProviderTurnResult ask;
  ask.tool_calls = true;
  ask.message.content.push_back(
      providers::ToolCallPart{"call_q", "request_user_input", json::Json{{"question", "Which city?"}}, {}});
  script_ = {ask};
  ASSERT_TRUE(run_job(job_, token_, steps()).has_value());
  ASSERT_EQ(text("SELECT kind FROM run_waits"), "human_reply");
  EXPECT_TRUE(tools_run_.empty()) << "the runtime asks, no tool runs";

  resolve_pending_wait(db_, job_.run_id, "reply", json::Json{{"text", "Oslo"}});
  script_ = {answer("Oslo it is.")};
  ASSERT_TRUE(run_resumed(steps()).has_value());
  EXPECT_EQ(text("SELECT status FROM tool_executions"), "completed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM output_items WHERE role = 'tool' AND content_json LIKE '%Oslo%'"), 1);
  EXPECT_EQ(text("SELECT status FROM runs"), "completed");
  EXPECT_TRUE(tools_run_.empty());
}

std::ptrdiff_t open_descriptors() { return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}); }

// A run that stops to ask the user ends its attempt by handing it to the
// wait, not through a finalize. What the model streamed before its call was
// journalled on a connection of the attempt's own; each stop used to keep
// that connection (two file descriptors) open for the life of the process,
// so a long session of approvals and questions piled them up.
TEST_F(JobRunnerTest, AnAttemptHandedToAWaitKeepsNoDatabaseConnectionOpen) {
  constexpr int STOPS = 40;
  ExecutorSteps entry = default_executor_steps();
  entry.run_job = [this](const ClaimedJob& claimed, const framework::CancellationToken& token) {
    auto s = steps();
    s.provider_turn = [claimed, model = s.provider_turn](const store::RunRecord& run,
                                                         const framework::CancellationToken& call) {
      const streaming::ClaimedJob stream{claimed.job_id,    claimed.run_id,    claimed.attempt_id,
                                         claimed.worker_id, claimed.thread_id, claimed.kind};
      EXPECT_TRUE(streaming::append_streaming_journal_text_delta(stream, run, std::nullopt, "Let me check.").has_value());
      return model(run, call);
    };
    return run_job(claimed, token, s);
  };
  ClaimedJob current = job_;
  std::ptrdiff_t after_first = 0;
  for (int i = 0; i < STOPS; ++i) {
    // An approval and a question for the user, turn about.
    const bool approval = i % 2 == 0;
    script_ = {approval ? tool_call(fmt::format("call_{}", i), "mystery_tool")
                        : tool_call(fmt::format("call_{}", i), "request_user_input", {{"question", "Which city?"}})};
    auto done = execute_claimed_job(current, token_, entry);
    ASSERT_TRUE(done.has_value()) << done.error();
    ASSERT_EQ(run_status(), "waiting");
    if (i == 0) after_first = open_descriptors();
    resolve_pending_wait(db_, job_.run_id, approval ? "reject" : "reply", json::Json{{"text", "Oslo"}});
    auto next = claim_next("resume_wait");
    ASSERT_TRUE(next);
    current = *next;
  }
  EXPECT_LT(open_descriptors() - after_first, STOPS / 2)
      << "the attempts that stopped for the user still hold database connections";
  EXPECT_EQ(provider_calls_, STOPS);
}

// Arguments a provider marked as not JSON never reach a tool, whichever
// route the tool takes (built-in, one that needs approval, the runtime's own
// agent tools): the model reads the parse error and its corrected call runs.
class JobRunnerMarkedArgumentsTest : public JobRunnerTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(JobRunnerMarkedArgumentsTest, ACallWithArgumentsThatWereNotJsonIsAnsweredWithTheErrorAndNotRun) {
  const std::string tool = GetParam();
  script_ = {tool_call("bad", tool, providers::invalid_tool_arguments_marker("unexpected end of input")),
             tool_call("good", "zarvo_fs_read"), answer("Read it.")};
  auto done = run_job(job_, token_, steps());
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(tools_run_, std::vector<std::string>{"zarvo_fs_read"}) << "only the corrected call runs";
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_waits"), 0);
  EXPECT_EQ(text("SELECT json_extract(outcome_json, '$.error') FROM tool_executions WHERE call_id = 'bad'"),
            "Invalid tool arguments JSON for '" + tool + "': unexpected end of input");
  EXPECT_EQ(count("SELECT COUNT(*) FROM output_items WHERE role = 'tool' AND content_json LIKE "
                  "'%Invalid tool arguments JSON for%' AND content_json LIKE '%\"isError\":true%'"),
            1);
  EXPECT_EQ(text("SELECT status FROM runs"), "completed");
}

INSTANTIATE_TEST_SUITE_P(Routes, JobRunnerMarkedArgumentsTest,
                         ::testing::Values("zarvo_fs_read", "mystery_tool", "manage_agent", "request_user_input"));

// What the model said does not count when the stream was cut short or the
// run was cancelled while it spoke.
TEST_F(JobRunnerTest, AnswerThatMustNotCountIsDropped) {
  auto cut = tool_call("call_1", "zarvo_fs_read");
  cut.usage = store::AttemptTokenUsage{};
  cut.usage->finish_reason = "length";
  cut.usage->totals.output_tokens = 9;
  script_ = {cut};
  ASSERT_TRUE(run_job(job_, token_, steps()).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM tool_executions"), 0) << "a cut-off tool call never runs";
  EXPECT_TRUE(tools_run_.empty());
  EXPECT_NE(text("SELECT error_json FROM run_attempts").find("output token limit"), std::string::npos);
  EXPECT_EQ(count("SELECT output_tokens FROM run_attempts"), 9);
}

// An answer asking for more calls than any model asks at once runs none of
// them: each would be stored, run and shown.
TEST_F(JobRunnerTest, AnAnswerOfTooManyCallsRunsNone) {
  auto flood = tool_call("call_0", "zarvo_fs_read");
  for (std::size_t i = 1; i <= MAX_TOOL_CALLS_PER_ANSWER; ++i) {
    flood.message.content.push_back(
        providers::ToolCallPart{"call_" + std::to_string(i), "zarvo_fs_read", json::Json::object(), {}});
  }
  script_ = {flood};
  ASSERT_TRUE(run_job(job_, token_, steps()).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM tool_executions"), 0);
  EXPECT_TRUE(tools_run_.empty());
  EXPECT_NE(text("SELECT error_json FROM run_attempts")
                .find("The model asked for 1001 tool calls in one answer; at most 1000 are run from one answer"),
            std::string::npos);
}

TEST_F(JobRunnerTest, CancelDuringTheCallDiscardsTheAnswer) {
  auto s = steps();
  s.provider_turn = [this](const store::RunRecord&, const framework::CancellationToken&)
      -> std::expected<ProviderTurnResult, std::string> {
    exec("UPDATE runs SET status = 'cancelling'");
    return answer("too late");
  };
  ASSERT_TRUE(run_job(job_, token_, s).has_value());
  EXPECT_EQ(text("SELECT status FROM runs"), "cancelled");
  EXPECT_EQ(count("SELECT COUNT(*) FROM output_items WHERE role = 'assistant'"), 0);
}

// The first worker stored a finished model turn (its call not yet run) and
// was streaming the next, whose call the page was already shown, when it
// stopped beating: its lease ran out and another worker took the job over.
// The finished call runs; the one cut off mid-stream does not, the model is
// asked again.
TEST_F(JobRunnerTest, AJobTakenOverFromAStalledWorkerRunsOnlyTheCallsItsModelFinished) {
  auto s = steps();
  ProviderMessage finished;
  finished.role = "assistant";
  finished.content.push_back(providers::ToolCallPart{"call_done", "zarvo_fs_read", json::Json{{"path", "a"}}, {}});
  ASSERT_TRUE(persist_provider_tool_calls(job_, finished, {}, s.servers).has_value());
  EXPECT_FALSE(upsert_streaming_tool_preview(run_record(), "call_half", "not_loaded", "unknown", std::nullopt));

  exec("UPDATE jobs SET lease_expires_at = '2000-01-01T00:00:00+00:00'");
  auto reclaimed = scheduler::reclaim_expired_jobs(std::nullopt, std::nullopt);
  ASSERT_TRUE(reclaimed.has_value()) << reclaimed.error();
  ASSERT_EQ(reclaimed->job_ids, std::vector<std::string>{job_.job_id});
  auto taken_over = claim_next();
  ASSERT_TRUE(taken_over);
  script_ = {answer("It says hi.")};
  auto done = run_job(*taken_over, token_, s);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(tools_run_, std::vector<std::string>{"zarvo_fs_read"});
  EXPECT_EQ(provider_calls_, 1);
  EXPECT_EQ(text("SELECT group_concat(call_id || ':' || status, ',') FROM (SELECT * FROM tool_executions "
                 "ORDER BY call_id)"),
            "call_done:completed,call_half:cancelled");
  EXPECT_EQ(text("SELECT status FROM runs"), "completed");
}

// Some services number their calls afresh in each answer: a call id an
// earlier turn of the run used is a new call, run and answered in its turn.
// A preview cut off by a stop, cancelled since, does not keep the retried
// turn's call of the same id from running.
TEST_F(JobRunnerTest, ACallIdAnEarlierTurnUsedIsANewCall) {
  EXPECT_FALSE(upsert_streaming_tool_preview(run_record(), "c1", "zarvo_fs_read", "zarvo", std::nullopt));
  exec("UPDATE tool_executions SET status = 'cancelled'");
  script_ = {tool_call("c1", "zarvo_fs_read"), tool_call("c1", "zarvo_fs_read"), answer("Both read.")};
  auto done = run_job(job_, token_, steps());
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(tools_run_, (std::vector<std::string>{"zarvo_fs_read", "zarvo_fs_read"}));
  EXPECT_EQ(text("SELECT group_concat(turn || ':' || status, ',') FROM "
                 "(SELECT * FROM tool_executions ORDER BY turn, status)"),
            "1:cancelled,1:completed,2:completed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM output_items WHERE role = 'tool'"), 2);
  EXPECT_EQ(text("SELECT status FROM runs"), "completed");
}

TEST_F(JobRunnerTest, StepLimitStopsALoopingModel) {
  snapshot(R"({"model": "gpt-4o", "settings": {"maxStepCount": 2}})");
  script_ = {tool_call("c1", "zarvo_fs_read"), tool_call("c2", "zarvo_fs_read"), tool_call("c3", "zarvo_fs_read")};
  auto done = run_job(job_, token_, steps());
  ASSERT_FALSE(done.has_value());
  EXPECT_NE(done.error().find("step limit of 2"), std::string::npos) << done.error();
  EXPECT_EQ(provider_calls_, 2);

  // A configuration without a limit still ends after the default 100 calls;
  // so does one whose limit is zero.
  for (const char* config : {R"({"model": "gpt-4o"})", R"({"model": "gpt-4o", "settings": {"maxStepCount": 0}})"}) {
    SCOPED_TRACE(config);
    exec("UPDATE runs SET status = 'running', turn_count = 0");
    snapshot(config);
    script_.clear();
    provider_calls_ = 0;
    for (int i = 0; i < 101; ++i) script_.push_back(tool_call(fmt::format("d{}", i), "zarvo_fs_read"));
    auto unlimited = run_job(job_, token_, steps());
    ASSERT_FALSE(unlimited.has_value());
    EXPECT_NE(unlimited.error().find("step limit of 100"), std::string::npos) << unlimited.error();
    EXPECT_EQ(provider_calls_, 100);
  }
}

TEST_F(JobRunnerTest, RefusesBeforeCallingTheModel) {
  exec("UPDATE runs SET status = 'cancelling'");
  ASSERT_TRUE(run_job(job_, token_, steps()).has_value());
  EXPECT_EQ(text("SELECT status FROM runs"), "cancelled");
  EXPECT_EQ(provider_calls_, 0);

  exec("UPDATE runs SET status = 'running'");
  snapshot(R"({"model": "llama-3"})");
  auto unknown = run_job(job_, token_, steps());
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "unable to resolve provider for model llama-3");
}

}  // namespace
}  // namespace zarvo::runtime::executor::testing
