/*
 * Checks how an execution's folder tree is created, marked active and later swept away by age.
 * Each test works in its own temporary data folder. Creation tests pass an id to
 * create_execution_layout and inspect the result on disk, while cleanup tests build entries first,
 * backdate them and then compare both the count returned and what is left. The active marker links
 * the two halves, since cleanup must spare an execution that carries it.
 */
#include "sandbox/execute/layout.h"

#include "sandbox_fixture.h"

namespace zarvo::sandbox {
namespace {

using namespace test;

TEST(ExecutionLayout, IdsAreCheckedBeforeAnythingIsCreated) {
  // 128 characters is the longest id accepted; the 129 in the list of refused ids below is the
  // first length past it.
  const std::string long_ok(128, 'a');
  for (std::string id : {std::string("exec_0123456789abcdef0123456789abcdef"), std::string("a"), std::string("A-b_9"), long_ok}) {
    EXPECT_TRUE(is_valid_execution_id(id)) << id;
  }
  zarvo::testing::TempDir data;
  // Beyond length, a dot, a space, a slash and non-ASCII letters are refused, so an accepted id is
  // a single plain path component.
  for (std::string id : {std::string(""), std::string(129, 'a'), std::string("my.id"), std::string("a b"),
                         std::string("../x"), std::string("dokument-\xC3\xBC")}) {
    EXPECT_FALSE(is_valid_execution_id(id)) << id;
    auto layout = create_execution_layout(data.path(), id);
    ASSERT_FALSE(layout);
    EXPECT_EQ(layout.error(), "sandbox execution id is invalid");
  }
  // Even the parent folder is absent, which shows that the id is checked before the first
  // directory is made.
  EXPECT_FALSE(fs::exists(data.path() / "sandbox"));
  auto fresh = new_execution_id(std::nullopt);
  // 37 is the 5 characters of "exec_" plus 32 more, the same shape as the first id in the accepted
  // list.
  EXPECT_EQ(fresh.size(), 37u);
  EXPECT_TRUE(fresh.starts_with("exec_") && is_valid_execution_id(fresh));
  EXPECT_NE(fresh, new_execution_id(std::nullopt));
  EXPECT_EQ(new_execution_id(std::string("../x")), "../x");  // checked only when laid out
}

TEST(ExecutionLayout, CreatesTheSixFoldersAndKeepsOldContent) {
  zarvo::testing::TempDir data;
  auto layout = create_execution_layout(data.path(), "run1");
  ASSERT_TRUE(layout) << layout.error();
  EXPECT_EQ(layout->root, data.path() / "sandbox" / "executions" / "run1");
  for (const auto& dir : {layout->input, layout->work, layout->output, layout->tmp, layout->mounts, layout->logs}) {
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
  }
  EXPECT_EQ(layout->policy_file, layout->root / "policy.json");
  // A second layout for the same id must reuse the folders as they are, so a file from the earlier
  // call survives.
  put(layout->output / "old.txt", "kept");
  auto again = create_execution_layout(data.path(), "run1");
  ASSERT_TRUE(again);
  EXPECT_EQ(get(again->output / "old.txt"), "kept");
}

TEST(ExecutionLayout, ALinkPlantedOnTheWayIsNotFollowed) {
  zarvo::testing::TempDir data;
  zarvo::testing::TempDir elsewhere;
  fs::create_directories(data.path() / "sandbox" / "executions");
  // The link takes the place of the execution's own folder, so a creation that accepted any
  // existing directory would build the six folders inside the other temporary directory.
  fs::create_directory_symlink(elsewhere.path(), data.path() / "sandbox" / "executions" / "run1");
  auto layout = create_execution_layout(data.path(), "run1");
  ASSERT_FALSE(layout);
  EXPECT_TRUE(layout.error().starts_with("failed to create sandbox directory `")) << layout.error();
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST(ExecutionLayout, MarkerIsClearedOnEveryWayOut) {
  zarvo::testing::TempDir data;
  auto layout = create_execution_layout(data.path(), "run1");
  ASSERT_TRUE(layout);
  ASSERT_TRUE(mark_execution_active(*layout));
  EXPECT_EQ(get(layout->root / ".active"), "active");
  // The exception has to be caught here: only then is the stack sure to unwind, which runs the
  // guard's destructor and clears the marker.
  try {
    ActiveMarkerGuard guard(*layout);
    throw std::runtime_error("step failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(fs::exists(layout->root / ".active"));
  clear_execution_active(*layout);  // a missing marker is fine
}

TEST(ExecutionCleanup, RemovesOnlyOldInactiveCompleteExecutions) {
  zarvo::testing::TempDir data;
  const auto root = executions_root(data.path());
  auto make = [&](const std::string& id) {
    auto layout = create_execution_layout(data.path(), id);
    EXPECT_TRUE(layout);
    return *layout;
  };
  auto active_old = make("active_old");
  ASSERT_TRUE(mark_execution_active(active_old));
  make("plain_old");
  auto folder_marker = make("folder_marker");
  // A directory named .active does not count as a marker; only the file written by
  // mark_execution_active protects an execution.
  fs::create_directory(folder_marker.root / ".active");
  make("young");
  auto incomplete = make("incomplete");
  // An execution that lacks one of its folders is not recognized as complete, and cleanup leaves
  // it alone however old it is.
  fs::remove(incomplete.logs);
  put(root / "file_old", "x");
  zarvo::testing::TempDir target;
  fs::create_directory_symlink(target.path(), root / "link_old");
  // Ageing comes after all the setup, because adding or removing an entry refreshes the
  // modification time of the folder that holds it.
  for (auto name : {"active_old", "plain_old", "folder_marker", "incomplete", "file_old", "link_old"}) age(root / name, DAYS(8));
  age(root / "young", DAYS(6));

  auto removed = cleanup_old_executions(root, RETENTION_SECONDS);
  ASSERT_TRUE(removed) << removed.error();
  // The two are plain_old and folder_marker. The retention period lies between the 6 days of
  // "young" and the 8 days of the others.
  EXPECT_EQ(*removed, 2u);
  EXPECT_FALSE(fs::exists(root / "plain_old"));
  EXPECT_FALSE(fs::exists(root / "folder_marker"));
  for (auto kept : {"active_old", "young", "incomplete", "file_old", "link_old"}) {
    // symlink_status looks at the link itself, so link_old is checked as an entry and not through
    // its target.
    EXPECT_TRUE(fs::exists(fs::symlink_status(root / kept))) << kept;
  }
  EXPECT_TRUE(fs::exists(target.path()));
  // A root that does not exist yet is an ordinary state and counts as nothing removed, whereas a
  // root that is a regular file is an error.
  EXPECT_EQ(*cleanup_old_executions(data.path() / "none", RETENTION_SECONDS), 0u);
  put(data.path() / "afile", "x");
  EXPECT_EQ(cleanup_old_executions(data.path() / "afile", RETENTION_SECONDS).error(),
            "Sandbox executions path is not a directory");
}

TEST(ExecutionCleanup, AuditRecordsGoByAgeAndName) {
  zarvo::testing::TempDir data;
  const auto dir = audit_dir(data.path());
  put(dir / "x.json", "{}");
  // std::filesystem sees ".json" as a stem without an extension, so this name is only removed if
  // the ending of the whole name is compared.
  put(dir / ".json", "{}");
  put(dir / "x.txt", "{}");
  put(dir / "young.json", "{}");
  // A folder is kept even with a matching name and age, since only files are taken as records.
  fs::create_directories(dir / "y.json");
  for (auto name : {"x.json", ".json", "x.txt", "y.json"}) age(dir / name, DAYS(8));
  auto removed = cleanup_old_audit_records(dir, RETENTION_SECONDS);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, 2u);
  EXPECT_FALSE(fs::exists(dir / "x.json"));
  EXPECT_FALSE(fs::exists(dir / ".json"));
  for (auto kept : {"x.txt", "young.json", "y.json"}) EXPECT_TRUE(fs::exists(dir / kept)) << kept;
}

}  // namespace
}  // namespace zarvo::sandbox
