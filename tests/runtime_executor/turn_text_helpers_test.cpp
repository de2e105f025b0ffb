// The tagged text elements of a prompt assembly.
#include <gtest/gtest.h>

#include "runtime/executor/turn_text_helpers.h"

namespace zarvo::runtime::executor {
namespace {

json::Json msg(const std::string& text) { return json::parse(text).value(); }

TEST(TurnTextHelpersTest, Elements) {
  struct Case {
    std::string part;
    std::optional<std::string> element;
  };
  const Case cases[] = {
      {R"({"kind":" memory ","content":" x <y> "})", "<stable_thread_context kind=\"memory\">\nx <y>\n</stable_thread_context>"},
      {R"({"kind":"a\"b","semanticKey":" k ","title":"  ","content":"c"})",
       "<stable_thread_context kind=\"a&quot;b\" semantic_key=\"k\">\nc\n</stable_thread_context>"},
      {R"({"kind":"k","content":" \n "})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(render_stable_context_part(msg(c.part)), c.element) << c.part;
  EXPECT_EQ(render_current_user_prefix_parts(msg(R"([{"kind":" a<b ","content":" now "},{"kind":"x","content":""}])")),
            std::vector<std::string>{"<current_user_context kind=\"a<b\">\nnow\n</current_user_context>"});
  EXPECT_EQ(render_document_reference(msg(R"({"id":"d1","name":" N ","aiDescription":"","contentPreview":"p"})")),
            "<document_reference>\n  <name> N </name>\n  <id>d1</id>\n  <description></description>\n"
            "  <status>Metadata only - content NOT loaded</status>\n</document_reference>");
  EXPECT_NE(render_document_reference(msg(R"({"id":"d1","name":"N"})")).find("No description available"),
            std::string::npos);
  EXPECT_EQ(split_plan_steps("- one\r\n\n  -- two  \n---\nthree"), (std::vector<std::string>{"one", "two", "", "three"}));
  EXPECT_TRUE(split_plan_steps(" \n\t\n").empty());
}

}  // namespace
}  // namespace zarvo::runtime::executor
