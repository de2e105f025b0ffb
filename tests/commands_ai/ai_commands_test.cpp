// The AI commands through the router, against a loopback fake provider.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "commands/agent/providers/cancellation_registry.h"
#include "commands/ai/ai_commands.h"
#include "commands/ai/provider_call.h"
#include "framework/application.h"
#include "json/json.h"
#include "logger/logger.h"
#include "support/app_dispatch.h"
#include "support/crowded_json.h"
#include "support/fake_http_server.h"
#include "support/fake_model_replies.h"
#include "support/held_pieces.h"
#include "support/temp_dir.h"

namespace zarvo::commands::ai {
namespace {

using json::Json;
using testing::FakeHttpServer;
using testing::ScriptedResponse;

// The names the fixture declares for the main window. The tests below dispatch no command outside
// this list.
constexpr const char* COMMANDS[] = {"chat_completion",  "generate_structured_output", "create_embedding",
                                    "create_embeddings", "cancel_embeddings",          "speak",
                                    "count_tokens",      "count_tokens_unified"};

// Runs the commands through a real application and router, with a loopback server as the provider.
// Each test scripts the server, dispatches by command name, and then compares the answer, the
// request the server saw and the recorded events.
class AiCommands : public ::testing::Test {
 protected:
  AiCommands() {
    testing::declare_main_window_commands(app, COMMANDS);
    register_ai_commands(app.router());
    app.handle().listen([this](std::string_view event, std::string_view payload) {
      // Events may be emitted from a thread other than the test's, so the list is filled under a
      // lock, and the tests take the same lock to read it.
      std::lock_guard lock(events_mutex);
      events.emplace_back(std::string(event), Json::parse(payload));
    });
  }

  // {"ok": value} or {"error": text}.
  Json call(const std::string& command, Json args) {
    // Blocks until the command has finished. A test that needs two commands at once has to
    // dispatch directly or make this call on another thread.
    return testing::ok_or_error(testing::dispatch_command(app, command, std::move(args)).get());
  }

