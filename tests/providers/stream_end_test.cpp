// How the chat-completion and Responses streams end, for every adapter that
// shares the case: a stream cut off before its end event is an error, a line
// that is not JSON is skipped, and a finished stream is announced as done.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "commands/agent/providers/adapters/anthropic/anthropic_provider.h"
#include "commands/agent/providers/adapters/anthropic/anthropic_stream.h"
#include "commands/agent/providers/adapters/gemini/gemini_provider.h"
#include "commands/agent/providers/adapters/groq/groq_provider.h"
#include "commands/agent/providers/adapters/openai_compat/compat_provider.h"
#include "commands/agent/providers/adapters/openai_responses/openai_provider.h"
#include "commands/agent/providers/adapters/openai_responses/xai_provider.h"
#include "commands/agent/providers/adapters/openrouter/openrouter_provider.h"
#include "commands/agent/providers/provider_error.h"
#include "dev_logger/dev_log_test_support.h"
#include "providers/provider_test_app.h"
#include "providers/refusal_test_support.h"
#include "support/fake_http_server.h"
#include "support/stream_event_collector.h"
#include "support/temp_dir.h"

namespace zarvo::providers {
namespace {

using json::Json;
using testing::FakeHttpServer;
using testing::ScriptedResponse;

struct Adapter {
  const char* name;
  const char* base_env;
  const char* path;
  const char* model;
  std::function<std::string(const char*)> text;  // one text-delta payload
  std::vector<std::string> end;                  // what a finished stream ends with
  std::function<const ModelProvider&()> provider;
};

std::string responses_text(const char* text) {
  return std::string(R"({"type":"response.output_text.delta","delta":")") + text + "\"}";
}
std::string chat_text(const char* text) {
  return std::string(R"({"choices":[{"delta":{"content":")") + text + "\"}}]}";
}

const std::vector<Adapter>& adapters() {
  static const std::vector<Adapter> all = {
      {"openai", "ZARVO_OPENAI_BASE_URL", "/v1/responses", "openai:gpt-4.1", responses_text,
       {R"({"type":"response.completed","response":{"usage":{"input_tokens":3,"output_tokens":2}}})"},
       []() -> const ModelProvider& { return openai_responses::openai_provider(); }},
      {"xai", "ZARVO_XAI_BASE_URL", "/v1/responses", "xai:grok-4", responses_text,
       {R"({"type":"response.completed","response":{"usage":{"input_tokens":3,"output_tokens":2}}})", "[DONE]"},
       []() -> const ModelProvider& { return openai_responses::xai_provider(); }},
      {"groq", "ZARVO_GROQ_BASE_URL", "/openai/v1/chat/completions", "groq:llama-3.3", chat_text,
       {R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":2}})", "[DONE]"},
       []() -> const ModelProvider& { return groq::groq_provider(); }},
      // A custom connection: its base URL comes with the call's settings.
      {"custom", "ZARVO_TEST_UNUSED_BASE_URL", "/v1/chat/completions", "custom:local-model", chat_text,
       {R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":2}})", "[DONE]"},
       []() -> const ModelProvider& { return openai_compat::openai_compat_provider(); }},
  };
  return all;
}

ProviderCallConfig call_for(const char* model, const std::string& base_url = "") {
  ProviderCallConfig c;
  c.model = model;
  if (std::string_view(model).starts_with("custom:")) {
    c.options = ModelSettings{};
    c.options->base_url = base_url;
  }
  c.request_id = "r1";
  c.api_key = "k";
  c.stream = true;
  c.messages = {ChatMessage{ChatRole::User, {TextPart{"hi", std::nullopt}}}};
  return c;
}

struct Run {
  ProviderResult result;
  std::vector<std::string> names;
  std::vector<std::string> done;
  std::vector<std::string> errors;
};

Run run(const Adapter& adapter, const std::vector<std::string>& payloads) {
  FakeHttpServer server;
  testing::ScopedEnv env(adapter.base_env, server.base_url());
  server.enqueue(adapter.path, ScriptedResponse::sse(payloads));
  TestApp t;
  auto result = adapter.provider().execute(call_for(adapter.model, server.base_url()), t.app, {}, nullptr).await();
  return Run{std::move(result), t.names(), t.payloads("text_stream_done"), t.payloads("text_stream_error")};
}

// Runs `body` with a fresh developer log and gives the titles it wrote, one a
// line, and with `metadata` each entry's metadata after its title.
std::string logged_titles(const std::function<void()>& body, bool metadata = false) {
  dev_logger::ScopedDevLog dev_log;
  body();
  std::string titles;
  dev_logger::read_dev_logger([&](const dev_logger::DevLogger* log) {
    for (std::size_t i = 0; i < log->size(); ++i) {
      titles += log->at(i)->title + "\n";
      if (metadata) titles += json::dump(log->at(i)->metadata) + "\n";
    }
  });
  return titles;
}

// One way a stream ends, in one wire format: the answer with the finish
// reason the page and the caller hear, or the failure the provider reported.
struct Ending {
  const char* name;
  std::vector<std::string> payloads;
  std::string answer;           // the text answer when it finishes
  const char* finish = nullptr;  // its finish reason; none for a failure
  std::string error = "";       // the failure's message
  std::string paged = "";       // the page's error text, when not that message
};

const std::string tool_use_failure = "Failed to call a function. Please adjust your prompt.";
const std::string overloaded = "The model is overloaded";
const std::string anthropic_overloaded = "Service temporarily overloaded: Overloaded";

std::vector<Ending> chat_endings() {
  const std::string error_chunk =
      R"({"error":{"message":")" + tool_use_failure + R"(","code":"tool_use_failed"}})";
  auto finish = [](const char* reason) {
    return std::string(R"({"choices":[{"delta":{},"finish_reason":")") + reason + "\"}]}";
  };
  return {
      {"finished", {chat_text("Hel"), chat_text("lo"), finish("stop"), "[DONE]"}, "Hello", "stop"},
      {"incomplete", {chat_text("Hel"), chat_text("lo"), finish("length"), "[DONE]"}, "Hello", "length"},
      {"error chunk after text", {chat_text("Hel"), error_chunk, "[DONE]"}, "", nullptr, tool_use_failure},
      {"error chunk alone", {error_chunk, "[DONE]"}, "", nullptr, tool_use_failure},
      {"error chunk, then closed", {chat_text("Hel"), error_chunk}, "", nullptr, tool_use_failure},
      {"cut", {chat_text("Hel"), chat_text("lo")}, "", nullptr, std::string(stream_ended_message)},
  };
}

// `failed` is the message a "response.failed" event gives in this adapter.
std::vector<Ending> responses_endings(const std::string& failed, const std::vector<std::string>& after_completed) {
  const std::string error = R"({"code":"server_error","message":")" + overloaded + R"("})";
  std::vector<std::string> finished{responses_text("Hel"), responses_text("lo"),
                                    R"({"type":"response.completed","response":{"usage":{"output_tokens":2}}})"};
  finished.insert(finished.end(), after_completed.begin(), after_completed.end());
  return {
      {"finished", finished, "Hello", "stop"},
      {"incomplete",
       {responses_text("Hel"), responses_text("lo"),
        R"({"type":"response.incomplete","response":{"incomplete_details":{"reason":"max_output_tokens"}}})"},
       "Hello\n\n_[Warning: Response truncated: reached output token limit]_", "length"},
      {"failed",
       {responses_text("Hel"), R"({"type":"response.failed","response":{"status":"failed","error":)" + error + "}}"},
       "", nullptr, failed, overloaded},
      {"error event", {responses_text("Hel"), R"({"type":"response.error","error":)" + error + "}"}, "", nullptr,
       overloaded},
      {"cut", {responses_text("Hel"), responses_text("lo")}, "", nullptr, std::string(stream_ended_message)},
  };
}

// The Messages wire: named events, the stop reason in "message_delta".
std::vector<Ending> anthropic_endings() {
  const std::string start =
      R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","content":[],"usage":{"input_tokens":3,"output_tokens":1}}})";
  const std::string block = R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})";
  auto text = [](const char* t) {
    return std::string(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")") + t + "\"}}";
  };
  auto stop = [](const char* reason) {
    return std::string(R"({"type":"message_delta","delta":{"stop_reason":")") + reason + R"("},"usage":{"output_tokens":2}})";
  };
  const std::string block_stop = R"({"type":"content_block_stop","index":0})";
  const std::string message_stop = R"({"type":"message_stop"})";
  const std::string error = R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})";
  return {
      {"finished", {start, block, text("Hel"), text("lo"), block_stop, stop("end_turn"), message_stop}, "Hello", "stop"},
      {"incomplete", {start, block, text("Hel"), text("lo"), block_stop, stop("max_tokens"), message_stop}, "Hello",
       "length"},
      {"error event", {start, block, text("Hel"), error}, "", nullptr, anthropic_overloaded},
      {"cut", {start, block, text("Hel"), text("lo")}, "", nullptr, std::string(anthropic::anthropic_stream_dropped_message)},
  };
}

