/*
 * Checks how a call's configuration becomes the body and URL of an Interactions request, without
 * sending anything. Two tests run the whole builder; the others take its steps one at a time, such
 * as messages mapped to turns and the turns then laid out as input items. Expected values are
 * mostly complete JSON, so an extra member fails a test just as a missing one does.
 */
#include <gtest/gtest.h>

#include "commands/agent/providers/adapters/gemini/gemini_provider.h"
#include "commands/agent/providers/adapters/gemini/gemini_request.h"
#include "commands/agent/providers/adapters/gemini/gemini_schema.h"
#include "commands/agent/providers/adapters/gemini/gemini_settings.h"
#include "commands/agent/providers/adapters/gemini/mappers/gemini_messages.h"
#include "support/temp_dir.h"

namespace zarvo::providers::gemini {
namespace {

ChatMessage msg(ChatRole role, std::vector<ContentPart> parts) { return ChatMessage{role, std::move(parts)}; }
TextPart text(std::string t) { return TextPart{std::move(t), std::nullopt}; }

// The "google:" in front of the model is deliberate: the body must carry the bare
// "gemini-2.5-pro". Streaming is left at its default, which the URL checks below show to be on.
ProviderCallConfig base_config() {
  ProviderCallConfig c;
  c.model = "google:gemini-2.5-pro";
  c.request_id = "req-gem-1";
  c.api_key = "g-key";
  c.messages = {msg(ChatRole::User, {text("hi")})};
  return c;
}

TEST(GeminiRequest, BodyUrlAndSystemInstruction) {
  // Set before the builder runs, because the base URL is taken from the environment; the expected
  // URLs depend on it.
  testing::ScopedEnv env("ZARVO_GEMINI_BASE_URL", "http://127.0.0.1:9");
  auto c = base_config();
  c.system_prompt = "   ";
  c.messages.insert(c.messages.begin(), msg(ChatRole::System, {text("from history")}));
  // The schema carries members that must not reach the service: "additionalProperties", "format"
  // and "default" disappear from the expected body, and so does "missing", which is required but
  // never defined.
  c.tools = std::vector<Tool>{{"function",
                               {"lookup", "find things",
                                Json::parse(R"({"type":"object","additionalProperties":false,"properties":{"q":{"type":"string","format":"uri","default":"x"},"opt":{"type":"object"}},"required":["q","missing"]})")},
                               std::nullopt, std::nullopt}};
  c.options = ModelSettings{};
  // A float widened to double does not print as 0.9, which is why the expected body has
  // 0.8999999761581421.
  c.options->temperature = 0.9f;
  c.options->max_output_tokens = 512;
  // On this model a budget of 2048 becomes the level "high"; the table further down has the same
  // budget give "medium" on gemini-3-pro.
  c.options->reasoning = Json::parse(R"({"type":"enabled","budgetTokens":2048})");
  auto built = build_interactions_request(c);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->url, "http://127.0.0.1:9/v1beta/interactions?alt=sse");
  EXPECT_EQ(built->api_key, "g-key");
  // A blank system prompt with tools present: the tool hint, not the
  // history's system text; the optional object property without members is
  // pruned and "required" keeps only real names.
  EXPECT_EQ(json::dump(built->body),
            R"({"generation_config":{"max_output_tokens":512,"temperature":0.8999999761581421,"thinking_level":"high","thinking_summaries":"auto"},)"
            R"("input":[{"content":[{"text":"hi","type":"text"}],"type":"user_input"}],"model":"gemini-2.5-pro","stream":true,)"
            R"("system_instruction":"You have access to external tools/functions. If the user asks for information that requires external data or actions, use the available functions to fulfill their request.",)"
            R"("tools":[{"description":"find things","name":"lookup","parameters":{"properties":{"q":{"type":"string"}},"required":["q"],"type":"object"},"type":"function"}]})");

