// Chat-completion streams of the shapes real servers send beside the plain
// one, through a real `zarvo --headless`: the stored answer is what reading
// each chunk whole gives, and what the developer log shows of a streamed
// secret is masked.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "runtime_headless_fixture.h"

namespace zarvo::testing {
namespace {

using json::Json;
using namespace std::chrono_literals;

class ProviderChunks : public RuntimeHeadlessTest {
 protected:
  static std::string hex(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{:02X}", c);
    return out;
  }
  // A chunk whose first choice's delta is `delta`, given as JSON text.
  static std::string with_delta(const std::string& delta) {
    return R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"fake-model","choices":[{"index":0,"delta":)" +
           delta + R"(,"finish_reason":null}]})";
  }
  static std::string stop() { return completion_chunk(Json::object(), "stop"); }
  // One answer streaming `count` calls of the tool `name` (ids "call_0"...),
  // one chunk each, sent at once.
  static ScriptedResponse tool_calls_stream(int count, const std::string& name) {
    std::string body;
    for (int i = 0; i < count; ++i) {
      body += sse_data(with_delta(fmt::format(R"({{"tool_calls":[{{"index":{0},"id":"call_{0}","type":"function",)"
                                              R"("function":{{"name":{1},"arguments":"{{}}"}}}}]}})",
                                              i, json::quoted(name))));
    }
    body += sse_data(R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})") + sse_data("[DONE]");
    return ScriptedResponse::sse_raw({{std::chrono::milliseconds(0), body}});
  }
  // Waits for `run` to end (or to wait on a call) and expects it failed with
  // an error holding `text`.
  void expect_failed_with(const std::string& run, const std::string& text) {
    ASSERT_TRUE(eventually("SELECT (SELECT COUNT(*) FROM runs WHERE status IN ('completed', 'failed', 'paused') AND id = '" +
                               run + "') + (SELECT COUNT(*) FROM run_waits WHERE run_id = '" + run + "')",
                           180s))
        << zarvo().stderr_text();
    EXPECT_EQ(query_text("SELECT status FROM runs WHERE id = '" + run + "'"), "failed");
    const auto error = query_text("SELECT error_json FROM runs WHERE id = '" + run + "'");
    EXPECT_NE(error.find(text), std::string::npos) << error;
  }
};

TEST_F(ProviderChunks, OddChunksGiveTheAnswerOfTheWholeParse) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;  // before the closing "stop" chunk
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"escapes", {with_delta(R"({"content":"\"q\" \\ \/ \b\f\n\r\t \u00e9\u20AC."})")},
       "\"q\" \\ / \b\f\n\r\t \xc3\xa9\xe2\x82\xac."},
      {"a surrogate pair in one chunk", {with_delta(R"({"content":"smile \ud83d\ude00"})")}, "smile \xf0\x9f\x98\x80"},
      {"NUL", {with_delta(R"({"content":"a\u0000b"})")}, std::string("a\0b", 3)},
      {"huge numbers",
       {R"({"id":"c1","created":1e308,"n":123456789012345678901234567890123,"m":-0.0e-400,)"
        R"("choices":[{"index":0,"delta":{"content":"numbers"}}]})"},
       "numbers"},
      {"a repeated content", {with_delta(R"({"content":"first","content":"second"})")}, "second"},
      {"repeated choices",
       {R"({"choices":[{"delta":{"content":"A"}}],"choices":[{"delta":{"content":"B"}}]})"}, "B"},
      {"several choices",
       {R"({"choices":[{"index":0,"delta":{"content":"one"}},{"index":1,"delta":{"content":"two"}}]})"}, "one"},
      {"escaped keys", {R"({"ch\u006fices":[{"d\u0065lta":{"c\u006fntent":"keys"}}]})"}, "keys"},
      {"null and empty deltas",
       {with_delta(R"({"content":"x"})"), with_delta(R"({"content":null})"), with_delta("{}"),
        with_delta(R"({"role":"assistant"})"), with_delta(R"({"content":"y"})")},
       "xy"},
      {"white space", {" {\t\"choices\" : [ { \"delta\" : { \"content\" : \"spaced\" } } ] } "}, "spaced"},
      {"a refusal", {with_delta(R"({"refusal":"No."})")}, "No."},
      {"a null error beside the choices",
       {R"({"choices":[{"index":0,"delta":{"content":"fine"}}],"error":null})"}, "fine"},
      {"usage in the last chunk",
       {with_delta(R"({"content":"last"})"),
        R"({"choices":[{"index":0,"delta":{"content":"!"},"finish_reason":"stop"}],)"
        R"("usage":{"prompt_tokens":7,"completion_tokens":3,"total_tokens":10}})"},
       "last!"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::vector<std::string> events = c.chunks;
    events.push_back(stop());
    events.push_back("[DONE]");
    server_.enqueue(FAKE_MODEL_PATH, ScriptedResponse::sse(events));
    const auto run = start_interaction(fmt::format("thread-chunks-{}", n++), "Go.", config_snapshot());
    ASSERT_TRUE(eventually("SELECT COUNT(*) FROM runs WHERE status IN ('completed', 'failed', 'paused') AND id = '" +
                           run + "'"))
        << c.name;
    EXPECT_EQ(query_text("SELECT status FROM runs WHERE id = '" + run + "'"), "completed")
        << c.name << ": " << query_text("SELECT error_json FROM runs WHERE id = '" + run + "'");
    EXPECT_EQ(query_text("SELECT hex(output_text) FROM output_items WHERE role = 'assistant' AND run_id = '" + run +
                         "'"),
              hex(c.answer))
        << c.name;
    if (std::string_view(c.name) == "usage in the last chunk") {
      EXPECT_EQ(query_count("SELECT output_tokens FROM run_attempts WHERE run_id = '" + run + "'"), 3);
    }
  }
}

