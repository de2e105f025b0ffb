/*
 * Pins down what is sent to OpenRouter, from whole request bodies down to the mapping steps behind
 * them. The body tests run a call config through the builder, and later tests feed model ids,
 * reasoning settings, tool schemas and chat histories straight to the helpers. Expected values are
 * mostly exact JSON, so a changed default or an extra key fails here. Small factories build the
 * chat parts, and histories are compared by role and call id before single fields are examined.
 */
#include <gtest/gtest.h>

#include "commands/agent/providers/adapters/openrouter/mappers/openrouter_messages.h"
#include "commands/agent/providers/adapters/openrouter/mappers/openrouter_quirks.h"
#include "commands/agent/providers/adapters/openrouter/openrouter_provider.h"
#include "commands/agent/providers/adapters/openrouter/openrouter_request.h"
#include "commands/agent/providers/adapters/openrouter/openrouter_tools.h"
#include "commands/agent/providers/registry/provider_registry.h"
#include "support/temp_dir.h"

namespace zarvo::providers::openrouter {
namespace {

using json::Json;

TextPart text(std::string t) { return TextPart{std::move(t), std::nullopt}; }
ChatMessage msg(ChatRole role, std::vector<ContentPart> parts) { return ChatMessage{role, std::move(parts)}; }
// The arguments are inserted as b then a, which lets ToolHistoryRepair show that they are
// serialised in key order.
ToolCallPart call(std::string id, std::string name) { return ToolCallPart{std::move(id), std::move(name), Json{{"b", 1}, {"a", 2}}, std::nullopt}; }
ToolResultPart result(std::string id) { return ToolResultPart{std::move(id), "t", Json("ok"), false, std::nullopt}; }

// Shortens a mapped history to entries such as "user" or "tool:X", so order and call pairing can
// be compared in one go. A message must have a string role.
std::vector<std::string> roles(const Json& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    std::string r = m["role"];
    if (m.contains("tool_call_id")) r += ":" + m["tool_call_id"].get<std::string>();
    out.push_back(r);
  }
  return out;
}

TEST(OpenRouterRequest, BodyAsSent) {
  // Replaces the host part; the builder still appends /api/v1/chat/completions.
  testing::ScopedEnv env("ZARVO_OPENROUTER_BASE_URL", "http://127.0.0.1:9");
  ProviderCallConfig c;
  // Everything up to and including "-model-" is dropped, spaces in the connection name included,
  // which leaves anthropic/claude-sonnet-4.
  c.model = "custom:My Router-model-anthropic/claude-sonnet-4";
  c.request_id = "req-or-1";
  c.system_prompt = "Be brief.";
  c.messages = {msg(ChatRole::User, {text("hello")})};
  // With a capital R this is not taken as a keyword but as the name of a function to force,
  // although the one tool here is called lookup.
  c.tool_choice = Json("Required");
  c.tools = std::vector<Tool>{{"function",
                               {"lookup", "find",
                                Json::parse(R"({"type":"object","properties":{"q":{"anyOf":[{"type":"string"},{"type":"null"}]}}})")},
                               std::string("srv"), true}};
  c.options = ModelSettings{};
  // The float is widened to double before it is written, hence 0.699999988079071 in the expected
  // body rather than 0.7.
  c.options->temperature = 0.7f;
  c.options->max_output_tokens = 100;
  c.options->reasoning = Json::parse(R"({"effort":"high"})");
  auto built = build_openrouter_request(c);
  // Must be an ASSERT, because the lines below dereference the result.
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->url, "http://127.0.0.1:9/api/v1/chat/completions");
  // No "debug" echo by default; the Anthropic model with tools gets no
  // "reasoning"; the last user message carries the cache breakpoint; the
  // shared sanitiser has already removed the "anyOf".
  EXPECT_EQ(json::dump(built->body),
            R"({"max_tokens":100,"messages":[{"content":"Be brief.","role":"system"},{"content":[{"cache_control":{"type":"ephemeral"},"text":"hello","type":"text"}],"role":"user"}],)"
            R"("model":"anthropic/claude-sonnet-4","stream":true,"temperature":0.699999988079071,)"
            R"("tool_choice":{"function":{"name":"Required"},"type":"function"},)"
            R"("tools":[{"function":{"description":"find","name":"lookup","parameters":{"properties":{"q":{}},"type":"object"},"strict":false},"type":"function"}]})");

