/*
 * Checks how stored write-back requests are applied, rejected and shown for review, and how the
 * audit record that holds them is written and read back. The review tests seed a record for
 * execution exec_1, arrange or change the linked folder, call a decision function, then compare
 * the folder with the statuses re-read from disk. The record is the shared state: a request's
 * status there decides whether a later call may still act on it. The last test works on the record
 * file alone, covering its layout, the ids it accepts and its parse errors.
 */
#include "sandbox/execute/write_back/write_back_decisions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "../linked_folders/linked_folders_fixture.h"
#include "commands/linked_folders/path_guards.h"
#include "sandbox/execute/audit/audit_store.h"

namespace zarvo::sandbox {
namespace {

namespace lf = commands::linked_folders;
namespace fs = std::filesystem;
using Status = SandboxWriteBackStatus;
using Op = SandboxWriteBackOperation;

// Builds a text request as a sandbox run would leave it. A create passes no old text, so it
// carries no original hash; a delete passes no new text, so its size is 0. The status keeps its
// default, which the tests rely on being pending.
PersistedSandboxWriteBackRequest request(std::string id, Op op, std::string path,
                                         std::optional<std::string> old_text, std::optional<std::string> new_text) {
  PersistedSandboxWriteBackRequest r;
  r.id = std::move(id);
  r.folder_id = "f1";
  r.mount_name = "notes";
  r.relative_path = path;
  r.sandbox_path = "/mnt/notes/" + path;
  r.operation = op;
  r.is_text = true;
  r.mime_type = "text/markdown";
  // Must run before the next line moves old_text away. This hash is what the folder's current file
  // is compared with at apply time.
  if (old_text) r.original_hash = lf::linked_file_content_hash(*old_text);
  r.original_text = std::move(old_text);
  r.proposed_text = std::move(new_text);
  // Reads the member, since new_text has been moved from by now. The size counts bytes, not
  // characters.
  r.size_bytes = r.proposed_text ? r.proposed_text->size() : 0;
  return r;
}

class WriteBackReviewTest : public lf::LinkedFolderTest {
 protected:
  // A failed ASSERT here returns from this helper only; the calling test carries on.
  void store(std::vector<PersistedSandboxWriteBackRequest> requests, const std::string& id = "exec_1") {
    SandboxAuditRecord record;
    record.execution_id = id;
    record.assistant_id = "a1";
    record.loaded_tools = {"Files.read"};
    record.write_back_requests = std::move(requests);
    ASSERT_TRUE(write_sandbox_audit_record(data.path(), record));
  }
  // Reads the record afresh from disk, so it shows what was persisted rather than what a call
  // returned. The order is that of the stored requests.
  std::vector<Status> statuses(const std::string& id = "exec_1") {
    auto record = read_sandbox_audit_record(data.path(), id);
    EXPECT_TRUE(record) << record.error();
    std::vector<Status> out;
    if (record) for (const auto& r : record->write_back_requests) out.push_back(r.status);
    return out;
  }
  std::optional<std::string> reason(std::size_t i) {
    return read_sandbox_audit_record(data.path(), "exec_1")->write_back_requests.at(i).reason;
  }
};

TEST_F(WriteBackReviewTest, AppliesPendingRequestsAgainstTheHashesTheSandboxStartedFrom) {
  link();
  put("keep.md", "old\n");
  put("stale.md", "old\n");
  put("gone.md", "bye\n");
  // The five requests cover a create in a folder that does not exist yet, a matching update, an
  // update made stale below, a delete, and a create with no text to write.
  store({request("wb_create", Op::Create, "sub/new.md", std::nullopt, "new\n"),
         request("wb_update", Op::Update, "keep.md", "old\n", "new\n"),
         request("wb_stale", Op::Update, "stale.md", "old\n", "sandbox\n"),
         request("wb_delete", Op::Delete, "gone.md", "bye\n", std::nullopt),
         request("wb_missing_text", Op::Create, "x.md", std::nullopt, std::nullopt)});
  put("stale.md", "the user's edit\n");  // changed in the folder since the sandbox read it

  // An empty id list selects every pending request. The call succeeds even though two requests
  // fail: those failures are recorded per request.
  auto applied = apply_write_back_requests(data.path(), {"exec_1", {}, {}});
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(get("sub/new.md"), "new\n");
  EXPECT_EQ(get("keep.md"), "new\n");
  EXPECT_EQ(get("stale.md"), "the user's edit\n");
  EXPECT_FALSE(fs::exists(root / "gone.md"));
  EXPECT_FALSE(fs::exists(root / "x.md"));
  EXPECT_EQ(statuses(), (std::vector<Status>{Status::Applied, Status::Applied, Status::Failed, Status::Applied,
                                             Status::Failed}));
  // Index 2 is wb_stale. Its reason names both hashes: the one recorded from "old\n" and the one
  // of the text now in the folder.
  EXPECT_EQ(*reason(2), lf::stale_conflict_text("provided", lf::linked_file_content_hash("old\n"),
                                                lf::linked_file_content_hash("the user's edit\n")));
  EXPECT_EQ(*reason(4), "Missing staged text content for write-back.");
  ASSERT_EQ(applied->requests.size(), 5u);
  // The returned requests leave out the proposed text, although the stored one has "new\n".
  EXPECT_EQ(json::write_text(applied->requests[0]).find("proposedText"), std::string::npos);

  // Nothing pending is left: a second apply touches nothing and still rewrites the record.
  put("sub/new.md", "mine\n");
  ASSERT_TRUE(apply_write_back_requests(data.path(), {"exec_1", {}, {}}));
  EXPECT_EQ(get("sub/new.md"), "mine\n");
}

TEST_F(WriteBackReviewTest, NeverWritesThroughALinkPlantedInTheFolder) {
  link();
  fs::create_directories(files.path() / "outside");
  fs::create_symlink(files.path() / "outside", root / "sub");
  // The content matches wb_2's original hash on purpose: the update cannot fail as stale, so the
  // link itself must be the cause.
  std::ofstream(files.path() / "outside" / "secret.md") << "old\n";
  fs::create_symlink(files.path() / "outside" / "secret.md", root / "alias.md");
  store({request("wb_1", Op::Create, "sub/escape.md", std::nullopt, "pwned\n"),
         request("wb_2", Op::Update, "alias.md", "old\n", "pwned\n")});
  ASSERT_TRUE(apply_write_back_requests(data.path(), {"exec_1", {}, {}}));
  EXPECT_FALSE(fs::exists(files.path() / "outside" / "escape.md"));
  EXPECT_EQ(testing::read_file(files.path() / "outside" / "secret.md"), "old\n");
  EXPECT_EQ(statuses(), (std::vector<Status>{Status::Failed, Status::Failed}));
}

TEST_F(WriteBackReviewTest, ReviewedTextsAreCheckedBeforeAnythingIsWritten) {
  link();
  put("a.md", "a\n");
  auto skipped = request("wb_skip", Op::Update, "b.md", "b\n", std::nullopt);
  skipped.status = Status::Skipped;
  skipped.reason = "Protected paths cannot be written back.";
  // The skipped request has a status of its own, while wb_a and wb_del share a file, so a later
  // write or delete of a.md would show.
  store({request("wb_a", Op::Update, "a.md", "a\n", "A\n"), skipped,
         request("wb_del", Op::Delete, "a.md", "a\n", std::nullopt)});
  struct Case {
    std::vector<std::string> ids;
    std::map<std::string, std::string> texts;
    std::string error;
  } cases[] = {
      {{"wb_a"}, {{"wb_del", ""}}, "Reviewed text was supplied for non-selected write-back request: wb_del"},
      {{}, {{"wb_nope", "x"}}, "Reviewed text supplied for unknown write-back request: wb_nope"},
      {{}, {{"wb_skip", "x"}}, "Reviewed text supplied for non-pending write-back request: wb_skip"},
      {{}, {{"wb_del", "x"}}, "Delete write-back reviews cannot replace the file with edited text."},
  };
  for (const auto& c : cases) {
    auto result = apply_write_back_requests(data.path(), {"exec_1", c.ids, c.texts});
    // Success maps to an empty string, so a case that is wrongly accepted fails the comparison
    // too.
    EXPECT_EQ(result ? "" : result.error(), c.error);
  }
  // Every case had wb_a selected, by id or through the empty list, yet the file is unchanged: one
  // bad reviewed text stops the whole call before its first write.
  EXPECT_EQ(get("a.md"), "a\n");
  EXPECT_EQ(statuses(), (std::vector<Status>{Status::Pending, Status::Skipped, Status::Pending}));

  // The reviewed text replaces the staged "A\n", both in the folder and in the record.
  auto applied = apply_write_back_requests(data.path(), {"exec_1", {"wb_a"}, {{"wb_a", "é!\n"}}});
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(get("a.md"), "é!\n");
  auto record = read_sandbox_audit_record(data.path(), "exec_1");
  EXPECT_EQ(record->write_back_requests[0].proposed_text, "é!\n");
  // In UTF-8 "é" takes two bytes, and "!" and the newline one each: 4.
  EXPECT_EQ(record->write_back_requests[0].size_bytes, 4u);
  EXPECT_EQ(statuses(), (std::vector<Status>{Status::Applied, Status::Skipped, Status::Pending}));
}

TEST_F(WriteBackReviewTest, RejectAndReviewContent) {
  link();
  put("now.md", "current\n");
  store({request("wb_1", Op::Update, "a.md", "a\n", "A\n"), request("wb_2", Op::Create, "now.md", std::nullopt, "n\n"),
         request("wb_3", Op::Delete, "d.md", "d\n", std::nullopt)});
  // Unlike apply, reject ignores reviewed texts, even for unknown ids, and passes over an unknown
  // request id.
  auto rejected = reject_write_back_requests(data.path(), {"exec_1", {"wb_1", "wb_unknown"}, {{"wb_zz", "ignored"}}});
  ASSERT_TRUE(rejected) << rejected.error();
  EXPECT_EQ(statuses(), (std::vector<Status>{Status::Rejected, Status::Pending, Status::Pending}));
  // A rejected request is never applied later.
  ASSERT_TRUE(apply_write_back_requests(data.path(), {"exec_1", {"wb_1"}, {}}));
  EXPECT_FALSE(fs::exists(root / "a.md"));

  auto create = get_write_back_request_content(data.path(), {"exec_1", "wb_2"});
  ASSERT_TRUE(create) << create.error();
  // Comparing the whole text pins key order and the absence of unset fields such as a base hash.
  // The base text comes from now.md as it stands, since a create stores no original.
  EXPECT_EQ(json::write_text(*create),
            R"({"executionId":"exec_1","request":{"id":"wb_2","folderId":"f1","mountName":"notes",)"
            R"("relativePath":"now.md","sandboxPath":"/mnt/notes/now.md","operation":"create","status":"pending",)"
            R"("isText":true,"mimeType":"text/markdown","sizeBytes":2},"baseText":"current\n","proposedText":"n\n"})");
  // d.md was never put in the folder, so its base text can only come from the stored original. The
  // proposed text is empty rather than absent.
  auto del = get_write_back_request_content(data.path(), {"exec_1", "wb_3"});
  EXPECT_EQ(del->base_text, "d\n");
  EXPECT_EQ(del->proposed_text, "");
  EXPECT_EQ(del->base_hash, lf::linked_file_content_hash("d\n"));
  EXPECT_EQ(get_write_back_request_content(data.path(), {"exec_1", "wb_9"}).error(),
            "Sandbox write-back request not found: wb_9");
}

TEST_F(WriteBackReviewTest, ConcurrentAppliesCarryEachRequestOutOnce) {
  link();
  store({request("wb_1", Op::Create, "once.md", std::nullopt, "1\n")});
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int i = 0; i < 4; ++i) {
    // The loop variable is captured by value because it changes while threads run; the rest is by
    // reference and outlives the joins.
    threads.emplace_back([&, i] {
      SandboxApplyWriteBackInput input{"exec_1", {}, {}};
      // Odd threads reject and even ones apply, two of each, all competing for the same pending
      // request.
      auto r = i % 2 ? reject_write_back_requests(data.path(), input) : apply_write_back_requests(data.path(), input);
      if (!r) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  // Calls that come too late find nothing pending, which counts as success.
  EXPECT_EQ(failures, 0);
  auto final = statuses();
  ASSERT_EQ(final.size(), 1u);
  // Whichever came first decided; a failed second create would mean it ran twice.
  EXPECT_TRUE(final[0] == Status::Applied || final[0] == Status::Rejected);
  EXPECT_EQ(fs::exists(root / "once.md"), final[0] == Status::Applied);
}

TEST(SandboxAuditStore, RoundTripIdsAndReaderErrors) {
  testing::TempDir data;
  SandboxAuditRecord record;
  record.execution_id = "exec_1";
  record.write_back_requests = {request("wb_1", Op::Create, "a.md", std::nullopt, "x")};
  ASSERT_TRUE(write_sandbox_audit_record(data.path(), record));
  const auto path = data.path() / "sandbox" / "audit" / "exec_1.json";
  const std::string text = testing::read_file(path);
  EXPECT_TRUE(text.starts_with("{\n  \"assistantId\": null,\n  \"conversationId\": null,\n  \"executionId\": \"exec_1\""));
  auto back = read_sandbox_audit_record(data.path(), "exec_1");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(serialize_sandbox_audit_record(*back), text);
  EXPECT_EQ(back->write_back_requests, record.write_back_requests);

  // Rejected ids are the empty one, those with a slash or dot, and one of 129 characters. The id
  // becomes a file name, so "../x" would otherwise leave the audit folder.
  for (std::string id : {std::string(""), std::string("../x"), std::string("a.b"), std::string(129, 'a')}) {
    EXPECT_EQ(read_sandbox_audit_record(data.path(), id).error(), "sandbox execution id is invalid") << id;
  }
  // 128 characters is the longest accepted length, so this id passes the check and fails only
  // because no such file exists.
  EXPECT_TRUE(read_sandbox_audit_record(data.path(), std::string(128, 'a')).error().starts_with(
      "Failed to read sandbox audit `" + std::string(128, 'a') + "`: "));

  // Each edit starts from the original text, so changes do not add up. The temporary stream closes
  // at the end of its statement, before the record is read.
  auto edit = [&](const std::function<void(json::Json&)>& change) {
    auto value = json::Json::parse(text);
    change(value);
    std::ofstream(path) << value.dump();
    auto read = read_sandbox_audit_record(data.path(), "exec_1");
    return read ? std::string() : read.error();
  };
  // These two fields may be missing, whereas the request list must be present and must not be
  // null.
  EXPECT_EQ(edit([](auto& v) { v.erase("hardening"); v.erase("policySummary"); }), "");
  EXPECT_EQ(edit([](auto& v) { v["writeBackRequests"] = nullptr; }),
            "Failed to parse sandbox audit `exec_1`: invalid type: null, expected a sequence");
  EXPECT_EQ(edit([](auto& v) { v.erase("writeBackRequests"); }),
            "Failed to parse sandbox audit `exec_1`: missing field `writeBackRequests`");
  EXPECT_EQ(edit([](auto& v) { v["writeBackRequests"][0]["status"] = "Pending"; }),
            "Failed to parse sandbox audit `exec_1`: unknown variant `Pending`, expected one of `pending`, "
            "`applied`, `rejected`, `skipped`, `failed`");

  // A record file replaced by a link is never read through it.
  fs::remove(path);
  // The link's target holds a valid record, so reading through it would succeed and the refusal
  // below must come from the link.
  std::ofstream(data.path() / "elsewhere.json") << text;
  fs::create_symlink(data.path() / "elsewhere.json", path);
  EXPECT_FALSE(read_sandbox_audit_record(data.path(), "exec_1"));
}

}  // namespace
}  // namespace zarvo::sandbox