TEST_F(ProviderChunks, AToolCallSplitOverChunksIsOneCall) {
  const Json weather =
      function_tool("lookup_weather", "Current weather of a city", {{"city", {{"type", "string"}}}}, "weather-server");
  auto args = [](const std::string& piece) {
    return with_delta(R"({"tool_calls":[{"index":0,"function":{"arguments":)" + json::quoted(piece) + "}}]}");
  };
  server_.enqueue(
      FAKE_MODEL_PATH,
      ScriptedResponse::sse({with_delta(R"({"role":"assistant","tool_calls":[{"index":0,"id":"call_x","type":"function",)"
                                        R"("function":{"name":"lookup_weather","arguments":""}}]})"),
                             args(R"({"ci)"), args(R"(ty":"Os)"), args(R"(lo"})"),
                             R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}],)"
                             R"("usage":{"prompt_tokens":5,"completion_tokens":2}})",
                             "[DONE]"},
                            20ms));
  const auto run = start_interaction("thread-split-call", "Weather?", config_snapshot(Json::array({weather})));
  ASSERT_TRUE(eventually("SELECT COUNT(*) FROM run_waits WHERE status = 'pending' AND run_id = '" + run + "'"))
      << zarvo().stderr_text();
  EXPECT_EQ(query_text("SELECT tool_name || '|' || args_json FROM tool_executions WHERE run_id = '" + run + "'"),
            R"(lookup_weather|{"city":"Oslo"})");
  EXPECT_EQ(query_count("SELECT COUNT(*) FROM tool_executions WHERE run_id = '" + run + "'"), 1);
}

// Calls that share an id (some servers repeat one, or send none) are each
// answered: every call of the answer goes back to the model with an id of its
// own and a result of its own, streamed or whole.
TEST_F(ProviderChunks, ToolCallsSharingAnIdAreEachAnswered) {
  const auto call = [](int i, const std::string& id) {
    return fmt::format(R"({{"index":{},{}"type":"function","function":{{"name":"lookup_weather","arguments":)"
                       R"("{{\"city\":\"c{}\"}}"}}}})",
                       i, id.empty() ? "" : R"("id":")" + id + R"(",)", i);
  };
  struct Case {
    const char* name;
    ScriptedResponse answer;
    bool stream;
  };
  const std::vector<Case> cases = {
      {"a repeated id",
       ScriptedResponse::sse({with_delta(R"({"tool_calls":[)" + call(0, "call_1") + "]}"),
                              with_delta(R"({"tool_calls":[)" + call(1, "call_1") + "]}"),
                              R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})", "[DONE]"}),
       true},
      {"no ids in a whole answer",
       ScriptedResponse::json(200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[)" +
                                       call(0, "") + "," + call(1, "") + R"(]},"finish_reason":"tool_calls"}]})"),
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    server_.enqueue(FAKE_MODEL_PATH, c.answer);
    server_.enqueue(FAKE_MODEL_PATH,
                    c.stream ? streamed_answer({"Both looked up."}, 0ms) : whole_answer("Both looked up."));
    auto snapshot = config_snapshot(Json::array({function_tool("lookup_weather", "Weather", {{"city", {{"type", "string"}}}})}));
    snapshot["settings"]["streamingEnabled"] = c.stream;
    const auto before = server_.request_count();
    const auto run = start_interaction(fmt::format("thread-shared-ids-{}", n++), "Weather?", snapshot);
    ASSERT_TRUE(wait_run_status(run, "completed"))
        << c.name << ": " << query_text("SELECT status || ' ' || COALESCE(error_json, '') FROM runs WHERE id = '" + run + "'");
    ASSERT_EQ(server_.request_count(), before + 2) << c.name;
    const auto messages = server_.last_request().json_body()["messages"];
    std::set<std::string> calls, answered;
    for (const auto& m : messages) {
      if (m.value("role", "") == "assistant" && m.contains("tool_calls")) {
        for (const auto& tool_call : m["tool_calls"]) calls.insert(tool_call.value("id", ""));
      }
      if (m.value("role", "") == "tool") answered.insert(m.value("tool_call_id", ""));
    }
    EXPECT_EQ(calls.size(), 2u) << c.name << ": " << messages.dump();
    EXPECT_FALSE(calls.contains("")) << c.name;
    EXPECT_EQ(answered, calls) << c.name << ": " << messages.dump();
  }
}

