// The Codex agent's thread settings: model, policy and sandbox readings, the
// working folder's checks (the default is this user's own 0700 folder), the
// stored session match, turn ids and turn input items.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "runtime/executor/codex_thread_config.h"
#include "support/temp_dir.h"

namespace zarvo::runtime::executor {
namespace {

namespace fs = std::filesystem;

class CodexThreadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(project());
    // fs::canonical throws on a path that does not exist, and the tests call it on this folder and
    // on the project, so both are made first.
    fs::create_directories(home() / ".ssh" / "keys");
  }
  fs::path project() const { return dir_.path() / "project"; }
  fs::path home() const { return dir_.path() / "home"; }
  CodexFolders folders() const { return {dir_.path() / "data", home()}; }

  // The snapshot is taken by value, so the defaults go into a copy. A key that is present stays as
  // it is even when blank, which lets {"model":" "} reach the resolver, and a case with only "cwd"
  // is not overruled by an added workingDirectory.
  std::expected<CodexThreadConfig, std::string> resolve(json::Json snapshot) {
    if (!snapshot.contains("model")) snapshot["model"] = "gpt-5-codex";
    if (!snapshot.contains("workingDirectory") && !snapshot.contains("cwd")) {
      snapshot["workingDirectory"] = project().string();
    }
    return resolve_codex_thread_config(snapshot, folders());
  }

  zarvo::testing::TempDir dir_;
};

TEST_F(CodexThreadConfigTest, ReadsModelPolicyAndSandbox) {
  struct Case {
    std::string snapshot;
    std::string expected;  // "model|policy|sandbox" or the error
  };
  // The "codex:" prefix is cut off before the blank check, so "codex:" alone is an error.
  // "on-request" reads as untrusted, while an unknown policy is refused. codexSandbox wins over
  // sandbox whenever it is present: with "  " it is trimmed to nothing and refused, and the valid
  // "read-only" beside it is not used instead.
  const Case cases[] = {
      {R"({})", "gpt-5-codex|untrusted|workspace-write"},
      {R"({"model":"codex:o4"})", "o4|untrusted|workspace-write"},
      {R"({"model":"codex:"})", "Codex requires a model id"},
      {R"({"model":"codex:  "})", "Codex requires a model id"},
      {R"({"model":" "})", "Codex requires a model id"},
      {R"({"approvalPolicy":"on-request"})", "gpt-5-codex|untrusted|workspace-write"},
      {R"({"approvalPolicy":" never "})", "gpt-5-codex|never|workspace-write"},
      {R"({"approvalPolicy":"always"})", "unsupported Codex approval policy `always`"},
      {R"({"sandbox":"read-only","codexSandbox":"workspace-write"})", "gpt-5-codex|untrusted|workspace-write"},
      {R"({"sandbox":"read-only"})", "gpt-5-codex|untrusted|read-only"},
      {R"({"sandbox":"read-only","codexSandbox":"  "})", "unsupported Codex sandbox ``"},
      {R"({"sandbox":"danger-full-access"})",
       "Codex danger-full-access is disabled in Zarvo until explicit warning UX is available"},
  };
  for (const auto& c : cases) {
    auto config = resolve(json::parse(c.snapshot).value());
    // Success and failure share one string, so a row that should fail but resolves shows the
    // settings it got.
    EXPECT_EQ(config ? config->model + "|" + config->approval_policy + "|" + config->sandbox : config.error(), c.expected)
        << c.snapshot;
  }
}

