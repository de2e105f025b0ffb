// The manage_agent tool over real runs: listing, checking and cancelling
// child runs, and the child summary.
#include <gtest/gtest.h>

#include "runtime/agents/agent_management.h"
#include "runtime_store/store_fixture.h"

namespace zarvo::runtime::store::testing {
namespace {

using agents::ManageAgentToolArgs;

// Each helper call hands the same token_ to the tool, so a test that cancels the token affects
// every call it makes afterwards.
class ManageAgentTest : public StoreTest {
 protected:
  agents::ManageAgentResult call(const RunRecord& run, std::string action, std::optional<std::string> agent = {}) {
    return agents::execute_manage_agent_tool(run, {std::move(action), std::move(agent)}, token_);
  }
  // Flattens a result to one string so that success, a text error and cancellation can all be
  // compared with EXPECT_EQ. The error is a variant: its string alternative is returned as it is,
  // and anything else reads as "cancelled".
  static std::string error_of(const agents::ManageAgentResult& result) {
    if (result) return "no error";
    const auto* text = std::get_if<std::string>(&result.error());
    return text ? *text : "cancelled";
  }
  framework::CancellationToken token_;
};

TEST_F(ManageAgentTest, ListAndCheckShowChildrenWithTheirQuestionAndResult) {
  auto parent = make_run("run_p", "c1", "running");
  auto empty = call(parent, "list");
  ASSERT_TRUE(empty.has_value()) << error_of(empty);
  EXPECT_EQ(json::dump(*empty), R"({"action":"list","children":[],"success":true})");

  make_run("run_a", "c1", "waiting", "run_p");
  make_run("run_b", "c1", "completed", "run_p");
  // The creation times put run_a (3) before run_b (5), which is the order the listing is checked
  // in. Neither update touches updated_at, so both children still show the fixture's timestamp.
  ASSERT_TRUE(db_.execute("UPDATE runs SET result_json = ?1, created_at = ?2 WHERE id = 'run_b'",
                          R"({"result":"r","textPreview":"preview"})", at(5)));
  ASSERT_TRUE(db_.execute("UPDATE runs SET config_snapshot_json = ?1, created_at = ?2 WHERE id = 'run_a'",
                          R"({"assistantId":"asst_1","assistantName":"Scout"})", at(3)));
  // run_a has two waits, and only the human_reply one carries a message. The approval wait must
  // not hide it: pendingQuestion has to come out as "Which city?".
  make_wait("wait_approval", "run_a", "tool_approval", "user");
  make_wait("wait_q", "run_a", "human_reply", "user");
  ASSERT_TRUE(db_.execute("UPDATE run_waits SET request_payload_json = ?1, created_at = ?2 WHERE id = 'wait_q'",
                          R"({"message":"Which city?"})", at(2)));
  auto listed = call(parent, "list");
  ASSERT_TRUE(listed.has_value()) << error_of(listed);
  // The whole array is compared as text, so child order and key order both count. The result shown
  // for run_b is its textPreview, "preview", and not the "r" stored under result.
  EXPECT_EQ(json::dump((*listed)["children"]),
            R"([{"agentId":"run_a","assistantId":"asst_1","assistantName":"Scout","pendingQuestion":"Which city?",)"
            R"("runId":"run_a","status":"waiting","updatedAt":"2026-01-01T00:00:00+00:00"},)"
            R"({"agentId":"run_b","assistantId":null,"assistantName":null,"result":"preview","runId":"run_b",)"
            R"("status":"completed","updatedAt":"2026-01-01T00:00:00+00:00"}])");

  // Scope: a direct child, a child of an earlier run of the conversation, or neither.
  make_run("run_old", "c1", "completed");
  // run_old shares conversation c1 with run_p, which makes its child a historical one.
  // run_elsewhere has a parent too, but sits in c2 and so matches neither scope.
  make_run("run_old_child", "c1", "completed", "run_old");
  make_run("run_elsewhere", "c2", "completed", "run_x_parent");
  struct Case {
    std::string agent;
    std::string scope_or_error;
  };
  const std::string not_child = "is not a direct child of run run_p and is not a historical child run in the same "
                                "conversation";
  // run_old is in the right conversation but has no parent, so being in the conversation is not
  // enough without being a child run.
  for (const auto& c : std::vector<Case>{{"run_b", "direct_child"},
                                         {"run_old_child", "conversation_history"},
                                         {"run_old", "run run_old " + not_child},
                                         {"run_elsewhere", "run run_elsewhere " + not_child}}) {
    auto checked = call(parent, "check", c.agent);
    EXPECT_EQ(checked ? (*checked)["scope"].get<std::string>() : error_of(checked), c.scope_or_error) << c.agent;
  }
  EXPECT_TRUE(error_of(call(parent, "check", "run_missing")).starts_with("failed to load child run run_missing: "));
}

TEST_F(ManageAgentTest, CancelStopsOnlyADirectChild) {
  auto parent = make_run("run_p", "c1", "running");
  make_run("run_a", "c1", "waiting", "run_p");
  make_run("run_old", "c1", "completed");
  make_run("run_old_child", "c1", "waiting", "run_old");
  // Cancel is stricter than check: a child of an earlier run in the conversation can be inspected
  // but not stopped. The count proves that the refusal left its row waiting.
  EXPECT_EQ(error_of(call(parent, "cancel", "run_old_child")), "run run_old_child is not a direct child of run run_p");
  EXPECT_EQ(count("SELECT COUNT(*) FROM runs WHERE id = 'run_old_child' AND status = 'waiting'"), 1);

  auto cancelled = call(parent, "cancel", "run_a");
  ASSERT_TRUE(cancelled.has_value()) << error_of(cancelled);
  // The status is checked in the reply, in the nested child summary and in the stored row, so a
  // summary taken before the cancellation would fail here.
  EXPECT_EQ((*cancelled)["status"], "cancelled");
  EXPECT_EQ((*cancelled)["agent"]["status"], "cancelled");
  EXPECT_EQ(count("SELECT COUNT(*) FROM runs WHERE id = 'run_a' AND status = 'cancelled'"), 1);
}

TEST_F(ManageAgentTest, BadArgumentsAndACancelledRunAreRefused) {
  auto parent = make_run("run_p", "c1", "running");
  EXPECT_EQ(error_of(call(parent, "check")), "agentId is required for manage_agent check");
  EXPECT_EQ(error_of(call(parent, "cancel")), "agentId is required for manage_agent cancel");
  // Action names are case-sensitive, so "List" is not taken for "list".
  EXPECT_EQ(error_of(call(parent, "List")), "Unsupported manage_agent action `List`");
  // This comes last because the token stays cancelled; the argument errors above could not be told
  // apart from cancellation after it.
  token_.cancel();
  EXPECT_EQ(error_of(call(parent, "list")), "cancelled");
}

}  // namespace
}  // namespace zarvo::runtime::store::testing