// A server that streams without end is stopped at the bound on an answer's
// text: the turn fails saying so, keeps what came up to the bound, and is not
// asked again whole, which would only meet the same bound.
TEST_F(ProviderChunks, AStreamedAnswerPastItsTextBoundFailsWithoutAskingAgain) {
  std::vector<std::string> events;
  for (int i = 0; i < 18; ++i) {
    events.push_back(with_delta(R"({"content":")" + std::string(1024 * 1024 - 1, static_cast<char>('a' + i)) + R"( "})"));
  }
  events.push_back(stop());
  events.push_back("[DONE]");
  server_.enqueue(FAKE_MODEL_PATH, ScriptedResponse::sse(events));
  server_.enqueue(FAKE_MODEL_PATH, whole_answer("Asked again."));
  const auto run = start_interaction("thread-past-bound", "Go.", config_snapshot());
  expect_failed_with(run, "The provider's answer was too large and was stopped: its text passed 16 MiB.");
  EXPECT_EQ(server_.request_count(), 1u);
  const auto kept = query_count("SELECT COALESCE(SUM(length(output_text)), 0) FROM output_items WHERE role = "
                                "'assistant' AND run_id = '" + run + "'");
  EXPECT_GT(kept, 0);
  EXPECT_LE(kept, 16 * 1024 * 1024);
}

// A server that sends the same line again and again sends deltas: every
// line is stored, a megabyte of them, and the answer completes.
TEST_F(ProviderChunks, RepeatedIdenticalLinesAreAllStored) {
  const std::string line = std::string(4095, 'x') + "\\n";  // escaped inside the JSON text
  std::vector<std::string> events;
  for (int i = 0; i < 256; ++i) events.push_back(with_delta(R"({"content":")" + line + R"("})"));
  events.push_back(stop());
  events.push_back("[DONE]");
  server_.enqueue(FAKE_MODEL_PATH, ScriptedResponse::sse(events));
  const auto run = start_interaction("thread-same-lines", "Repeat.", config_snapshot());
  ASSERT_TRUE(wait_run_status(run, "completed", 60s)) << zarvo().stderr_text();
  EXPECT_EQ(query_count("SELECT length(output_text) FROM output_items WHERE role = 'assistant' AND run_id = '" + run +
                        "'"),
            256 * 4096);
}

// A tool call's arguments count toward the same bound: the call is not run.
TEST_F(ProviderChunks, AToolCallPastTheAnswersTextBoundIsNotRun) {
  const Json weather =
      function_tool("lookup_weather", "Current weather of a city", {{"city", {{"type", "string"}}}}, "weather-server");
  std::vector<std::string> events = {
      with_delta(R"({"role":"assistant","tool_calls":[{"index":0,"id":"call_x","type":"function",)"
                 R"("function":{"name":"lookup_weather","arguments":"{\"city\":\""}}]})")};
  for (int i = 0; i < 17; ++i) {
    events.push_back(with_delta(R"({"tool_calls":[{"index":0,"function":{"arguments":")" +
                                std::string(1024 * 1024, static_cast<char>('a' + i)) + R"("}}]})"));
  }
  events.push_back(with_delta(R"({"tool_calls":[{"index":0,"function":{"arguments":"\"}"}}]})"));
  events.push_back(R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})");
  events.push_back("[DONE]");
  server_.enqueue(FAKE_MODEL_PATH, ScriptedResponse::sse(events));
  const auto run = start_interaction("thread-huge-call", "Weather?", config_snapshot(Json::array({weather})));
  expect_failed_with(run, "The provider's answer was too large and was stopped: its text passed 16 MiB.");
  // Its preview, shown while it streamed, is all there is of it.
  EXPECT_EQ(query_count("SELECT COUNT(*) FROM tool_executions WHERE status <> 'cancelled' AND run_id = '" + run + "'"), 0);
  EXPECT_EQ(query_count("SELECT COUNT(*) FROM run_waits WHERE run_id = '" + run + "'"), 0);
}