  // Set after the first build so that the same config is seen both without and with the echo. The
  // variable is read at build time, not cached from the earlier call.
  testing::ScopedEnv echo("ZARVO_OPENROUTER_ECHO_UPSTREAM_BODY", "1");
  EXPECT_EQ(build_openrouter_request(c)->body["debug"], Json::parse(R"({"echo_upstream_body":true})"));
}

TEST(OpenRouterRequest, PromptFallbackHeadersAndBuildFailure) {
  ProviderCallConfig c;
  c.model = "openai/gpt-4o";
  c.request_id = "r";
  c.api_key = "sk-or";
  // With neither messages nor a prompt, the provider reports failure through a null body and empty
  // headers while still filling in the URL. The error text comes from build_openrouter_request.
  auto prepared = openrouter_provider().build_request(c);
  EXPECT_TRUE(prepared.body.is_null());
  EXPECT_TRUE(prepared.headers.empty());
  // The default host applies here, so ZARVO_OPENROUTER_BASE_URL must not be set in the environment
  // running this test.
  EXPECT_EQ(prepared.url, "https://openrouter.ai/api/v1/chat/completions");
  EXPECT_EQ(build_openrouter_request(c).error(), "Request must contain either 'messages' or a 'prompt'.");

  c.prompt = "p";
  c.system_prompt = "s";
  c.options = ModelSettings{};
  // Names and values are trimmed, a header without a name is dropped, and a custom authorization
  // header in any case, here lower, does not displace the bearer key.
  c.options->custom_headers = std::vector<CustomHeader>{{" X-Title ", " Zarvo "}, {"authorization", "x"}, {"", "v"}};
  prepared = openrouter_provider().build_request(c);
  // The prompt becomes a user message after the system one. Its content stays a plain string, as
  // no cache breakpoint is placed for this model.
  EXPECT_EQ(prepared.body["messages"], Json::parse(R"([{"role":"system","content":"s"},{"role":"user","content":"p"}])"));
  EXPECT_EQ(prepared.headers, (std::vector<std::pair<std::string, std::string>>{
                                  {"Content-Type", "application/json"}, {"Authorization", "Bearer sk-or"}, {"X-Title", "Zarvo"}}));
}

