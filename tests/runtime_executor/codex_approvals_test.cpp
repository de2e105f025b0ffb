// Codex approval requests as waits: reading the request, the wait written,
// a repeated request that reuses the pending wait (and still suspends the
// run), the guard against a cancel that came first, and the answers sent.
#include <gtest/gtest.h>

#include "claimed_job_fixture.h"
#include "runtime/executor/codex_approvals.h"
#include "runtime/store/run_waits.h"

namespace zarvo::runtime::executor::testing {
namespace {

json::Json msg(const std::string& text) { return json::parse(text).value(); }

class CodexApprovalsTest : public ClaimedJobTest {
 protected:
  // Begins with a space so it can follow a table name directly, and callers append further
  // conditions with " AND".
  std::string where_run() const { return " WHERE run_id = '" + job_.run_id + "'"; }
};

// A plain TEST under its own suite name: reading a request needs no database, and GoogleTest does
// not allow TEST and TEST_F to share a suite.
TEST(CodexApprovalReadingTest, IdsIdentitiesAndTitles) {
  // A usable id is a JSON integer that fits a signed 64-bit value. Text, a fraction and a missing
  // id are refused, and so is 9223372036854775808, which is one above the largest such value and
  // must not wrap round to a negative id.
  for (const char* bad : {R"({"id":"7","method":"item/fileChange/requestApproval"})",
                          R"({"id":7.5,"method":"item/fileChange/requestApproval"})",
                          R"({"method":"item/fileChange/requestApproval"})",
                          R"({"id":9223372036854775808,"method":"item/fileChange/requestApproval"})"}) {
    auto request = read_codex_approval_request(msg(bad));
    ASSERT_FALSE(request) << bad;
    EXPECT_EQ(request.error(), "Codex approval request missing id");
  }
  struct Case {
    std::string params;
    std::string identity;
  };
  // The identity is the first non-blank string among itemId and approvalId, and otherwise is made
  // from the request id. Blankness is judged on the trimmed text, but the value is kept as sent: "
  // i1 " keeps its spaces. The number 5 is no string, so that case falls back to
  // "codex-request-7".
  const Case cases[] = {
      {R"({})", "codex-request-7"},
      {R"({"itemId":"  ","approvalId":"ap1"})", "ap1"},
      {R"({"itemId":" i1 ","approvalId":"ap1"})", " i1 "},
      {R"({"approvalId":5})", "codex-request-7"},
  };
  for (const auto& c : cases) EXPECT_EQ(codex_approval_identity(7, msg(c.params)), c.identity) << c.params;

  // A negative id is valid, and its sign follows the dash of the prefix, giving
  // "codex-request--3". The turn id is taken from the nested turn object here, as there is no
  // turnId.
  auto permissions = read_codex_approval_request(
      msg(R"({"id":-3,"method":"item/permissions/requestApproval","params":{"itemId":"","turn":{"id":"t1"}}})"));
  ASSERT_TRUE(permissions) << permissions.error();
  EXPECT_EQ(permissions->title, "Codex requests additional permissions");
  // The target keeps the empty itemId as it came; the fallback applies to the identity alone.
  EXPECT_EQ(permissions->target_ref, "");
  // Compared as one text, so an added, missing or renamed key fails here. These keys are read
  // again when the wait is answered or matched with a replay.
  EXPECT_EQ(json::dump(permissions->payload),
            R"({"approvalType":"codex_permissions","codexApprovalIdentity":"codex-request--3",)"
            R"("codexMethod":"item/permissions/requestApproval","codexParams":{"itemId":"","turn":{"id":"t1"}},)"
            R"("codexRequestId":-3,"codexTurnId":"t1","sdk":"codex"})");
  // A request without params is still accepted, and an unknown turn leaves the key out instead of
  // storing an empty value.
  auto command = read_codex_approval_request(msg(R"({"id":1,"method":"item/commandExecution/requestApproval"})"));
  ASSERT_TRUE(command);
  EXPECT_EQ(command->title, "Codex requests approval to run a command");
  EXPECT_EQ(command->payload["approvalType"], "codex_command_execution");
  EXPECT_FALSE(command->payload.contains("codexTurnId"));
}

// The streaming message that shows the approval is in the wait from the
// commit that makes it pending: a decision taken at once resumes into it.
TEST_F(CodexApprovalsTest, TheWaitNamesTheStreamingMessageFromItsFirstCommit) {
  auto created = runtime_agent_sdk_create_wait(
      job_, run_record(), msg(R"({"id":4,"method":"item/commandExecution/requestApproval","params":{"itemId":"i1"}})"),
      std::string("out_shown"));
  ASSERT_TRUE(created) << created.error();
  // Read from the row rather than from the returned payload, since a resume may depend on what was
  // committed.
  EXPECT_EQ(text("SELECT json_extract(request_payload_json, '$.streamOutputItemId') FROM run_waits WHERE id = '" +
                 created->wait_id + "'"),
            "out_shown");
}

TEST_F(CodexApprovalsTest, ARequestSuspendsTheRunOnANewWait) {
  auto created = runtime_agent_sdk_create_wait(
      job_, run_record(), msg(R"({"id":4,"method":"item/fileChange/requestApproval","params":{"itemId":"i1","turnId":"t1"}})"));
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->outcome, CodexWaitOutcome::Created);
  EXPECT_EQ(run_status(), "waiting");
  // The attempt and the job end as completed although the run only waits. The worker gives up its
  // claim here, and the decision is later carried on by a new claim.
  EXPECT_EQ(text("SELECT status FROM run_attempts WHERE id = '" + job_.attempt_id + "'"), "completed");
  EXPECT_EQ(text("SELECT status FROM jobs WHERE id = '" + job_.job_id + "'"), "completed");
  // call_id and target_ref both come from the itemId, and the description is the title derived
  // from the method.
  EXPECT_EQ(text("SELECT kind || '|' || target_kind || '|' || call_id || '|' || target_ref || '|' || description "
                 "FROM run_waits WHERE id = '" + created->wait_id + "'"),
            "tool_approval|tool|i1|i1|Codex requests approval for file changes");
  // The pending dependency is what records that this wait blocks the run, so it has to exist along
  // with the wait.
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_dependencies WHERE dependency_id = '" + created->wait_id +
                  "' AND relation = 'blocking_wait' AND status = 'pending'"),
            1);
  // One event for the wait and one each for the run, the attempt and the job, so the change can be
  // followed from the event log.
  EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_events" + where_run() +
                  " AND type IN ('wait.created', 'run.waiting', 'attempt.completed', 'job.completed')"),
            4);
}

