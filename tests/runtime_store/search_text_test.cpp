#include <gtest/gtest.h>

#include "json/json.h"
#include "runtime/store/search_text.h"

namespace zarvo::runtime::store {
namespace {

using json::Json;

Json parse(std::string_view text) { return *json::parse(text); }

TEST(OutputItemSearchText, BuildsFromContentAndOutputText) {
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
  EXPECT_EQ(content_search_text(content), "first \n\n second");
  auto nested = parse(R"({"providerPayload":{"secret":"s"},"hostPath":"/h","note":"keep"})");
  EXPECT_EQ(collect_value_text(nested), "keep");
  std::vector<std::string> parts;
  push_unique_text(parts, " a ");
  push_unique_text(parts, "a");
  push_unique_text(parts, "  ");
  EXPECT_EQ(parts, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace zarvo::runtime::store
