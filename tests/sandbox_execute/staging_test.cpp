/*
 * Checks how a run's inputs and mounted folders are copied into its own folder before sandboxed
 * code starts. The input tests build a small app-data tree, pass lists of inputs to the stager and
 * compare either the file written or the exact error text. The mount tests copy whole folders,
 * directly or through a policy and a lookup from folder id to host folder. They then check what
 * was copied, which mode each mount ends up with, and the content hashes that later change
 * detection compares against.
 */
#include "api/runtime_assembly/sandbox_policy.h"
#include "sandbox/execute/staging.h"

#include "sandbox/execute/write_back.h"
#include "sandbox_fixture.h"

namespace zarvo::sandbox {
namespace {

using namespace test;

// Takes the name first, while the struct is filled by position as base64, content, name, path;
// swapping arguments here would still compile, as all four have the same type. Passing {} leaves a
// field unset, which differs from an empty string.
SandboxInputFile named(std::optional<std::string> name, std::optional<std::string> content,
                       std::optional<std::string> base64 = std::nullopt, std::optional<std::string> path = std::nullopt) {
  return SandboxInputFile{std::move(base64), std::move(content), std::move(name), std::move(path)};
}

// Lays out app data with two folders that inputs may come from, app/ and artifacts/, and two they
// may not, config/ and db/. The input folder is not emptied between calls to stage(), so files
// from earlier calls in a test are still there for later ones.
class InputStaging : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(input);
    put(data.path() / "app" / "uploads" / "report.pdf", "PDF");
    put(data.path() / "app" / "other" / "report.pdf", "PDF2");
    put(data.path() / "artifacts" / "a1" / "index.md", "# art");
    put(data.path() / "config" / "user.json", R"({"secret":1})");
    put(data.path() / "db" / "app.db", "SQLITE");
  }
  // Folds the result into one string, "ok" or the error, so a test can compare success and failure
  // in the same way.
  std::string stage(const std::vector<SandboxInputFile>& inputs) {
    auto r = stage_input_files(data.path(), input, inputs);
    return r ? std::string("ok") : r.error();
  }
  zarvo::testing::TempDir data;
  zarvo::testing::TempDir exec;
  // Initialized from `exec`, so it has to be declared after it.
  fs::path input = exec.path() / "input";
};

TEST_F(InputStaging, NamesSourcesAndDuplicates) {
  // Unnamed inputs are named by position counted from zero: the first is "input" and the third
  // "input_2".
  EXPECT_EQ(stage({named({}, "a"), named({}, "b"), named({}, "c")}), "ok");
  EXPECT_EQ(get(input / "input"), "a");
  EXPECT_EQ(get(input / "input_2"), "c");
  // Names are trimmed before use but compared with case, so "notes.txt" and "Notes.txt" can stand
  // side by side.
  EXPECT_EQ(stage({named(" notes.txt ", "x"), named("Notes.txt", "y")}), "ok");
  EXPECT_EQ(get(input / "notes.txt"), "x");
  // Duplicates are looked for after trimming, and the message shows the trimmed name.
  EXPECT_EQ(stage({named("notes.txt", "x"), named(" notes.txt", "y")}), "Duplicate sandbox input file name: notes.txt");
  // An input with only a path takes the last part of that path as its name, so equal file names
  // from different folders collide.
  EXPECT_EQ(stage({named({}, {}, {}, "app/uploads/report.pdf"), named({}, {}, {}, "app/other/report.pdf")}),
            "Duplicate sandbox input file name: report.pdf");
  // Both kinds of slash are refused, and the message repeats the name untrimmed, as the three
  // spaces show.
  for (std::string bad : {"", "   ", ".", "..", "a/b", "a\\b"}) {
    EXPECT_EQ(stage({named(bad, "x")}), "Invalid sandbox input file name: " + bad);
  }
  // Only the whole names "." and ".." are refused; dots within a longer name are fine.
  EXPECT_EQ(stage({named("...", "1"), named("a..b", "2")}), "ok");
  // Text content wins over base64 when both are given.
  EXPECT_EQ(stage({named("both", "text", "aGVsbG8=")}), "ok");
  EXPECT_EQ(get(input / "both"), "text");
  // Base64 in turn wins over a path, which is then not even checked: "../nowhere" would be refused
  // on its own.
  EXPECT_EQ(stage({named("b64", {}, "aGVsbG8=", "../nowhere")}), "ok");
  EXPECT_EQ(get(input / "b64"), "hello");
  // The same text without its "=" padding is an error, not a lenient decode.
  EXPECT_TRUE(stage({named("bad", {}, "aGVsbG8")}).starts_with("Failed to decode sandbox input `bad`: "));
  EXPECT_EQ(stage({named({}, {})}), "Sandbox input `input` must provide content, bytesBase64, or path");
}

