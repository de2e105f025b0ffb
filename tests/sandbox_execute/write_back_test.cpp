/*
 * Follows a sandboxed run's file changes from detection to the user's own folder. A mount is
 * staged with hashes of its files, a test edits the staged copy as the code would, detection turns
 * the differences into requests, and applying carries the pending ones to the linked folder. Each
 * request's status drives the flow: Pending may become Applied or Failed, while Skipped ones are
 * only listed. The fixture keeps the staged mounts and their baselines between these steps, so
 * files added to the linked folder later need staging again before they count as known.
 */
#include "api/runtime_assembly/sandbox_policy.h"
#include "sandbox/execute/write_back.h"
#include "sandbox/execute/write_back/write_back_decisions.h"

#include "commands/linked_folders/folder_management.h"
#include "database/sqlite.h"
#include "sandbox_fixture.h"

namespace zarvo::sandbox {
namespace {

using namespace test;
using Op = SandboxWriteBackOperation;
using Status = SandboxWriteBackStatus;

// Builds requests directly from old and new bytes, with no mount on disk. An unset side means the
// file did not exist before (create) or does not afterwards (delete).
TEST(WriteBackRequests, BuiltByKindOfChange) {
  auto update = build_write_back_request("f1", "docs", "notes/a.md", Op::Update, "a\nb\n", "a\nc\n");
  EXPECT_TRUE(update.id.starts_with("wb_"));
  // "wb_" followed by 32 characters.
  EXPECT_EQ(update.id.size(), 35u);
  EXPECT_EQ(update.sandbox_path, "/mnt/docs/notes/a.md");
  EXPECT_EQ(update.status, Status::Pending);
  EXPECT_TRUE(update.is_text);
  EXPECT_EQ(update.original_hash, short_content_hash("a\nb\n"));
  EXPECT_EQ(update.original_hash->size(), 16u);
  EXPECT_EQ(update.diff, "--- a/notes/a.md\n+++ b/notes/a.md\n@@ -1,2 +1,2 @@\n a\n-b\n+c\n");
  EXPECT_EQ(update.proposed_text, "a\nc\n");
  // Equal arguments still give another id, so an id names one request and not its content.
  EXPECT_NE(update.id, build_write_back_request("f1", "docs", "notes/a.md", Op::Update, "a\nb\n", "a\nc\n").id);

  // One protected part anywhere in the path is enough, as in "sub/.ssh/id", and case does not
  // matter, as in "Node_Modules". Such a request carries neither diff nor proposed text.
  for (auto path : {".git/config", ".gitignore", "sub/.ssh/id", ".env.local", "Node_Modules/x.js"}) {
    auto r = build_write_back_request("f1", "docs", path, Op::Create, std::nullopt, "x");
    EXPECT_EQ(r.status, Status::Skipped) << path;
    EXPECT_EQ(r.reason, "Protected paths cannot be written back.");
    EXPECT_FALSE(r.diff);
    EXPECT_FALSE(r.proposed_text);
  }
  // The length is given because the bytes end in a NUL, which would cut the string short: 1 + 3 +
  // 4 + 2 = 10.
  const std::string png("\x89PNG\r\n\x1a\n\xff\x00", 10);
  auto image = build_write_back_request("f1", "docs", "pic.png", Op::Create, std::nullopt, png);
  EXPECT_EQ(image.status, Status::Skipped);
  EXPECT_FALSE(image.is_text);
  EXPECT_EQ(image.reason, "Only UTF-8 text changes can be written back from the sandbox.");
  EXPECT_EQ(image.size_bytes, 10u);
  EXPECT_EQ(image.mime_type, "image/png");
  EXPECT_EQ(build_write_back_request("f1", "d", "LICENSE", Op::Create, std::nullopt, "x").mime_type,
            "application/octet-stream");
  // Deleting a binary file is still allowed, since there is no new text to show: the original is
  // known by its hash, and the size is that of the file removed.
  auto removed_image = build_write_back_request("f1", "docs", "pic.png", Op::Delete, png, std::nullopt);
  EXPECT_EQ(removed_image.status, Status::Pending);
  EXPECT_FALSE(removed_image.is_text);
  EXPECT_FALSE(removed_image.diff);
  EXPECT_TRUE(removed_image.original_hash);
  EXPECT_EQ(removed_image.size_bytes, 10u);
  // An empty new file is a real change. Its proposed text is set but empty, which must not be
  // confused with unset, and only the diff says there is nothing to show.
  auto empty = build_write_back_request("f1", "docs", "e.txt", Op::Create, std::nullopt, "");
  EXPECT_EQ(empty.status, Status::Pending);
  EXPECT_EQ(empty.diff, "(no changes)");
  EXPECT_EQ(empty.proposed_text, "");
  EXPECT_FALSE(empty.original_hash);
  // Only the new side has to be text. The binary original is kept as a hash, without its text.
  auto binary_to_text = build_write_back_request("f1", "docs", "x.dat", Op::Update, png, "now text");
  EXPECT_EQ(binary_to_text.status, Status::Pending);
  EXPECT_FALSE(binary_to_text.original_text);
  EXPECT_TRUE(binary_to_text.original_hash);

  // The summary drops the hash and the full texts, and leaves out "reason" altogether when there
  // is none.
  auto summary = json::write_text(summarize_write_back_request(update));
  EXPECT_EQ(summary.find("originalHash"), std::string::npos);
  EXPECT_EQ(summary.find("proposedText"), std::string::npos);
  EXPECT_EQ(json::write_text(summarize_write_back_request(empty)).find("reason"), std::string::npos);
}

// A linked folder in a real application database, staged as the mount "docs".
class MountChanges : public ::testing::Test {
 protected:
  // The database is opened first because the linked folder is registered in it. Staging does not
  // ask it: the lookup here answers writable for any id, so the permission stored in the database
  // matters only when requests are applied.
  void SetUp() override {
    ASSERT_TRUE(database::open_app_db(data.path()));
    linked = files.path() / "notes";
    put(linked / "notes" / "a.md", "a\nb\n");
    put(linked / "c.txt", "gone soon");
    put(linked / "keep.txt", "same");
    commands::linked_folders::NewLinkedFolder f{"f1", "Notes", linked.string(), "custom", true, {}, {}, 2097152};
    ASSERT_TRUE(commands::linked_folders::linked_folder_create(f));
    auto l = create_execution_layout(data.path(), "run1");
    ASSERT_TRUE(l);
    layout = *l;
    api::SandboxFilesystemPolicy policy;
    policy.mounts = {{"f1", "docs", SandboxMountMode::ReadWrite}};
    MountFolderLookup lookup = [&](const std::string& id) -> std::expected<std::optional<MountFolder>, std::string> {
      return MountFolder{id, linked.string(), true};
    };
    auto staged = stage_mounts(policy, layout, lookup);
    ASSERT_TRUE(staged) << staged.error();
    mounts = *staged;
  }
  fs::path copy() const { return layout.mounts / "docs"; }
  // Stages the linked folder again, as a new run of it would.
  void restage() {
    api::SandboxFilesystemPolicy policy;
    policy.mounts = {{"f1", "docs", SandboxMountMode::ReadWrite}};
    auto staged = stage_mounts(policy, layout, [&](const std::string& id) -> std::expected<std::optional<MountFolder>, std::string> {
      return MountFolder{id, linked.string(), true};
    });
    ASSERT_TRUE(staged) << staged.error();
    // Replaces the old baselines as well; detection after this compares against the files as they
    // are now.
    mounts = *staged;
  }
  // Keeps the per-file bound at 1 MiB and lets a test vary only the total budget. An error fails
  // the test but still returns an empty list, so callers check the size before indexing.
  std::vector<PersistedSandboxWriteBackRequest> detect(std::uint64_t budget = MAX_WRITE_BACK_PROPOSAL_BYTES) {
    auto r = detect_mount_changes(mounts, 1 << 20, budget);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r.value_or(std::vector<PersistedSandboxWriteBackRequest>{});
  }
  zarvo::testing::TempDir data;
  zarvo::testing::TempDir files;
  fs::path linked;
  SandboxExecutionLayout layout;
  // Carries each mount's mode and baseline hashes from staging to detection.
  std::vector<StagedMount> mounts;
};

TEST_F(MountChanges, EditCreateDeleteInSandboxPathOrder) {
  // A copy no one has touched gives no requests.
  EXPECT_TRUE(detect().empty());
  put(copy() / "keep.txt", "same");  // rewritten unchanged
  put(copy() / "notes" / "a.md", "a\nc\n");
  put(copy() / "b.txt", "new");
  fs::remove(copy() / "c.txt");
  fs::create_symlink("/etc/passwd", copy() / "planted");  // a link the code made is ignored
  auto requests = detect();
  // Sorted by path: b.txt, c.txt, notes/a.md. The file rewritten with the same content is absent,
  // so content decides and not the act of writing.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].sandbox_path, "/mnt/docs/b.txt");
  EXPECT_EQ(requests[0].operation, Op::Create);
  EXPECT_EQ(requests[1].operation, Op::Delete);
  // The baseline holds only hashes; the text comes along as long as the linked file still matches
  // them.
  EXPECT_EQ(requests[1].original_text, "gone soon");
  EXPECT_EQ(requests[2].operation, Op::Update);
  EXPECT_EQ(requests[2].original_text, "a\nb\n");
  // The same edits are still on disk, but a read-only mount proposes nothing.
  mounts[0].info.effective_mode = SandboxMountMode::ReadOnly;
  EXPECT_TRUE(detect().empty());
}

// The code can swap its copy of the mount, or the folder of copies, for a
// link to a host folder: no host file is ever taken for the code's change.
TEST_F(MountChanges, ACopySwappedForALinkIsNotRead) {
  zarvo::testing::TempDir host;
  // Named as in the mount, so if the link were followed this would look like an edit of keep.txt,
  // and stolen.txt like a new file.
  put(host.path() / "docs" / "keep.txt", "host secret");
  put(host.path() / "docs" / "stolen.txt", "host secret");
  for (const fs::path& swapped : {copy(), layout.mounts}) {
    fs::remove_all(swapped);
    // The link goes to host/docs when the copy itself is swapped, and to host when the folder
    // above is, so "mounts/docs" leads to the same host files both times.
    fs::create_directory_symlink(swapped == copy() ? host.path() / "docs" : host.path(), swapped);
    // Called directly and not through detect(), because an error is an acceptable answer here too.
    auto r = detect_mount_changes(mounts, 1 << 20, MAX_WRITE_BACK_PROPOSAL_BYTES);
    if (r) {
      for (const auto& request : *r) {
        EXPECT_NE(request.proposed_text, std::optional<std::string>("host secret")) << request.sandbox_path;
        EXPECT_NE(request.sandbox_path, "/mnt/docs/stolen.txt");
      }
    }
    // Removes the link and not what it points to, then leaves a plain empty copy for the next
    // round.
    fs::remove(swapped);
    fs::create_directories(copy());
  }
}

// A file name that is not UTF-8 is the file system's bytes: found again by
// them, and never proposed (a request names its path as text), only listed.
TEST_F(MountChanges, NamesThatAreNotUtf8AreKeptAsBytesAndListed) {
  const std::string kept = "caf\xe9.txt", edited = "notes/x\xfe.md", removed = "old\xff.txt";
  // Added after SetUp() staged the folder, hence the restage() below; without it these files would
  // have no baseline.
  put(linked / kept, "unchanged");
  put(linked / edited, "edit me");
  put(linked / removed, "bye");
  restage();
  // Each odd name is matched to its baseline entry by its bytes; a lossy match would show up here
  // as a deletion and a creation.
  EXPECT_TRUE(detect().empty());
  put(copy() / edited, "edited");
  fs::remove(copy() / removed);
  put(copy() / "new\xfa.txt", "made");
  put(copy() / "notes" / "a.md", "a\nc\n");
  auto requests = detect();
  const std::string not_text = "Files whose names are not UTF-8 cannot be written back from the sandbox.";
  struct Expected {
    std::string sandbox_path;
    Op operation;
    Status status;
  };
  // The byte that is not UTF-8 is shown as U+FFFD. The unchanged "caf" file is not listed, and
  // notes/a.md stays Pending, so odd names do not hold back ordinary changes beside them.
  const Expected expected[] = {{"/mnt/docs/new\uFFFD.txt", Op::Create, Status::Skipped},
                               {"/mnt/docs/notes/a.md", Op::Update, Status::Pending},
                               {"/mnt/docs/notes/x\uFFFD.md", Op::Update, Status::Skipped},
                               {"/mnt/docs/old\uFFFD.txt", Op::Delete, Status::Skipped}};
  ASSERT_EQ(requests.size(), std::size(expected));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(expected[i].sandbox_path);
    EXPECT_EQ(requests[i].sandbox_path, expected[i].sandbox_path);
    EXPECT_EQ(requests[i].operation, expected[i].operation);
    EXPECT_EQ(requests[i].status, expected[i].status);
    if (expected[i].status == Status::Skipped) {
      EXPECT_EQ(requests[i].reason, not_text);
      EXPECT_FALSE(requests[i].proposed_text);
    }
  }
  EXPECT_EQ(get(linked / edited), "edit me");
  EXPECT_EQ(get(linked / removed), "bye");
}

TEST_F(MountChanges, ChangesPastTheBoundsAreListedWithoutTheirTexts) {
  // Six 40 KB files (about 80 KB each with their diffs) against a 200 KB
  // budget, and one file past the per-file bound: what fits keeps its texts,
  // the rest is listed as skipped, a small change after them still fits, and
  // the requests stay within the budget.
  for (int i = 0; i < 6; ++i) put(copy() / fmt::format("big{}.txt", i), std::string(40000, 'a' + i));
  // One byte over the per-file bound.
  put(copy() / "huge.txt", std::string((1 << 20) + 1, 'h'));
  fs::remove(copy() / "c.txt");
  const std::uint64_t budget = 200000;
  auto requests = detect(budget);
  // Six big files, huge.txt and the deletion of c.txt.
  ASSERT_EQ(requests.size(), 8u);
  std::size_t kept = 0;
  std::uint64_t recorded = 0;
  for (const auto& r : requests) {
    // Counts the whole serialized request, skipped ones included, as the budget is checked against
    // what would be stored.
    recorded += json::write_text(r).size();
    if (r.relative_path == "huge.txt") {
      EXPECT_EQ(r.status, Status::Skipped);
      EXPECT_EQ(r.reason, "Files over 1048576 bytes cannot be written back from the sandbox.");
      EXPECT_EQ(r.size_bytes, (1u << 20) + 1);
    } else if (r.status == Status::Pending) {
      ++kept;
      // A deletion has no proposed text to keep.
      EXPECT_TRUE(r.proposed_text || r.operation == Op::Delete) << r.relative_path;
    } else {
      EXPECT_EQ(r.status, Status::Skipped) << r.relative_path;
      EXPECT_EQ(r.reason,
                "The run's changes exceed the 200000 bytes one run may propose for review; this one was not kept.");
      EXPECT_FALSE(r.proposed_text || r.original_text || r.diff) << r.relative_path;
      // The size is still reported although the texts were dropped.
      EXPECT_EQ(r.size_bytes, 40000u);
    }
  }
  // Two big files take about 160 KB, and a third would reach about 240 KB, over the 200000 bytes.
  // The deletion sorts after all six but is small enough for what remains.
  EXPECT_EQ(kept, 3u);  // big0, big1 and the deletion of c.txt
  EXPECT_LE(recorded, budget);
  // What was kept is whole and applies.
  apply_write_back_request(requests, {});
  EXPECT_EQ(get(linked / "big1.txt"), std::string(40000, 'b'));
  EXPECT_FALSE(fs::exists(linked / "big2.txt"));
  EXPECT_FALSE(fs::exists(linked / "huge.txt"));
  EXPECT_FALSE(fs::exists(linked / "c.txt"));
}

TEST_F(MountChanges, AUsersEditMadeDuringTheRunIsNeverReverted) {
  // The user edits two files while the code runs; the code changes one of
  // them and leaves the other alone.
  put(linked / "keep.txt", "user's edit");
  put(linked / "notes" / "a.md", "user's a\n");
  put(copy() / "notes" / "a.md", "sandbox's a\n");
  auto requests = detect();
  ASSERT_EQ(requests.size(), 1u);  // keep.txt is not proposed back to its staged text
  EXPECT_EQ(requests[0].relative_path, "notes/a.md");
  // The hash is of the text as staged, not of the user's newer text. That is how applying can tell
  // that the file has changed underneath.
  EXPECT_EQ(requests[0].original_hash, short_content_hash("a\nb\n"));
  // The staged text is no longer in the linked folder, so there is none to show.
  EXPECT_FALSE(requests[0].original_text);
  apply_write_back_request(requests, {});
  // The conflict is marked on the request with a reason, and the user's text stays.
  EXPECT_EQ(requests[0].status, Status::Failed);
  EXPECT_TRUE(requests[0].reason && !requests[0].reason->empty());
  EXPECT_EQ(get(linked / "notes" / "a.md"), "user's a\n");
  EXPECT_EQ(get(linked / "keep.txt"), "user's edit");
}

TEST_F(MountChanges, ApplyCarriesPendingRequestsWithTheirExpectedHashes) {
  put(copy() / "notes" / "a.md", "a\nc\n");
  put(copy() / "x" / "y" / "new.txt", "fresh");
  fs::remove(copy() / "c.txt");
  put(copy() / ".env", "SECRET=1");
  auto requests = detect();
  // In path order: .env, c.txt, notes/a.md, x/y/new.txt. Index 1 below is therefore the deletion
  // of c.txt.
  ASSERT_EQ(requests.size(), 4u);
  // A selection touches only what it names; a non-pending request never moves.
  apply_write_back_request(requests, {requests[1].id, "wb_unknown"});
  int applied = 0;
  for (const auto& r : requests) applied += r.status == Status::Applied;
  // The unknown id is ignored without disturbing the one that matches.
  EXPECT_EQ(applied, 1);
  // An empty selection means every request still pending.
  apply_write_back_request(requests, {});
  for (const auto& r : requests) {
    if (r.relative_path == ".env") {
      EXPECT_EQ(r.status, Status::Skipped);
    } else {
      EXPECT_EQ(r.status, Status::Applied) << r.relative_path << " " << r.reason.value_or("");
    }
  }
  EXPECT_EQ(get(linked / "notes" / "a.md"), "a\nc\n");
  // The folders x and x/y did not exist in the linked folder and are made on the way.
  EXPECT_EQ(get(linked / "x" / "y" / "new.txt"), "fresh");
  EXPECT_FALSE(fs::exists(linked / "c.txt"));
  EXPECT_FALSE(fs::exists(linked / ".env"));
  // Applying again changes nothing.
  auto before = requests;
  // Requests already Applied are passed over; a second try at deleting c.txt would find no file.
  apply_write_back_request(requests, {});
  for (std::size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(requests[i].status, before[i].status);
}

// Gives three requests different trouble in a single call and checks that each one gets its own
// outcome, with no failure stopping those after it.
TEST_F(MountChanges, ApplyFailuresStayWithTheirRequest) {
  put(copy() / "b.txt", "mine");
  put(copy() / "notes" / "a.md", "edited");
  fs::remove(copy() / "c.txt");
  auto requests = detect();
  ASSERT_EQ(requests.size(), 3u);
  put(linked / "b.txt", "someone else's");  // created meanwhile
  // Stands for a request whose text is gone by the time it is applied.
  requests[2].proposed_text.reset();  // the update of notes/a.md
  auto db = database::open_app_db_connection();
  ASSERT_TRUE(db);
  // Changes the permission in the database after staging and detection, which shows that applying
  // reads it afresh and does not rely on the mode the mount was staged with.
  ASSERT_TRUE(commands::linked_folders::linked_folder_update_write_permission(*db, "f1", false));
  apply_write_back_request(requests, {});
  EXPECT_EQ(requests[0].status, Status::Failed);
  EXPECT_EQ(get(linked / "b.txt"), "someone else's");
  EXPECT_EQ(requests[1].reason,
            "PERMISSION_DENIED: Write access not enabled for this folder. Enable write permission in folder settings to "
            "allow modifications.");
  // Reported although write access is off as well, so the missing text is noticed before the
  // permission is.
  EXPECT_EQ(requests[2].reason, "Missing staged text content for write-back.");
  EXPECT_TRUE(fs::exists(linked / "c.txt"));
}

}  // namespace
}  // namespace zarvo::sandbox
