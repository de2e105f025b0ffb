// Reviews through the job loop: a sandbox call whose writes need the user's
// review parks the run; the answer settles the writes without running the
// code again. A file change approved with an edited input runs with that
// input, once it passed its checks.
#include <gtest/gtest.h>

#include "commands/agent/core/app_adapters/tool_names.h"
#include "scripted_job_fixture.h"
#include "wait_resolution.h"

namespace zarvo::runtime::executor::testing {
namespace {

using json::Json;

// Tests drive the job loop through steps() and then read what it did from two places: the vectors
// the steps fill, and the database rows the loop leaves.
class ReviewResumptionTest : public ScriptedJobTest {
 protected:
  // The base fixture is set up before snapshot() is called, and each test then starts from the
  // same model setting.
  void SetUp() override {
    ScriptedJobTest::SetUp();
    snapshot(R"({"model": "gpt-4o"})");
  }

  // The lambdas capture the fixture and read its members when called, not when built. A test can
  // therefore change tool_result_, settled_ or the script between the first run and the resume,
  // and steps from both calls record into the same vectors. They must not outlive the fixture.
  JobRunnerSteps steps() {
    JobRunnerSteps s;
    s.provider_turn = [this](const store::RunRecord&, const framework::CancellationToken&)
        -> std::expected<ProviderTurnResult, std::string> { return next_turn(); };
    // The name's prefix decides the server: zarvo_bash belongs to "zarvo", files:export to
    // "files", and a name with neither prefix has no server.
    s.servers = [](std::string_view name) -> std::optional<std::string> {
      if (name.starts_with("zarvo_")) return std::string("zarvo");
      if (name.starts_with("files:")) return std::string("files");
      return std::nullopt;
    };
    // File writes ask first, as writes outside the trusted folders do.
    s.auto_approved = [](std::string_view, const store::ToolExecutionRecord& e) {
      // The name is made canonical before it is compared, so a delete asked for as zarvo_fs_delete
      // has to wait as well. zarvo_bash is approved here, so a wait after a sandbox call comes
      // from its result and not from the call.
      return commands::agent::core::canonical_tool_name(e.tool_name) != "zarvo_fs_write";
    };
    // Each run adds one entry, so the size of ran_with_ is the number of times a tool ran. A call
    // without arguments is recorded as a null value.
    s.run_tool = [this](const store::ToolExecutionRecord& e, std::string_view, bool, const framework::CancellationToken&) {
      ran_with_.push_back(e.args.value_or(Json()));
      return ToolRunResult{tool_result_, false};
    };
    // Stands in for the part that applies the writes. It records the decision and answers with the
    // statuses in settled_, whatever ids were asked for, so a test sets both sides independently.
    s.write_back_review = [this](const SandboxWriteBackDecision& decision)
        -> std::expected<SandboxWriteBackReviewResult, std::string> {
      decisions_.push_back(decision);
      Json requests = Json::array();
      for (const auto& [id, status] : settled_) requests.push_back({{"id", id}, {"status", status}});
      return SandboxWriteBackReviewResult{decision.execution_id, requests};
    };
    return s;
  }

  // Returns the newest tool message as raw JSON text, which is why the tests search it for a
  // phrase instead of comparing it whole.
  std::string tool_message() {
    return text("SELECT content_json FROM output_items WHERE role = 'tool' ORDER BY sequence DESC LIMIT 1");
  }

