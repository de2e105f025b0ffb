// A thread's life through a real `zarvo --headless` process: turns recorded,
// branched, edited and deleted, with the page's projections following.
#include <gtest/gtest.h>

#include "json/json.h"
#include "support/bridge_process.h"
#include "support/temp_dir.h"

namespace zarvo::commands::runtime::run_control {
namespace {

using json::Json;
using zarvo::testing::BridgeProcess;

// Drives a thread through a separate process with the commands the page uses, so that storage,
// projection and events are checked together. The fixture wraps calls that must succeed, reads a
// thread as rows of "role:text" and counts the summary events sent so far. The test records two
// turns, splits off a copy, edits the first question and deletes the second turn. Later steps use
// ids from earlier answers, so their order matters.
class RunControlEndToEnd : public ::testing::Test {
 protected:
  Json ok(const std::string& cmd, const Json& input) {
    auto answer = zarvo.call(cmd, Json{{"input", input}});
    EXPECT_TRUE(answer.contains("ok")) << cmd << ": " << answer.dump();
    // A failed call is reported by the check above and yields null here, so the test carries on.
    return answer.value("ok", Json());
  }
  // The texts of the thread's rows as the page shows them, "role:text".
  std::vector<std::string> rows(const std::string& thread) {
    auto answer = zarvo.call("runtime_get_thread_projection", Json{{"threadId", thread}});
    std::vector<std::string> out;
    for (const auto& row : answer["ok"]["projection"]["rows"]) {
      out.push_back(row["role"].get<std::string>() + ":" + row["text"].get<std::string>());
    }
    return out;
  }
  // Summary updates sent for the thread so far.
  std::size_t summaries(const std::string& thread) {
    std::size_t n = 0;
    // Counts from the start of the process, so callers compare with an earlier count instead of
    // expecting a fixed number.
    for (const auto& e : zarvo.events()) {
      if (e["event"] == "runtime-thread-summaries" && e["payload"]["threadId"] == thread) ++n;
    }
    return n;
  }
  Json turn(const std::string& thread, const std::string& question, const std::string& reply) {
    return ok("runtime_create_completed_turn", Json{{"conversationId", thread}, {"targetKind", "assistant"},
                                                    {"targetAgentId", "a1"}, {"task", question},
                                                    {"userText", question}, {"assistantText", reply}});
  }

  zarvo::testing::TempDir home;
  // Has to stay below home: members are built in order and destroyed in reverse, so the directory
  // object exists before the process object and outlasts it.
  BridgeProcess zarvo{home.path()};
};

TEST_F(RunControlEndToEnd, RecordBranchEditAndDelete) {
  auto entry = ok("runtime_create_thread", Json{{"name", "Trip"}, {"assistantUuid", "a1"}});
  const std::string thread = entry["threadId"];
  auto first = turn(thread, "Where to?", "Lisbon.");
  auto second = turn(thread, "When?", "In May.");
  // Later steps need this id, so the test stops here if it is absent.
  ASSERT_TRUE(second["runId"].is_string());
  EXPECT_EQ(rows(thread),
            (std::vector<std::string>{"user:Where to?", "assistant:Lisbon.", "user:When?", "assistant:In May."}));
  // At least one update is expected per recorded turn; more are allowed.
  EXPECT_GE(summaries(thread), 2u);

  // The split keeps the thread up to and including the target, here the second question, so the
  // copy lacks the answer "In May."
  auto branch = ok("runtime_branch_thread", Json{{"threadId", thread}, {"action", "split"},
                                                 {"target", {{"kind", "output_item"},
                                                             {"id", second["userOutputItemId"]}}}});
  const std::string copy = branch["threadId"];
  EXPECT_NE(copy, thread);
  // Splitting starts no run, so there is no run id to report.
  EXPECT_EQ(branch["runId"], nullptr);
  EXPECT_EQ(rows(copy), (std::vector<std::string>{"user:Where to?", "assistant:Lisbon.", "user:When?"}));
  EXPECT_GE(summaries(copy), 1u);

  const auto before_edit = summaries(thread);
  EXPECT_EQ(ok("runtime_edit_user_message", Json{{"messageId", first["userOutputItemId"]}, {"text", " Where now? "}}),
            (Json{{"messageId", first["userOutputItemId"]}, {"runId", first["runId"]}, {"threadId", thread}}));
  EXPECT_EQ(rows(thread)[0], "user:Where now?");
  // The edit must announce itself with at least one further summary.
  EXPECT_GT(summaries(thread), before_edit);
  // The branch holds its own copy.
  EXPECT_EQ(rows(copy)[0], "user:Where to?");

  // Calls the process directly, since ok would count the expected error as a failure. Without the
  // first reply, "Where now?" and "When?" would be two user rows in a row.
  auto refused = zarvo.call("runtime_delete_message",
                            Json{{"input", {{"threadId", thread}, {"target", {{"kind", "run"}, {"id", first["runId"]}}}}}});
  EXPECT_EQ(refused["error"], "Deleting this message would leave adjacent messages with the same role.");
  const auto before_delete = summaries(thread);
  // Deleting the whole second turn is allowed, as the first question and its answer still
  // alternate.
  auto deleted = ok("runtime_delete_message",
                    Json{{"threadId", thread}, {"target", {{"kind", "turn"}, {"id", second["runId"]}}}});
  EXPECT_EQ(deleted["deletedRunIds"], Json::array({second["runId"]}));
  EXPECT_EQ(rows(thread), (std::vector<std::string>{"user:Where now?", "assistant:Lisbon."}));
  EXPECT_GT(summaries(thread), before_delete);
  // Recording, editing and deleting turns has left no context items on the thread.
  EXPECT_EQ(ok("runtime_list_thread_context_items", Json{{"threadId", thread}}), (Json{{"items", Json::array()}}));
}

}  // namespace
}  // namespace zarvo::commands::runtime::run_control