TEST_F(CodexThreadConfigTest, DefaultWorkingFolderIsThisUsersOwn) {
  // All three snapshots must end in the same folder under data. In the second, a blank
  // workingDirectory means the default and does not fall through to cwd "/usr"; in the third, the
  // shared /tmp path is replaced by the user's own folder.
  for (const char* snapshot : {R"({"model":"m"})", R"({"model":"m","workingDirectory":"  ","cwd":"/usr"})",
                               R"({"model":"m","workingDirectory":"/tmp/zarvo-codex-work"})"}) {
    auto config = resolve_codex_thread_config(json::parse(snapshot).value(), folders());
    ASSERT_TRUE(config) << snapshot << ": " << config.error();
    // canonical throws if the folder is missing, so this line also shows that the resolver created
    // it.
    const fs::path expected = fs::canonical(dir_.path() / "data" / "codex-work");
    EXPECT_EQ(config->cwd, expected.string());
    struct stat info {};
    ASSERT_EQ(::stat(expected.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries. The second and third passes
    // check the mode of a folder that already exists.
    EXPECT_EQ(info.st_mode & 0777, 0700u) << snapshot;
  }
}

TEST_F(CodexThreadConfigTest, WorkingFolderChecks) {
  // The link points at a folder that is accepted under its own name, so the refusal can come only
  // from its being a link.
  fs::create_symlink(project(), dir_.path() / "link");
  std::ofstream(dir_.path() / "file.txt") << "x";
  const std::string missing = (dir_.path() / "missing").string();
  struct Case {
    std::string path;
    std::string error;
  };
  // A protected location is refused both as itself (/etc) and through a child (/usr/lib). The .ssh
  // row expects the canonical path in its message, whereas the symlink row expects the link's own
  // path, since resolving it would name the target.
  const Case cases[] = {
      {missing, "Codex working directory must already exist: " + missing + ". Choose an existing project folder."},
      {(dir_.path() / "link").string(), "Codex working directory cannot be a symlink: " + (dir_.path() / "link").string()},
      {(dir_.path() / "file.txt").string(),
       "Codex working directory is not a directory: " + (dir_.path() / "file.txt").string()},
      {"/", "Codex working directory cannot be the filesystem root"},
      {"/usr/lib", "Codex working directory is inside a protected system location: /usr/lib"},
      {"/etc", "Codex working directory is inside a protected system location: /etc"},
      {home().string(), "Codex working directory cannot be your home directory"},
      {(home() / ".ssh" / "keys").string(),
       "Codex working directory is inside a sensitive user directory: " + fs::canonical(home() / ".ssh" / "keys").string()},
  };
  for (const auto& c : cases) {
    // The added spaces show that the path is trimmed before it is checked, as the expected errors
    // hold it without them.
    auto config = resolve({{"workingDirectory", " " + c.path + " "}});
    ASSERT_FALSE(config) << c.path;
    EXPECT_EQ(config.error(), c.error);
  }
  auto fine = resolve({{"cwd", project().string()}});
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_EQ(fine->cwd, fs::canonical(project()).string());
}

TEST_F(CodexThreadConfigTest, ThreadParamsAndStoredSessionMatch) {
  const CodexThreadConfig config{"m", "/w", "untrusted", "read-only"};
  // Without instructions the developerInstructions key is left out altogether, not sent as null.
  EXPECT_EQ(json::dump(build_codex_thread_params(config, std::nullopt)),
            R"({"approvalPolicy":"untrusted","cwd":"/w","model":"m","sandbox":"read-only"})");
  EXPECT_EQ(build_codex_thread_params(config, "Be brief.")["developerInstructions"], "Be brief.");

  store::AgentSdkSessionRecord row;
  row.model = "m";
  row.cwd = "/w";
  row.metadata = json::parse(R"({"config":{"approvalPolicy":"untrusted","sandbox":"read-only"}})").value();
  EXPECT_TRUE(codex_session_matches(row, config));
  // Each edit works on a fresh copy of the matching row, so a false result comes from that one
  // change.
  auto changed = [&](auto edit) {
    auto copy = row;
    edit(copy);
    return codex_session_matches(copy, config);
  };
  EXPECT_FALSE(changed([](auto& r) { r.model = "n"; }));
  // A stored row that lacks a value does not match: an absent cwd, or metadata without "config",
  // counts as a difference and not as a wildcard.
  EXPECT_FALSE(changed([](auto& r) { r.cwd.reset(); }));
  EXPECT_FALSE(changed([](auto& r) { r.metadata = json::parse(R"({"codexThread":{}})").value(); }));
  EXPECT_FALSE(changed([](auto& r) { (*r.metadata)["config"]["sandbox"] = "workspace-write"; }));
}

TEST_F(CodexThreadConfigTest, TurnIds) {
  struct Case {
    std::string payload;
    std::string expected;
  };
  // codexParams.turnId comes before codexTurnId, so t1 beats t2. A blank or non-string value is
  // passed over: 7 is skipped and t4 is taken. The chosen id is returned untouched, so " t3 "
  // keeps its spaces, and when nothing usable is left the error names the wait.
  const Case cases[] = {
      {R"({"codexParams":{"turnId":"t1"},"codexTurnId":"t2"})", "t1"},
      {R"({"codexParams":{"turnId":"  ","turn":{"id":" t3 "}}})", " t3 "},
      {R"({"codexParams":{"turnId":7},"codexTurnId":"t4"})", "t4"},
      {R"({"codexTurnId":"  "})", "Codex wait w1 missing codexParams.turnId; cannot safely resume turn"},
  };
  for (const auto& c : cases) {
    auto id = resume_codex_turn_id("w1", json::parse(c.payload).value());
    EXPECT_EQ(id ? *id : id.error(), c.expected) << c.payload;
  }
}

TEST_F(CodexThreadConfigTest, InputItems) {
  struct Case {
    std::string content;
    std::optional<std::string> prefix;
    std::string items;
  };
  const std::string image = R"({"type":"image","url":"data:x"})";
  // The fallback "do it" is used when the content gives no item, as with blank text or a value
  // that is not a list. The prefix is trimmed and joined to a leading text by a blank line, so "
  // Rules " gives "Rules\n\ndo it"; before an image it becomes a text item of its own. A blank
  // prefix adds nothing, an unknown part type is dropped, and " hi " keeps its spaces.
  const Case cases[] = {
      {R"([{"type":"text","text":"  "}])", std::nullopt, R"([{"text":"do it","text_elements":[],"type":"text"}])"},
      {R"([{"type":"text","text":"  "}])", " Rules ", R"([{"text":"Rules\n\ndo it","text_elements":[],"type":"text"}])"},
      {R"([{"type":"image","image_url":"data:x"}])", "P",
       R"([{"text":"P","text_elements":[],"type":"text"},{"type":"image","url":"data:x"}])"},
      {R"([{"type":"image","imageUrl":""},{"type":"text","text":" hi "},{"type":"file"}])", "  ",
       R"([{"type":"image","url":""},{"text":" hi ","text_elements":[],"type":"text"}])"},
      {R"("not a list")", std::nullopt, R"([{"text":"do it","text_elements":[],"type":"text"}])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::dump(codex_input_items(json::parse(c.content).value(), "do it", c.prefix)), c.items) << c.content;
  }
}

}  // namespace
}  // namespace zarvo::runtime::executor
