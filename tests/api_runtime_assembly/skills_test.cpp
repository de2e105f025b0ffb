/*
 * Checks the path of a skill from SKILL.md text to the catalog offered to a model. The first tests
 * parse strings into documents and look at names, ids and YAML metadata. The discovery test builds
 * a real folder tree, collects its skills together with stored snippets, and passes the result to
 * build_skill_catalog. The remaining tests fill in SkillDocument by hand to check path patterns
 * and how front matter becomes a catalog entry.
 */
#include "api/runtime_assembly/skills.h"

#include <fstream>

#include <gtest/gtest.h>

#include "support/planted_pipe.h"
#include "support/temp_dir.h"

namespace zarvo::api {
namespace {

// The two sources lead to different id rules: the app source honours an id given in front matter,
// while the project source ignores it and derives one. The project key contains colons itself, and
// they carry over into the derived id.
const SkillSource kApp{"app", "review", true};
const SkillSource kProject{"project", "f1:project:review", false};

TEST(SkillFiles, FrontMatterNamesAndBodies) {
  auto skill = parse_skill_file("---\nname: Review\n---\nCheck the diff.", "Folder Name", kApp);
  ASSERT_TRUE(skill) << skill.error();
  EXPECT_EQ(skill->name, "Review");
  EXPECT_EQ(skill->command_name, "review");
  EXPECT_EQ(skill->body, "Check the diff.");
  // A derived id joins the word skill, the two source strings and the command name with colons.
  EXPECT_EQ(skill->id, "skill:app:review:review");

  // Not at the first byte: no front matter, the fences are body.
  auto spaced = parse_skill_file(" ---\nname: X\n---\nbody", "My Skill", kApp);
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->body, "---\nname: X\n---\nbody");
  EXPECT_EQ(spaced->name, "My Skill");
  EXPECT_EQ(spaced->command_name, "my-skill");
  auto empty_fm = parse_skill_file("---\n---\nbody", "F", kApp);
  ASSERT_TRUE(empty_fm);
  // Two fences with nothing between them do not count as front matter, so both stay in the body.
  EXPECT_EQ(empty_fm->body, "---\n---\nbody");

  // A body of only blanks and newlines counts as empty, even after valid front matter.
  EXPECT_EQ(parse_skill_file("---\nname: X\n---\n  \n", "F", kApp).error(), "Skill body cannot be empty");
  auto bad = parse_skill_file("---\nname: [unclosed\n---\nbody", "F", kApp);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Failed to parse skill frontmatter: ")) << bad.error();

  auto punct = parse_skill_file("---\nname: '!!!'\n---\nb", "F", kApp);
  // No character of '!!!' survives slugging, so the command name falls back to a fixed word and is
  // never empty here.
  EXPECT_EQ(punct->command_name, "skill");
  auto number = parse_skill_file("---\nname: 42\n---\nb", "my_skill", kApp);
  EXPECT_EQ(number->name, "my_skill") << "a name that is not text leaves the fallback, as given";
}

TEST(SkillFiles, YamlScalarsAndKeysAsJson) {
  auto skill = parse_skill_file("---\ntrue: 1\n3: .inf\n[a]: x\nq: '5'\nf: 2.5\nn: ~\nlist: [a, 2]\n---\nb", "F", kApp);
  ASSERT_TRUE(skill) << skill.error();
  // Scalar keys such as true and 3 become text, and the entry whose key is a list is dropped.
  // Infinity has no JSON form and turns into null, while the quoted 5 stays a string.
  EXPECT_EQ(json::dump(skill->metadata), R"({"3":null,"f":2.5,"list":["a",2],"n":null,"q":"5","true":1})");
}

// Aliases are copied at each use: a few hundred bytes of aliases of aliases
// (ten to a level, nine levels) would stand for a billion values. Such a file
// is refused; an alias used a few times is read as written.
TEST(SkillFiles, AliasesThatExpandPastTheBoundAreRefused) {
  // Level 0 holds ten values and each level multiplies by ten, so level 4 alone stands for 100000.
  // The bound is passed long before the last level, and the expansion has to stop there.
  std::string bomb = "---\na0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int level = 1; level <= 9; ++level) {
    const std::string prev = "*a" + std::to_string(level - 1);
    bomb += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " [";
    for (int i = 0; i < 10; ++i) bomb += (i ? ", " : "") + prev;
    bomb += "]\n";
  }
  bomb += "---\nbody";
  auto refused = parse_skill_file(bomb, "F", kApp);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to parse skill frontmatter: it comes to more than 100000 values");