  // Arguments for a working, unstreamed chat. Keys in `extra` replace the defaults, as `mode` does
  // in the "meta" check; a key can be dropped only by erasing it from the returned object.
  Json chat_args(Json extra = Json::object()) {
    Json args{{"apikey", "k"},
              {"messages", Json::array({{{"role", "user"}, {"content", "Hi"}}})},
              {"model", "m"},
              {"temperature", 0.5},
              {"topP", 1},
              {"stream", false},
              {"silent", false},
              {"responseFormat", nullptr},
              {"conversationId", "c1"},
              {"mode", "local"},
              {"localUrl", server.url("/v1")}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return args;
  }

  // Members are initialised in the order they are declared, so the server must come first: the
  // environment override after it needs the server's address, and both are in place before the
  // application is built.
  FakeHttpServer server;
  // Embeddings and speech go where the OpenAI adapter goes.
  testing::ScopedEnv openai_base{"ZARVO_OPENAI_BASE_URL", server.base_url()};
  // The 4 is the number of shared workers, which the test with held provider calls has to exceed.
  framework::Application app{framework::AppConfig{"test.ai", "Zarvo", "0"}, 4, 2};
  std::mutex events_mutex;
  std::vector<std::pair<std::string, Json>> events;
};

// The cancellation registry is global and outlives a single call, so an entry left behind would
// still be there for the next call with the same conversation. The key here is the kind of call
// together with "c1".
TEST_F(AiCommands, ChatCompletionReturnsTheAnswerAndLeavesNoCancellationEntry) {
  server.on("/v1/chat/completions", testing::whole_answer("Hello"));
  EXPECT_EQ(call("chat_completion", chat_args()), (Json{{"ok", {{"response", "Hello"}}}}));
  auto body = server.last_request().json_body();
  EXPECT_EQ(body["model"], "m");
  EXPECT_EQ(body["messages"][0]["content"], "Hi");
  EXPECT_EQ(server.last_request().header("authorization"), "Bearer k");
  EXPECT_FALSE(providers::CancellationRegistry::global().contains({providers::cancel_kind_chat_completion, "c1"}));

  // A refusal is a separate way out of the command, and it must leave the registry just as empty
  // as a success.
  EXPECT_EQ(call("chat_completion", chat_args({{"mode", "meta"}})), (Json{{"error", "Meta is no longer supported"}}));
  EXPECT_FALSE(providers::CancellationRegistry::global().contains({providers::cancel_kind_chat_completion, "c1"}));
  // Arguments are checked before the command runs. The model is missing too, but the error names
  // `messages`.
  auto missing = call("chat_completion", {{"apikey", "k"}});
  EXPECT_EQ(missing["error"],
            "invalid args `messages` for command `chat_completion`: command chat_completion missing required key "
            "messages");
}

// The provider's status of 500 has to surface as the command's error. The wording is left open; it
// just must not be empty.
TEST_F(AiCommands, ProviderFailureIsTheCommandsError) {
  server.on("/v1/chat/completions", ScriptedResponse::json(500, R"({"error":{"message":"boom"}})"));
  auto answer = call("chat_completion", chat_args());
  ASSERT_TRUE(answer.contains("error")) << answer;
  EXPECT_FALSE(answer["error"].get<std::string>().empty());
}

// The two good answers are queued, one for each call. The calls with an unusable format then have
// to fail without taking another request.
TEST_F(AiCommands, StructuredOutputParsesPlainAndFencedAnswers) {
  Json args = chat_args({{"responseFormat", {{"type", "json_object"}}}});
  // This command has to work without the two streaming arguments that the chat defaults carry.
  args.erase("stream");
  args.erase("silent");
  server.enqueue("/v1/chat/completions", testing::whole_answer("  {\"a\": 1}  "));
  // `json` holds the parsed value while `text` keeps the model's answer untouched, outer spaces
  // included. `provider` repeats the mode.
  EXPECT_EQ(call("generate_structured_output", args),
            (Json{{"ok", {{"json", {{"a", 1}}}, {"text", "  {\"a\": 1}  "}, {"model", "m"}, {"provider", "local"}}}}));
  EXPECT_EQ(server.last_request().json_body()["response_format"], (Json{{"type", "json_object"}}));

  server.enqueue("/v1/chat/completions", testing::whole_answer("```json\n[1, 2]\n```"));
  EXPECT_EQ(call("generate_structured_output", args)["ok"]["json"], Json::array({1, 2}));

  // Null, an object of another type and a bare string are refused alike: the type has to be found
  // inside an object.
  for (const Json& format : {Json(nullptr), Json{{"type", "text"}}, Json("json_object")}) {
    args["responseFormat"] = format;
    EXPECT_EQ(call("generate_structured_output", args)["error"],
              "Structured output requires responseFormat.type to be json_object or json_schema");
  }
  // Still the two requests from the good answers, so the three refusals happened before anything
  // was sent.
  EXPECT_EQ(server.request_count(), 2u);
}

// A fence counts only if it opens the text, and its tag may be absent or "json" in either case. So
// "```JSON" is unwrapped, while "```jsonc" and a fence after "Here: " are errors. A bare scalar
// such as 7 is a valid answer, and blank text gets an error of its own.
TEST(StructuredOutput, ParsingRules) {
  struct Case {
    const char* text;
    const char* json;   // expected value, or null
    const char* error;  // expected error prefix
  } cases[] = {
      {"```JSON\n{\"a\": 1}\n```", R"({"a":1})", nullptr},
      {"```\n{\"a\": 1}\n```", R"({"a":1})", nullptr},
      {"7", "7", nullptr},
      {"   ", nullptr, "Structured output response was empty"},
      {"```", nullptr, "Structured output was not valid JSON: "},
      {"```jsonc\n{}\n```", nullptr, "Structured output was not valid JSON: "},
      {"Here: ```json\n{}\n```", nullptr, "Structured output was not valid JSON: "},
  };
  for (const auto& c : cases) {
    auto value = parse_structured_output(c.text);
    // Each row sets either `json` or `error`, and a non-null `json` selects the success branch.
    // The value is compared as compact text, so `{"a": 1}` in the answer becomes `{"a":1}`.
    if (c.json) {
      ASSERT_TRUE(value) << c.text;
      EXPECT_EQ(json::dump(*value), c.json);
    } else {
      ASSERT_FALSE(value) << c.text;
      EXPECT_TRUE(value.error().starts_with(c.error)) << value.error();
    }
  }
  // An answer of more values than a peer's text may hold is refused, not built.
  auto crowded = parse_structured_output(testing::zeros_array(json::MAX_PEER_JSON_VALUES));
  // The array itself counts as a value. Two million zeros plus the array make 2,000,001, one more
  // than the limit.
  ASSERT_FALSE(crowded);
  EXPECT_EQ(crowded.error(), "Structured output was not valid JSON: the text holds more than 2000000 JSON values");
  auto fenced = parse_structured_output("```jsonc\n{}\n```");
  // When the text opens with a fence, the error reports the failed parse of the fenced part as
  // well as that of the whole. A lone "```" has no inner part, so the next check finds no mention
  // of one.
  EXPECT_NE(fenced.error().find("; fenced JSON parse failed: "), std::string::npos);
  EXPECT_EQ(parse_structured_output("```").error().find("fenced"), std::string::npos);
}

// Follows the arguments through the steps before a request is sent: the thinking settings are
// derived, request and configuration are built from them, and both are combined into one provider
// call. No server is involved, so each rule can be read straight off the result.
TEST(ProviderCall, AssemblyRules) {
  ChatCompletionArgs args;
  args.model = "m";
  args.conversation_id = "c";
  args.max_tokens = 4294967296ull;  // 2^32: must not wrap to 0
  args.response_format = Json{{"type", "text"}};
  args.api_url = "https://a";
  args.local_url = "https://l";
  args.connection_id = std::string(providers::responses_connection_id);
  // Four messages go in and two come out. The developer message is not among them, and the empty
  // list and the empty string together leave one message with an empty text part.
  args.messages = {Json{{"role", "developer"}, {"content", "x"}}, Json{{"role", "user"}, {"content", Json::array()}},
                   Json{{"role", "user"}, {"content", ""}},
                   Json{{"role", "user"},
                        {"content", Json::array({{{"type", "file"}, {"file", {{"file_id", "f1"}}}},
                                                 {{"type", "input_file"}, {"file_url", 5}, {"url", "u"}},
                                                 {{"type", "image"}, {"url", "i"}, {"mimeType", "image/png"}},
                                                 {{"type", "image"}}})}}};
  // A budget without `budgetTokens` is unusable, so the separate effort "high" takes its place and
  // appears below as the reasoning setting.
  auto thinking = derive_thinking(Json{{"type", "budget"}}, std::string("high"));
  auto call = build_provider_call(provider_request_from(args, thinking), provider_config_from(args, thinking, false),
                                  "r");
  ASSERT_TRUE(call.options);
  // 4294967296 is one more than an unsigned 32-bit number can hold, so it is clamped to the
  // largest that fits, 4294967295. Plain truncation would have given 0.
  EXPECT_EQ(call.options->max_output_tokens, 4294967295u);
  // A format of type "text" is dropped instead of being passed on.
  EXPECT_FALSE(call.options->response_format);
  // When both addresses are given, `api_url` wins over `local_url`.
  EXPECT_EQ(call.options->base_url, "https://a");
  EXPECT_EQ(call.options->api_format, "responses");
  EXPECT_EQ(call.options->reasoning, (Json{{"type", "effort"}, {"effort", "high"}}));
  ASSERT_EQ(call.messages.size(), 2u);
  EXPECT_EQ(call.messages[0].content, (std::vector<providers::ContentPart>{providers::TextPart{"", std::nullopt}}));
  // A file without a type gets the generic binary one. The `input_file` part is dropped because
  // its `file_url` is a number, and the `url` beside it is not used instead. The second image has
  // no address and is dropped too.
  EXPECT_EQ(call.messages[1].content,
            (std::vector<providers::ContentPart>{providers::FilePart{"f1", "application/octet-stream", std::nullopt},
                                                 providers::ImagePart{"i", "image/png", std::nullopt}}));

  EXPECT_EQ(derive_thinking(Json{{"type", "budget"}, {"budgetTokens", 2048}}, std::nullopt).thinking,
            (Json{{"type", "enabled"}, {"budget_tokens", 2048}}));
  // An effort that is not a string gives no effort at all. The separate "high" does not step in
  // here, unlike in the budget case above.
  EXPECT_EQ(derive_thinking(Json{{"type", "effort"}, {"effort", 3}}, std::string("high")).reasoning_effort,
            std::nullopt);
  EXPECT_EQ(provider_kind_for_mode("Anthropic"), ProviderKind::OpenAI);
  EXPECT_EQ(provider_kind_for_mode("deepseek"), ProviderKind::Custom);
  // A provider that was dropped gives an error with its name rather than falling back to another
  // kind.
  EXPECT_EQ(provider_kind_for_mode("perplexity").error(), "Perplexity is no longer supported");
  // Text parts are joined with nothing between them, and the image part adds nothing.
  EXPECT_EQ(answer_text(providers::ProviderResponse{providers::ProviderResponse::Form::Text,
                                                    {providers::TextPart{"a", std::nullopt},
                                                     providers::ImagePart{"x", "image/png", std::nullopt},
                                                     providers::TextPart{"b", std::nullopt}}}),
            "ab");
}

// The two commands treat the order of the answer differently. The single one returns the vector
// listed first, here the one with index 1, and its length as `dimensions`. The batch one sorts by
// index, so [2] at index 1 and [1] at index 0 come back as [1], [2], matching the inputs.
TEST_F(AiCommands, EmbeddingsSingleAndBatch) {
  server.enqueue("/v1/embeddings",
                 ScriptedResponse::json(200, R"({"data":[{"embedding":[0.5,0.25],"index":1},{"embedding":[1],"index":0}],)"
                                             R"("usage":{"prompt_tokens":1,"total_tokens":1}})"));
  EXPECT_EQ(call("create_embedding", {{"apikey", "k"}, {"input", "hi"}}),
            (Json{{"ok", {{"dimensions", 2}, {"embedding", {0.5, 0.25}}}}}));
  auto body = server.last_request().json_body();
  // The whole body is compared, so this also shows that `dimensions` is not sent unless the caller
  // gave it.
  EXPECT_EQ(body, (Json{{"encoding_format", "float"}, {"input", "hi"}, {"model", "text-embedding-3-small"}}));

  server.enqueue("/v1/embeddings",
                 ScriptedResponse::json(200, R"({"data":[{"embedding":[2],"index":1},{"embedding":[1],"index":0}],)"
                                             R"("usage":{"prompt_tokens":1,"total_tokens":1}})"));
  EXPECT_EQ(call("create_embeddings", {{"apikey", "k"}, {"inputs", {"a", "b"}}, {"dimensions", 1}}),
            (Json{{"ok", {{"embeddings", {{1}, {2}}}}}}));
  EXPECT_EQ(server.last_request().json_body()["dimensions"], 1);

  // One vector for two texts would pair vectors with the wrong texts.
  server.enqueue("/v1/embeddings", ScriptedResponse::json(200, R"({"data":[{"embedding":[2],"index":1}],)"
                                                               R"("usage":{"prompt_tokens":1,"total_tokens":1}})"));
  auto short_answer = call("create_embeddings", {{"apikey", "k"}, {"inputs", {"a", "b"}}});
  EXPECT_EQ(short_answer["error"],
            "Failed to parse response: the answer does not hold exactly one embedding per input (2 inputs, 1 "
            "embeddings)");

  // This body lacks `usage` as well as vectors. Only the start of the error is fixed, so the
  // detail after it may change.
  server.enqueue("/v1/embeddings", ScriptedResponse::json(200, R"({"data":[]})"));
  EXPECT_TRUE(call("create_embedding", {{"apikey", "k"}, {"input", "x"}})["error"]
                  .get<std::string>()
                  .starts_with("Failed to parse response: "));
}

// An embeddings answer is read within what was asked: the vectors of the
// inputs, each at most as long as a model gives, beside a peer's usual bound.
TEST_F(AiCommands, EmbeddingAnswersAreReadWithinTheVectorsAsked) {
  // Builds an embeddings answer from vectors already written as JSON text, giving each its
  // position as index so that the batch order is the order passed in.
  auto answer = [](const std::vector<std::string>& vectors) {
    std::string out = R"({"data":[)";
    for (std::size_t i = 0; i < vectors.size(); ++i)
      out += std::string(i ? "," : "") + R"({"embedding":)" + vectors[i] + R"(,"index":)" + std::to_string(i) + "}";
    return out + R"(],"usage":{"prompt_tokens":1,"total_tokens":1}})";
  };
  // One text: a vector of the peer bound's length and a model's longest is
  // more than its answer may hold.
  server.enqueue("/v1/embeddings", ScriptedResponse::json(200, answer({testing::zeros_array(2'003'072)})));
  // The limit for one input is 2,000,000 + 3,072 = 2,003,072 values. The vector alone has that
  // many numbers, so the array and the objects around it push the answer over.
  EXPECT_EQ(call("create_embedding", {{"apikey", "k"}, {"input", "x"}})["error"],
            "Failed to parse response: error decoding response body: the text holds more than 2003072 JSON values");

  // 660 texts of the longest vectors: over two million numbers, all asked for.
  const std::size_t texts = 660;
  server.enqueue("/v1/embeddings",
                 ScriptedResponse::json(200, answer(std::vector<std::string>(texts, testing::zeros_array(3072)))));
  auto batch = call("create_embeddings", {{"apikey", "k"}, {"inputs", std::vector<std::string>(texts, "t")}});
  // The dump is cut to 300 characters because a failure could otherwise print millions of numbers.
  ASSERT_TRUE(batch.contains("ok")) << batch.dump().substr(0, 300);
  ASSERT_EQ(batch["ok"]["embeddings"].size(), texts);
  EXPECT_EQ(batch["ok"]["embeddings"][texts - 1].size(), 3072u);
}

// The status chooses the wording and `error.message` supplies the detail. A body that is not JSON,
// or whose `error` is not an object, gives "Unknown error" in place of the detail. A status
// without wording of its own, such as 404, gets the general form.
TEST_F(AiCommands, EmbeddingErrorTexts) {
  struct Case {
    int status;
    const char* body;
    const char* single;
  } cases[] = {
      {400, R"({"error":{"message":"bad"}})", "Invalid request: bad"},
      {401, R"({"error":{"message":"bad key"}})", "Invalid API key or unauthorized access. Error: bad key"},
      {429, R"({"error":{"message":"slow"}})", "Rate limit exceeded: slow"},
      {503, "not json", "OpenAI service error (503 Service Unavailable): Unknown error"},
      {404, R"({"error":"gone"})", "Error (404 Not Found): Unknown error"},
  };
  for (const auto& c : cases) {
    server.enqueue("/v1/embeddings", ScriptedResponse::json(c.status, c.body));
    EXPECT_EQ(call("create_embedding", {{"apikey", "k"}, {"input", "x"}})["error"], c.single);
  }
  // The batch command words its errors in its own way and prints the body's error object as it
  // stands. The empty input list is still sent to the provider, since the 400 comes from there.
  server.enqueue("/v1/embeddings", ScriptedResponse::json(400, R"({"error":null})"));
  EXPECT_EQ(call("create_embeddings", {{"apikey", "k"}, {"inputs", Json::array()}})["error"],
            "OpenAI API error: 400 Bad Request - Object {\"error\": Null}");
}

// The request is started on a second thread and cancelled from this one by conversation id. Both
// the quick return and the removed registry entry are checked, because a call that ends early must
// clean up as a finished one does.
TEST_F(AiCommands, CancelEmbeddingsStopsARunningRequest) {
  ScriptedResponse stalled = ScriptedResponse::json(200, "{}");
  // Twice the five seconds allowed below, so the test cannot pass just because the server answered
  // at last.
  stalled.delay_before_headers = std::chrono::milliseconds(10'000);
  server.on("/v1/embeddings", stalled);
  auto running = std::async(std::launch::async, [&] {
    return call("create_embedding", {{"apikey", "k"}, {"input", "x"}, {"conversationId", "conv"}});
  });
  // The cancel must not be sent earlier: with nothing registered yet it would still answer null,
  // and the request would go on running.
  ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(5)));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call("cancel_embeddings", {{"conversationId", "conv"}}), (Json{{"ok", nullptr}}));
  EXPECT_EQ(running.get()["error"], "Embedding request cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(providers::CancellationRegistry::global().contains({providers::cancel_kind_embeddings, "conv"}));
  // Nothing registered: still null.
  EXPECT_EQ(call("cancel_embeddings", {{"conversationId", "none"}}), (Json{{"ok", nullptr}}));
}

// Speech logs its request and the audio it got under the chat log type.
TEST_F(AiCommands, SpeechLogsUnderTheChatType) {
  // The audio is 20 bytes long, more than the 16 that the last expected log row speaks of.
  server.on("/v1/audio/speech", ScriptedResponse::text(200, "audio/mpeg", "ID3abcdefghijklmnopq"));
  std::mutex mutex;
  std::vector<std::pair<logger::LogType, std::string>> rows;
  logger::set_log_capture([&](logger::LogLevel, logger::LogType type, std::string_view message) {
    // Commands may log from worker threads, so the rows are collected under a lock.
    std::lock_guard lock(mutex);
    rows.emplace_back(type, std::string(message));
  });
  // `silent` is true here and the log rows are still expected; it holds back events, not logging.
  auto answer = call("speak", Json{{"apikey", "k"}, {"text", "Hello"}, {"voice", "nova"}, {"conversationId", "c"},
                                   {"silent", true}});
  // The capture refers to local variables, so it is removed before the first assertion that can
  // leave the test. After this the rows are read without the lock.
  logger::set_log_capture({});
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  std::vector<std::string> speech_rows;
  for (const auto& [type, message] : rows) {
    // Other parts of the application may log during the call, so rows are picked by their text.
    // Filtering by type would hide a speech row logged under the wrong one.
    if (!message.starts_with("OpenAI TTS") && !message.starts_with("TTS audio")) continue;
    EXPECT_EQ(type, logger::LogType::Chat) << message;
    speech_rows.push_back(message);
  }
  EXPECT_EQ(speech_rows, (std::vector<std::string>{"OpenAI TTS request body", "TTS audio bytes received",
                                                   "TTS audio first 16 bytes"}));
}

TEST_F(AiCommands, SpeakReturnsBase64AndEmitsUnlessSilent) {
  server.on("/v1/audio/speech", ScriptedResponse::text(200, "audio/mpeg", "ID3abc"));
  // The voice is given in capitals to show that it is lowercased, both in the request and in the
  // returned metadata.
  Json args{{"apikey", "k"},         {"text", "Hello"},    {"voice", "NOVA"}, {"responseFormat", "opus"},
            {"conversationId", "c"}, {"silent", false}};
  auto answer = call("speak", args);
  // Model and speed were not given, so the defaults appear here and in the request body.
  EXPECT_EQ(answer, (Json{{"ok",
                           {{"format", "opus"},
                            {"base64", "SUQzYWJj"},
                            {"duration_ms", nullptr},
                            {"metadata", {{"model", "gpt-4o-mini-tts"}, {"voice", "nova"}, {"speed", 1.0}}}}}}));
  EXPECT_EQ(server.last_request().json_body(), (Json{{"model", "gpt-4o-mini-tts"},
                                                     {"input", "Hello"},
                                                     {"voice", "nova"},
                                                     {"response_format", "opus"},
                                                     {"speed", 1.0}}));
  {
    std::lock_guard lock(events_mutex);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "openai-speech-complete");
    // `size` counts the 6 raw audio bytes, not the 8 characters of their base64 form. The format
    // is written "Opus" in the event but "opus" in the command's answer.
    EXPECT_EQ(events[0].second, (Json{{"status", "success"}, {"format", "Opus"}, {"size", 6}}));
  }
  server.on("/v1/audio/speech", ScriptedResponse::json(401, R"({"error":{"message":"no"}})"));
  // Silence covers failures too: the command still returns its error, but the number of events
  // stays at 1.
  args["silent"] = true;
  EXPECT_EQ(call("speak", args)["error"], "Invalid API key or unauthorized access");
  {
    std::lock_guard lock(events_mutex);
    EXPECT_EQ(events.size(), 1u);
  }
  args["silent"] = false;
  EXPECT_EQ(call("speak", args)["error"], "Invalid API key or unauthorized access");
  {
    std::lock_guard lock(events_mutex);
    ASSERT_EQ(events.size(), 2u);
    // The event tells more than the command's error does: it adds the status and the provider's
    // parsed body, with the message "no" that the error text leaves out.
    EXPECT_EQ(events[1].second, (Json{{"message", "Invalid API key or unauthorized access"},
                                      {"status", 401},
                                      {"details", {{"error", {{"message", "no"}}}}}}));
  }
}

// Each step repairs the fault before it and brings in the next, so every call has a single thing
// wrong. The request count at the end shows that none of them reached the provider.
TEST_F(AiCommands, SpeakValidatesBeforeSending) {
  Json args{{"apikey", "k"}, {"text", "Hi"}, {"voice", "nova2"}, {"conversationId", "c"}, {"silent", false}};
  EXPECT_EQ(call("speak", args)["error"], "Invalid voice: nova2");
  args["voice"] = "alloy";
  args["speed"] = 4.01;
  EXPECT_EQ(call("speak", args)["error"], "Speed must be between 0.25 and 4.0");
  args["speed"] = 0.25;
  std::string long_text;
  // 4097 characters, one over the limit. Each takes two bytes in UTF-8, so the text is 8194 bytes
  // long.
  for (int i = 0; i < 4097; ++i) long_text += "é";
  args["text"] = long_text;
  EXPECT_EQ(call("speak", args)["error"], "Input text exceeds 4096 characters");
  EXPECT_EQ(server.request_count(), 0u);
}

// A provider that holds its answers holds none of the shared workers: with
// every one of them a call would have taken, the other commands still answer.
TEST_F(AiCommands, CallsWaitingOnAProviderLeaveTheSharedWorkersFree) {
  testing::HeldPieces held;
  ScriptedResponse answer = testing::whole_answer("late");
  // The body is sent as one piece so that there is a point to stop at: the hook set on the next
  // line holds each answer just before that piece.
  answer.pieces = std::vector<testing::BodyPiece>{{std::chrono::milliseconds(0), answer.body}};
  answer.before_piece = held.hold();
  server.on("/v1/chat/completions", answer);
  constexpr std::size_t kCalls = 6;  // more than the application's four workers
  std::vector<std::future<framework::CommandResult>> waiting;
  for (std::size_t i = 0; i < kCalls; ++i) {
    // Dispatched without waiting, since call() would block on the first one. All six share the
    // conversation "c1" and must still finish, so a later call may not end an earlier one.
    waiting.push_back(testing::dispatch_command(app, "chat_completion", chat_args()));
  }
  // If each waiting call kept a worker, at most four requests could arrive and this would already
  // fail.
  ASSERT_TRUE(server.wait_for_requests(kCalls, std::chrono::seconds(30)));
  auto counted = testing::dispatch_command(app, "count_tokens",
                                           {{"messages", Json::array({{{"role", "user"}, {"content", "Hello"}}})},
                                            {"model", "gpt-4o"}});
  const bool answered = counted.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // The outcome is stored first and the answers are released before it is asserted, so a failure
  // on the next line does not leave the six calls held.
  held.let_go();
  ASSERT_TRUE(answered) << "count_tokens waited on the held provider calls";
  EXPECT_TRUE(counted.get().has_value());
  for (auto& call : waiting) {
    ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(testing::ok_or_error(call.get()), (Json{{"ok", {{"response", "late"}}}}));
  }
}

// Both commands must agree on the count, and the unified one must not let the provider or key
// change it for the same model. The exact number is left open; it just has to be above zero.
TEST_F(AiCommands, TokenCountsThroughTheRouter) {
  Json messages = Json::array({{{"role", "user"}, {"content", "Hello"}}});
  auto plain = call("count_tokens", {{"messages", messages}, {"model", "gpt-4o"}});
  ASSERT_TRUE(plain.contains("ok")) << plain;
  EXPECT_GT(plain["ok"].get<int>(), 0);
  EXPECT_EQ(call("count_tokens_unified", {{"messages", messages}, {"model", "gpt-4o"}, {"provider", "anthropic"},
                                           {"apiKey", "x"}}),
            plain);
  // A message may also be written as a list of its fields, so `["user"]` is read as a message with
  // one of its two elements and refused for its length, not for being a list.
  EXPECT_EQ(call("count_tokens", {{"messages", Json::array({Json::array({"user"})})}, {"model", "gpt-4o"}}),
            (Json{{"error", "invalid length 1, expected struct Message with 2 elements"}}));
  EXPECT_EQ(call("count_tokens_unified", {{"messages", messages}, {"model", "m"}, {"provider", 1}})["error"],
            "invalid args `provider` for command `count_tokens_unified`: invalid type: integer `1`, expected a string");
}

}  // namespace
}  // namespace zarvo::commands::ai
