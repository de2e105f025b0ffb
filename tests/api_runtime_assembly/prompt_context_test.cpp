/*
 * Runs the prompt-context readers against a real app database in a temporary directory, and checks
 * one function that works on settings JSON alone. The fixture tests write rows with raw SQL
 * through db_, then call readers that take just an assistant id, so both sides meet in the
 * database the fixture opened. Rows to be left out sit beside rows to be kept, so a filter that is
 * too loose or too strict changes the result.
 */
#include "api/runtime_assembly/prompt_context.h"

#include <gtest/gtest.h>

#include "database/app_database.h"
#include "support/temp_dir.h"

namespace zarvo::api {
namespace {

class PromptContextTest : public ::testing::Test {
 protected:
  // The database must be opened first, because open_app_db_connection takes no path. EXPECT is
  // used since ASSERT cannot return from a constructor.
  PromptContextTest() {
    auto opened = database::open_app_db(dir_.path());
    EXPECT_TRUE(opened) << opened.error().text();
    auto db = database::open_app_db_connection();
    EXPECT_TRUE(db);
    db_ = std::move(*db);
  }
  void exec(std::string_view sql) {
    auto done = db_->exec(sql);
    ASSERT_TRUE(done) << done.error().text();
  }

  testing::TempDir dir_;
  // Declared after dir_, so it is destroyed before the directory object.
  std::optional<database::Connection> db_;
};

constexpr std::string_view kDocument =
    "INSERT INTO documents (id, name, original_name, mime_type, path, size, assigned_to, created_at, updated_at, "
    "is_available, ai_description) VALUES ";

TEST_F(PromptContextTest, DocumentsAssignedToTheAssistant) {
  // The id must equal a whole array element: d4 differs by case and by a leading space, and in d6
  // it is an object key. Text that is not JSON (d5) drops the row without an error. A NULL
  // is_available (d2) counts as available, while 0 hides d3.
  exec(std::string(kDocument) +
       "('d1','One','o','t','p',1,'[\"a1\"]','c','u',1,'about one'),"
       "('d2','Two','o','t','p',1,'[\"a1\"]','c','u',NULL,NULL),"
       "('d3','Gone','o','t','p',1,'[\"a1\"]','c','u',0,NULL),"
       "('d4','Other','o','t','p',1,'[\"A1\",\" a1\"]','c','u',1,NULL),"
       "('d5','Bad','o','t','p',1,'not json','c','u',1,NULL),"
       "('d6','Obj','o','t','p',1,'{\"a1\":1}','c','u',1,NULL)");
  auto docs = list_prompt_documents("a1");
  ASSERT_TRUE(docs) << docs.error();
  std::vector<std::string> ids;
  for (const auto& d : *docs) ids.push_back(d.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"d1", "d2"}));
}

TEST_F(PromptContextTest, ABadRowFailsTheWholeList) {
  // The schema forbids a NULL name; an older table may hold one.
  exec("DROP TABLE documents; CREATE TABLE documents (id TEXT, name TEXT, "
       "ai_description TEXT, content_preview TEXT, assigned_to TEXT, is_available INTEGER)");
  // This row does match a1, so its NULL name fails the call instead of being skipped like d5
  // above.
  exec("INSERT INTO documents VALUES ('d1', NULL, NULL, NULL, '[\"a1\"]', 1)");
  auto docs = list_prompt_documents("a1");
  ASSERT_FALSE(docs);
  EXPECT_TRUE(docs.error().starts_with("failed to read API document row: ")) << docs.error();
}

TEST_F(PromptContextTest, LinkedFoldersAndArtifacts) {
  // f1 holds odd numbers on purpose: the count -5 is read as 0, and allow_write 2 as true.
  exec("INSERT INTO linked_folders (id, name, root_path, folder_type, allow_write, extensions, ignore_globs, "
       "indexed_count, assigned_to, created_at, updated_at) VALUES "
       "('f1','docs','/r1','custom',2,'[]','[]',-5,'[\"a1\"]','c','u'),"
       "('f2','other','/r2','custom',0,'[]','[]',3,'[]','c','u')");
  auto folders = list_prompt_linked_folders("a1");
  ASSERT_TRUE(folders) << folders.error();
  ASSERT_EQ(folders->size(), 1u);
  EXPECT_EQ((*folders)[0].indexed_count, 0u);
  EXPECT_TRUE((*folders)[0].allow_write);

  exec("INSERT INTO conversations (uuid, name, assistant_uuid, created_at, updated_at) VALUES "
       "('t1','T','a1','c','u'),('t2','T','b2','c','u')");
  constexpr std::string_view artifact =
      "INSERT INTO artifacts (id, assistant_id, thread_id, title, type, source_path, relative_path, content_hash, "
      "size_bytes, created_at, updated_at, deleted_at) VALUES ";
  // An artifact belongs to a1 by its own assistant_id or, when that is NULL, through its thread's
  // conversation. So 'foreign' stays with b2 although t1 is a1's, and 'orphan' has no conversation
  // to lead to an assistant.
  exec(std::string(artifact) +
       "('own','a1',NULL,'Own','html','p','r','h',1,'c','2026-01-02',NULL),"
       "('thread',NULL,'t1','Thread','html','p','r','h',1,'c','2026-01-03',NULL),"
       "('deleted',NULL,'t1','Deleted','html','p','r','h',1,'c','2026-01-04','d'),"
       "('foreign','b2','t1','Foreign','html','p','r','h',1,'c','2026-01-05',NULL),"
       "('orphan',NULL,'gone','Orphan','html','p','r','h',1,'c','2026-01-06',NULL)");
  auto artifacts = list_assistant_artifacts("a1");
  ASSERT_TRUE(artifacts) << artifacts.error();
  std::vector<std::string> ids;
  for (const auto& a : *artifacts) ids.push_back(a.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"thread", "own"})) << "newest first";
}

TEST(ArtifactNetworkPolicy, FromTheToolSettings) {
  // networkMode wins over mode. The number 1 and the second "a" are dropped from the hosts, and
  // the order is kept.
  auto policy = artifact_tool_network_policy(
      {{"zarvo_artifact_create", {{"networkMode", "allowlist"}, {"mode", "open"}, {"allowedHosts", {"a", 1, "a", "b"}}}}});
  EXPECT_EQ(policy.mode, "allowlist");
  EXPECT_EQ(policy.allowed_hosts, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(artifact_tool_network_policy({{"zarvo_artifact_create", {{"mode", "wide"}}}}).mode, "off");
  EXPECT_EQ(artifact_tool_network_policy({}).mode, "off");
}

}  // namespace
}  // namespace zarvo::api
