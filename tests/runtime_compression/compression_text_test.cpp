// Transcripts, token estimates, the seal rule, the pass's model call and the
// reduction of a model reply to one JSON object.
#include <gtest/gtest.h>

#include "compression_fixture.h"
#include "runtime/compression/compression_text.h"
#include "util/text.h"

namespace zarvo::runtime::compression::testing {
namespace {

// Appends whole pieces, so a two-byte letter such as é is not split and the count is in letters,
// not bytes. Zero times gives an empty string.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(CompressionTextTest, TokenEstimatesCountCharactersNotBytes) {
  struct Case {
    std::string text;
    std::uint64_t tokens;
  };
  // Four characters make one token, rounded up, with a minimum of one. Five é are 5 characters but
  // 10 bytes: counting characters gives 2, while counting bytes would give 3.
  for (const auto& c : std::vector<Case>{{"", 1}, {"abcd", 1}, {"abcde", 2}, {"ééééé", 2}, {repeat("x", 400), 100}}) {
    EXPECT_EQ(estimate_text_tokens(c.text), c.tokens) << c.text;
  }
  // The minimum of one token belongs to a text; an empty list of messages costs nothing.
  EXPECT_EQ(estimate_message_tokens({}), 0u);
  // "user: hi" is 8 characters.
  EXPECT_EQ(estimate_message_tokens({{MessageRole::User, {providers::TextPart{"hi", std::nullopt}}}}), 2u);
}

TEST(CompressionTextTest, ItemsConvertOnlyAsMessagesWithAKnownRoleAndArrayContent) {
  RunRecord run;
  run.task = "the task";
  // Each of the four items breaks one condition and is otherwise an ordinary message: an unknown
  // role, content that is an object instead of an array, a part flagged as excluded, and a type
  // other than message.
  auto critic = message_item("a", "critic", "x");
  auto not_array = message_item("b", "user", "x");
  not_array.content = json::Json{{"text", "x"}};
  auto excluded = message_item("c", "user", "x");
  (*excluded.content)[0]["providerExclude"] = true;
  auto tool_call = message_item("d", "assistant", "x");
  tool_call.type = "tool_call";
  for (const auto& item : {critic, not_array, excluded, tool_call}) {
    EXPECT_FALSE(output_item_to_provider_message(item)) << item.id;
    EXPECT_FALSE(is_conversation_message_item(item)) << item.id;
  }
  // Neither item can be converted, so the run's task stands in as a single user message and the
  // model is not given an empty conversation.
  auto messages = history_items_to_provider_messages(run, {critic, excluded});
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].role, MessageRole::User);
  EXPECT_EQ(content_part_transcript_text(messages[0].parts[0]), "the task");
  EXPECT_TRUE(is_conversation_message_item(message_item("e", "assistant", "y")));
  EXPECT_FALSE(is_conversation_message_item(message_item("f", "developer", "y")));
}

TEST(CompressionTextTest, TranscriptBlocksShowHeaderArgumentsOutputOrMessageText) {
  auto assistant = message_item("a", "assistant", "  the answer  ");
  // Holds both message content and output text, to show that only the output is rendered.
  auto tool = message_item("b", "tool", "ignored because output wins");
  tool.name = "read_file";
  tool.call_id = "call_7";
  tool.output_text = " file body ";
  OutputItemRecord call;
  call.type = "function_call";
  call.role = "assistant";
  call.call_id = "call_7";
  call.arguments_text = "{\"path\":\"a\"}";
  // A name alone gives the block no body, so this item renders as nothing instead of as a lone
  // header.
  OutputItemRecord bare;
  bare.type = "reasoning";
  bare.name = "only a name";

  EXPECT_EQ(render_transcript_item({12, &assistant}), "12 assistant:\nthe answer");
  EXPECT_EQ(render_transcript_item({13, &tool}), "13 tool read_file result call_id=call_7:\noutput:\nfile body");
  EXPECT_EQ(render_transcript_item({14, &call}), "14 assistant call_id=call_7:\narguments:\n{\"path\":\"a\"}");
  EXPECT_FALSE(render_transcript_item({15, &bare}));
  // The skipped item leaves no empty block behind, and the others keep the positions they were
  // given, 12 and 14, instead of being renumbered. A blank line separates the blocks.
  EXPECT_EQ(build_observer_transcript({{1, &bare}, {12, &assistant}, {14, &call}}),
            "12 assistant:\nthe answer\n\n14 assistant call_id=call_7:\narguments:\n{\"path\":\"a\"}");
  EXPECT_EQ(build_observer_transcript({{1, &bare}}), "");
}