// The Interactions wire: content events, and the interaction's status in
// its complete event.
std::vector<Ending> gemini_endings() {
  const std::string start = R"({"event_type":"interaction.start","interaction":{"id":"int_1","status":"in_progress"}})";
  const std::string block = R"({"event_type":"content.start","index":0,"content":{"type":"text"}})";
  auto text = [](const char* t) {
    return std::string(R"({"event_type":"content.delta","index":0,"delta":{"type":"text","text":")") + t + "\"}}";
  };
  const std::string block_stop = R"({"event_type":"content.stop","index":0})";
  auto complete = [](const char* status, const char* more = "") {
    return std::string(R"({"event_type":"interaction.complete","interaction":{"id":"int_1","status":")") + status +
           R"(","usage":{"total_input_tokens":3,"total_output_tokens":2})" + more + "}}";
  };
  return {
      {"finished", {start, block, text("Hel"), text("lo"), block_stop, complete("completed"), "[DONE]"}, "Hello", "stop"},
      // A status the adapter has no name for keeps the text and says so.
      {"incomplete", {start, block, text("Hel"), text("lo"), block_stop, complete("incomplete"), "[DONE]"}, "Hello",
       "other"},
      {"failed",
       {start, block, text("Hel"), block_stop,
        complete("failed", R"(,"error":{"code":"internal","message":"Generation failed"})"), "[DONE]"},
       "", nullptr, "Generation failed"},
      {"failed without its error", {start, block, text("Hel"), block_stop, complete("failed"), "[DONE]"}, "", nullptr,
       "Unknown Gemini API error"},
      {"error chunk", {start, block, text("Hel"), R"({"error":{"code":"unavailable","message":"Overloaded"}})"}, "",
       nullptr, "Overloaded"},
      {"cut", {start, block, text("Hel"), text("lo")}, "", nullptr, std::string(stream_ended_message)},
  };
}

