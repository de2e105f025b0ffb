// Pausing a run on a tool approval wait, and the guards that keep a cancel
// or a lost claim from being overwritten.
#include <gtest/gtest.h>

#include "claimed_job_fixture.h"
#include "runtime/executor/tool_wait.h"

namespace zarvo::runtime::executor::testing {
namespace {

// Drives the pause functions against a claimed job and reads the tables back with SQL, so the
// checks cover the stored rows as well as the returned outcome. A database test adds a tool
// execution, pauses on it, then compares statuses, the wait and the events. The last two tests
// need no job: they call the request builders directly and check wording and payload. A change to
// a text can therefore fail in both places.
class ToolWaitTest : public ClaimedJobTest {};

TEST_F(ToolWaitTest, PauseHandsTheAttemptOff) {
  auto tool = add_tool_execution("zarvo_fs_patch", R"({"path": "a.txt"})");
  auto paused = runtime_executor_pause_for_tool_wait(job_, tool, "zarvo");
  ASSERT_TRUE(paused.has_value()) << paused.error();
  EXPECT_EQ(*paused, PauseOutcome::Paused);
  EXPECT_EQ(text("SELECT status FROM runs"), "waiting");
  EXPECT_EQ(text("SELECT status FROM tool_executions"), "waiting");
  // The job and its attempt finish while the run and the tool execution stay waiting, so a paused
  // run leaves no open job behind.
  EXPECT_EQ(text("SELECT status FROM jobs"), "completed");
  EXPECT_EQ(text("SELECT status FROM run_attempts"), "completed");
  EXPECT_EQ(text("SELECT json_extract(request_payload_json, '$.approvalType') FROM run_waits"), "file_change_review");
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_dependencies WHERE relation = 'blocking_wait' AND call_id = 'call_1'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_events WHERE type IN ('tool.waiting', 'wait.created', 'run.waiting', "
                  "'attempt.completed', 'job.completed')"),
            5);
}

TEST_F(ToolWaitTest, CancelOrLostClaimWinsOverThePause) {
  struct Case {
    const char* name;
    const char* sql;
  };
  const Case cases[] = {
      {"cancel landed first", "UPDATE runs SET status = 'cancelling'"},
      {"claim taken by another worker", "UPDATE jobs SET claimed_by = 'w2'"},
      {"job reclaimed", "UPDATE jobs SET status = 'queued', claimed_by = NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so each first puts the run and the job back. Without this the
    // 'cancelling' left by the first case would also stop the second, and the lost claim would go
    // untested.
    exec("UPDATE runs SET status = 'running'");
    exec("UPDATE jobs SET status = 'claimed', claimed_by = 'w1'");
    // The status query further down has no filter, so it must find only the execution added next.
    exec("DELETE FROM tool_executions");
    auto tool = add_tool_execution("lookup", "{}");
    const auto events_before = count("SELECT COUNT(*) FROM runtime_events");
    // The row changes while job_ keeps its old contents, so the pause can only notice the loss by
    // looking at the database.
    exec(c.sql);
    const auto run_status = text("SELECT status FROM runs");
    auto paused = runtime_executor_pause_for_tool_wait(job_, tool, "unknown");
    ASSERT_TRUE(paused.has_value()) << paused.error();
    // Losing the race is a normal outcome and not an error, and a lost claim reports the same
    // value as a cancel.
    EXPECT_EQ(*paused, PauseOutcome::Cancelled);
    EXPECT_EQ(text("SELECT status FROM runs"), run_status);
    EXPECT_EQ(text("SELECT status FROM tool_executions"), "running");
    EXPECT_EQ(count("SELECT COUNT(*) FROM run_waits"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_events"), events_before);
  }
}

TEST_F(ToolWaitTest, QuestionToTheUserWaitsForAReply) {
  const std::string question_args = R"({"question": " Which city? ", "data": [1]})";
  auto tool = add_tool_execution("request_user_input", question_args);
  store::ToolExecutionRecord execution;
  execution.id = tool;
  execution.tool_name = "request_user_input";
  execution.args = json::Json::parse(question_args);
  auto args = parse_request_user_input_args(execution);
  ASSERT_TRUE(args.has_value()) << args.error();
  auto paused = runtime_executor_pause_for_user_input(job_, execution, *args);
  ASSERT_TRUE(paused.has_value()) << paused.error();
  EXPECT_EQ(*paused, PauseOutcome::Paused);
  EXPECT_EQ(text("SELECT kind || ':' || target_kind || ':' || target_ref || ':' || description FROM run_waits"),
            "human_reply:user:user_response:Which city?");
  // The whole string is compared, so the key order, the explicit null reason and the absence of
  // other fields are all part of the check. The question is trimmed, while data passes through
  // unchanged.
  EXPECT_EQ(text("SELECT request_payload_json FROM run_waits"),
            R"({"data":[1],"message":"Which city?","question":"Which city?","reason":null,"title":"Waiting for your reply","toolName":"request_user_input"})");
  EXPECT_EQ(text("SELECT status FROM runs"), "waiting");
  // A question needs no approval of a tool, so its event names no execution. json_extract gives
  // NULL for a missing member as well as for a JSON null, so either form passes.
  EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_events WHERE type = 'run.waiting' AND "
                  "json_extract(payload_json, '$.toolExecutionId') IS NULL"),
            1);
}

TEST(ToolWaitRequestTest, UserQuestionWording) {
  struct Case {
    const char* name;
    executor::RequestUserInputToolArgs args;
    std::string description;  // "" when refused
    json::Json reason;
  };
  // The description is the trimmed reason, or the trimmed question when the reason is blank or
  // absent. The payload keeps the reason as given: " because " describes the wait as "because" but
  // is stored with its spaces. A blank question is refused even though a reason is there.
  const Case cases[] = {
      {"reason describes", {"Q?", std::string(" because "), std::nullopt}, "because", " because "},
      {"blank reason", {"Q?", std::string("  "), std::nullopt}, "Q?", "  "},
      {"no reason", {"  Q?\n", std::nullopt, std::nullopt}, "Q?", nullptr},
      {"blank question", {" \n ", std::string("why"), std::nullopt}, "", nullptr},
  };
  for (const auto& c : cases) {
    auto request = build_user_input_wait_request("request_user_input", c.args);
    if (c.description.empty()) {
      ASSERT_FALSE(request.has_value()) << c.name;
      EXPECT_EQ(request.error(), "request_user_input requires a non-empty question");
      continue;
    }
    ASSERT_TRUE(request.has_value()) << c.name;
    EXPECT_EQ(request->description, c.description) << c.name;
    EXPECT_EQ(request->request_payload["reason"], c.reason) << c.name;
    EXPECT_EQ(request->request_payload["question"], "Q?") << c.name;
  }
}

TEST(ToolWaitRequestTest, TextsAndApprovalTypes) {
  // Of the three loaded tools only the first survives: it is trimmed, while the number 3 and the
  // empty string are dropped.
  auto sandbox = build_tool_wait_request(
      "execute", "zarvo", json::Json::parse(R"({"loadedTools": [" gh.search ", 3, ""], "task": " find it "})"));
  EXPECT_EQ(sandbox.request_payload["approvalType"], "sandbox_mcp_bindings");
  EXPECT_EQ(sandbox.request_payload["message"],
            "The assistant wants to run sandbox code with MCP bindings:\n- gh.search\n\nTask: find it");
  EXPECT_EQ(sandbox.request_payload["mcpBindings"], json::Json::parse(R"(["gh.search"])"));

  auto memory = build_tool_wait_request("zarvo_memory_manage", "zarvo", json::Json::object());
  EXPECT_EQ(memory.kind, "memory_approval");
  EXPECT_EQ(memory.request_payload["approvalType"], "tool");
  EXPECT_EQ(memory.request_payload["title"], "Approve zarvo_memory_manage");

  // Arguments that are a plain string are shown as they are, without JSON quotes.
  auto other = build_tool_wait_request("zarvo_fs_write", "github", json::Json("raw args"));
  EXPECT_EQ(other.request_payload["approvalType"], "tool") << "only the built-in server's writes are file reviews";
  EXPECT_EQ(other.request_payload["message"], "The assistant wants to run `zarvo_fs_write` on `github` with arguments:\nraw args");
}

}  // namespace
}  // namespace zarvo::runtime::executor::testing
