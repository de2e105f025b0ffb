/*
 * Checks how the searchable text of an output item is built from its JSON content and its optional
 * output text. Parts are compared by their trimmed text, the first of equal parts is kept as
 * written, and the kept ones are joined by a blank line. The output text follows unless it equals
 * the joined content, and the result is trimmed or absent. A table of cases fixes what different
 * part types give, while a slower step-by-step version serves as the yardstick for many pairs of
 * content and output.
 */
#include <gtest/gtest.h>

#include "json/json.h"
#include "runtime/store/search_text.h"
#include "util/text.h"

namespace zarvo::runtime::store {
namespace {

using json::Json;

// The result is dereferenced without a check, so the text passed in must be valid JSON.
Json parse(std::string_view text) { return *json::parse(text); }

TEST(OutputItemSearchText, BuildsFromContentAndOutputText) {
  // An unset expected value means that there is no search text at all, which differs from an empty
  // one. For a tool result the walk goes by key order, not by the order written: {"b":2,"a":"x"}
  // gives "x" and then "2".
  struct Case {
    const char* name;
    const char* content;
    std::optional<std::string> output;
    std::optional<std::string> expected;
  } cases[] = {
      {"string content and the same output once", R"("Hello")", "  Hello  ", "Hello"},
      {"parts differing in blanks only count once", R"([{"type":"text","text":"a"},{"type":"text","text":" a "}])",
       std::nullopt, "a"},
      {"bare strings in an array give nothing", R"(["x","y"])", std::nullopt, std::nullopt},
      {"null content takes the trimmed output", "null", "  out\n", "out"},
      {"blank content and blank output give none", R"("   ")", " \t", std::nullopt},
      {"empty array with output", "[]", "hello", "hello"},
      {"content then distinct output", R"([{"type":"text","text":"a"}])", "b", "a\n\nb"},
      {"object content is one part", R"({"type":"text","text":"solo"})", std::nullopt, "solo"},
      {"audio transcription", R"([{"type":"audio","audio":{"transcription":"spoken"}}])", std::nullopt, "spoken"},
      {"tool call input skips ids and links",
       R"([{"type":"tool_call","input":{"id":"1","url":"u","path":"/docs/a.md"},"toolName":"read"}])",
       std::nullopt, "/docs/a.md"},
      {"tool call without input text falls back to its name",
       R"([{"type":"toolCall","input":{"id":"1"},"toolName":"search"}])", std::nullopt, "search"},
      {"tool call with snake-case name", R"([{"type":"tool_call","tool_name":"grep"}])", std::nullopt, "grep"},
      {"tool result walks keys in order", R"([{"type":"tool_result","output":{"b":2,"a":"x"}}])", std::nullopt,
       "x\n\n2"},
      {"tool result falls back to result", R"([{"type":"toolResult","result":[true,null,1.5]}])", std::nullopt,
       "true\n\n1.5"},
      {"unknown part types give nothing", R"([{"type":"image","text":"no"}])", std::nullopt, std::nullopt},
      {"unicode blanks are trimmed", "[{\"type\":\"text\",\"text\":\"\u00A0hi\u3000\"}]", std::nullopt, "hi"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_output_item_search_text(parse(c.content), c.output), c.expected) << c.name;
  }
}

TEST(OutputItemSearchText, KeptPartsJoinUntrimmedAndProviderPayloadIsSkipped) {
  auto content = parse(R"([{"type":"text","text":"first "},{"type":"text","text":" second"}])");
  // Trimming serves the comparison of parts, not the output, so the blanks next to the separator
  // stay.
  EXPECT_EQ(content_search_text(content), "first \n\n second");
  auto nested = parse(R"({"providerPayload":{"secret":"s"},"hostPath":"/h","note":"keep"})");
  // The values under providerPayload and hostPath are left out, nested ones included, which leaves
  // "keep" alone.
  EXPECT_EQ(collect_value_text(nested), "keep");
  util::UniqueTrimmedTexts parts;
  for (const char* text : {" a ", "b", "a", "  ", "b\n"}) parts.add(text);
  // These strings are temporaries that are gone when texts() returns its views, so they go in
  // through add_copy. The literals above live as long as the program.
  parts.add_copy(std::string(" c"));
  parts.add_copy(std::string("a "));
  EXPECT_EQ(parts.texts(), (std::vector<std::string_view>{"a", "b", "c"}));
}

// Many parts, most of them repeats with blanks around them: the first of
// each is kept as it was written, in the order they came.
TEST(OutputItemSearchText, ManyRepeatedPartsKeepTheirFirstOrder) {
  Json content = Json::array();
  std::string expected;
  for (int i = 0; i < 5000; ++i) {
    // 7 and 300 share no factor, so the first 300 rounds give 300 different numbers, and later
    // rounds repeat them: i = 1 and i = 301 both give 7.
    const int n = (i * 7) % 300;
    const std::string text = std::string(i % 2 ? " " : "") + "w" + std::to_string(n);
    content.push_back(Json{{"type", "text"}, {"text", text}});
    // The expected text takes the first 300 parts with their leading blanks, as the joined text is
    // not trimmed inside.
    if (i < 300) expected += (i > 0 ? "\n\n" : "") + text;
  }
  EXPECT_EQ(content_search_text(content), expected);
  EXPECT_EQ(build_output_item_search_text(content, std::nullopt), std::string(util::trim_unicode(expected)));
}

// The search text as the parts' joined text and the output text make it up,
// step by step: the content's text trimmed, the output's trimmed text when it
// differs, the two joined by a blank line and trimmed again.
std::optional<std::string> search_text_in_steps(const Json& content, const std::optional<std::string>& output) {
  std::vector<std::string> pieces;
  const std::string joined = content_search_text(content);
  if (auto trimmed = util::trim_unicode(joined); !trimmed.empty()) pieces.emplace_back(trimmed);
  if (output) {
    auto trimmed = util::trim_unicode(*output);
    // The output is compared with the whole content text, not with single parts. For content
    // "a\n\nb" an output of "a\n\nb" is dropped, while " b " is added and gives "a\n\nb\n\nb".
    if (!trimmed.empty() && (pieces.empty() || trimmed != pieces.front())) pieces.emplace_back(trimmed);
  }
  std::string all;
  for (const auto& piece : pieces) all += (all.empty() ? "" : "\n\n") + piece;
  auto trimmed = util::trim_unicode(all);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The yardstick calls content_search_text itself, so this test covers trimming, joining and
// dropping a repeated output; what the part types give is covered by the table of cases above.
TEST(OutputItemSearchText, IsTheJoinedPartTextThenTheOutputText) {
  // A little over a million characters with a blank inside, so that the rules are also tried on
  // large text.
  const std::string long_text = std::string(1 << 20, 'w') + " end";
  const Json contents[] = {
      parse(R"("  Hello ")"), parse("null"), parse("[]"), parse(R"("   ")"), parse("7"),
      parse(R"([{"type":"text","text":" a"},{"type":"text","text":"b "},{"type":"text","text":"a"}])"),
      parse(R"([{"type":"text","text":"\u00A0"},{"type":"text","text":"x\n"},{"type":"text"},{"type":5}])"),
      parse(R"([{"type":"audio","audio":{"transcription":" said "}},{"type":"audio","audio":"flat"}])"),
      parse(R"([{"type":"tool_call","input":{"q":"find","id":"1"}},{"type":"tool_result","output":["find",2]}])"),
      parse(R"([{"type":"text","text":"same"},{"type":"toolCall","toolName":"same"},"loose"])"),
      parse(R"({"type":"text","text":"\tsolo\t"})"),
      Json::array({Json{{"type", "text"}, {"text", long_text}}, Json{{"type", "text"}, {"text", "\n" + long_text}}}),
  };
  // Several outputs equal one of the contents once trimmed, with plain blanks or a wide Unicode
  // one in front, to reach the case where the output is dropped.
  const std::optional<std::string> outputs[] = {std::nullopt, "", " ", "Hello", "a\n\nb", " b ", "other",
                                                long_text, "\u3000" + long_text};
  for (const auto& content : contents) {
    for (const auto& output : outputs) {
      // Both texts are cut in the message, as a failure on the long text would otherwise print
      // megabytes.
      EXPECT_EQ(build_output_item_search_text(content, output), search_text_in_steps(content, output))
          << content.dump().substr(0, 120) << " / " << output.value_or("(none)").substr(0, 40);
    }
  }
}

}  // namespace
}  // namespace zarvo::runtime::store