TEST_F(InputStaging, PathsReachOnlyTheUsersFiles) {
  EXPECT_EQ(stage({named({}, {}, {}, "./app/uploads/report.pdf")}), "ok");
  EXPECT_EQ(get(input / "report.pdf"), "PDF");
  EXPECT_EQ(stage({named({}, {}, {}, "artifacts/a1/index.md")}), "ok");
  // Judged on the text of the path alone. The last one would stay inside app data once resolved,
  // but a ".." part is refused wherever it leads.
  for (std::string bad : {"C:\\x.txt", "\\x.txt", "/etc/passwd", "../x.txt", "a/../../x.txt", "app/../config/user.json"}) {
    EXPECT_EQ(stage({named("n", {}, {}, bad)}), "Sandbox input paths must be app-data-relative paths") << bad;
  }
  const std::string limited = "Sandbox input paths are limited to app/ and artifacts/ in app data";
  EXPECT_EQ(stage({named("n", {}, {}, "config/user.json")}), limited);
  EXPECT_EQ(stage({named("n", {}, {}, "db/app.db")}), limited);
  // A link inside app/ that leads to the settings beside it, or out of the data folder.
  fs::create_symlink(data.path() / "config" / "user.json", data.path() / "app" / "uploads" / "user.json");
  // The limit to app/ and artifacts/ is applied again to the resolved target, so a link's own
  // place inside app/ is not enough.
  EXPECT_EQ(stage({named("n", {}, {}, "app/uploads/user.json")}), limited);
  zarvo::testing::TempDir outside;
  put(outside.path() / "secret.txt", "s");
  fs::create_symlink(outside.path() / "secret.txt", data.path() / "app" / "uploads" / "out.txt");
  EXPECT_EQ(stage({named("n", {}, {}, "app/uploads/out.txt")}), "Sandbox input path escapes app data");
  EXPECT_TRUE(stage({named("n", {}, {}, "app/uploads/missing.txt")}).starts_with("Failed to resolve sandbox input path: "));
  // Of all the refused inputs named "n" above, none left a file behind.
  EXPECT_FALSE(fs::exists(input / "n"));
}

// A linked home folder holds the app's own data, configuration and runtime
// folders: none of them is copied where sandboxed code can read it.
TEST(MountStaging, ALinkedHomeLeavesTheAppsOwnFoldersBehind) {
  zarvo::testing::TempDir home;
  // The three variables place the app's folders inside the tree about to be copied, so they must
  // be set before the copy runs.
  zarvo::testing::ScopedEnv data_home("XDG_DATA_HOME", (home.path() / ".local" / "share").string());
  zarvo::testing::ScopedEnv config_home("XDG_CONFIG_HOME", (home.path() / ".config").string());
  zarvo::testing::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", (home.path() / "run").string());
  put(home.path() / ".local" / "share" / "app.zarvo.desktop" / "customConnections.json", "connections");
  put(home.path() / ".local" / "share" / "other-app" / "notes.txt", "kept");
  put(home.path() / ".config" / "zarvo" / "secrets.json", "credentials");
  put(home.path() / "run" / "zarvo" / "state", "runtime");
  put(home.path() / "notes" / "plan.md", "plan");
  zarvo::testing::TempDir staged;
  auto copy = copy_mount_tree(home.path(), staged.path() / "home", false);
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(get(staged.path() / "home" / "notes" / "plan.md"), "plan");
  EXPECT_EQ(get(staged.path() / "home" / ".local" / "share" / "other-app" / "notes.txt"), "kept");
  EXPECT_FALSE(fs::exists(staged.path() / "home" / ".local" / "share" / "app.zarvo.desktop"));
  EXPECT_FALSE(fs::exists(staged.path() / "home" / ".config" / "zarvo"));
  // The runtime folder is missing as a whole, whereas the neighbours of the app's data folder are
  // kept.
  EXPECT_FALSE(fs::exists(staged.path() / "home" / "run"));
  // The two are plan.md and other-app's notes.txt.
  EXPECT_EQ(copy->file_count, 2u);
  // A mount whose root lies in the data folder copies nothing.
  auto inside = copy_mount_tree(home.path() / ".local" / "share" / "app.zarvo.desktop", staged.path() / "in", false);
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_EQ(inside->file_count, 0u);
}