TEST(OpenRouterRequest, ModelIdsToolChoicesAndReasoning) {
  struct Id { const char* in; const char* out; };
  // The "-model-" cut does not depend on the "custom:" prefix: "vendor/m-model-" has nothing after
  // the separator and yields an empty id.
  for (auto [in, out] : {Id{"custom:conn-model-vendor/m", "vendor/m"}, Id{"custom:custom-vendor/m", "vendor/m"},
                         Id{"custom:plain", "plain"}, Id{"vendor/m-model-", ""}, Id{"vendor/m", "vendor/m"}})
    EXPECT_EQ(normalize_openrouter_model_id(in), out) << in;

  // A null choice becomes "auto", while a known keyword or an object passes through unchanged.
  EXPECT_EQ(map_openrouter_tool_choice(Json()), "auto");
  EXPECT_EQ(map_openrouter_tool_choice(Json("any")), "any");
  EXPECT_EQ(map_openrouter_tool_choice(Json::object()), Json::object());

  struct Case {
    const char* model;
    const char* reasoning;  // nullptr: no setting
    bool tools;
    // Empty means the builder must return no config at all, which differs from returning an empty
    // object.
    std::optional<const char*> sent;
  };
  // The same Claude setting is dropped with tools and kept without them, and GPT-5 with tools
  // loses it too, despite the capitals. A token budget is renamed, so budgetTokens 2048 goes out
  // as max_tokens 2048. An effort wins over type "none", whereas "enabled" alone or a bare string
  // gives nothing.
  const Case cases[] = {
      {"anthropic/claude-x", R"({"effort":"high"})", true, std::nullopt},
      {"anthropic/claude-x", R"({"effort":"high"})", false, R"({"effort":"high"})"},
      {"openai/GPT-5", R"({"effort":"low"})", true, std::nullopt},
      {"deepseek/r1", R"({"type":"enabled","budgetTokens":2048})", true, R"({"max_tokens":2048})"},
      {"deepseek/r1", R"({"type":"none"})", false, std::nullopt},
      {"deepseek/r1", R"({"type":"none","effort":"low"})", false, R"({"effort":"low"})"},
      {"deepseek/r1", R"({"enabled":true})", false, std::nullopt},
      {"deepseek/r1", R"("high")", false, std::nullopt},
      {"deepseek/r1", nullptr, false, std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<ModelSettings> s;
    // A null entry leaves the settings themselves absent, not just their reasoning field.
    if (c.reasoning) {
      s = ModelSettings{};
      s->reasoning = Json::parse(c.reasoning);
    }
    auto sent = build_reasoning_config(s, c.model, c.tools);
    if (c.sent) {
      EXPECT_EQ(sent, Json::parse(*c.sent)) << c.model << " " << (c.reasoning ? c.reasoning : "");
    } else {
      EXPECT_FALSE(sent) << c.model << " " << (c.reasoning ? c.reasoning : "");
    }
  }
}

TEST(OpenRouterTools, WebSearchServerTool) {
  ModelSettings s;
  EXPECT_FALSE(build_web_search_server_tool(s, "a/b"));
  s.web_search_enabled = true;
  EXPECT_EQ(build_web_search_server_tool(s, "a/b"), Json::parse(R"({"type":"openrouter:web_search","parameters":{"max_results":5}})"));
  // A model that cannot use the tool gets none even with search enabled.
  EXPECT_FALSE(build_web_search_server_tool(s, "openai/tts-1"));
  s.web_search_mode = "native";
  // The result count is held within 1 to 25: 0 is raised to 1 here, and 1000 is lowered to 25
  // below. When unset it is 5, as above.
  s.web_search_max_results = 0;
  s.web_search_context_size = "Medium";
  // The nested object is flattened, the city is trimmed, the blank country is left out and a type
  // of "approximate" is added.
  s.web_search_user_location = Json::parse(R"({"approximate":{"city":" Paris ","country":""}})");
  // allowedDomains is a string, not a list, so allowed_domains is used instead, and its blank and
  // numeric entries are discarded, leaving a.org.
  s.web_search_domain_filtering = Json::parse(R"({"allowedDomains":"x","allowed_domains":["a.org"," ",3],"excludeDomains":["b.org"]})");
  EXPECT_EQ(build_web_search_server_tool(s, "a/b")->at("parameters"),
            Json::parse(R"({"allowed_domains":["a.org"],"engine":"native","max_results":1,"user_location":{"city":"Paris","type":"approximate"}})"));
  // The exclusion list was missing from the native parameters; with this engine it appears as
  // excluded_domains.
  s.web_search_mode = "exa";
  s.web_search_max_results = 1000;
  EXPECT_EQ(build_web_search_server_tool(s, "a/b")->at("parameters")["excluded_domains"], Json::parse(R"(["b.org"])"));
  EXPECT_EQ(build_web_search_server_tool(s, "a/b")->at("parameters")["max_results"], 25);
}

TEST(OpenRouterTools, FlattenSchemaCombinators) {
  struct Case { const char* in; const char* out; };
  // For oneOf the first variant replaces the schema, siblings such as the description included,
  // while an empty anyOf is removed and its siblings stay. allOf merges its parts: the later
  // definition of "a" wins and the required lists join without repeats, giving a, b. The walk
  // enters items and properties but leaves $defs untouched.
  const Case cases[] = {
      {R"({"oneOf":[{"type":"string"},{"type":"integer"}],"description":"d"})", R"({"type":"string"})"},
      {R"({"anyOf":[],"type":"object","not":{"type":"null"}})", R"({"type":"object"})"},
      {R"({"allOf":[{"properties":{"a":{"type":"string"}},"required":["a"]},{"properties":{"a":{"type":"integer"},"b":{"not":{}}},"required":["b","a"]}],"title":"lost"})",
       R"({"properties":{"a":{"type":"integer"},"b":{}},"required":["a","b"]})"},
      {R"({"allOf":[]})", R"({})"},
      {R"({"$defs":{"x":{"not":{}}},"items":{"not":{},"type":"string"}})", R"({"$defs":{"x":{"not":{}}},"items":{"type":"string"}})"},
      {R"(true)", R"(true)"},
  };
  for (const auto& c : cases) EXPECT_EQ(flatten_schema_combinators(Json::parse(c.in)), Json::parse(c.out)) << c.in;
}

TEST(OpenRouterMessages, ToolHistoryRepair) {
  std::vector<ChatMessage> history = {
      msg(ChatRole::User, {text("go")}),
      msg(ChatRole::Assistant, {text("a"), call("b", "tb"), call("a", "ta")}),  // never answered
      msg(ChatRole::Assistant, {call("X", "tx"), call("Y", "ty")}),             // only Y answered
      msg(ChatRole::Tool, {result("Y"), result("Y"), result("ghost")}),
      msg(ChatRole::Assistant, {call("Y", "ty")}),  // a repeat: dropped
  };
  // Five stored messages become eight. Calls b and a get made-up results in call order, X gets one
  // ahead of Y's real result, the second Y result vanishes, and the ghost result moves to the end
  // as user text.
  auto out = map_messages_to_openrouter(history, "openai/gpt-4o");
  EXPECT_EQ(roles(out), (std::vector<std::string>{"user", "assistant", "tool:b", "tool:a", "assistant", "tool:X",
                                                  "tool:Y", "user"}));
  EXPECT_EQ(out[1]["content"], "a");
  // Arguments travel as a string holding JSON, not as a nested object.
  EXPECT_EQ(out[1]["tool_calls"][0]["function"]["arguments"], R"({"a":2,"b":1})");
  EXPECT_EQ(out[2]["content"], "Error: Tool execution for 'tb' was interrupted or did not complete.");
  // A turn with calls but no text has null content for this model; the Gemini case in the next
  // test omits the key.
  EXPECT_TRUE(out[4]["content"].is_null());
  // The result whose call is missing goes as user text, never as a tool
  // message the provider would refuse on every later turn.
  EXPECT_TRUE(out[7]["content"].get<std::string>().starts_with(
      "Result of tool call 'ghost' (its call is no longer in the conversation): {"));
}

TEST(OpenRouterMessages, SplitTurnsMarkersAndModelRules) {
  // Stored reasoning is a marker prefix followed by a JSON array, carried in the second field of a
  // text part.
  std::string marker = std::string(reasoning_details_marker) + R"([{"type":"reasoning.text","text":"r"}])";
  std::vector<ChatMessage> history = {
      msg(ChatRole::RuntimeContext, {text("x")}),
      msg(ChatRole::Assistant, {TextPart{"  ", marker}}),
      msg(ChatRole::Assistant, {call("X", "tx")}),
      msg(ChatRole::Tool, {result("X")}),
      msg(ChatRole::User, {text("next")}),
      msg(ChatRole::Assistant, {text("a")}),
      msg(ChatRole::Assistant, {call("Y", "ty"), result("Y")}),
  };
  auto out = map_messages_to_openrouter(history, "google/gemini-2.5-pro");
  // Gemini-family models: no empty content, and an acknowledgment between a
  // tool result and a user message. The text stored before the call's turn
  // joins it after its results.
  EXPECT_EQ(roles(out), (std::vector<std::string>{"user", "assistant", "tool:X", "assistant", "user", "assistant",
                                                  "tool:Y", "assistant"}));
  EXPECT_EQ(out[0]["content"], "<runtime_context>\nx\n</runtime_context>");
  // The blank text is dropped, and its turn is merged with the following call to X, so one
  // assistant message holds both the reasoning and the call.
  EXPECT_FALSE(out[1].contains("content"));
  EXPECT_EQ(out[1]["reasoning_details"], Json::parse(R"([{"type":"reasoning.text","text":"r"}])"));
  // This is the inserted acknowledgment between X's result and "next". No such message follows Y's
  // result, since an assistant message already comes after it.
  EXPECT_EQ(out[3]["content"], "Done.");
  EXPECT_FALSE(out[5].contains("content"));
  EXPECT_EQ(out[7]["content"], "a");

  // Anthropic models: the breakpoint goes on the last block before the
  // turn-local context.
  auto cached = map_messages_to_openrouter(
      {msg(ChatRole::System, {text("S")}), msg(ChatRole::User, {text("<current_user_context>now</current_user_context>")})},
      "anthropic/claude-x");
  // The system text turns from a string into a block list because cache_control needs a block to
  // sit on.
  EXPECT_EQ(cached[0]["content"], Json::parse(R"([{"cache_control":{"type":"ephemeral"},"text":"S","type":"text"}])"));
  EXPECT_TRUE(cached[1]["content"].is_string());
}

TEST(OpenRouterRegistry, CustomConnectionsRouteHere) {
  ProviderCallConfig c;
  c.model = "custom:anthropic/claude-x";
  // Compares addresses, so the registry must hand back the very same provider object. The cast
  // gives both sides the base pointer type. The anthropic/ part of the model id does not divert
  // the call.
  EXPECT_EQ(&provider_for_kind(5, c), static_cast<const ModelProvider*>(&openrouter_provider()));
  c.options = ModelSettings{};
  // An explicit OpenRouter base URL must lead to the same provider as having no options.
  c.options->base_url = "https://openrouter.ai/api/v1";
  EXPECT_EQ(&provider_for_kind(5, c), static_cast<const ModelProvider*>(&openrouter_provider()));
}

}  // namespace
}  // namespace zarvo::providers::openrouter