std::vector<Ending> endings_of(std::string_view adapter) {
  if (adapter == "gemini") return gemini_endings();
  if (adapter == "openai") return responses_endings("[OpenAI] response failed: " + overloaded, {});
  if (adapter == "xai") return responses_endings(overloaded, {"[DONE]"});
  if (adapter == "anthropic") return anthropic_endings();
  return chat_endings();
}

// The adapters above, and those whose other stream cases have tests of their own.
std::vector<Adapter> ending_adapters() {
  auto all = adapters();
  all.push_back({"anthropic", "ZARVO_ANTHROPIC_BASE_URL", "/v1/messages", "anthropic:claude-sonnet-4-5", nullptr, {},
                 []() -> const ModelProvider& { return anthropic::anthropic_provider(); }});
  all.push_back({"gemini", "ZARVO_GEMINI_BASE_URL", "/v1beta/interactions", "gemini-2.5-flash", nullptr, {},
                 []() -> const ModelProvider& { return gemini::gemini_provider(); }});
  all.push_back({"openrouter", "ZARVO_OPENROUTER_BASE_URL", "/api/v1/chat/completions", "deepseek/deepseek-r1",
                 nullptr, {}, []() -> const ModelProvider& { return openrouter::openrouter_provider(); }});
  return all;
}

