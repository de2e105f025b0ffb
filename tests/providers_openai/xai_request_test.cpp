/*
 * Checks how a call configuration becomes an xAI request, without sending anything. One test
 * compares the whole body as text for a conversation that uses many kinds of message parts and
 * options. The other runs a table of model names against the reasoning and temperature rules, then
 * tries configurations that have little or nothing to send.
 */
#include <gtest/gtest.h>

#include "commands/agent/providers/adapters/openai_responses/xai_request.h"
#include "providers_openai/responses_fixtures.h"

namespace zarvo::providers::openai_responses {
namespace {

using json::Json;

// The system prompt leads the input and runtime context is sent as a user turn. A message with a
// single text becomes a plain string, while text with an image becomes a list of typed items. A
// file is only named by its address. In the assistant turn the call is placed before the text,
// although the text came first in the message.
TEST(XAIRequest, BodyAndHeaders) {
  ProviderCallConfig c;
  c.model = "xai:grok-3";
  c.request_id = "r";
  c.system_prompt = "sys";
  c.messages = {message(ChatRole::User, {text("one")}),
                message(ChatRole::RuntimeContext, {text("ctx")}),
                message(ChatRole::User, {text("see"), ImagePart{"https://i.test/p.png", "image/png", std::nullopt}}),
                message(ChatRole::User, {FilePart{"https://f.test/a.pdf", "application/pdf", std::nullopt}}),
                message(ChatRole::Assistant, {text("calling"), tool_call("c1", "lookup", Json{{"q", "x"}})}),
                message(ChatRole::Tool, {tool_result("c1", "lookup", Json("r"))})};
  // The schema's "title" is expected to be missing from the sent parameters.
  c.tools = std::vector<Tool>{{"other", {"lookup", "find", Json::parse(R"({"type":"object","title":"T"})")}, std::nullopt, std::nullopt}};
  c.options = ModelSettings{};
  c.options->temperature = 0.5f;
  c.options->max_output_tokens = 10;
  c.options->web_search_enabled = true;
  c.options->web_search_mode = "native";
  // The empty allow list is ignored and the block list is used; its number 3 is not a string and
  // is dropped, which leaves "spam.test" as the only excluded domain.
  c.options->web_search_domain_filtering = Json::parse(R"({"allowedDomains":[],"blockedDomains":["spam.test",3]})");
  c.options->response_format = Json::parse(R"({"type":"json_object"})");
  auto built = build_xai_request(c);
  EXPECT_EQ(built.url, xai_responses_endpoint());
  EXPECT_EQ(built.headers, (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer "},
                                                                            {"Content-Type", "application/json"}}));
  // Compares the serialized text, so keys stand in alphabetical order here. The tool output is
  // itself a JSON string inside the body, hence the escaped quotes.
  EXPECT_EQ(json::dump(built.body),
            R"({"input":[{"content":"sys","role":"system"},{"content":"one","role":"user"},{"content":"ctx","role":"user"},)"
            R"({"content":[{"text":"see","type":"input_text"},{"image_url":"https://i.test/p.png","type":"input_image"}],"role":"user"},)"
            R"({"content":"[File: https://f.test/a.pdf]","role":"user"},)"
            R"({"arguments":"{\"q\":\"x\"}","call_id":"c1","name":"lookup","type":"function_call"},{"content":"calling","role":"assistant"},)"
            R"({"call_id":"c1","output":"{\"content\":[{\"text\":\"r\",\"type\":\"text\"}],\"is_error\":false,\"raw_output\":\"r\",\"tool_name\":\"lookup\",\"tool_use_id\":\"c1\"}","type":"function_call_output"}],)"
            R"("max_output_tokens":10,"model":"grok-3","store":false,"stream":true,"temperature":0.5,"text":{"format":{"type":"json_object"}},"tool_choice":"auto",)"
            R"("tools":[{"description":"find","name":"lookup","parameters":{"type":"object"},"strict":false,"type":"function"},)"
            R"({"enable_image_understanding":true,"excluded_domains":["spam.test"],"type":"web_search"}]})");
}

TEST(XAIRequest, ReasoningSamplingAndPromptRules) {
  struct Case {
    const char* model;
    const char* reasoning;
    const char* expected;  // nullptr: no "reasoning"
    bool temperature;
  };
  // The rules depend on the model name once a prefix such as "p:" is removed. "grok-4.5-fast"
  // raises "minimal" to "low", and "grok-4.5" fills in "medium" when no effort is given.
  // "grok-3-mini" keeps the effort as it is, and the other models drop the reasoning setting. Of
  // these six, only plain "grok-3" keeps the temperature.
  const Case cases[] = {
      {"p:grok-4", R"({"effort":"high"})", nullptr, false},
      {"grok-4.5-fast", R"({"effort":"minimal"})", R"({"effort":"low"})", false},
      {"grok-4.5", R"({"summary":"auto"})", R"({"effort":"medium","summary":"auto"})", false},
      {"grok-3-mini", R"({"effort":"high"})", R"({"effort":"high"})", false},
      {"grok-3-fast-reasoning", R"({"effort":"high"})", nullptr, false},
      {"grok-3", R"({"effort":"high"})", nullptr, true},
  };
  for (const auto& c : cases) {
    ProviderCallConfig config;
    config.model = c.model;
    config.prompt = "just this";
    config.options = ModelSettings{};
    config.options->reasoning = Json::parse(c.reasoning);
    config.options->temperature = 1.0f;
    auto body = build_xai_request(config).body;
    // With no messages, the prompt alone becomes a single user turn.
    EXPECT_EQ(body["input"], Json::parse(R"([{"content":"just this","role":"user"}])"));
    EXPECT_EQ(body.contains("temperature"), c.temperature) << c.model;
    if (c.expected) {
      EXPECT_EQ(body["reasoning"], Json::parse(c.expected)) << c.model;
    } else {
      EXPECT_FALSE(body.contains("reasoning")) << c.model;
    }
  }
  // Neither messages nor prompt: nothing to send.
  ProviderCallConfig empty;
  empty.model = "grok-3";
  auto built = build_xai_request(empty);
  // A null body with no headers is how the builder reports that there is no request to make.
  EXPECT_TRUE(built.body.is_null());
  EXPECT_TRUE(built.headers.empty());
  // Messages that give no item: the fallback user turn.
  empty.messages = {message(ChatRole::User, {ThinkingPart{"x", std::nullopt}})};
  EXPECT_EQ(build_xai_request(empty).body["input"], Json::parse(R"([{"content":"","role":"user"}])"));
}

}  // namespace
}  // namespace zarvo::providers::openai_responses