TEST_F(CodexApprovalsTest, ARepeatedRequestReusesThePendingWaitAndStillSuspendsTheRun) {
  auto first = runtime_agent_sdk_create_wait(
      job_, run_record(), msg(R"({"id":4,"method":"item/commandExecution/requestApproval","params":{"itemId":"i1"}})"));
  ASSERT_TRUE(first) << first.error();
  // The first request ended the claim. Without making the rows live again the second one would be
  // treated as a lost claim, not as a repeat.
  reclaim();
  auto again = runtime_agent_sdk_create_wait(
      job_, run_record(), msg(R"({"id":8,"method":"item/commandExecution/requestApproval","params":{"itemId":"i1"}})"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->outcome, CodexWaitOutcome::Reused);
  EXPECT_EQ(again->wait_id, first->wait_id);
  // Request ids differ, 4 and 8, but the item is the same, so there is one approval to decide and
  // one wait.created event.
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_waits" + where_run()), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_events" + where_run() + " AND type = 'wait.created'"), 1);
  // The run waits again: a turn that went on would complete it under a
  // pending approval.
  EXPECT_EQ(run_status(), "waiting");
  EXPECT_EQ(text("SELECT status FROM run_attempts WHERE id = '" + job_.attempt_id + "'"), "completed");
  auto wait = store::get_run_wait(db_, first->wait_id);
  ASSERT_TRUE(wait);
  // The reused wait takes over the newer id, because the decision has to answer the request Codex
  // is waiting on now.
  EXPECT_EQ(wait->request_payload["codexRequestId"], 8);
}