// So do the names of its calls: a stream of calls named with a megabyte each
// is stopped once past it, before the run stores, shows and sends back
// anything more of them.
TEST_F(ProviderChunks, ToolCallNamesPastTheAnswersTextBoundAreNotStored) {
  const Json weather =
      function_tool("lookup_weather", "Current weather of a city", {{"city", {{"type", "string"}}}}, "weather-server");
  server_.enqueue(FAKE_MODEL_PATH, tool_calls_stream(20, std::string(1024 * 1024, 'n')));
  server_.on(FAKE_MODEL_PATH, whole_answer("Asked again."));
  const auto run = start_interaction("thread-huge-names", "Weather?", config_snapshot(Json::array({weather})));
  expect_failed_with(run, "The provider's answer was too large and was stopped: its text passed 16 MiB.");
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_LE(query_count("SELECT COALESCE(SUM(length(tool_name)), 0) FROM tool_executions WHERE run_id = '" + run + "'"),
            16 * 1024 * 1024);
  EXPECT_EQ(query_count("SELECT COUNT(*) FROM tool_executions WHERE status <> 'cancelled' AND run_id = '" + run + "'"), 0);
}

// An answer streaming more tool calls than one answer may run is stopped at
// the first call past the bound: no more previews are stored than the bound
// allows (a server could otherwise have a row written for each of millions),
// none of them runs, and the turn is not asked again whole.
TEST_F(ProviderChunks, AStreamOfTooManyToolCallsIsStoppedAtTheBound) {
  const Json weather =
      function_tool("lookup_weather", "Current weather of a city", {{"city", {{"type", "string"}}}}, "weather-server");
  server_.enqueue(FAKE_MODEL_PATH, tool_calls_stream(1500, "lookup_weather"));
  server_.enqueue(FAKE_MODEL_PATH, whole_answer("Asked again."));
  const auto run = start_interaction("thread-many-calls", "Weather?", config_snapshot(Json::array({weather})));
  expect_failed_with(run,
                     "The model asked for more than 1000 tool calls in one answer; at most 1000 are run from one "
                     "answer, so none ran.");
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_LE(query_count("SELECT COUNT(*) FROM tool_executions WHERE run_id = '" + run + "'"), 1000);
  EXPECT_EQ(query_count("SELECT COUNT(*) FROM tool_executions WHERE status <> 'cancelled' AND run_id = '" + run + "'"), 0);
  EXPECT_EQ(query_count("SELECT COUNT(*) FROM run_waits WHERE run_id = '" + run + "'"), 0);
}

// A key streamed in the answer and one in an error object mid-stream: the
// page's developer log and the log files show them masked, never whole.
TEST_F(ProviderChunks, StreamedSecretsAreMaskedInTheDeveloperLog) {
  const std::string streamed = "sk-proj-STREAMEDabcdefghijklmnop1234";
  const std::string failed = "sk-proj-FAILEDabcdefghijklmnopqr5678";
  server_.enqueue(FAKE_MODEL_PATH,
                  ScriptedResponse::sse({with_delta(R"({"content":"Your key is )" + streamed.substr(0, 14) + "\"}"),
                                         with_delta(R"({"content":")" + streamed.substr(14) + " ok\"}"),
                                         R"({"error":{"message":"upstream refused )" + failed + R"("}})"}));
  // The server's error fails the attempt; the retry answers.
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Done."}, 0ms));
  const auto run = start_interaction("thread-secret", "Show my key.", config_snapshot());
  ASSERT_TRUE(wait_run_status(run, "completed")) << zarvo().stderr_text();
  // The log's writer may follow the run's end.
  zarvo().wait_event_where("dev-log", [&](const Json& p) { return mentions(p, "sk-proj-...5678"); }, 5s);

  std::string logged;
  for (const auto& event : zarvo().events()) {
    if (event["event"] == "dev-log") logged += event["payload"].dump() + "\n";
  }
  std::error_code ec;
  for (const auto& folder : {data_dir() / "logs", home_.path() / ".cursor"}) {
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      std::ifstream in(it->path(), std::ios::binary);
      logged += std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
  }
  for (const auto& secret : {streamed, failed}) {
    EXPECT_EQ(logged.find(secret.substr(8, 20)), std::string::npos) << secret;
  }
  EXPECT_NE(logged.find("sk-proj-...5678"), std::string::npos) << "the failure is logged, masked";
}

}  // namespace
}  // namespace zarvo::testing
