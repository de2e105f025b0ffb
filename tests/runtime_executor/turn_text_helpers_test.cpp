// The tagged text elements of a prompt assembly, and a plan text's steps.
#include <gtest/gtest.h>

#include "runtime/executor/prompt_injection.h"
#include "runtime/executor/turn_text_helpers.h"

namespace zarvo::runtime::executor {
namespace {

// Feeds small JSON assemblies to the render functions and compares the tagged text they return,
// then checks how a plan text is split into steps. Each assembly is built from a string and read
// into the record type, so the cases also show how absent and empty members differ.
json::Json msg(const std::string& text) { return json::parse(text).value(); }

// The tagged parts, as every back end (the Codex agent's included) gets them.
TEST(TurnTextHelpersTest, Elements) {
  // Supplies staticSystem every time, so a case lists only the members it is about.
  auto assembly_of = [](const std::string& members) {
    return json::read<store::RuntimePromptAssembly>(msg(R"({"staticSystem":"s",)" + members + "}")).value();
  };
  struct Case {
    std::string part;
    std::optional<std::string> element;
  };
  // Blank attributes such as the title are left out, and a part with blank content gives no
  // element at all.
  const Case cases[] = {
      {R"({"kind":" memory ","content":" x <y> "})", "<stable_thread_context kind=\"memory\">\nx <y>\n</stable_thread_context>"},
      {R"({"kind":"a\"b","semanticKey":" k ","title":"  ","content":"c"})",
       "<stable_thread_context kind=\"a&quot;b\" semantic_key=\"k\">\nc\n</stable_thread_context>"},
      {R"({"kind":"k","content":" \n "})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_stable_context_parts(assembly_of(R"("stableContextParts":[)" + c.part + "]")), c.element) << c.part;
  }
  EXPECT_EQ(render_current_user_context(assembly_of(
                R"("currentUserPrefixParts":[{"kind":" a<b ","content":" now "},{"kind":"x","content":""}])")),
            "<current_user_context kind=\"a<b\">\nnow\n</current_user_context>");
  auto catalog = [&](const std::string& document) {
    auto messages = build_context_catalog_message(assembly_of(R"("documents":[)" + document + "]"), std::nullopt,
                                                  std::nullopt);
    EXPECT_EQ(messages.size(), 1u);
    const auto* text = messages.empty() ? nullptr : std::get_if<providers::TextPart>(&messages[0].content[0]);
    return text ? text->text : std::string();
  };
  EXPECT_NE(catalog(R"({"id":"d1","name":" N ","aiDescription":"","contentPreview":"p"})")
                .find("<document_reference>\n  <name> N </name>\n  <id>d1</id>\n  <description></description>\n"
                      "  <status>Metadata only - content NOT loaded</status>\n</document_reference>"),
            std::string::npos);
  EXPECT_NE(catalog(R"({"id":"d1","name":"N"})").find("No description available"), std::string::npos);
  // The blank line is dropped, but "---" loses its dashes and stays as an empty step, so four
  // steps come back.
  EXPECT_EQ(split_plan_steps("- one\r\n\n  -- two  \n---\nthree"), (std::vector<std::string>{"one", "two", "", "three"}));
  EXPECT_TRUE(split_plan_steps(" \n\t\n").empty());
}

}  // namespace
}  // namespace zarvo::runtime::executor
