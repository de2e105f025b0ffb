/*
 * Checks how a call config becomes a Responses request: the endpoint, the headers, the JSON body
 * and the list of input items. Nothing is sent; the tests call the builder functions and compare
 * what they return. Some start from a config and go through the whole body builder, while the
 * tables for reasoning effort, tool schemas and file names feed one step directly. The
 * conversation tests pass message lists to the input mapper and check which items come out and in
 * what order.
 */
#include <gtest/gtest.h>

#include "commands/agent/providers/adapters/openai_responses/openai_request.h"
#include "commands/agent/providers/adapters/openai_responses/responses_input.h"
#include "providers_openai/responses_fixtures.h"

namespace zarvo::providers::openai_responses {
namespace {

using json::Json;

// The endpoint resolver reads the base URL from the options, so they must be created before it is
// set.
ProviderCallConfig custom_call(std::string base_url) {
  ProviderCallConfig c;
  c.model = "custom:whatever";
  c.request_id = "r1";
  c.options = ModelSettings{};
  c.options->base_url = std::move(base_url);
  return c;
}

TEST(OpenAIEndpoint, ResolvesBaseUrlsTable) {
  struct Case {
    std::string base;
    std::string endpoint;  // empty: the error below
  };
  const std::string h = "http://h.test";
  // Trailing slashes are ignored, and a path already ending in "/responses" is kept. Otherwise
  // whatever follows the first "/v1" is replaced: "/api/v1/x/v1/y" gives "/api/v1/responses". With
  // no "/v1" the whole path stays and "/v1/responses" is appended, even after "/chat/completions".
  // A base with nothing but slashes is an error.
  const Case cases[] = {
      {h, h + "/v1/responses"},
      {h + "/", h + "/v1/responses"},
      {h + "/v1", h + "/v1/responses"},
      {h + "/v1///", h + "/v1/responses"},
      {h + "/v1/responses", h + "/v1/responses"},
      {h + "/custom/responses/", h + "/custom/responses"},
      {h + "/openai/v1/chat/completions", h + "/openai/v1/responses"},
      {h + "/chat/completions", h + "/chat/completions/v1/responses"},
      {h + "/v1/models", h + "/v1/responses"},
      {h + "/api/v1/x/v1/y", h + "/api/v1/responses"},
      {"", ""},
      {"///", ""},
  };
  for (const auto& c : cases) {
    auto url = resolve_openai_responses_endpoint(custom_call(c.base));
    if (c.endpoint.empty()) {
      ASSERT_FALSE(url) << c.base;
      EXPECT_EQ(url.error(), "invalid custom responses endpoint");
    } else {
      ASSERT_TRUE(url) << c.base << ": " << url.error();
      EXPECT_EQ(*url, c.endpoint) << c.base;
    }
  }
  // Without options there is no custom connection. The expected value comes from the function, not
  // a literal, because an environment variable can change the default.
  ProviderCallConfig plain;
  EXPECT_EQ(resolve_openai_responses_endpoint(plain).value(), default_openai_responses_endpoint());
  // An unresolvable custom endpoint falls back to the default in the built request.
  EXPECT_EQ(build_openai_request(custom_call("")).url, default_openai_responses_endpoint());
}

TEST(OpenAIRequest, CustomConnectionBodyAndHeaders) {
  auto c = custom_call("http://h.test/v1/chat/completions");
  // Takes precedence over the config's model "custom:whatever" and is trimmed, so "gpt-4.1" is
  // sent.
  c.options->model_value = "  gpt-4.1  ";
  c.options->tier = "flex";
  // 0.5 has an exact binary form, so the text comparison below does not depend on how a float is
  // widened or rounded.
  c.options->temperature = 0.5f;
  c.options->max_output_tokens = 900;
  c.options->web_search_enabled = true;
  c.options->web_search_mode = "native";
  c.options->web_search_context_size = "low";
  // The wrapper is flattened into text.format: name, strict and schema move up beside the type,
  // and the extra key "x" is dropped.
  c.options->response_format =
      Json::parse(R"({"type":"json_schema","json_schema":{"name":"n","strict":true,"schema":{"type":"object"},"x":1}})");
  // The custom Authorization must neither replace nor double the header made from the API key.
  // Names and values are trimmed, and a header with a blank value is dropped.
  c.options->custom_headers = std::vector<CustomHeader>{{"Authorization", "x"}, {" X-Team ", " blue "}, {"X-Empty", " "}};
  c.api_key = "  sk-1  ";
  c.system_prompt = "be brief";
  c.messages = {message(ChatRole::User, {text("hi")})};
  // The schema has no "type" on purpose: the builder adds "type":"object", as the body below
  // shows.
  c.tools = std::vector<Tool>{{"function", {"lookup", "find", Json::parse(R"({"properties":{"q":{"type":"string"}}})")}, std::nullopt, std::nullopt}};
  auto built = build_openai_request(c);
  EXPECT_EQ(built.url, "http://h.test/v1/responses");
  EXPECT_EQ(built.headers, (std::vector<std::pair<std::string, std::string>>{
                               {"Content-Type", "application/json"}, {"Authorization", "Bearer sk-1"}, {"X-Team", "blue"}}));
  // The comparison is by exact text with the keys in alphabetical order, so a new body field
  // changes this string at its sorted place.
  EXPECT_EQ(json::dump(built.body),
            R"({"include":["web_search_call.action.sources"],"input":[{"content":[{"text":"hi","type":"input_text"}],"role":"user"}],"instructions":"be brief","max_output_tokens":900,"model":"gpt-4.1","service_tier":"flex","store":false,"stream":true,"temperature":0.5,"text":{"format":{"name":"n","schema":{"type":"object"},"strict":true,"type":"json_schema"}},"tool_choice":"auto","tools":[{"description":"find","name":"lookup","parameters":{"properties":{"q":{"type":"string"}},"type":"object"},"strict":false,"type":"function"},{"search_context_size":"low","type":"web_search_preview","user_location":{"city":null,"country":"US","region":null,"timezone":null,"type":"approximate"}}]})");
}

TEST(OpenAIRequest, ModelStreamSamplingAndToolRules) {
  struct Case {
    std::string model;
    bool stream;
    // Whether the body should keep the temperature, which the config sets for every row.
    bool temperature;
    std::string api_model;
  };
  // "gpt-5-pro" turns streaming off, but its dated name still streams; both lose the temperature.
  // "o4-mini" loses it too, while "o4-mini-high" keeps it. The custom name is cut after "-model-",
  // which leaves "gpt-4o".
  const Case cases[] = {
      {"custom:abc-model-gpt-4o", true, true, "gpt-4o"},
      {"openai:gpt-5-pro", false, false, "gpt-5-pro"},
      {"gpt-5-pro-2025-10-06", true, false, "gpt-5-pro-2025-10-06"},
      {"o4-mini", true, false, "o4-mini"},
      {"o4-mini-high", true, true, "o4-mini-high"},
      {"o3", true, false, "o3"},
  };
  for (const auto& c : cases) {
    ProviderCallConfig config;
    config.model = c.model;
    config.options = ModelSettings{};
    config.options->temperature = 0.25f;
    // The tier "auto" is not sent, unlike "flex" in the test above.
    config.options->tier = "auto";
    auto body = build_openai_body(config);
    EXPECT_EQ(body["model"], c.api_model) << c.model;
    EXPECT_EQ(body["stream"], c.stream) << c.model;
    EXPECT_EQ(body.contains("temperature"), c.temperature) << c.model;
    EXPECT_FALSE(body.contains("service_tier"));
    // With no messages at all the input is an empty array; a history of system messages gets a
    // fallback turn instead, as tested further down.
    EXPECT_EQ(body["input"], Json::array());
  }
  // Tools present but empty: no "tools", "tool_choice" or "include".
  ProviderCallConfig config;
  config.model = "gpt-4o";
  config.tools = std::vector<Tool>{};
  config.tool_choice = "required";
  auto body = build_openai_body(config);
  EXPECT_FALSE(body.contains("tools") || body.contains("tool_choice") || body.contains("include"));
  EXPECT_FALSE(body.contains("reasoning") || body.contains("text") || body.contains("max_output_tokens"));
}

TEST(OpenAIRequest, ReasoningEffortTable) {
  struct Case {
    const char* model;
    const char* reasoning;
    const char* expected;  // nullptr: no "reasoning"
  };
  // An effort the model does not take moves to another: "minimal" becomes "low" on gpt-5.1, "max"
  // becomes "xhigh" on gpt-5.3 and "xhigh" becomes "high" on o3. The two pro models raise "low" to
  // "medium" or "high". On o3 an unknown word gives "medium" and a number gives no reasoning.
  // "none" drops the summary on gpt-5.1 and the whole field on gpt-5.
  const Case cases[] = {
      {"gpt-5.1", R"({"effort":"minimal"})", R"({"effort":"low"})"},
      {"gpt-5", R"({"effort":"minimal","summary":"auto"})", R"({"effort":"minimal","summary":"auto"})"},
      {"gpt-5", R"({"effort":"none"})", nullptr},
      {"gpt-5.1", R"({"type":"none","summary":"auto"})", R"({"effort":"none"})"},
      {"gpt-5.1", R"({"effort":"none","summary":"auto"})", R"({"effort":"none"})"},
      {"gpt-5.2-pro-x", R"({"effort":"low"})", R"({"effort":"medium"})"},
      {"gpt-5.6", R"({"effort":"max"})", R"({"effort":"max"})"},
      {"gpt-5.3", R"({"effort":"max"})", R"({"effort":"xhigh"})"},
      {"o3", R"({"effort":"xhigh"})", R"({"effort":"high"})"},
      {"o3", R"({"effort":"whatever"})", R"({"effort":"medium"})"},
      {"o3", R"({"effort":7})", nullptr},
      {"gpt-4o", R"({"effort":"high"})", nullptr},
      {"gpt-5-chat-latest", R"({"effort":"high"})", nullptr},
      {"gpt-5-pro-2025", R"({"effort":"low","summary":"auto"})", R"({"effort":"high","summary":"auto"})"},
      {"gpt-5.", R"({"effort":"minimal"})", R"({"effort":"low"})"},
  };
  for (const auto& c : cases) {
    auto got = openai_reasoning(c.model, Json::parse(c.reasoning));
    if (!c.expected) {
      EXPECT_FALSE(got) << c.model << " " << c.reasoning;
    } else {
      ASSERT_TRUE(got) << c.model << " " << c.reasoning;
      EXPECT_EQ(*got, Json::parse(c.expected)) << c.model << " " << c.reasoning;
    }
  }
}

TEST(ResponsesInput, MapsConversationItems) {
  std::vector<ChatMessage> messages = {
      message(ChatRole::System, {text("sys one"), text("sys two")}),
      message(ChatRole::RuntimeContext, {text("a"), text("b")}),
      message(ChatRole::RuntimeContext, {text("  ")}),
      message(ChatRole::User,
              {text("look"), ImagePart{"https://i.test/x.png", "image/png", std::nullopt},
               FilePart{"file-abc", "application/pdf", std::nullopt},
               FilePart{"https://f.test/docs/report.pdf?sig=1", "application/pdf", std::nullopt},
               FilePart{"data:application/pdf;base64,AAA", "application/pdf", std::nullopt}}),
      message(ChatRole::User, {ThinkingPart{"hmm", std::nullopt}}),
      message(ChatRole::Assistant, {text("hi"), tool_call("c1", "lookup", Json{{"q", 1}})}),
      message(ChatRole::Tool, {tool_result("c1", "lookup", Json("ok"))}),
  };
  auto items = map_messages_to_responses_input(messages, "[OpenAI]");
  // Seven messages give five items. The system message, the blank context and the user turn
  // holding just a thinking part give none, while the assistant message gives two.
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0], Json::parse(R"({"role":"developer","content":[{"type":"input_text","text":"a\n\nb"}]})"));
  // The source of a file decides its field: "file-abc" goes in file_id, a web address in file_url
  // with a name taken from its path, and a data URL in file_data.
  EXPECT_EQ(items[1]["content"],
            Json::parse(R"([{"type":"input_text","text":"look"},{"type":"input_image","image_url":"https://i.test/x.png","detail":"high"},
                            {"type":"input_file","file_id":"file-abc"},
                            {"type":"input_file","file_url":"https://f.test/docs/report.pdf?sig=1","filename":"report.pdf"},
                            {"type":"input_file","file_data":"data:application/pdf;base64,AAA"}])"));
  // The call comes before the assistant's text, although the message lists the text first.
  EXPECT_EQ(items[2], Json::parse(R"({"type":"function_call","call_id":"c1","name":"lookup","arguments":"{\"q\":1}"})"));
  EXPECT_EQ(items[3], Json::parse(R"({"role":"assistant","content":[{"type":"output_text","text":"hi"}]})"));
  EXPECT_EQ(items[4]["type"], "function_call_output");
  EXPECT_EQ(items[4]["call_id"], "c1");
}

TEST(ResponsesInput, RepairsOrphanedCallsAndDropsOrphanedOutputs) {
  std::vector<ChatMessage> messages = {
      message(ChatRole::Assistant, {tool_call("c1", "lookup", Json::object()), tool_call("c2", "fetch", Json::object()),
                                    tool_call("c1", "lookup", Json::object())}),
      message(ChatRole::Tool, {tool_result("c2", "fetch", Json("ok"))}),
      // An output whose call is not in the history (trimmed away, or from
      // another provider) is refused by the interface on every turn.
      message(ChatRole::Tool, {tool_result("gone", "old", Json("stale"))}),
      message(ChatRole::User, {text("next")}),
  };
  auto items = map_messages_to_responses_input(messages, "[OpenAI]");
  // Shortens an item to "type:call_id", or to its role for a plain turn, so that the order can be
  // compared. It relies on the typed items here being calls or outputs, which have a call_id.
  std::vector<std::string> picture;
  for (const auto& item : items)
    picture.push_back(item.contains("type") ? item["type"].get<std::string>() + ":" + item["call_id"].get<std::string>()
                                            : item["role"].get<std::string>());
  EXPECT_EQ(picture, (std::vector<std::string>{"function_call:c1", "function_call:c2", "function_call:c1",
                                               "function_call_output:c1", "function_call_output:c2", "user"}));
  // The mapper makes this output up for the unanswered c1. It stands after the calls and before
  // the real output of c2, and the repeated c1 does not get a second one.
  EXPECT_EQ(items[3]["output"], "Error: Tool execution for 'lookup' was interrupted or did not complete.");
}

TEST(ResponsesInput, OnlySystemMessagesGiveFallbackTurnAndInstructions) {
  ProviderCallConfig c;
  c.model = "gpt-4o";
  // The image comes first to show that it is skipped in the search for text, and the second
  // message shows that a later system text is not added to the instructions.
  c.messages = {message(ChatRole::System, {ImagePart{"u", "image/png", std::nullopt}, text("first")}),
                message(ChatRole::System, {text("second")})};
  auto body = build_openai_body(c);
  // System messages give no input items, so one user turn with empty text is sent to keep the
  // input from being empty.
  EXPECT_EQ(body["input"], Json::parse(R"([{"role":"user","content":[{"type":"input_text","text":""}]}])"));
  EXPECT_EQ(body["instructions"], "first");
}

TEST(ResponsesInput, NormalizesToolSchemasTable) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A choice with one non-null member collapses to that member, also inside properties and items.
  // "not" is dropped, and "allOf" merges the properties and the required lists without repeats:
  // ["a"] and ["b","a"] give ["a","b"]. A boolean schema passes through unchanged.
  const Case cases[] = {
      {R"({"anyOf":[{"type":"string"},{"type":"null"}]})", R"({"type":"string"})"},
      {R"({"properties":{"a":{"oneOf":[{"type":"integer"}]}}})", R"({"properties":{"a":{"type":"integer"}},"type":"object"})"},
      {R"({"type":"object","not":{"required":["x"]}})", R"({"type":"object"})"},
      {R"({"allOf":[{"properties":{"a":{"type":"string"}},"required":["a"]},{"properties":{"b":{"type":"number"}},"required":["b","a"]}]})",
       // Each element's own normalisation adds its "type"; the merge keeps it.
       R"({"properties":{"a":{"type":"string"},"b":{"type":"number"}},"required":["a","b"],"type":"object"})"},
      {R"({"type":"array","items":{"anyOf":[{"type":"string"}]}})", R"({"type":"array","items":{"type":"string"}})"},
      {R"(true)", R"(true)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalize_responses_tool_schema(Json::parse(c.in)), Json::parse(c.out)) << c.in;
}

TEST(ResponsesInput, FileNameFromUrlTable) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  // The name is the last path segment once the query and a trailing slash are removed, and a
  // backslash separates too. A data URL or a segment holding just a space gives no name.
  const Case cases[] = {{"https://x.test/a/b.pdf?x=1", "b.pdf"},
                        {"https://x.test/a/dir/", "dir"},
                        {"C:\\docs\\notes.txt", "notes.txt"},
                        {"data:text/plain;base64,QQ==", std::nullopt},
                        {"https://x.test/a/ /", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(file_name_from_url(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zarvo::providers::openai_responses