TEST_F(CodexApprovalsTest, OnlyCodexApprovalWaitsAreDuplicates) {
  store::RunWaitRecord wait;
  wait.kind = "tool_approval";
  wait.call_id = "i1";
  wait.request_payload = msg(R"({"sdk":"codex","codexRequestId":3})");
  // One match is enough: "i1" fits by call id although 9 is not the stored request id, and 3 fits
  // by request id although the call differs.
  EXPECT_TRUE(is_duplicate_codex_approval_wait(wait, "i1", 9));
  EXPECT_TRUE(is_duplicate_codex_approval_wait(wait, "other", 3));
  EXPECT_FALSE(is_duplicate_codex_approval_wait(wait, "other", 9));
  // Kind and sdk are conditions on top of the match. These two waits agree on both call and
  // request id and are still not duplicates.
  auto human = wait;
  human.kind = "human_reply";
  EXPECT_FALSE(is_duplicate_codex_approval_wait(human, "i1", 3));
  auto foreign = wait;
  foreign.request_payload = msg(R"({"codexRequestId":3})");
  EXPECT_FALSE(is_duplicate_codex_approval_wait(foreign, "i1", 3));
}

TEST_F(CodexApprovalsTest, ACancelThatCameFirstWins) {
  exec("UPDATE runs SET status = 'cancelling' WHERE id = '" + job_.run_id + "'");
  auto cancelled = runtime_agent_sdk_create_wait(
      job_, run_record(), msg(R"({"id":4,"method":"item/fileChange/requestApproval","params":{"itemId":"i1"}})"));
  // Losing to a cancel is a normal outcome and not an error, so the caller must look at the
  // outcome before it treats the run as suspended.
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_EQ(cancelled->outcome, CodexWaitOutcome::Cancelled);
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_waits" + where_run()), 0);
  EXPECT_EQ(run_status(), "cancelling");
  // Nothing may be half done: the attempt stays as it was, and whoever handles the cancel finds
  // the rows untouched.
  EXPECT_EQ(text("SELECT status FROM run_attempts WHERE id = '" + job_.attempt_id + "'"), "running");

  // A claim taken over by another worker is lost the same way.
  exec("UPDATE runs SET status = 'running' WHERE id = '" + job_.run_id + "'");
  // job_ still says "w1", so the owner in the row no longer agrees. The run was set back to
  // running first so that ownership alone decides this case.
  exec("UPDATE jobs SET claimed_by = 'w2' WHERE id = '" + job_.job_id + "'");
  auto lost = runtime_agent_sdk_create_wait(
      job_, run_record(), msg(R"({"id":4,"method":"item/fileChange/requestApproval","params":{"itemId":"i1"}})"));
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->outcome, CodexWaitOutcome::Cancelled);
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_waits" + where_run()), 0);
}