TEST(CompressionTextTest, LongTranscriptsKeepHeadAndTailByCharacters) {
  // "1 user:\n" is 8 characters; the text fills the rest with two-byte letters.
  auto exact = message_item("a", "user", repeat("é", 120000 - 8));
  auto over = message_item("b", "user", repeat("é", 120001 - 8));
  auto whole = build_observer_transcript({{1, &exact}});
  EXPECT_EQ(util::utf8_char_count(whole), 120000u);
  auto cut = build_observer_transcript({{1, &over}});
  const std::string marker = "\n\n[... middle sealed raw context truncated for observer prompt ...]\n\n";
  // The cut text keeps 72000 characters from the start and 36000 from the end with the marker
  // between them. A count in bytes would miss these numbers, as each é takes two.
  EXPECT_EQ(util::utf8_char_count(cut), 72000u + util::utf8_char_count(marker) + 36000u);
  // The header counts towards the head, so it survives the cut. The letters on both sides must
  // stay whole for these checks to hold.
  EXPECT_TRUE(cut.starts_with("1 user:\né"));
  EXPECT_NE(cut.find(marker), std::string::npos);
  EXPECT_TRUE(cut.ends_with("éé"));
}

TEST(CompressionTextTest, SealKeepsTheLastEightMessagesAndToolCallsBesideTheirResults) {
  auto eight = conversation(8);
  // The index is the end of the sealed part and is itself not sealed: 0 means that nothing is
  // sealed, and 1 seals just the first item.
  EXPECT_EQ(find_observation_seal_index(number_history_items(eight), std::nullopt), 0u);
  auto nine = conversation(9);
  EXPECT_EQ(find_observation_seal_index(number_history_items(nine), std::nullopt), 1u);
  // Observed through position 3: only the unobserved messages count.
  auto twelve = conversation(12);
  // Positions 4 to 12 are nine unobserved messages. Keeping eight leaves one to seal, the item at
  // index 3, so the boundary is 4.
  EXPECT_EQ(find_observation_seal_index(number_history_items(twelve), 3), 4u);
  // With everything observed the boundary stays at the observed position and does not move back,
  // which leaves nothing new to seal.
  EXPECT_EQ(find_observation_seal_index(number_history_items(twelve), 12), 12u);

  // A tool call at index 1 whose result sits in the tail pulls the boundary back.
  auto history = conversation(12);
  OutputItemRecord call;
  call.id = "call_item";
  call.type = "function_call";
  call.call_id = "call_1";
  OutputItemRecord result;
  result.id = "result_item";
  result.type = "message";
  result.role = "tool";
  // The result names its call inside a content part and leaves call_id unset, while the call uses
  // call_id. The two are matched only because ids are collected from both places.
  result.content = json::Json::array({{{"type", "toolResult"}, {"toolCallId", "call_1"}, {"output", "ok"}}});
  history.insert(history.begin() + 1, call);
  history.push_back(result);
  auto numbered = number_history_items(history);
  EXPECT_EQ(output_item_tool_call_ids(result), (std::set<std::string>{"call_1"}));
  // The result is the last item and stays in the tail, so its call must stay too. Keeping eight
  // messages alone would put the boundary further on, past the call; the pair moves it back to 1
  // and only the first item is sealed.
  EXPECT_EQ(find_observation_seal_index(numbered, std::nullopt), 1u);
}

TEST(CompressionTextTest, ToolCallIdsComeFromCallIdAndTheFirstPresentMember) {
  OutputItemRecord item;
  item.call_id = "  ";
  // Both spellings of the part type are accepted, and ids are trimmed. The first id member present
  // decides, even when it is unusable: toolCallId is the number 5, so the id beside it is not
  // tried. A text part gives no id, and neither does the blank call_id above.
  item.content = json::Json::array({
      {{"type", "tool_call"}, {"tool_call_id", " a "}},
      {{"type", "toolCall"}, {"toolCallId", 5}, {"id", "skipped"}},
      {{"type", "tool_result"}, {"id", "b"}},
      {{"type", "text"}, {"id", "not a call"}},
  });
  EXPECT_EQ(output_item_tool_call_ids(item), (std::set<std::string>{"a", "b"}));
}

