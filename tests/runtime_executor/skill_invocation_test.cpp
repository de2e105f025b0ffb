// The skill tool: which catalogue entry a name selects, how the body is
// filled from the call's arguments, and the texts the model reads when no
// skill can be used.
#include <gtest/gtest.h>

#include "runtime/executor/skill_invocation.h"

namespace zarvo::runtime::executor {
namespace {

using json::Json;

store::RuntimeSkillCatalogEntry entry(std::string command, std::string body, bool model_invocable = true) {
  store::RuntimeSkillCatalogEntry e;
  e.id = "id-" + command;
  e.name = command;
  e.command_name = std::move(command);
  e.source = "user";
  e.body = std::move(body);
  e.model_invocable = model_invocable;
  return e;
}

TEST(SkillInvocationTest, NamesNormaliseBeforeTheyMatch) {
  EXPECT_EQ(normalize_skill_name("  //Code  Review_Now "), "code-review-now");
  EXPECT_EQ(normalize_skill_name("///"), "");
}

TEST(SkillInvocationTest, ArgumentsAreCutLikeAShellWould) {
  EXPECT_EQ(split_skill_arguments(R"(a "b c" d)"), (std::vector<std::string>{"a", "b c", "d"}));
  EXPECT_EQ(split_skill_arguments(R"(x"y z"w '' "q\"r")"), (std::vector<std::string>{"xy zw", "q\"r"}));
  EXPECT_EQ(split_skill_arguments(R"(a\b "open)"), (std::vector<std::string>{"a\\b", "open"}));
}

TEST(SkillInvocationTest, BodyPlaceholdersTakeTheWords) {
  struct Case {
    const char* name;
    std::string body;
    std::string arguments;
    std::vector<std::string> argument_names;
    std::string expected;
  };
  const Case cases[] = {
      {"positions", "$0|$1|$ARGUMENTS[2]|$ARGUMENTS[3]|", R"(a "b c" d)", {}, "a|b c|d||"},
      {"whole text", "all: $ARGUMENTS", R"(a "b c")", {}, R"(all: a "b c")"},
      {"no boundary after digits", "$1x and $1 y", "p q", {}, "$1x and q y"},
      {"named", "file $path, mode $mode", "f.txt ro", {"path", " mode "}, "file f.txt, mode ro"},
      {"folder", "see ${ZARVO_SKILL_DIR}/x", "", {}, "see skill://tidy/x"},
      {"unused arguments appended", "  Just do it.  ", "  now please ", {}, "Just do it.\n\nARGUMENTS: now please"},
      {"blank arguments", "  Just do it.  ", "   ", {}, "Just do it."},
      // What the user typed is put in as it stands, never read as a pattern.
      {"dollar signs in a word", "say $what now", R"('$& $1 $$')", {"what"}, "say $& $1 $$ now"},
      {"dollar signs in a position", "say $0 $ARGUMENTS[0]", R"('$&x')", {}, "say $&x $&x"},
      // A skill file's body is outside text: a long run of digits is one
      // number no word answers to, read in one pass.
      {"long number", "x $" + std::string(200000, '9') + " y", "w", {}, "x  y"},
      {"long index", "x $ARGUMENTS[" + std::string(200000, '1') + "]", "w", {}, "x"},
  };
  for (const auto& c : cases) {
    auto e = entry("tidy", c.body);
    e.argument_names = c.argument_names;
    EXPECT_EQ(expand_skill_body(e, c.arguments), c.expected) << c.name;
  }
}

TEST(SkillInvocationTest, ToolSelectsAModelInvocableSkill) {
  Json catalog{{"enabled", true},
               {"skills", Json::array({runtime::store::runtime_skill_catalog_entry_to_json(
                                           entry("code-review", "Review $ARGUMENTS carefully."), "s"),
                                       runtime::store::runtime_skill_catalog_entry_to_json(
                                           entry("secret", "hidden", false), "s"),
                                       runtime::store::runtime_skill_catalog_entry_to_json(entry("empty", "  "), "s")})}};
  const Json snapshot{{"skillCatalog", catalog}};
  auto call = [&](Json args) {
    store::ToolExecutionRecord execution;
    execution.id = "tool_1";
    execution.tool_name = "zarvo_use_skill";
    execution.args = std::move(args);
    return execute_use_skill_tool(execution, snapshot);
  };

  auto found = call({{"name", "/Code_Review"}, {"arguments", "main.cpp"}, {"reason", "asked"}});
  ASSERT_FALSE(found.is_error) << found.result.dump();
  EXPECT_EQ(found.result["content"], "Review main.cpp carefully.");
  EXPECT_EQ(found.result["skill"]["commandName"], "code-review");
  EXPECT_EQ(found.result["invocation"], "auto");
  EXPECT_EQ(found.result["reason"], "asked");
  EXPECT_FALSE(found.result["skill"].contains("body"));

  struct Refusal {
    const char* name;
    Json args;
    std::string error;
  };
  const Refusal refusals[] = {
      {"not model-invocable", {{"skill", "secret"}},
       "Skill `secret` is not available for automatic invocation in this run snapshot. Available skills: "
       "/code-review, /empty."},
      {"no body", {{"skill", "empty"}}, "Skill `empty` has no instruction body in this run snapshot."},
      {"blank name", Json::object(), "zarvo_use_skill requires a non-empty name."},
      {"two names", {{"name", "a"}, {"skill", "b"}},
       "failed to parse zarvo_use_skill args for tool execution tool_1: duplicate field `name`"},
  };
  for (const auto& r : refusals) {
    auto refused = call(r.args);
    EXPECT_TRUE(refused.is_error) << r.name;
    EXPECT_EQ(refused.result["error"], r.error) << r.name;
  }

  store::ToolExecutionRecord execution;
  execution.id = "tool_2";
  execution.args = Json{{"name", "x"}};
  EXPECT_EQ(execute_use_skill_tool(execution, Json::object()).result["error"],
            "zarvo_use_skill is not available because this run snapshot has no skill catalog.");
  EXPECT_EQ(execute_use_skill_tool(execution, Json{{"skillCatalog", {{"skills", Json::array()}}}}).result["error"],
            "zarvo_use_skill is not available because this run snapshot has no model-invocable skills.");
}

}  // namespace
}  // namespace zarvo::runtime::executor