  // The same configuration is built again without streaming and without tools. The query and the
  // "stream" member go, and with no tools to hint at, the blank prompt gives way to the system
  // text from the history.
  c.stream = false;
  c.tools.reset();
  built = build_interactions_request(c);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->url, "http://127.0.0.1:9/v1beta/interactions");
  EXPECT_FALSE(built->body.contains("stream"));
  EXPECT_EQ(built->body["system_instruction"], "from history");
}

TEST(GeminiRequest, MissingKeyFailsAndPreparedRequestFallsBack) {
  auto c = base_config();
  c.api_key.reset();
  auto built = build_interactions_request(c);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "apiKey is required for Gemini models");
  // Unlike the builder, this call has no way to report the missing key: it returns a null body and
  // the plain URL, without the streaming query.
  auto prepared = gemini_provider().build_request(c);
  EXPECT_TRUE(prepared.body.is_null());
  EXPECT_TRUE(prepared.headers.empty());
  EXPECT_TRUE(prepared.url.ends_with("/v1beta/interactions"));
  // With a key the prepared request still carries no header (and no key).
  prepared = gemini_provider().build_request(base_config());
  EXPECT_TRUE(prepared.headers.empty());
  EXPECT_TRUE(prepared.url.ends_with("?alt=sse"));
}

TEST(GeminiRequest, ConversationMappingAndInputLayout) {
  auto c = base_config();
  // Covers the awkward shapes together: a conversation opened by the assistant, a call between two
  // texts, a result with a blank id inside an assistant message, and a data URL without a comma.
  c.messages = {
      msg(ChatRole::Assistant, {text("earlier")}),
      msg(ChatRole::User, {text("look it up")}),
      msg(ChatRole::Assistant,
          {text("Checking."), ToolCallPart{"c1", "search", Json{{"q", "x"}}, std::string("sig-1")}, text("More."),
           ToolResultPart{"", "", Json{{"tool_name", "ignored"}, {"content", Json::array()}}, false, std::nullopt}}),
      msg(ChatRole::Tool, {ToolResultPart{"c1", "", Json(42), false, std::nullopt}}),
      msg(ChatRole::User, {text("and"), ImagePart{"data:image/png;base64,QUJD", "image/png", std::nullopt},
                           FilePart{"https://x/a.mp3", "audio/mpeg", std::nullopt},
                           ImagePart{"data:no-comma", "image/png", std::nullopt}}),
  };
  // Five messages become seven turns: one is added in front, and the result inside the assistant
  // message moves out into a turn of its own. The model's turn is therefore index 3, the lifted
  // result 4 and the tool message 5.
  auto mapped = map_messages_to_interactions(c.messages);
  // The conversation opened with the assistant: a synthetic user turn first;
  // text-only turns collapse to one string.
  ASSERT_EQ(mapped.turns.size(), 7u);
  EXPECT_EQ(mapped.turns[0], Json::parse(R"j({"role":"user","content":"(continuing conversation)"})j"));
  EXPECT_EQ(mapped.turns[1]["content"], "earlier");
  // The blank-id result in an assistant message with one call takes that
  // call's id and name, and is lifted into its own user turn.
  EXPECT_EQ(mapped.turns[4]["role"], "user");
  EXPECT_EQ(mapped.turns[4]["content"][0]["call_id"], "c1");
  EXPECT_EQ(mapped.turns[4]["content"][0]["name"], "search");
  // No model-visible content: the raw output stands in as text.
  EXPECT_EQ(mapped.turns[4]["content"][0]["result"]["content"][0]["text"], R"({"tool_name":"ignored"})");
  // A tool message result is named through the conversation's calls.
  EXPECT_EQ(mapped.turns[5]["content"][0]["name"], "search");

  // Takes the turns produced above, so a change in the mapping shifts every index checked from
  // here on.
  auto input = transform_interactions_input(mapped.turns);
  // The model turn [text, call, text] becomes turn, step, turn.
  std::vector<std::string> types;
  for (const auto& item : input) types.push_back(item["type"]);
  // Seven turns give nine items, because the model turn with the call splits into three. The two
  // results stand as items of their own, with no "user_input" around them.
  EXPECT_EQ(types, (std::vector<std::string>{"user_input", "model_output", "user_input", "model_output",
                                             "function_call", "model_output", "function_result", "function_result",
                                             "user_input"}));
  // The signature stored with the call has to stay on the function_call item itself, not on the
  // text around it.
  EXPECT_EQ(input[4]["signature"], "sig-1");
  EXPECT_EQ(input.back()["content"].size(), 3u);  // the comma-less data URL is dropped
  // The data URL is split at its comma: the payload goes to "data" without the prefix, and the
  // type to "mime_type".
  EXPECT_EQ(input.back()["content"][1], Json::parse(R"({"data":"QUJD","mime_type":"image/png","type":"image"})"));
  EXPECT_EQ(input.back()["content"][2]["type"], "audio");
}