TEST(MountStaging, CopiesFilesSkipsLinksAndRecordsTheBaseline) {
  zarvo::testing::TempDir linked;
  zarvo::testing::TempDir data;
  put(linked.path() / "a.md", "alpha");
  put(linked.path() / "sub" / "b.txt", "beta");
  fs::create_directories(linked.path() / "empty");
  zarvo::testing::TempDir outside;
  put(outside.path() / "secret", "s");
  fs::create_symlink(outside.path() / "secret", linked.path() / "link");
  auto layout = create_execution_layout(data.path(), "run1");
  ASSERT_TRUE(layout);
  api::SandboxFilesystemPolicy policy;
  // Both mounts ask for ReadWrite and share one host folder; they differ only in the flag the
  // lookup returns, true for f1 and false for f2.
  policy.mounts = {{"f1", "docs", SandboxMountMode::ReadWrite}, {"f2", "ro", SandboxMountMode::ReadWrite}};
  MountFolderLookup lookup = [&](const std::string& id) -> std::expected<std::optional<MountFolder>, std::string> {
    if (id == "f1") return MountFolder{"f1", linked.path().string(), true};
    if (id == "f2") return MountFolder{"f2", linked.path().string(), false};
    return std::nullopt;
  };
  auto mounts = stage_mounts(policy, *layout, lookup);
  ASSERT_TRUE(mounts) << mounts.error();
  ASSERT_EQ(mounts->size(), 2u);
  const auto& docs = (*mounts)[0];
  EXPECT_EQ(docs.info.file_count, 2u);
  EXPECT_EQ(docs.info.skipped_symlinks, 1u);
  EXPECT_EQ(docs.info.effective_mode, SandboxMountMode::ReadWrite);
  EXPECT_EQ(get(layout->mounts / "docs" / "sub" / "b.txt"), "beta");
  EXPECT_TRUE(fs::is_directory(layout->mounts / "docs" / "empty"));
  // Asks about the link itself, since a plain exists() would also be false for a link whose target
  // is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(layout->mounts / "docs" / "link")));
  // The baseline is keyed by the path relative to the mount's root and covers files only: the
  // empty folder and the skipped link add no entry.
  EXPECT_EQ(docs.baseline.at("sub/b.txt"), short_content_hash("beta"));
  EXPECT_EQ(docs.baseline.size(), 2u);
  const auto& ro = (*mounts)[1];
  EXPECT_EQ(ro.info.requested_mode, SandboxMountMode::ReadWrite);
  // ReadWrite takes effect only if the policy asks for it and the folder allows it. A read-only
  // mount records no baseline, as its changes are never proposed.
  EXPECT_EQ(ro.info.effective_mode, SandboxMountMode::ReadOnly);
  EXPECT_TRUE(ro.baseline.empty());

  // Switching write-backs off for the policy lowers even a writable folder to ReadOnly. Staging
  // goes over the copies already in the same layout.
  auto disabled = policy;
  disabled.write_backs = SandboxWriteBackPolicy::Disabled;
  disabled.mounts.pop_back();
  auto staged = stage_mounts(disabled, *layout, lookup);
  ASSERT_TRUE(staged);
  EXPECT_EQ((*staged)[0].info.effective_mode, SandboxMountMode::ReadOnly);

  api::SandboxFilesystemPolicy dup;
  // The second mount has both a repeated name and an unknown folder, and the repeated name is what
  // gets reported.
  dup.mounts = {{"f1", "d", SandboxMountMode::ReadOnly}, {"zz", "d", SandboxMountMode::ReadOnly}};
  EXPECT_EQ(stage_mounts(dup, *layout, lookup).error(), "Duplicate sandbox mount name: d");
  api::SandboxFilesystemPolicy missing;
  missing.mounts = {{"zz", "d", SandboxMountMode::ReadOnly}};
  EXPECT_EQ(stage_mounts(missing, *layout, lookup).error(), "Sandbox mount folder not found: zz");
}

}  // namespace
}  // namespace zarvo::sandbox
