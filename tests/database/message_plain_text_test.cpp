// The plain text of a message's stored content.
#include <gtest/gtest.h>

#include "database/message_plain_text.h"

namespace zarvo::database {
namespace {

TEST(MessagePlainText, Cases) {
  struct Case {
    const char* content;
    const char* expected;
  };
  const Case cases[] = {
      {"", ""},
      {" \u00a0\n", ""},
      {"  just words\t", "just words"},
      {"\"  a string  \"", "a string"},
      {"null", ""},
      {"true", ""},
      {"42", ""},
      {R"([{"type":"text","text":"Hello"}])", "Hello"},
      {R"({"text":" top "})", "top"},
      {R"({"type":7,"text":"typed by number"})", "typed by number"},
      // Primary texts win over secondary ones; repeats and empties are dropped.
      {R"([{"type":"text","text":"a"},{"type":"tool_call","tool_name":"t"},{"text":"a"},{"text":"  "},[{"text":"b"}]])",
       "a b"},
      {R"([{"type":"block","block":{"type":"remote-error","content":"boom"}},
          {"type":"block","block":{"type":"other","content":"no"}}])",
       "boom"},
      // tool_name wins; toolName only when tool_name is missing.
      {R"([{"type":"toolCall","tool_name":null,"toolName":"x","input":{"b":[1,2.5,null],"a":true,"c":null}}])",
       "a: true, b: 1, 2.5, c:"},
      {R"([{"type":"tool_call","toolName":"search","input":{"summary":"find cats","q":"x"}}])", "search find cats"},
      {R"([{"type":"tool_call","toolName":"s","input":[null,[]]}])", "s"},
      {R"([{"type":"toolResult","output":{"data":{"content":[{"text":"r1"},"skip",{"text":5}]},"_msg":"done"},
           "metadata":{"summary":"sum"}}])",
       "r1 done sum"},
      {R"([{"type":"tool_result","output":"not an object","metadata":{"summary":"only summary"}}])", "only summary"},
      {R"([{"type":"image","text":"ignored"}, 5, "loose string"])", ""},
      {R"({"type":"TEXT","text":"case matters"})", ""},
      // Texts made from values and texts of the content meet as equals.
      {R"([{"type":"tool_call","toolName":"t","input":"x"},{"type":"tool_call","toolName":"u","input":" t "},
          {"type":"tool_call","toolName":"x"}])",
       "t x u"},
  };
  for (const auto& c : cases) {
    auto got = message_plain_text(c.content);
    ASSERT_TRUE(got) << c.content << ": " << got.error();
    EXPECT_EQ(*got, c.expected) << c.content;
  }
}

// Many parts, most of them repeats with blanks around them: each text once,
// in the order it first came.
TEST(MessagePlainText, ManyRepeatedPartsKeepTheirFirstOrder) {
  std::string content = "[";
  std::string expected;
  for (int i = 0; i < 5000; ++i) {
    const int n = (i * 7) % 300;
    if (i > 0) content += ",";
    content += R"({"type":"text","text":")" + std::string(i % 2 ? " " : "") + "w" + std::to_string(n) + "\\t\"}";
    if (i < 300) expected += (i > 0 ? " w" : "w") + std::to_string(n);
  }
  content += "]";
  EXPECT_EQ(message_plain_text(content).value(), expected);
}

TEST(MessagePlainText, BrokenJsonThatLooksLikeJsonIsAnError) {
  for (const char* content : {"{broken", "[1,", "\"unterminated"}) {
    EXPECT_FALSE(message_plain_text(content)) << content;
  }
  EXPECT_EQ(message_plain_text("nope{").value(), "nope{");
  // Content nested past the reader's limit does not parse, so the walk never
  // meets it; one level less is still walked.
  const std::string deep = std::string(100000, '[') + R"({"text":"x"})" + std::string(100000, ']');
  EXPECT_FALSE(message_plain_text(deep));
  const std::string limit = std::string(126, '[') + R"({"text":"x"})" + std::string(126, ']');
  EXPECT_EQ(message_plain_text(limit).value(), "x");
}

}  // namespace
}  // namespace zarvo::database