// One user turn holding two results becomes two separate items.
TEST(GeminiRequest, FunctionResultValuesBecomeTextArrays) {
  Json turns = Json::parse(R"([{"role":"user","content":[{"type":"function_result","name":"f","call_id":"1","result":42},
      {"type":"function_result","name":"g","call_id":"2","result":"plain"}]}])");
  auto input = transform_interactions_input(turns);
  ASSERT_EQ(input.size(), 2u);
  // A number is not accepted as it stands, so 42 is written out as the text "42" inside a
  // one-element array.
  EXPECT_EQ(input[0]["result"], Json::parse(R"([{"type":"text","text":"42"}])"));
  // A result that is already a string is passed through unchanged, without the array.
  EXPECT_EQ(input[1]["result"], "plain");
}

TEST(GeminiSettings, ThinkingLevelTable) {
  struct Case {
    const char* model;
    const char* reasoning;
    std::optional<std::string> level;
    std::string summaries;
  };
  // The level depends on the model as well as the setting: effort "minimal" stays "minimal" on
  // 2.5-flash but becomes "low" on 2.5-pro, and "medium" becomes "high" on gemini-3-pro. Switching
  // reasoning off leaves flash at "minimal" and gives 2.5-pro no level. A fractional max_tokens of
  // 1.5 is passed over in favour of the effort, while type "budget" without a budget gives no
  // level even with an effort beside it. "exclude" turns off the summaries but keeps the level.
  const Case cases[] = {
      {"gemini-3-pro", R"({"type":"enabled","budgetTokens":2048})", "medium", "auto"},
      {"gemini-3-pro", R"({"effort":"medium"})", "high", "auto"},
      {"gemini-2.5-flash", R"({"effort":"minimal"})", "minimal", "auto"},
      {"gemini-2.5-pro", R"({"effort":"minimal"})", "low", "auto"},
      {"gemini-2.5-pro", R"({"type":"enabled"})", std::nullopt, "auto"},
      {"gemini-2.5-pro", R"({"enabled":false})", std::nullopt, "none"},
      {"gemini-2.5-flash", R"({"enabled":false})", "minimal", "none"},
      {"gemini-2.5-pro", R"({"max_tokens":1.5,"effort":"high"})", "high", "auto"},
      {"gemini-2.5-pro", R"({"max_tokens":"x","budgetTokens":100,"effort":"low"})", "low", "auto"},
      {"gemini-2.5-pro", R"({"type":"budget","effort":"low"})", std::nullopt, "auto"},
      {"gemini-2.5-pro", R"({"exclude":true,"effort":"high"})", "high", "none"},
      {"gemini-2.5-pro", R"({})", std::nullopt, "auto"},
  };
  for (const auto& c : cases) {
    ModelSettings s;
    s.reasoning = Json::parse(c.reasoning);
    auto config = build_generation_config(s, c.model);
    EXPECT_EQ(config.thinking_level, c.level) << c.model << " " << c.reasoning;
    EXPECT_EQ(config.thinking_summaries, c.summaries) << c.reasoning;
  }
  // Gemini 3 always runs at temperature 1.0.
  ModelSettings s;
  // The caller's 0.2 is overridden on gemini-3-pro, and 1.0 is set even when there are no settings
  // at all. For 2.5-pro without settings the temperature stays unset.
  s.temperature = 0.2f;
  EXPECT_EQ(build_generation_config(s, "gemini-3-pro").temperature, 1.0f);
  EXPECT_EQ(build_generation_config(std::nullopt, "gemini-3-pro").temperature, 1.0f);
  EXPECT_EQ(build_generation_config(std::nullopt, "gemini-2.5-pro").temperature, std::nullopt);
}