TEST(CompressionTextTest, RepliesReduceToTheirObjectOrAnExactError) {
  const json::Json empty = {{"observations", json::Json::array()}};
  // Three kinds of expectation: an object means success, an error text means that exact message,
  // and neither means a parse error of which only the start is compared.
  struct Case {
    std::string reply;
    std::optional<json::Json> object;
    std::string error;
  };
  // Fences, surrounding prose and a reply that is itself a JSON string are all stripped away, and
  // the first object found wins over a later one. A brace inside a string does not close the
  // object. An array yields the object inside it, or an error if it has none. In the cut reply the
  // depth is 2 for its two open braces; the open bracket is not counted.
  const std::vector<Case> cases = {
      {R"({"observations":[]})", empty, ""},
      {"```json\n{\"observations\":[]}\n```", empty, ""},
      {"```\n{\"observations\":[]}\n```", empty, ""},
      {"Here you go:\n```json\n{\"observations\":[]}\n```\nDone.", empty, ""},
      {R"("{\"observations\":[]}")", empty, ""},
      {"Sure! {\"observations\":[]} Hope that helps {\"x\":1}", empty, ""},
      {R"({"observations":[{"text":"a } inside"}]})",
       json::Json{{"observations", json::Json::array({{{"text", "a } inside"}}})}}, ""},
      {"[1,2,3]", std::nullopt, "model response did not contain a JSON object"},
      {R"([{"a":1}])", json::Json{{"a", 1}}, ""},
      {"no json here", std::nullopt, "model response did not contain a JSON object"},
      {R"({"observations":[{"text":"cut)", std::nullopt,
       "model response contained incomplete JSON object (start_byte=0, end_byte=none, depth_at_eof=2, "
       "in_string_at_eof=true, escaped_at_eof=false)"},
      {"{\"a\": tru}", std::nullopt, ""},  // a parse error: only its prefix is fixed
  };
  for (const auto& c : cases) {
    auto got = extract_json_object(c.reply);
    if (c.object) {
      ASSERT_TRUE(got.has_value()) << c.reply << ": " << got.error();
      EXPECT_EQ(*got, *c.object) << c.reply;
    } else if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << c.reply;
      EXPECT_EQ(got.error(), c.error);
    } else {
      ASSERT_FALSE(got.has_value()) << c.reply;
      EXPECT_TRUE(got.error().starts_with("failed to parse JSON object: ")) << got.error();
    }
  }
  // This parser takes the text as it is and does not search it for an object, so valid JSON of
  // another type is refused with the name of that type.
  EXPECT_EQ(parse_json_object_text("42").error(), "parsed JSON was number, expected object");
  EXPECT_EQ(parse_json_object_text("\"plain\"").error(), "parsed JSON was string, expected object");
}