TEST_F(CodexApprovalsTest, AnswersForTheUsersDecision) {
  struct Case {
    std::string method;
    std::string action;
    std::string params;
    std::string answer;
  };
  // Actions are matched with their exact case, so "Approve" is unknown and declines. An approval
  // for the session is sent as acceptForSession if availableDecisions lists it, and otherwise
  // shrinks to a plain accept, as with "approve_session" here. A permissions request gets an empty
  // grant for the turn whether it was approved or rejected.
  const Case cases[] = {
      {"item/permissions/requestApproval", "approve", "{}", R"({"permissions":{},"scope":"turn"})"},
      {"item/permissions/requestApproval", "reject", "{}", R"({"permissions":{},"scope":"turn"})"},
      {"item/fileChange/requestApproval", "allow", "{}", R"({"decision":"accept"})"},
      {"item/fileChange/requestApproval", "Approve", "{}", R"({"decision":"decline"})"},
      {"item/commandExecution/requestApproval", "cancel", "{}", R"({"decision":"cancel"})"},
      {"item/commandExecution/requestApproval", "approve_session", R"({"availableDecisions":["accept","decline"]})",
       R"({"decision":"accept"})"},
      {"item/commandExecution/requestApproval", "trust", R"({"availableDecisions":["accept","acceptForSession"]})",
       R"({"decision":"acceptForSession"})"},
      {"item/commandExecution/requestApproval", "acceptForSession", "{}", R"({"decision":"accept"})"},
      {"item/other", "allow", "{}", "unsupported Codex approval method `item/other` for wait w1"},
  };
  for (const auto& c : cases) {
    CodexResumeContext context{"w1", c.action,
                               {{"codexMethod", c.method}, {"codexParams", msg(c.params)}, {"codexRequestId", 3}}};
    auto answer = codex_approval_answer(context, std::nullopt);
    // The answer column holds either the JSON sent or the error text, so refused methods fit in
    // the same table.
    EXPECT_EQ(answer ? json::dump(answer->second) : answer.error(), c.answer) << c.method << " " << c.action;
    if (answer) {
      EXPECT_EQ(answer->first, 3);
    }
  }
  // The stored id 3.5 is not rounded. Without another id the answer fails, as it could not be
  // addressed to a request; the id 12 passed by the caller takes its place.
  CodexResumeContext fraction{"w1", "allow", msg(R"({"codexMethod":"item/fileChange/requestApproval","codexRequestId":3.5})")};
  auto missing = codex_approval_answer(fraction, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Codex wait w1 missing codexRequestId");
  auto given = codex_approval_answer(fraction, 12);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->first, 12);
  CodexResumeContext no_method{"w1", "allow", msg(R"({"codexRequestId":3})")};
  EXPECT_EQ(codex_approval_answer(no_method, std::nullopt).error(), "Codex wait w1 missing codexMethod");
}

TEST_F(CodexApprovalsTest, ReplayedRequestsAreRecognisedAndTheirIdStored) {
  auto created = runtime_agent_sdk_create_wait(
      job_, run_record(), msg(R"({"id":4,"method":"item/fileChange/requestApproval","params":{"itemId":"i1","turnId":"t1"}})"));
  ASSERT_TRUE(created) << created.error();
  // Holds the payload as returned at creation, with request id 4 and turn "t1". The calls below
  // compare with this copy, even after the row has changed.
  CodexResumeContext context{created->wait_id, "allow", created->payload};
  struct Case {
    std::string message;
    bool matches;
  };
  // Equal request ids match even with empty params. Under a new id both the item and the turn must
  // agree, so "t2" or "i2" alone is enough to refuse. An id sent as text is refused although item
  // and turn fit.
  const Case cases[] = {
      {R"({"id":4,"params":{}})", true},
      {R"({"id":9,"params":{"itemId":"i1","turnId":"t1"}})", true},
      {R"({"id":9,"params":{"itemId":"i1","turnId":"t2"}})", false},
      {R"({"id":"9","params":{"itemId":"i1","turnId":"t1"}})", false},
      {R"({"id":9,"params":{"itemId":"i2","turnId":"t1"}})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(matches_replayed_codex_approval(msg(c.message), context), c.matches) << c.message;

  // The new id goes into the stored wait together with the turn id, here found in the nested turn
  // object, so "t1" becomes "t9".
  ASSERT_TRUE(persist_replayed_codex_request_id(context, msg(R"({"id":9,"params":{"itemId":"i1","turn":{"id":"t9"}}})")));
  auto stored = store::get_run_wait(db_, created->wait_id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->request_payload["codexRequestId"], 9);
  EXPECT_EQ(stored->request_payload["codexTurnId"], "t9");
  // The same id as stored, or no usable id, writes nothing.
  exec("UPDATE run_waits SET request_payload_json = '{}' WHERE id = '" + created->wait_id + "'");
  // The row was emptied as a marker: a write of any kind would show in it. Id 4 equals the one in
  // the context, and "x" is not an integer.
  ASSERT_TRUE(persist_replayed_codex_request_id(context, msg(R"({"id":4})")));
  ASSERT_TRUE(persist_replayed_codex_request_id(context, msg(R"({"id":"x"})")));
  EXPECT_EQ(text("SELECT request_payload_json FROM run_waits WHERE id = '" + created->wait_id + "'"), "{}");
}

}  // namespace
}  // namespace zarvo::runtime::executor::testing