TEST(GeminiSettings, SearchToolAndStructuredOutput) {
  ModelSettings s;
  s.web_search_enabled = true;
  s.web_search_mode = "native";
  // The model is recognised despite the "models/" prefix and the "-latest" suffix.
  auto tools = build_gemini_tools(std::nullopt, s, "models/gemini-3.5-flash-latest");
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0], Json::parse(R"({"type":"google_search"})"));
  // The mode is compared exactly: a capital letter is enough to leave the search tool out.
  s.web_search_mode = "Native";
  EXPECT_TRUE(build_gemini_tools(std::nullopt, s, "gemini-3.5-flash").empty());
  EXPECT_TRUE(build_gemini_tools(std::nullopt, std::nullopt, "gemini-3.5-flash").empty());

  struct Case {
    const char* format;
    const char* mapped;  // nullptr: none
  };
  // "json_object" has no schema of its own and gets a bare object schema. "json_schema" without
  // the schema inside maps to nothing, as does plain text.
  const Case cases[] = {
      {R"({"type":"json_schema","json_schema":{"schema":{"type":"object"}}})",
       R"({"mime_type":"application/json","schema":{"type":"object"},"type":"text"})"},
      {R"({"type":"json_schema"})", nullptr},
      {R"({"type":"json_object"})", R"({"mime_type":"application/json","schema":{"type":"object"},"type":"text"})"},
      {R"({"type":"text"})", nullptr},
  };
  for (const auto& c : cases) {
    ModelSettings f;
    f.response_format = Json::parse(c.format);
    auto mapped = map_structured_output(f, "r");
    if (c.mapped) {
      EXPECT_EQ(mapped, Json::parse(c.mapped)) << c.format;
    } else {
      EXPECT_FALSE(mapped) << c.format;
    }
  }
}

TEST(GeminiSchema, PruningAndProblems) {
  Json schema = Json::parse(R"({"type":"object","properties":{"list":{"type":"array"},"keep":{"type":"object"}},"required":["keep"]})");
  std::vector<std::string> problems;
  // The second argument is the root of the reported paths, hence "parameters.keep". Problems come
  // in order of property name, so "keep" precedes "list" although the schema lists them the other
  // way round.
  collect_schema_problems(schema, "parameters", problems);
  EXPECT_EQ(problems, (std::vector<std::string>{"parameters.keep: object schema has no properties",
                                                "parameters.list: array schema has no items"}));
  // Changes the schema in place, which is why the problems are collected before it: afterwards
  // "list" would be gone and could not be reported.
  EXPECT_FALSE(prune_unsatisfiable_schema(schema));
  // The optional unsatisfiable property goes, the required one stays.
  EXPECT_EQ(schema, Json::parse(R"({"type":"object","properties":{"keep":{"type":"object"}},"required":["keep"]})"));
  std::vector<Json> out;
  // A tool with an empty parameter object still needs a typed schema, so "type":"object" is filled
  // in.
  map_tool_definitions({Tool{"function", {"t", "", Json::object()}, std::nullopt, std::nullopt}}, out);
  EXPECT_EQ(out[0]["parameters"], Json::parse(R"({"type":"object"})"));
}

}  // namespace
}  // namespace zarvo::providers::gemini