  auto reused = parse_skill_file("---\nbase: &b {k: v}\none: *b\ntwo: *b\n---\nbody", "F", kApp);
  ASSERT_TRUE(reused) << reused.error();
  // Each use of the alias becomes its own full copy in the metadata.
  EXPECT_EQ(json::dump(reused->metadata), R"({"base":{"k":"v"},"one":{"k":"v"},"two":{"k":"v"}})");
}

TEST(SkillFiles, IdsAliasesAndRemoteAction) {
  // The two remoteAction values disagree so that the test can tell which block wins: x-zarvo comes
  // before x-zarvo-settings.
  constexpr std::string_view text =
      "---\nx-zarvo:\n  id: abc\n  remoteAction: false\nx-zarvo-settings:\n  remoteAction: true\n"
      "x-zarvo-legacy-snippet-id: old\n---\nbody";
  auto app = parse_skill_file(text, "F", kApp);
  auto project = parse_skill_file(text, "F", kProject);
  ASSERT_TRUE(app && project);
  EXPECT_EQ(app->id, "abc");
  EXPECT_FALSE(app->remote_action);
  EXPECT_EQ(project->id, "skill:project:f1:project:review:f");
  EXPECT_EQ(skill_aliases(*app), (std::vector<std::string>{"abc", "old"}));
  // A project skill answers to its derived id alone. The id and the legacy snippet id in its front
  // matter are ignored, so it cannot stand in for another skill.
  EXPECT_EQ(skill_aliases(*project), (std::vector<std::string>{project->id}));

  EXPECT_EQ(slugify_skill_name("  Review PR #12 "), "review-pr-12");
  // The first letter is outside ASCII and is dropped, not turned into a plain u.
  EXPECT_EQ(slugify_skill_name("\u00dcber Cool"), "ber-cool");
  EXPECT_EQ(skill_display_name_from_folder("code-review_tips"), "Code Review Tips");
}

TEST(SkillFiles, DiscoveryReplacesCoveredSnippetsAndSkipsLinkedFolders) {
  testing::TempDir dir;
  auto skills_root = dir.path() / "config" / "skills";
  std::filesystem::create_directories(skills_root / "code-review");
  std::ofstream(skills_root / "code-review" / "SKILL.md") << "---\nx-zarvo-snippet-id: s1\n---\nReview.";
  std::filesystem::create_directories(skills_root / "broken");
  // Front matter with no body is a parse error, and discovery must pass over such a file without
  // losing the others.
  std::ofstream(skills_root / "broken" / "SKILL.md") << "---\nname: x\n---\n";
  std::filesystem::create_directories(dir.path() / "elsewhere");
  std::ofstream(dir.path() / "elsewhere" / "SKILL.md") << "Linked body.";
  std::filesystem::create_directory_symlink(dir.path() / "elsewhere", skills_root / "linked");
  // A planted pipe or link in a real skill folder is skipped, not waited on or followed.
  std::filesystem::create_directories(skills_root / "piped");
  ASSERT_TRUE(testing::plant_pipe(skills_root / "piped" / "SKILL.md"));
  std::filesystem::create_directories(skills_root / "pointed");
  std::filesystem::create_symlink(dir.path() / "elsewhere" / "SKILL.md", skills_root / "pointed" / "SKILL.md");

  SnippetStore snippets;
  snippets["s1"] = PersistedSnippet{"s1", "Review", std::nullopt, "p", "", {}, std::nullopt};
  snippets["s2"] = PersistedSnippet{"s2", "Other", std::nullopt, "q", " gpt-4o ", {}, std::nullopt};
  auto collected = testing::finishes_within(std::chrono::seconds(5), skills_root / "piped" / "SKILL.md",
                                            [&] { return collect_skills(dir.path(), {}, snippets); });
  ASSERT_TRUE(collected) << "discovery waited on a pipe";
  auto& skills = *collected;
  // The code-review skill names s1 as its snippet, so s1 is not converted again. One folder skill
  // and the converted s2 remain; the broken, linked, piped and pointed folders add nothing.
  ASSERT_EQ(skills.size(), 2u);
  EXPECT_EQ(skills[0].id, "s1");
  EXPECT_EQ(skills[0].name, "Code Review");
  EXPECT_EQ(skills[1].id, "skill:legacy-snippet:s2:other");
  EXPECT_EQ(skills[1].metadata["model"], " gpt-4o ");

  PersistedAssistant assistant;
  assistant.skills = {{"s1", false}};
  assistant.snippets = {{"s1", true}, {"s2", true}};
  // s1 is switched off under skills before it appears as active under snippets, so it stays out.
  // s2 still matches by its snippet id, although its document has a longer one.
  auto catalog = build_skill_catalog(assistant, skills, {});
  ASSERT_EQ(catalog.skills.size(), 1u) << "the first assignment of an id decides it";
  EXPECT_EQ(catalog.skills[0].entry.command_name, "other");
}