  Json tool_result_ = Json{{"ok", true}};
  std::vector<Json> ran_with_;
  std::vector<SandboxWriteBackDecision> decisions_;
  // Pairs of request id and status that the review step reports back. A test sets them before it
  // resumes the run.
  std::vector<std::pair<std::string, std::string>> settled_;
};

// The execution id is padded with spaces on purpose: the wait and the decision must both carry the
// trimmed "ex1". The two pending requests are what make the result need a review.
const Json SANDBOX_RESULT = json::parse(R"({"executionId":" ex1 ","ok":true,"stdout":"wrote 2 files",
  "writeBackRequests":[{"id":"r1","status":"pending","path":"a.txt"},{"id":"r2","status":"pending","path":"b.txt"}]})")
                                .value();

// The sandbox call itself runs to its end. Only its result holds the run back, so one tool run and
// a waiting execution are expected together.
TEST_F(ReviewResumptionTest, SandboxWritesParkTheRunOnAReviewWait) {
  tool_result_ = SANDBOX_RESULT;
  // Only one turn is scripted, because the run has to stop before the model is asked again.
  script_ = {tool_call("call_s", "zarvo_bash", {{"code", "write()"}})};
  // Parking is a normal end for run_job, so it returns a value and the waiting state shows only in
  // the database.
  ASSERT_TRUE(run_job(job_, token_, steps()).has_value());
  EXPECT_EQ(ran_with_.size(), 1u);
  EXPECT_EQ(text("SELECT status FROM runs"), "waiting");
  EXPECT_EQ(text("SELECT status FROM tool_executions"), "waiting");
  // The target is the trimmed execution id, and the number in the description is the count of
  // pending requests.
  EXPECT_EQ(text("SELECT kind || '|' || target_kind || '|' || target_ref || '|' || description FROM run_waits"),
            "tool_approval|user|ex1|Review 2 sandbox write-back request(s)");
  EXPECT_EQ(text("SELECT json_extract(request_payload_json, '$.approvalType') || '|' || "
                 "json_extract(request_payload_json, '$.requestIds') FROM run_waits"),
            R"(sandbox_write_back_review|["r1","r2"])");
  // The pending count is saved with the outcome, so the review's state can be read from the
  // execution as well as from the wait.
  EXPECT_EQ(text("SELECT json_extract(outcome_json, '$.writeBackReview') FROM tool_executions"),
            R"({"pending":2,"status":"pending_user_approval"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_events WHERE type IN ('tool.waiting', 'wait.created', 'run.waiting') "
                  "AND json_extract(payload_json, '$.approvalType') = 'sandbox_write_back_review'"),
            3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM output_items WHERE role = 'tool'"), 0) << "no result before the review";
}

// A process that cannot apply reviewed writes does not ask for a review the
// user could never settle: the job fails at once.
TEST_F(ReviewResumptionTest, SandboxWritesWithoutAReviewerFailInsteadOfWaiting) {
  tool_result_ = SANDBOX_RESULT;
  script_ = {tool_call("call_s", "zarvo_bash", {{"code", "write()"}})};
  auto s = steps();
  // Only the review step is taken away; the tool still runs and returns the same two pending
  // writes.
  s.write_back_review = nullptr;
  auto ran = run_job(job_, token_, s);
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error(), "sandbox write-back review is not available in this process");
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_waits"), 0);
  // The status is only required not to be waiting, since a waiting run would need an answer that
  // nothing here could act on.
  EXPECT_NE(text("SELECT status FROM runs"), "waiting");
}

