// The memory tools through runs of a real `zarvo --headless`: the user's
// OpenAI key from the settings store, embeddings from the same loopback server
// as the model.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "runtime_headless_fixture.h"

namespace zarvo::testing {
namespace {

using json::Json;
using namespace std::chrono_literals;

// A vector that counts the word "coffee" and the other words of the input.
std::optional<ScriptedResponse> answer_embeddings(const RecordedRequest& request) {
  // Nothing returned for other paths lets model requests go on to the answers each test queues.
  if (request.path != "/v1/embeddings") return std::nullopt;
  const Json body = request.json_body();
  // The key must be the one SetUp writes to user.json, so an embedding asked for with another key,
  // or without a text input, gets a 401 and the test's checks on stored memories fail.
  if (request.header("authorization") != "Bearer sk-user-key" || !body.is_object() || !body["input"].is_string()) {
    return ScriptedResponse::json(401, R"({"error":{"message":"Incorrect API key provided"}})");
  }
  double coffee = 0, other = 0;
  std::istringstream words(body["input"].get<std::string>());
  // The conditional picks which counter to raise. Words split on white space and must match
  // exactly: "likes coffee" gives {1, 1}, "coffee" gives {1, 0}, and "coffee." would count as
  // another word.
  for (std::string word; words >> word;) (word == "coffee" ? coffee : other) += 1;
  const Json answer{{"object", "list"},
                    {"data", Json::array({{{"object", "embedding"}, {"index", 0}, {"embedding", {coffee, other}}}})},
                    {"model", body.value("model", "")},
                    {"usage", {{"prompt_tokens", 1}, {"total_tokens", 1}}}};
  return ScriptedResponse::json(200, answer.dump());
}

class MemoryToolRuns : public RuntimeHeadlessTest {
 protected:
  // The key file and the server's address are put in place before the base SetUp, and zarvo() is
  // used only after it. A failed ASSERT here also keeps the test body from running.
  void SetUp() override {
    std::filesystem::create_directories(data_dir());
    // The temporary stream closes at the end of this statement, so the file is fully written
    // before the next line.
    std::ofstream(data_dir() / "user.json") << R"({"state":{"apiKeys":{"openai":{"key":"sk-user-key","active":true}}}})";
    extra_env_["ZARVO_OPENAI_BASE_URL"] = server_.base_url();
    RuntimeHeadlessTest::SetUp();
    // Two assistants offering memory, stored as the page stores them.
    Json assistants = Json::object();
    for (const char* id : {"assistant-1", "assistant-2"}) {
      assistants[id] = {{"uuid", id}, {"name", id}, {"model", "custom:fake-model"}, {"prompt", "Be terse."},
                        {"defaultMemory", true}};
    }
    const Json stored =
        zarvo().call("plugin:store|set", {{"path", "assistants.json"}, {"key", "state"}, {"value", assistants}});
    ASSERT_TRUE(stored.contains("ok")) << stored.dump();
    ASSERT_TRUE(std::filesystem::exists(data_dir() / "assistants.json"));
    // The check for unanswered tool calls comes first, so a model request that leaves one out is
    // refused before the embedding answer is considered.
    server_.check_requests([](const RecordedRequest& request) {
      if (auto refused = refuse_unanswered_tool_calls(request)) return refused;
      return answer_embeddings(request);
    });
  }

  // Both runs offer the same two tools; only assistantId differs, and that is what the refusal in
  // the test turns on.
  Json snapshot(const std::string& assistant) const {
    Json tools = Json::array({function_tool("zarvo_memory_manage", "Manage memory", {{"action", {{"type", "string"}}}}),
                              function_tool("zarvo_memory_recall", "Recall memory", {{"query", {{"type", "string"}}}})});
    Json config = config_snapshot(tools);
    config["assistantId"] = assistant;
    return config;
  }

  // COALESCE turns a call without an outcome into "-", so a failed search prints something
  // readable.
  std::string outcome(const std::string& run_id, const std::string& call_id) {
    return query_text("SELECT COALESCE(outcome_json, '-') FROM tool_executions WHERE run_id = '" + run_id +
                      "' AND call_id = '" + call_id + "'");
  }

};

TEST_F(MemoryToolRuns, ManageThenRecallThenAForeignIdIsRefused) {
  // The three answers are taken in order, one per model request: create, recall, then the closing
  // text. Recall must follow create or there is no memory to find.
  server_.enqueue(FAKE_MODEL_PATH,
                  streamed_tool_call("call_m1", "zarvo_memory_manage",
                                     {{"action", "create"}, {"name", "Drink"}, {"content", "likes coffee"}}));
  server_.enqueue(FAKE_MODEL_PATH, streamed_tool_call("call_m2", "zarvo_memory_recall", {{"query", "coffee"}}));
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Remembered."}, 0ms));
  const auto run = start_interaction("thread-mem1", "Remember that I like coffee.", snapshot("assistant-1"));
  ASSERT_TRUE(wait_run_status(run, "completed")) << zarvo().stderr_text();

  // The length 8 fits the two components of answer_embeddings at four bytes each, so a vector of
  // another size there changes this number.
  EXPECT_EQ(query_text("SELECT name || ':' || assistant_uuid || ':' || length(embedding) FROM memories"),
            "Drink:assistant-1:8");
  const std::string id = query_text("SELECT uuid FROM memories");
  EXPECT_NE(outcome(run, "call_m1").find("Memory 'Drink' created successfully"), std::string::npos)
      << outcome(run, "call_m1");
  const std::string recalled = outcome(run, "call_m2");
  EXPECT_NE(recalled.find("Found 1 memories matching 'coffee'"), std::string::npos) << recalled;
  EXPECT_NE(recalled.find("\"id\":\"" + id + "\""), std::string::npos) << recalled;
  EXPECT_NE(recalled.find("similarity"), std::string::npos) << recalled;
  EXPECT_TRUE(projected("thread-mem1", "Found 1 memories")) << "no projection carries the recall result";
  // Two embeddings, the memory's and the query's, both with the user's key.
  std::size_t embeddings = 0;
  for (const auto& request : server_.requests()) embeddings += request.path == "/v1/embeddings";
  EXPECT_EQ(embeddings, 2u);

  // Another assistant names the memory by its id: refused, nothing changes.
  const std::string before = query_text("SELECT content || assistant_uuid || updated_at FROM memories");
  server_.enqueue(FAKE_MODEL_PATH,
                  streamed_tool_call("call_m3", "zarvo_memory_manage",
                                     {{"action", "update"}, {"memory_id", id}, {"content", "likes tea"}}));
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Could not."}, 0ms));
  const auto foreign = start_interaction("thread-mem2", "Change that memory.", snapshot("assistant-2"));
  // The run still completes although its tool call fails: the error is the call's outcome, and the
  // model's next answer ends the turn.
  ASSERT_TRUE(wait_run_status(foreign, "completed")) << zarvo().stderr_text();
  const std::string refused = outcome(foreign, "call_m3");
  // The other assistant's memory is reported as a missing row, not as one it may not touch.
  EXPECT_NE(refused.find("Error: Failed to fetch memory: Query returned no rows"), std::string::npos) << refused;
  EXPECT_NE(refused.find("TOOL_ERROR"), std::string::npos) << refused;
  // Comparing updated_at as well catches a write that left the content the same.
  EXPECT_EQ(query_text("SELECT content || assistant_uuid || updated_at FROM memories"), before);
  EXPECT_TRUE(projected("thread-mem2", "Failed to fetch memory")) << "no projection carries the refusal";
}

}  // namespace
}  // namespace zarvo::testing