TEST(SkillCatalog, PathPatternsAgainstMentionedPaths) {
  struct Case {
    std::string pattern;
    std::string mention;
    bool offered;
  };
  const Case cases[] = {
      {"src/**", "src", true},          {"src/**", "src/app/main.rs", true}, {"src/**", "src\\app", true},
      {"src/**", "srcs/app", false},    {"*.md", "readme.md", true},         {"*.md", "docs/readme.md", false},
      {"**/*.md", "docs/readme.md", true}, {"**/*.md", "readme.md", false}, {"docs", "docs/a.txt", true},
      {"docs", "docs2", false},         {"docs/guide.md", "docs", true},     {" , ", "", true},
  };
  PersistedAssistant assistant;
  assistant.skills = {{"s", true}};
  for (const auto& c : cases) {
    SkillDocument skill;
    skill.id = "s";
    skill.source = "app";
    skill.trusted = true;
    skill.metadata = {{"paths", c.pattern}};
    std::vector<RuntimeMentionedPath> mentioned;
    if (!c.mention.empty()) mentioned.push_back({std::nullopt, std::nullopt, c.mention, "", false, std::nullopt});
    EXPECT_EQ(skill_is_offered(skill, {"s"}, mentioned), c.offered) << c.pattern << " / " << c.mention;
  }
  SkillDocument needs_paths;
  needs_paths.id = "s";
  needs_paths.source = "app";
  needs_paths.trusted = true;
  needs_paths.metadata = {{"paths", json::Json::array({"docs"})}};
  // Paths may be an array as well as text. With no path mentioned, a skill bound to paths is not
  // offered even though its id is assigned.
  EXPECT_FALSE(skill_is_offered(needs_paths, {"s"}, {}));
  needs_paths.trusted = false;
  needs_paths.metadata = json::Json::object();
  EXPECT_FALSE(skill_is_offered(needs_paths, {"s"}, {}));
}

TEST(SkillCatalog, EntriesReadTheFrontMatter) {
  SkillDocument skill;
  skill.id = "x";
  skill.name = "X";
  skill.command_name = "x";
  skill.description = std::string(600, 'd');
  skill.metadata = {{"arguments", "a  b\tc"},
                    {"argument-hint", "  "},
                    {"user-invocable", false},
                    {"disable-model-invocation", true},
                    {"scripts", {{"run", {{"invocation", "skill"}}}}}};
  auto entry = skill_catalog_entry(skill).entry;
  // The limit is 500: longer text keeps 499 characters and gains three dots, 502 in all.
  EXPECT_EQ(entry.description, std::string(499, 'd') + "...");
  EXPECT_EQ(entry.argument_names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(entry.argument_hint);
  EXPECT_FALSE(entry.user_invocable);
  EXPECT_FALSE(entry.model_invocable);
  // Being callable from code follows from the script's invocation value, and holds here even
  // though model invocation is disabled.
  EXPECT_TRUE(entry.code_mode_callable);
}

}  // namespace
}  // namespace zarvo::api
