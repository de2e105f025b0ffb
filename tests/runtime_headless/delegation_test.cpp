// Delegation end to end through a real `zarvo --headless`: the model of a
// run spawns a sub-agent, the child run is claimed and answered by the model
// on its own, and its result wakes the parent, which then completes.
#include <gtest/gtest.h>

#include "runtime_headless_fixture.h"

namespace zarvo::testing {
namespace {

using json::Json;
using namespace std::chrono_literals;

class RuntimeDelegation : public RuntimeHeadlessTest {
 protected:
  // A parent's configuration that offers spawn_agent with "Helper" as its
  // one sub-agent, on the same connection.
  Json parent_with_helper() const {
    const Json spawn_tool = function_tool("spawn_agent", "Start another assistant",
                                          {{"assistant", {{"type", "string"}}}, {"task", {{"type", "string"}}}});
    Json child_config = config_snapshot();
    child_config["assistantName"] = "Helper";
    Json parent_config = config_snapshot(Json::array({spawn_tool}));
    parent_config["subagents"] =
        Json::array({{{"assistantId", "helper-1"}, {"assistantName", "Helper"}, {"configSnapshot", child_config}}});
    return parent_config;
  }

  // A parent run whose spawned Helper is streaming a reply that never ends:
  // the parent's id, then the child's.
  std::pair<std::string, std::string> start_parent_with_working_child(const std::string& thread) {
    server_.enqueue(FAKE_MODEL_PATH, streamed_tool_call("call_s", "spawn_agent",
                                                        {{"assistant", "@helper"}, {"task", "Take forever."}}));
    server_.enqueue(FAKE_MODEL_PATH, stalled_answer("Working on "));
    const auto parent = start_interaction(thread, "Ask the helper.", parent_with_helper());
    EXPECT_TRUE(eventually("SELECT COUNT(*) FROM streaming_output_journal j JOIN runs r ON r.id = j.run_id "
                           "WHERE r.parent_run_id = '" + parent + "'"))
        << zarvo().stderr_text();
    return {parent, query_text("SELECT id FROM runs WHERE parent_run_id = '" + parent + "'")};
  }

  // Whether `messages` answer the spawn call with a result mentioning `text`.
  static bool spawn_answered(const Json& messages, const std::string& text) {
    for (const auto& m : messages) {
      if (m["role"] == "tool" && m.value("tool_call_id", "") == "call_s" && mentions(m, text)) return true;
    }
    return false;
  }
};

TEST_F(RuntimeDelegation, SpawnedChildAnswersAndItsResultCompletesTheParent) {
  const Json spawn_tool = function_tool("spawn_agent", "Start another assistant",
                                        {{"assistant", {{"type", "string"}}}, {"task", {{"type", "string"}}}});
  // The sub-agent's frozen configuration: the same connection, its own
  // instructions. The settings stores hold no assistants, so this one is used.
  Json child_config = config_snapshot();
  child_config["system"] = "You write short notes.";
  child_config["assistantName"] = "Writer";
  Json parent_config = config_snapshot(Json::array({spawn_tool}));
  parent_config["subagents"] =
      Json::array({{{"assistantId", "writer-1"}, {"assistantName", "Writer"}, {"configSnapshot", child_config}}});

  server_.enqueue(FAKE_MODEL_PATH, streamed_tool_call("call_s", "spawn_agent",
                                                      {{"assistant", "@writer"}, {"task", "Draft a greeting."}}));
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Hello ", "everyone."}, 0ms));
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"The writer says: Hello everyone."}, 0ms));
  const auto parent = start_interaction("thread-d", "Get me a greeting from the writer.", parent_config);
  ASSERT_FALSE(parent.empty());

  ASSERT_TRUE(wait_run_status(parent, "completed", 40s)) << zarvo().stderr_text();
  const auto child = query_text("SELECT id FROM runs WHERE parent_run_id = '" + parent + "'");
  ASSERT_FALSE(child.empty());
  EXPECT_EQ(query_text("SELECT status FROM runs WHERE id = '" + child + "'"), "completed");
  EXPECT_EQ(query_text("SELECT output_text FROM output_items WHERE role = 'assistant' AND run_id = '" + child + "'"),
            "Hello everyone.");
  EXPECT_EQ(query_text("SELECT output_text FROM output_items WHERE role = 'assistant' AND run_id = '" + parent +
                       "' ORDER BY sequence DESC LIMIT 1"),
            "The writer says: Hello everyone.");
  EXPECT_EQ(query_text("SELECT status FROM tool_executions WHERE run_id = '" + parent + "'"), "completed");
  EXPECT_EQ(query_text("SELECT config_snapshot_json FROM runs WHERE id = '" + child + "'").find("local-connection-key"),
            std::string::npos)
      << "the child's stored configuration carries no key either";

  // The child's own model call: its instructions, the task, the connection's key.
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].header("authorization"), FAKE_CONNECTION_KEY);
  auto child_messages = requests[1].json_body()["messages"];
  EXPECT_TRUE(mentions(child_messages, "You write short notes.")) << child_messages.dump();
  EXPECT_TRUE(mentions(child_messages.back(), "Draft a greeting.")) << child_messages.dump();
  EXPECT_FALSE(mentions(child_messages, "Get me a greeting")) << "the child sees its task, not the parent's thread";

  // The parent's second call carries the child's result as the spawn's result.
  bool heard = false;
  const auto parent_messages = requests[2].json_body()["messages"];
  for (const auto& m : parent_messages) {
    heard = heard || (m["role"] == "tool" && m.value("tool_call_id", "") == "call_s" && mentions(m, child) &&
                      mentions(m, "Hello everyone.") && mentions(m, "completed"));
  }
  EXPECT_TRUE(heard) << parent_messages.dump();

  for (const auto& run : {parent, child}) {
    EXPECT_EQ(query_count("SELECT COUNT(*) FROM runtime_events WHERE type = 'run.completed' AND run_id = '" + run + "'"),
              1)
        << "run " << run << " finished exactly once";
  }
  EXPECT_EQ(query_count("SELECT COUNT(*) FROM run_attempts WHERE run_id = '" + parent + "'"), 2)
      << "the parent's first attempt closed when it suspended; the resume ran a second one";
  EXPECT_EQ(query_count("SELECT COUNT(*) FROM run_waits WHERE status = 'pending'"), 0);
}