// Every stream ends as the provider said: a finished or cut-short answer
// keeps its text and finish reason, once, and is never taken for a dropped
// connection; a failure the provider reports reaches the caller and the page
// with its own message, never as a finished answer.
TEST(StreamEnd, EveryEndingOfEveryWireFormat) {
  for (const auto& adapter : ending_adapters()) {
    for (const auto& ending : endings_of(adapter.name)) {
      const std::string label = std::string(adapter.name) + " " + ending.name;
      FakeHttpServer server;
      testing::ScopedEnv env(adapter.base_env, server.base_url());
      server.enqueue(adapter.path, ScriptedResponse::sse(ending.payloads));
      TestApp t;
      testing::StreamEventCollector collected;
      auto result =
          adapter.provider().execute(call_for(adapter.model, server.base_url()), t.app, {}, collected.callback).await();
      auto done = t.payloads("text_stream_done");
      auto errors = t.payloads("text_stream_error");
      auto completions = collected.of<stream_event::Completion>();
      // Each case on its own: a failed assertion ends only its case.
      [&] {
      if (ending.finish) {
        ASSERT_TRUE(result) << label << ": " << result.error().message;
        ASSERT_EQ(result->parts.size(), 1u) << label;
        EXPECT_EQ(std::get<TextPart>(result->parts[0]).text, ending.answer) << label;
        std::string paged;
        for (const auto& chunk : t.payloads("text_stream_chunk")) paged += Json::parse(chunk)["textDelta"].get<std::string>();
        EXPECT_EQ(paged, ending.answer) << label;
        ASSERT_EQ(done.size(), 1u) << label;
        EXPECT_EQ(Json::parse(done[0])["finishReason"], ending.finish) << label;
        ASSERT_EQ(completions.size(), 1u) << label;
        EXPECT_EQ(finish_reason_name(completions[0].finish_reason), ending.finish) << label;
        EXPECT_TRUE(errors.empty()) << label;
      } else {
        ASSERT_FALSE(result) << label;
        // The classified error's message; OpenRouter's failure text is that error as JSON.
        const auto& failure = result.error();
        EXPECT_EQ(failure.error ? failure.error->message : failure.message, ending.error) << label;
        EXPECT_TRUE(done.empty()) << label;
        ASSERT_EQ(errors.size(), 1u) << label;
        EXPECT_EQ(Json::parse(errors[0])["error"], ending.paged.empty() ? ending.error : ending.paged) << label;
      }
      }();
    }
  }
}

// A model that sends the start of an answer and then nothing fails the call
// once the silence passes the configured limit: a transient transport
// failure the page hears about, never a stream-format one.
TEST(StreamEnd, SilenceAfterAnEventFailsTheCallAsATransportFailure) {
  testing::ScopedEnv silence("ZARVO_PROVIDER_STREAM_SILENCE_MS", "200");
  for (const auto& adapter : adapters()) {
    FakeHttpServer server;
    testing::ScopedEnv env(adapter.base_env, server.base_url());
    auto stalled = ScriptedResponse::sse({adapter.text("Hel")});
    stalled.stall_after_pieces = true;
    server.enqueue(adapter.path, stalled);
    TestApp t;
    auto result = adapter.provider().execute(call_for(adapter.model, server.base_url()), t.app, {}, nullptr).await();
    ASSERT_FALSE(result) << adapter.name;
    ASSERT_TRUE(result.error().error) << adapter.name << ": " << result.error().message;
    EXPECT_EQ(result.error().error->kind, ProviderErrorKind::Transport) << adapter.name;
    EXPECT_FALSE(result.error().error->stream_format) << adapter.name;
    EXPECT_EQ(t.payloads("text_stream_error").size(), 1u) << adapter.name;
    EXPECT_TRUE(t.payloads("text_stream_done").empty()) << adapter.name;
    EXPECT_TRUE(server.wait_for_disconnect(std::chrono::seconds(10))) << adapter.name << ": the stalled transfer stays open";
  }
}

// A refusal keeps its status and the wait the service asked for, streamed or
// not: the run's retry is decided on them, not on the wording of the body.
TEST(StreamEnd, RefusalKeepsItsStatusAndRequestedWait) {
  for (const auto& adapter : adapters()) {
    for (bool stream : {true, false}) {
      FakeHttpServer server;
      testing::ScopedEnv env(adapter.base_env, server.base_url());
      server.enqueue(adapter.path, rate_limit_asking_for_a_wait(""));
      TestApp t;
      auto config = call_for(adapter.model, server.base_url());
      config.stream = stream;
      auto result = adapter.provider().execute(config, t.app, {}, nullptr).await();
      expect_rate_limit_with_its_wait(result, std::string(adapter.name) + (stream ? " streamed" : " whole"));
    }
  }
}