TEST_F(ReviewResumptionTest, OnlyTheSandboxPutsWritesUpForReview) {
  // Another server's result naming a sandbox execution is an ordinary result.
  tool_result_ = SANDBOX_RESULT;
  // The second scripted turn is needed because the result goes straight to the model and the run
  // carries on to its answer.
  script_ = {tool_call("call_m", "files:export", {{"q", 1}}), answer("Exported.")};
  ASSERT_TRUE(run_job(job_, token_, steps()).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_waits"), 0);
  EXPECT_EQ(text("SELECT status FROM tool_executions"), "completed");
  EXPECT_EQ(text("SELECT status FROM runs"), "completed");
  EXPECT_TRUE(decisions_.empty());
}

// `settled` is what the review step reports, while `decided_ids` and `reviewed_texts` are what the
// loop must hand to it. Keeping them apart lets a case approve one request and still get statuses
// for both.
struct WriteBackCase {
  std::string name;
  std::string action;
  Json payload;
  std::vector<std::pair<std::string, std::string>> settled;
  bool reject;
  std::vector<std::string> decided_ids;
  std::map<std::string, std::string> reviewed_texts;
  std::string tool_status;
  std::string model_hears;
};

// The fixture is already a test class through its base, so only the parameter interface is added.
class WriteBackAnswerTest : public ReviewResumptionTest, public ::testing::WithParamInterface<WriteBackCase> {};

// The order matters: the first run must park before there is a wait to resolve, and the answer
// must be stored before the run is resumed.
TEST_P(WriteBackAnswerTest, AnswerSettlesTheWritesWithoutRunningTheCodeAgain) {
  const auto& c = GetParam();
  tool_result_ = SANDBOX_RESULT;
  script_ = {tool_call("call_s", "zarvo_bash", {{"code", "write()"}})};
  ASSERT_TRUE(run_job(job_, token_, steps()).has_value());
  ASSERT_EQ(text("SELECT status FROM runs"), "waiting");

  resolve_pending_wait(db_, job_.run_id, c.action, c.payload);
  settled_ = c.settled;
  // The resumed run needs only the model's closing answer. The tool call belongs to the first turn
  // and is not asked for again.
  script_ = {answer("Done.")};
  auto resumed = run_resumed(steps());
  ASSERT_TRUE(resumed.has_value()) << resumed.error();

  EXPECT_EQ(ran_with_.size(), 1u) << "the sandbox code ran once, before the review";
  // Stops the test here if no decision was made, because the lines below index the first one.
  ASSERT_EQ(decisions_.size(), 1u);
  EXPECT_EQ(decisions_[0].execution_id, "ex1");
  EXPECT_EQ(decisions_[0].reject, c.reject);
  // The user's picks are filtered: " r2 ", "" and 5 leave only r2, trimmed. When the payload names
  // no ids, as in the other two cases, the decision covers both pending requests.
  EXPECT_EQ(decisions_[0].request_ids, c.decided_ids);
  EXPECT_EQ(decisions_[0].reviewed_text_by_request_id, c.reviewed_texts);
  EXPECT_EQ(text("SELECT status FROM tool_executions"), c.tool_status);
  EXPECT_NE(tool_message().find(c.model_hears), std::string::npos) << tool_message();
  EXPECT_NE(tool_message().find("wrote 2 files"), std::string::npos) << "the stored result is kept";
  EXPECT_EQ(text("SELECT status FROM runs"), "completed");
}

// A rejection still closes the tool call as completed, since refusing the writes is a valid
// outcome; a failed write closes it as failed. In both cases the run itself completes, because the
// model gets a result to answer. The case names become part of the test names.
INSTANTIATE_TEST_SUITE_P(
    Answers, WriteBackAnswerTest,
    ::testing::Values(
        WriteBackCase{"approve_picked",
                      "approve",
                      Json{{"approvalType", "sandbox_write_back_review"},
                           {"requestIds", {" r2 ", "", 5}},
                           {"reviewedTextByRequestId", {{"r2", "edited text"}}}},
                      {{"r1", "pending"}, {"r2", "applied"}},
                      false,
                      {"r2"},
                      {{"r2", "edited text"}},
                      "completed",
                      "Sandbox finished. 1 write-back request(s) applied to linked folders."},
        WriteBackCase{"reject_all",
                      "reject",
                      Json::object(),
                      {{"r1", "rejected"}, {"r2", "rejected"}},
                      true,
                      {"r1", "r2"},
                      {},
                      "completed",
                      "Sandbox finished. 2 write-back request(s) rejected by the user; linked-folder files were not "
                      "changed."},
        WriteBackCase{"approve_failed",
                      "approve",
                      Json::object(),
                      {{"r1", "applied"}, {"r2", "failed"}},
                      false,
                      {"r1", "r2"},
                      {},
                      // An error result: the call closes failed, and the model
                      // still hears the failure as its result.
                      "failed",
                      "Sandbox finished, but 1 write-back request(s) failed."}),
    [](const auto& info) { return info.param.name; });

// An error from the review step reaches the caller word for word, and the execution keeps its
// waiting state instead of being closed with a result that was never reached.
TEST_F(ReviewResumptionTest, ReviewThatCannotBeSettledFailsTheJobAndKeepsTheExecutionWaiting) {
  tool_result_ = SANDBOX_RESULT;
  script_ = {tool_call("call_s", "zarvo_bash", {{"code", "write()"}})};
  ASSERT_TRUE(run_job(job_, token_, steps()).has_value());
  resolve_pending_wait(db_, job_.run_id, "approve");
  auto s = steps();
  // The return type is spelled out because the body returns only an unexpected value, from which
  // the expected type could not be deduced.
  s.write_back_review = [](const SandboxWriteBackDecision&) -> std::expected<SandboxWriteBackReviewResult, std::string> {
    return std::unexpected(std::string("write-back request r1 changed on disk"));
  };
  auto resumed = run_resumed(s);
  ASSERT_FALSE(resumed.has_value());
  EXPECT_EQ(resumed.error(), "write-back request r1 changed on disk");
  EXPECT_EQ(text("SELECT status FROM tool_executions"), "waiting");
  EXPECT_EQ(ran_with_.size(), 1u);
}

// The approval of a file write carries the user's review of the change.
TEST_F(ReviewResumptionTest, ApprovedFileChangeRunsWithTheReviewedInput) {
  // Unlike the sandbox call, a file write waits before it runs, so nothing has been recorded when
  // the first run ends.
  script_ = {tool_call("call_f", "zarvo_fs_write", {{"path", "notes.md"}, {"content", "draft"}})};
  ASSERT_TRUE(run_job(job_, token_, steps()).has_value());
  ASSERT_EQ(text("SELECT json_extract(request_payload_json, '$.approvalType') FROM run_waits"), "file_change_review");
  // Both ids are read back from the database because the approval must name this very wait and
  // execution.
  const auto wait_id = text("SELECT id FROM run_waits");
  const auto execution_id = text("SELECT id FROM tool_executions");

  // The call is named here by the execution id behind the prefix. The reviewed input has no
  // content, which this mode allows: the original "draft" is kept, and checksum c1 is added to it
  // as expectedHash.
  resolve_pending_wait(db_, job_.run_id, "approve",
                       Json{{"approvalType", "file_change_review"},
                            {"waitId", wait_id},
                            {"toolCallId", "tool_interaction:" + execution_id},
                            {"reviewedInput", {{"path", "notes.md"}, {"checksum", "c1"}}},
                            {"mode", "all_selected_no_edits"}});
  script_ = {answer("Written.")};
  auto resumed = run_resumed(steps());
  ASSERT_TRUE(resumed.has_value()) << resumed.error();
  ASSERT_EQ(ran_with_.size(), 1u);
  EXPECT_EQ(ran_with_[0], (Json{{"path", "notes.md"}, {"content", "draft"}, {"expectedHash", "c1"}}))
      << "the unedited change, guarded by the hash the user reviewed";
  EXPECT_EQ(text("SELECT status FROM tool_executions"), "completed");
  EXPECT_EQ(text("SELECT status FROM runs"), "completed");
}

// A delete asked for through its alias is reviewed as the delete it is: the
// wait shows the arguments the tool runs with, and the page's approval of
// them (the shown arguments, guarded by the reviewed hash) runs the delete.
TEST_F(ReviewResumptionTest, ApprovedDeleteMadeThroughItsAliasRuns) {
  script_ = {tool_call("call_d", "zarvo_fs_delete", {{"path", "old.md"}})};
  ASSERT_TRUE(run_job(job_, token_, steps()).has_value());
  ASSERT_EQ(text("SELECT json_extract(request_payload_json, '$.approvalType') FROM run_waits"), "file_change_review");
  // The wait already shows "operation":"delete", which the model never sent, so the user sees what
  // the alias stands for.
  auto shown = json::parse(text("SELECT json_extract(request_payload_json, '$.args') FROM run_waits"));
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(*shown, (Json{{"path", "old.md"}, {"operation", "delete"}}));

  // The approval is built from the shown arguments, so it keeps the delete operation. Without it
  // the review would read as an update and be refused for a delete.
  Json reviewed = *shown;
  reviewed["checksum"] = "c1";
  resolve_pending_wait(db_, job_.run_id, "approve",
                       Json{{"approvalType", "file_change_review"},
                            {"waitId", text("SELECT id FROM run_waits")},
                            {"toolCallId", "call_d"},
                            {"reviewedInput", reviewed},
                            {"mode", "all_selected_no_edits"}});
  script_ = {answer("Deleted.")};
  auto resumed = run_resumed(steps());
  ASSERT_TRUE(resumed.has_value()) << resumed.error();
  ASSERT_EQ(ran_with_.size(), 1u);
  // The operation served the review and is not passed on to the tool, while the reviewed checksum
  // arrives as expectedHash.
  EXPECT_EQ(ran_with_[0], (Json{{"path", "old.md"}, {"expectedHash", "c1"}}));
  EXPECT_EQ(text("SELECT status FROM runs"), "completed");
}

// Wait id and call id match, and the manual edit has both content and a hash guard, so the path is
// the one thing that can stop it.
TEST_F(ReviewResumptionTest, FileChangeReviewForAnotherFileStopsTheJobBeforeTheWrite) {
  script_ = {tool_call("call_f", "zarvo_fs_write", {{"path", "notes.md"}, {"content", "draft"}})};
  ASSERT_TRUE(run_job(job_, token_, steps()).has_value());
  resolve_pending_wait(db_, job_.run_id, "approve",
                       Json{{"approvalType", "file_change_review"},
                            {"waitId", text("SELECT id FROM run_waits")},
                            {"toolCallId", "call_f"},
                            {"reviewedInput", {{"path", "../secrets.txt"}, {"content", "x"}, {"checksum", "c1"}}},
                            {"mode", "manual_edit"}});
  // No new turn is scripted, because the check has to fail before the model is asked again.
  auto resumed = run_resumed(steps());
  ASSERT_FALSE(resumed.has_value());
  EXPECT_EQ(resumed.error(), "reviewed file input path does not match original tool input");
  EXPECT_TRUE(ran_with_.empty());
  // The count covers the first run and the resumed one, so it also shows that the refusal came
  // before the tool was marked as started.
  EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_events WHERE type = 'tool.started'"), 0);
}

}  // namespace
}  // namespace zarvo::runtime::executor::testing