TEST_F(RuntimeDelegation, CancelledChildResolvesItsParentsWaitAtOnce) {
  const auto [parent, child] = start_parent_with_working_child("thread-dc");
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"The helper was stopped."}, 0ms));

  auto cancelled = zarvo().call("runtime_cancel_run", {{"input", {{"runId", child}}}});
  ASSERT_TRUE(cancelled.contains("ok")) << cancelled.dump();
  ASSERT_TRUE(wait_run_status(parent, "completed", 15s)) << zarvo().stderr_text();
  EXPECT_EQ(query_text("SELECT status FROM runs WHERE id = '" + child + "'"), "cancelled");
  EXPECT_TRUE(spawn_answered(server_.last_request().json_body()["messages"], "cancelled"))
      << server_.last_request().body;
}

TEST_F(RuntimeDelegation, ParentCancelledWhileItsChildWorksThenTheThreadGoesOn) {
  const auto [parent, child] = start_parent_with_working_child("thread-pw");

  auto cancelled = zarvo().call("runtime_cancel_run", {{"input", {{"runId", parent}}}});
  ASSERT_TRUE(cancelled.contains("ok")) << cancelled.dump();
  ASSERT_TRUE(wait_run_status(parent, "cancelled", 8s)) << zarvo().stderr_text();
  // The cascade stops the child's stream too, through the worker's finalize.
  ASSERT_TRUE(wait_run_status(child, "cancelled", 8s)) << zarvo().stderr_text();
  EXPECT_EQ(query_text("SELECT json_extract(result_json, '$.code') FROM runs WHERE id = '" + child + "'"), "cancelled");
  EXPECT_EQ(query_count("SELECT COUNT(*) FROM run_waits WHERE status = 'pending'"), 0);

  // The next turn's history holds the spawn call with its synthetic result.
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Fine."}, 0ms));
  const auto next = start_interaction("thread-pw", "Never mind.", parent_with_helper());
  ASSERT_TRUE(wait_run_status(next, "completed", 15s))
      << query_text("SELECT error_json FROM runs WHERE id = '" + next + "'") << zarvo().stderr_text();
  EXPECT_TRUE(spawn_answered(server_.last_request().json_body()["messages"], "cancelled"))
      << server_.last_request().body;
}

}  // namespace
}  // namespace zarvo::testing