TEST(StreamEnd, MalformedLineIsSkippedAndTheAnswerFinishes) {
  for (const auto& adapter : adapters()) {
    std::vector<std::string> payloads{adapter.text("Hel"), "{not json", adapter.text("lo")};
    payloads.insert(payloads.end(), adapter.end.begin(), adapter.end.end());
    auto r = run(adapter, payloads);
    ASSERT_TRUE(r.result) << adapter.name << ": " << r.result.error().message;
    EXPECT_EQ(std::get<TextPart>(r.result->parts[0]).text, "Hello") << adapter.name;
    EXPECT_TRUE(r.errors.empty()) << adapter.name;
    ASSERT_EQ(r.done.size(), 1u) << adapter.name;
    EXPECT_EQ(Json::parse(r.done[0])["finishReason"], "stop") << adapter.name;
    EXPECT_EQ(Json::parse(r.done[0])["usage"]["outputTokens"], 2) << adapter.name;
  }
}

// Servers that stream token by token may cut a character outside the Basic
// Multilingual Plane between its two UTF-16 halves: the answer and the page
// get the one character, and a half that stays alone reads as U+FFFD.
TEST(StreamEnd, SurrogatePairSplitOverTwoChunksIsOneCharacter) {
  struct Case {
    std::vector<const char*> texts;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {{"abc\\ud83d", "\\ude00def"}, "abc\xF0\x9F\x98\x80" "def"},
      {{"abc\\ud83d"}, "abc\xEF\xBF\xBD"},
  };
  for (const auto& adapter : adapters()) {
    for (const auto& c : cases) {
      std::vector<std::string> payloads;
      for (const char* text : c.texts) payloads.push_back(adapter.text(text));
      payloads.insert(payloads.end(), adapter.end.begin(), adapter.end.end());
      FakeHttpServer server;
      testing::ScopedEnv env(adapter.base_env, server.base_url());
      server.enqueue(adapter.path, ScriptedResponse::sse(payloads));
      TestApp t;
      auto result = adapter.provider().execute(call_for(adapter.model, server.base_url()), t.app, {}, nullptr).await();
      ASSERT_TRUE(result) << adapter.name << ": " << result.error().message;
      EXPECT_EQ(std::get<TextPart>(result->parts[0]).text, c.answer) << adapter.name;
      std::string paged;
      for (const auto& chunk : t.payloads("text_stream_chunk")) paged += Json::parse(chunk)["textDelta"].get<std::string>();
      EXPECT_EQ(paged, c.answer) << adapter.name;
    }
  }
}

// "[DONE]" without a finish reason still finishes the answer: done with "stop".
// The output limit reached while the model reasons again after some text:
// the reasoning block the page was shown is closed, and the thinking ended,
// before the warning that ends the answer, as a completed answer closes them.
TEST(StreamEnd, IncompleteWhileReasoningClosesTheReasoningBlock) {
  for (const char* name : {"openai", "xai"}) {
    const Adapter& adapter = *std::find_if(adapters().begin(), adapters().end(),
                                           [&](const Adapter& a) { return std::string_view(a.name) == name; });
    FakeHttpServer server;
    testing::ScopedEnv env(adapter.base_env, server.base_url());
    server.enqueue(adapter.path,
                   ScriptedResponse::sse({responses_text("Hel"),
                                          R"({"type":"response.reasoning_summary_text.delta","delta":"weighing"})",
                                          R"({"type":"response.incomplete","response":{"incomplete_details":{"reason":"max_output_tokens"}}})"}));
    TestApp t;
    testing::StreamEventCollector collected;
    auto result = adapter.provider().execute(call_for(adapter.model), t.app, {}, collected.callback).await();
    ASSERT_TRUE(result) << name << ": " << result.error().message;
    std::string paged;
    for (const auto& chunk : t.payloads("text_stream_chunk")) paged += Json::parse(chunk)["textDelta"].get<std::string>();
    EXPECT_TRUE(paged.find("```block:reasoning|") != std::string::npos) << name << ": " << paged;
    const std::string warning = "\n\n_[Warning: Response truncated: reached output token limit]_";
    EXPECT_TRUE(paged.ends_with("weighing\n```\n\n" + warning)) << name << ": " << paged;
    ASSERT_EQ(result->parts.size(), 1u) << name;
    EXPECT_EQ(std::get<TextPart>(result->parts[0]).text, "Hel" + warning) << name;
    EXPECT_EQ(collected.of<stream_event::ThinkingStart>().size(), 1u) << name;
    EXPECT_EQ(collected.of<stream_event::ThinkingEnd>().size(), 1u) << name;
    auto done = t.payloads("text_stream_done");
    ASSERT_EQ(done.size(), 1u) << name;
    EXPECT_EQ(Json::parse(done[0])["finishReason"], "length") << name;
  }
}

