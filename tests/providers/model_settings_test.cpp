// The model settings as the run configuration stores them, and the indented
// text of content parts.
#include <gtest/gtest.h>

#include "commands/agent/providers/content_part.h"
#include "commands/agent/providers/model_settings_json.h"
#include "json/json.h"

namespace zarvo::providers {
namespace {

using json::Json;

// Syntax errors from parse_strict and shape errors from json::read leave through the same error
// channel. A test can therefore compare one message without knowing which of the two steps refused
// the text.
json::Result<ModelSettings> read_settings(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  return json::read<ModelSettings>(*parsed);
}

// web_search_enabled is the one member that is a plain bool. An absent key leaves it false, while
// the 26 optional members stay empty. Writing the record back shows both: 27 keys, with null for
// the optionals and false for the flag.
TEST(ModelSettingsReader, KeysAliasesAndDefaults) {
  auto empty = read_settings("{}");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_FALSE(empty->web_search_enabled);
  // Every optional field absent: written back, all 26 are null.
  EXPECT_EQ(json::write_text(*empty),
            R"({"maxOutputTokens":null,"temperature":null,"topP":null,"topK":null,"presencePenalty":null,)"
            R"("frequencyPenalty":null,"stopSequences":null,"seed":null,"maxRetries":null,"maxStepCount":null,)"
            R"("baseUrl":null,"reasoning":null,"webSearchEnabled":false,"webSearchMode":null,)"
            R"("webSearchContextSize":null,"webSearchUserLocation":null,"webSearchDomainFiltering":null,)"
            R"("webSearchMaxResults":null,"webSearchSearchPrompt":null,"tier":null,"connectionId":null,)"
            R"("customHeaders":null,"streamingEnabled":null,"parallelToolCalls":null,"apiFormat":null,)"
            R"("responseFormat":null,"modelValue":null})");

  // Camel case and snake case keys are mixed on purpose, since not every member takes both. The
  // web_search_* spellings, parallel_tool_calls and headers are aliases. The trailing
  // max_output_tokens, top_p and custom_headers are unknown keys and are skipped: as aliases they
  // would raise a duplicate field error, and 7 is no list of headers.
  auto full = read_settings(
      R"({"maxOutputTokens":4096,"temperature":1,"topP":0.5,"stopSequences":[],"baseUrl":"http://127.0.0.1:1/v1",)"
      R"("reasoning":"high","web_search_enabled":true,"web_search_mode":"native","web_search_context_size":"low",)"
      R"("web_search_user_location":{"city":"Oslo"},"web_search_domain_filtering":["a"],)"
      R"("web_search_max_results":5,"web_search_search_prompt":"p","headers":[{"key":"X-A","value":"1"},["X-B","2"]],)"
      R"("parallel_tool_calls":false,"streamingEnabled":null,"responseFormat":{"type":"json_object"},)"
      R"("max_output_tokens":1,"top_p":0.1,"custom_headers":7,"modelValue":"m2"})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->max_output_tokens, 4096u);
  // The input holds the integer 1, so a float member accepts an integer token. 1.0 and 0.5 are
  // exact in binary, which lets these two checks use plain equality.
  EXPECT_EQ(full->temperature, 1.0f);
  EXPECT_EQ(full->top_p, 0.5f);
  ASSERT_TRUE(full->stop_sequences);
  EXPECT_TRUE(full->stop_sequences->empty());  // present, not absent
  EXPECT_EQ(full->base_url, "http://127.0.0.1:1/v1");
  EXPECT_EQ(full->reasoning, Json("high"));
  EXPECT_TRUE(full->web_search_enabled);
  EXPECT_EQ(full->web_search_mode, "native");
  EXPECT_EQ(full->web_search_context_size, "low");
  // The extra parentheses keep the macro working: the preprocessor does not group by braces, so
  // the comma inside the initializer would otherwise split the argument in two.
  EXPECT_EQ(full->web_search_user_location, (Json{{"city", "Oslo"}}));
  EXPECT_EQ(full->web_search_domain_filtering, Json::array({"a"}));
  EXPECT_EQ(full->web_search_max_results, 5u);
  EXPECT_EQ(full->web_search_search_prompt, "p");
  // A header may be an object with key and value or a two-element array. Both forms land in the
  // same vector in input order, here X-A from the object and X-B from the array.
  EXPECT_EQ(full->custom_headers, (std::vector<CustomHeader>{{"X-A", "1"}, {"X-B", "2"}}));
  // Comparing with false passes only when the member is present and false. The next check tests
  // presence instead: an explicit null for streamingEnabled reads as absent.
  EXPECT_EQ(full->parallel_tool_calls, false);
  EXPECT_FALSE(full->streaming_enabled);
  EXPECT_EQ(full->response_format, (Json{{"type", "json_object"}}));
  EXPECT_EQ(full->model_value, "m2");
}

TEST(ModelSettingsReader, Errors) {
  // Numbers sit at the edges of the range: 4294967296 is 2^32, one past the largest u32.
  // Duplicates are reported under the written name even when one of the two keys was an alias. In
  // the array forms webSearchEnabled is the thirteenth entry, so thirteen nulls fail there on the
  // boolean, ten entries are too few, and 28 are one more than the 27 members.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"webSearchEnabled":null})", "invalid type: null, expected a boolean"},
      {R"({"webSearchEnabled":true,"web_search_enabled":true})", "duplicate field `webSearchEnabled`"},
      {R"({"headers":[],"customHeaders":[]})", "duplicate field `customHeaders`"},
      {R"({"tier":"a","tier":"b"})", "duplicate field `tier`"},
      {R"({"maxOutputTokens":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"maxOutputTokens":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"maxOutputTokens":4096.0})", "invalid type: floating point `4096.0`, expected u32"},
      {R"({"stopSequences":["a",null]})", "invalid type: null, expected a string"},
      {R"({"customHeaders":{"X-A":"1"}})", "invalid type: map, expected a sequence"},
      {R"({"customHeaders":[{"key":"X-A"}]})", "missing field `value`"},
      {R"({"customHeaders":[["X-A"]]})", "invalid length 1, expected struct CustomHeader with 2 elements"},
      {R"({"customHeaders":[["X-A","1","x"]]})", "invalid length 3, expected fewer elements in array"},
      {R"("fast")", "invalid type: string \"fast\", expected struct ModelSettings"},
      {"[null,null,null,null,null,null,null,null,null,null]",
       "invalid length 10, expected struct ModelSettings with 27 elements"},
      {"[null,null,null,null,null,null,null,null,null,null,null,null,false,null,null,null,null,null,null,null,null,"
       "null,null,null,null,null,null,null]",
       "invalid length 28, expected fewer elements in array"},
      {"[null,null,null,null,null,null,null,null,null,null,null,null,null]", "invalid type: null, expected a boolean"},
  };
  // error() may be called only when the read failed. An input that is wrongly accepted is
  // therefore compared as the word "accepted", which shows up as an ordinary mismatch next to the
  // input.
  for (const auto& [input, expected] : cases) {
    auto read = read_settings(input);
    EXPECT_EQ(read ? std::string("accepted") : read.error(), expected) << input;
  }

  // Eleven nulls are a whole record; later entries by position.
  auto positional = read_settings(R"([null,null,null,null,null,null,null,null,null,null,null])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_FALSE(positional->web_search_enabled);
  // Entries follow the writing order: index 0 is maxOutputTokens, 10 is baseUrl, 11 is reasoning,
  // 12 is webSearchEnabled and 13 is webSearchMode. The 13 members after that have no entry and
  // take their defaults.
  positional = read_settings(R"([256,null,null,null,null,null,null,null,null,null,"u",{"e":1},true,"native"])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->max_output_tokens, 256u);
  EXPECT_EQ(positional->reasoning, (Json{{"e", 1}}));
  EXPECT_TRUE(positional->web_search_enabled);
  EXPECT_EQ(positional->web_search_mode, "native");
}

// The members of the part itself keep a fixed order with the type first, but the nested input
// comes out sorted by key: q is given before n and is written after it.
TEST(ContentPart, IndentedTextKeepsTheWritingOrder) {
  ContentPart call = ToolCallPart{"c1", "search", Json{{"q", "x"}, {"n", Json::array({1, 2})}}, "sig"};
  EXPECT_EQ(content_part_indented_text(call),
            "{\n"
            "  \"type\": \"toolCall\",\n"
            "  \"tool_call_id\": \"c1\",\n"
            "  \"toolName\": \"search\",\n"
            "  \"input\": {\n"
            "    \"n\": [\n"
            "      1,\n"
            "      2\n"
            "    ],\n"
            "    \"q\": \"x\"\n"
            "  },\n"
            "  \"thoughtSignature\": \"sig\"\n"
            "}");
  // An empty object stays on one line as {}, and a missing signature leaves its key out instead of
  // writing null.
  ContentPart result = ToolResultPart{"c1", "search", Json::object(), true, std::nullopt};
  EXPECT_EQ(content_part_indented_text(result),
            "{\n  \"type\": \"toolResult\",\n  \"tool_call_id\": \"c1\",\n  \"toolName\": \"search\",\n"
            "  \"output\": {},\n  \"isError\": true\n}");
  // Every form carries the same members, and the value is the written text
  // read back, the forms built without writing included (a malformed byte
  // repaired, a signature present or absent).
  const ContentPart forms[] = {call,
                               result,
                               TextPart{"a \"q\"\n\x01é😀", std::nullopt},
                               TextPart{"answer", "sig-1"},
                               TextPart{"bad \xff byte", std::nullopt},
                               TextPart{"ok", "bad \xc3"},
                               ThinkingPart{"pondering", std::nullopt},
                               ThinkingPart{"pondering", "s"},
                               ThinkingPart{"half \xe2\x82", "s"},
                               RedactedThinkingPart{"opaque"}};
  for (const auto& part : forms) {
    const Json read_back = Json::parse(content_part_indented_text(part));
    // serialize_content_part builds the value directly, while the text goes through the writer and
    // the parser. Both paths must repair bytes such as a lone \xff or the cut sequence \xe2\x82 in
    // the same way, or the two values differ. Comparing the dumps as well pins the serialized
    // text.
    const Json value = serialize_content_part(part);
    EXPECT_EQ(read_back, value) << content_part_text(part);
    EXPECT_EQ(read_back.dump(), value.dump());
  }
}

}  // namespace
}  // namespace zarvo::providers
