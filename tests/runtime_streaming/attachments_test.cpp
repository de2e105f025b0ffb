// Repairs of a final answer's attachment references, and the remote action's
// payload read from a free-text reply.
#include <gtest/gtest.h>

#include "json/json.h"
#include "runtime/streaming/attachment_refs.h"
#include "runtime/streaming/remote_action_payload.h"

namespace zarvo::runtime::streaming::testing {
namespace {

using providers::ChatMessage;
using providers::ChatRole;
using providers::TextPart;
using providers::ToolResultPart;

// Wraps the outputs as the results of one tool message. They all share the call id "c" and the
// name "t", because these tests look only at what the outputs hold.
ChatMessage tool_message(std::vector<json::Json> outputs) {
  ChatMessage message{ChatRole::Tool, {}};
  for (auto& output : outputs) message.content.push_back(ToolResultPart{"c", "t", std::move(output), false, std::nullopt});
  return message;
}

TEST(ImageRefsTest, StrayIdsAreMatchedToKnownOnesOrTheTextIsLeftAlone) {
  struct Case {
    std::string text;
    std::vector<std::string> known;
    // Empty when the text needs no change or the ids cannot be matched; the caller then keeps the
    // text it has.
    std::optional<std::string> result;
  };
  // A single known id replaces each stray one: both x1 become k. With several known ids the strays
  // must not fall short of them: two strays pair up with k1 and k2, but one stray for two ids, or
  // two for three, leaves the text alone. An id ends at an underscore, so abc_def turns into
  // k_def, and _x is no id at all.
  const std::vector<Case> cases = {
      {"![a](zarvo-image:abc)", {"abc"}, "![a](#zarvo-image:abc)"},
      {"#zarvo-image:x1 and zarvo-image:x1", {"k"}, "#zarvo-image:k and #zarvo-image:k"},
      // A known id in the text is not stray; the strays take the known ids in order.
      {"#zarvo-image:u1 #zarvo-image:k1 #zarvo-image:u2", {"k1", "k2"},
       "#zarvo-image:k1 #zarvo-image:k1 #zarvo-image:k2"},
      {"zarvo-image:u1", {"k1", "k2"}, std::nullopt},
      {"zarvo-image:u1 zarvo-image:u2", {"k1", "k2", "k3"}, std::nullopt},
      {"zarvo-image:_x and zarvo-image:", {"k"}, std::nullopt},
      {"##zarvo-image:k", {"k"}, std::nullopt},
      {"see zarvo-image:abc_def", {"k"}, "see #zarvo-image:k_def"},
      {"no reference here", {"k"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_image_attachment_refs(c.text, c.known), c.result) << c.text;
}

TEST(ImageRefsTest, KnownIdsComeFromTheTrailingToolResultsOldestFirst) {
  // Only tool messages after the last assistant message count, which rules out "ignored". Then a
  // is taken, the numeric id 3 is skipped, and in the last message the nested c comes ahead of the
  // top-level b. The repeated a and b are dropped.
  std::vector<ChatMessage> history = {
      tool_message({json::Json{{"images", json::Json::array({{{"id", "ignored"}}})}}}),
      {ChatRole::Assistant, {TextPart{"calling", std::nullopt}}},
      tool_message({json::Json{{"data", {{"images", json::Json::array({{{"id", "a"}}, {{"id", 3}}})}}}}}),
      tool_message({json::Json{{"images", json::Json::array({{{"id", "b"}}, {{"id", "b"}}})},
                               {"result", {{"images", json::Json::array({{{"id", "c"}}, {{"id", "a"}}})}}}}}),
  };
  EXPECT_EQ(collect_known_image_ids(history), (std::vector<std::string>{"a", "c", "b"}));

  std::vector<providers::ContentPart> parts = {TextPart{"here zarvo-image:made-up", std::nullopt},
                                               providers::ImagePart{"zarvo-image:b", "image/png", std::nullopt}};
  // Repairs the parts in place. The invented id in the text becomes the one known id b, and the
  // image part, whose id was right, only gains the missing "#".
  repair_final_attachments(parts, {tool_message({json::Json{{"images", json::Json::array({{{"id", "b"}}})}}})});
  EXPECT_EQ(std::get<TextPart>(parts[0]).text, "here #zarvo-image:b");
  EXPECT_EQ(std::get<providers::ImagePart>(parts[1]).image_url, "#zarvo-image:b");
}

TEST(InterpreterLinksTest, MissingLinksOfTheTrailingToolResultsAreAppended) {
  // A is linked three times under different labels, and the link appended later is the last one,
  // [a3]. Links are told apart by target, not by label.
  std::vector<ChatMessage> history = {
      {ChatRole::User, {TextPart{"go", std::nullopt}}},
      tool_message({json::Json("[a](interpreter://A) ![b](interpreter://B) [a2](interpreter://A)")}),
      tool_message({json::Json{{"files", "[c](interpreter://C) [a3](interpreter://A)"}}}),
  };
  struct Case {
    std::vector<providers::ContentPart> parts;
    std::vector<providers::ContentPart> expected;
  };
  const std::vector<Case> cases = {
      {{TextPart{"Done.", std::nullopt}},
       {TextPart{"Done.\n\n![b](interpreter://B)\n[a3](interpreter://A)\n[c](interpreter://C)", std::nullopt}}},
      {{TextPart{"see interpreter://C", std::nullopt}, providers::ImagePart{"u", "image/png", std::nullopt},
        TextPart{"  ", std::nullopt}},
       {TextPart{"see interpreter://C", std::nullopt}, providers::ImagePart{"u", "image/png", std::nullopt},
        TextPart{"  ![b](interpreter://B)\n[a3](interpreter://A)", std::nullopt}}},
      {{providers::ImagePart{"u", "image/png", std::nullopt}},
       {providers::ImagePart{"u", "image/png", std::nullopt},
        TextPart{"![b](interpreter://B)\n[a3](interpreter://A)\n[c](interpreter://C)", std::nullopt}}},
  };
  // Each case is copied because the links are written into the parts themselves.
  for (auto c : cases) {
    extract_interpreter_links(c.parts, history);
    EXPECT_EQ(c.parts, c.expected);
  }

  std::vector<providers::ContentPart> parts = {TextPart{"x", std::nullopt}};
  auto ends_with_assistant = history;
  // With an assistant message at the end there are no trailing tool results, so nothing may be
  // appended.
  ends_with_assistant.push_back({ChatRole::Assistant, {TextPart{"y", std::nullopt}}});
  extract_interpreter_links(parts, ends_with_assistant);
  // Neither is a usable link: one label holds a closing bracket and the other target a space.
  extract_interpreter_links(parts, {tool_message({json::Json("[a]b](interpreter://A) [x](interpreter://B C)")})});
  EXPECT_EQ(parts, (std::vector<providers::ContentPart>{TextPart{"x", std::nullopt}}));
}

TEST(RemoteActionPayloadTest, ReasoningAndFencedBlocksAreRemovedAndOneObjectRemains) {
  const json::Json object = {{"a", 1}};
  struct Case {
    std::string reply;
    std::optional<json::Json> payload;
    std::string error;  // exact, or a prefix for parser errors
  };
  // A closed fence goes together with its content, so an object found only inside one leaves an
  // empty payload. An unclosed <think> or fence stays in the text and makes the parse fail. Valid
  // JSON that is not an object gets a message of its own.
  const std::vector<Case> cases = {
      {"<think>plan</think>\n{\"a\":1}", object, ""},
      {"<think>x</think><think>y</think> {\"a\":1}", object, ""},
      {"{\"a\":1}\n```json\n{\"example\":true}\n```", object, ""},
      {"```json\n{\"a\":1}\n```", std::nullopt, "Remote action payload is empty."},
      {" \n\t", std::nullopt, "Remote action payload is empty."},
      {"<think>only</think>```x```", std::nullopt, "Remote action payload is empty."},
      {"<think>open {\"a\":1}", std::nullopt, "Invalid JSON payload: "},
      {"``` a ``` ``` {\"a\":1}", std::nullopt, "Invalid JSON payload: "},
      {"{\"a\":1} trailing", std::nullopt, "Invalid JSON payload: "},
      {"[1]", std::nullopt, "Remote action payload must be a JSON object."},
      {"\"text\"", std::nullopt, "Remote action payload must be a JSON object."},
      {"42", std::nullopt, "Remote action payload must be a JSON object."},
  };
  std::vector<Case> all = cases;
  // A reply of millions of tiny values costs twenty times its size once read.
  std::string many = "{\"a\":[0";
  // The array starts with one zero and gains MAX_PEER_JSON_VALUES - 1 more, so its elements alone
  // reach the limit, and the array and object holding them come on top.
  for (std::size_t i = 1; i < json::MAX_PEER_JSON_VALUES; ++i) many += ",0";
  many += "]}";
  all.push_back({many, std::nullopt, "Invalid JSON payload: " + json::too_many_values_error(json::MAX_PEER_JSON_VALUES)});
  for (const auto& c : all) {
    auto got = parse_remote_action_payload(c.reply);
    if (c.payload) {
      ASSERT_TRUE(got.has_value()) << c.reply << ": " << got.error();
      EXPECT_EQ(*got, *c.payload);
    } else {
      // Cut to 80 characters, since the last reply is far too long to print on a failure.
      ASSERT_FALSE(got.has_value()) << c.reply.substr(0, 80);
      if (c.error.ends_with(": ")) {
        // For a prefix the message must also be longer than it, so that the parser's own reason is
        // known to follow.
        EXPECT_TRUE(got.error().starts_with(c.error) && got.error().size() > c.error.size()) << got.error();
      } else {
        EXPECT_EQ(got.error(), c.error);
      }
    }
  }
}

}  // namespace
}  // namespace zarvo::runtime::streaming::testing