TEST(StreamEnd, GroqDoneMarkerWithoutFinishReasonIsAStop) {
  const auto& groq = adapters()[2];
  auto r = run(groq, {groq.text("Hi"), "[DONE]"});
  ASSERT_TRUE(r.result) << r.result.error().message;
  EXPECT_EQ(r.names, (std::vector<std::string>{"text_stream_chunk", "text_stream_done"}));
  ASSERT_EQ(r.done.size(), 1u);
  EXPECT_EQ(Json::parse(r.done[0])["finishReason"], "stop");
}

// A provider that echoes the key in its refusal: the key reaches neither the
// call's error, nor the page, nor the developer log's titles and metadata.
TEST(StreamEnd, EchoedKeyIsMaskedInEveryErrorText) {
  const std::string secret = "ABCDEFGHIJKLMNOPQRSTUVWX1234";
  const std::string body =
      R"({"error":{"message":"Incorrect API key provided: sk-proj-)" + secret + R"(","code":"invalid_api_key"}})";
  for (const auto& adapter : adapters()) {
    for (bool stream : {true, false}) {
      FakeHttpServer server;
      testing::ScopedEnv env(adapter.base_env, server.base_url());
      server.on(adapter.path, ScriptedResponse::json(401, body));
      TestApp t;
      auto config = call_for(adapter.model, server.base_url());
      config.stream = stream;
      ProviderResult result;
      auto titles =
          logged_titles([&] { result = adapter.provider().execute(config, t.app, {}, nullptr).await(); }, true);
      ASSERT_FALSE(result) << adapter.name;
      EXPECT_EQ(result.error().message.find(secret), std::string::npos) << adapter.name << ": " << result.error().message;
      if (result.error().error) {
        EXPECT_EQ(result.error().error->message.find(secret), std::string::npos) << adapter.name;
      }
      for (const auto& [name, payload] : t.events) EXPECT_EQ(payload.find(secret), std::string::npos) << adapter.name << " " << name;
      EXPECT_EQ(titles.find(secret), std::string::npos) << adapter.name << " stream=" << stream << "\n" << titles;
    }
  }
}

// The call's response entry counts the tokens the server reported, and the
// custom connection's cache entry names the model asked for.
TEST(StreamEnd, ResponseAndCacheEntriesCarryTheReportedUsage) {
  struct Case {
    const char* name;
    const char* path;
    const char* model;
    std::vector<std::string> payloads;
    std::function<const ModelProvider&()> provider;
    std::vector<std::string> titles;  // prefixes of entries that must be there
  };
  std::vector<Case> cases = {
      {"compatible", "/v1/chat/completions", "custom:local-model",
       {chat_text("Hi"),
        R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":100,"completion_tokens":5}})",
        "[DONE]"},
       []() -> const ModelProvider& { return openai_compat::openai_compat_provider(); },
       {"[RESPONSE] openai_compat local-model | stop | 100 -> 5"}},
      {"custom responses", "/v1/responses", "custom:my-model",
       {responses_text("Hi"),
        R"({"type":"response.completed","response":{"usage":{"input_tokens":100,"input_tokens_details":{"cached_tokens":40},"output_tokens":20}}})"},
       []() -> const ModelProvider& { return openai_responses::openai_provider(); },
       {"[RESPONSE] custom my-model | stop | 100 -> 20", "[CACHE] custom my-model | in=100 cached=40"}},
  };
  for (const auto& c : cases) {
    FakeHttpServer server;
    server.on(c.path, ScriptedResponse::sse(c.payloads));
    auto config = call_for(c.model);
    config.options = ModelSettings{};
    config.options->base_url = server.base_url() + "/v1";
    TestApp t;
    ProviderResult result;
    auto titles = "\n" + logged_titles([&] { result = c.provider().execute(config, t.app, {}, nullptr).await(); });
    ASSERT_TRUE(result) << c.name << ": " << result.error().message;
    for (const auto& want : c.titles)
      EXPECT_NE(titles.find("\n" + want), std::string::npos) << c.name << ": no entry " << want << " in" << titles;
  }
}

}  // namespace
}  // namespace zarvo::providers