TEST(CompressionTextTest, ExtractionFailuresDescribeTheReplyShapeAndBothEnds) {
  // A blank reply is measured after trimming, hence zero characters and bytes. With no first or
  // last character to show, the null character stands in, and both ends say that the reply was
  // empty.
  EXPECT_EQ(describe_json_extraction_failure("E", "  \n "),
            "E; diagnostics: chars=0, bytes=0, first_char='\\0', last_char='\\0', complete_json_object=false, "
            "object_start_byte=none; response head: [empty response]; response tail: [empty response]");
  // The object starts at byte 1, after the stray quote. The reply stops on a backslash inside an
  // open string, so one brace, the string and the escape are all still open. The first and last
  // characters are shown escaped, while the head and tail are shown raw.
  EXPECT_EQ(describe_json_extraction_failure("E", "'{\"a\":\"b\\"),
            "E; diagnostics: chars=9, bytes=9, first_char='\\'', last_char='\\\\', complete_json_object=false, "
            "object_start_byte=1, depth_at_eof=1, in_string_at_eof=true, escaped_at_eof=true; "
            "response head: '{\"a\":\"b\\; response tail: '{\"a\":\"b\\");

  auto long_reply = repeat("abcdefghij", 100);
  auto described = describe_json_extraction_failure("E", long_reply);
  // Skips the 15 characters of the label; the next line then cuts before the tail's label, leaving
  // just the head.
  auto head = described.substr(described.find("response head: ") + 15);
  head = head.substr(0, head.find("; response tail: "));
  // The head is limited to 280 characters, 277 from the reply plus three dots. The tail is limited
  // to 180, three dots plus the last 177.
  EXPECT_EQ(head, long_reply.substr(0, 277) + "...");
  EXPECT_TRUE(described.ends_with("response tail: ..." + long_reply.substr(1000 - 177)));

  // A length of 200 lies between the two limits, so the head is shown whole while the tail is
  // still shortened.
  auto two_hundred = repeat("abcdefghij", 20);
  described = describe_json_extraction_failure("E", two_hundred);
  EXPECT_NE(described.find("response head: " + two_hundred + ";"), std::string::npos);
  EXPECT_TRUE(described.ends_with("response tail: ..." + two_hundred.substr(200 - 177)));
}

TEST(CompressionTextTest, ProviderCallUsesTheRunsModelWithCompressionOverrides) {
  // The settings mix values that the compression call must replace or drop, such as the output
  // limit of 9000, with connection values that it must carry over. Each one differs from what
  // compression sets, so a missed override shows.
  json::Json snapshot = {{"model", "gpt-test"},
                         {"apiKey", "sk-1"},
                         {"contextWindow", 8000},
                         {"settings",
                          {{"maxOutputTokens", 9000}, {"temperature", 0.9}, {"topP", 0.5}, {"seed", 7},
                           {"maxRetries", 2}, {"maxStepCount", 20}, {"baseUrl", "http://127.0.0.1:9"},
                           {"webSearchEnabled", true}, {"parallelToolCalls", true},
                           {"stopSequences", json::Json::array({"x"})}}}};
  json::Json format = {{"type", "json_schema"}};
  // Developer and system texts are trimmed and joined with a blank line into the system prompt,
  // and the blank part is dropped. Only the user message remains in the message list.
  auto call = build_compression_provider_call(
      snapshot, "run_1:reflection:a,b",
      {{MessageRole::Developer, {providers::TextPart{" rules ", std::nullopt}, providers::TextPart{" ", std::nullopt}}},
       {MessageRole::System, {providers::TextPart{"more", std::nullopt}}},
       {MessageRole::User, {providers::TextPart{"prompt", std::nullopt}}}},
      400, format);
  EXPECT_EQ(call.config.model, "gpt-test");
  EXPECT_EQ(call.config.api_key, "sk-1");
  EXPECT_EQ(call.config.conversation_id, "internal:run_1:reflection:a,b");
  EXPECT_EQ(call.config.system_prompt, "rules\n\nmore");
  ASSERT_EQ(call.config.messages.size(), 1u);
  EXPECT_EQ(call.config.messages[0].role, providers::ChatRole::User);
  EXPECT_EQ(call.context_window, 8000u);
  EXPECT_EQ(call.output_token_limit, 400u);
  ASSERT_TRUE(call.config.options);
  const auto& s = *call.config.options;
  EXPECT_EQ(s.max_output_tokens, 400u);
  EXPECT_EQ(s.temperature, 0.0F);
  // These are left unset although the snapshot gives a value for each of them.
  EXPECT_FALSE(s.top_p || s.stop_sequences || s.web_search_enabled);
  EXPECT_EQ(s.max_step_count, 1u);
  EXPECT_EQ(s.parallel_tool_calls, false);
  // The snapshot says nothing about reasoning; the call turns it off itself.
  EXPECT_EQ(s.reasoning, (json::Json{{"effort", "none"}, {"enabled", false}}));
  EXPECT_EQ(s.response_format, format);
  // The run's own connection settings are kept.
  EXPECT_EQ(s.seed, 7u);
  EXPECT_EQ(s.max_retries, 2u);
  EXPECT_EQ(s.base_url, "http://127.0.0.1:9");
}

}  // namespace
}  // namespace zarvo::runtime::compression::testing
