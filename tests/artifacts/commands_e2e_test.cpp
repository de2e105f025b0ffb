// Memories, documents, folders and artifacts through a real `zarvo --headless`
// process: routing, argument reading and the answers the page sees.
#include <gtest/gtest.h>

#include "json/json.h"
#include "support/bridge_commands_test.h"

namespace zarvo::commands::artifacts {
namespace {

using json::Json;

// Adds nothing to the shared fixture but a name for this group of tests.
class LibraryCommands : public testing::BridgeCommandsTest {};

TEST_F(LibraryCommands, EachAreaAnswersThroughTheBridge) {
  auto memory = ok("create_memory", {{"name", "N"}, {"content", "likes green tea"}});
  EXPECT_TRUE(memory["embedding"].is_null());
  EXPECT_EQ(ok("search_memories_by_text", {{"filter", {{"query", "green"}}}}).size(), 1u);
  // A memory without an embedding cannot match a vector, and the answer is an empty list, not an
  // error.
  EXPECT_EQ(ok("search_memories_by_vector", {{"queryVector", {1, 0}}, {"limit", 5}}), Json::array());
  // With the unknown key dropped, no filter remains and the one memory comes back.
  EXPECT_EQ(ok("get_all_memories", {{"filter", {{"memoryType", "x"}}}}).size(), 1u);  // camelCase is ignored

  ok("create_folder", {{"args", {{"id", "f1"}, {"name", "Work"}}}});
  // The fields inside args are in snake_case, and assigned_to is a JSON array passed as a string.
  auto document = ok("create_document", {{"args", {{"id", "d1"}, {"name", "Plan"}, {"original_name", "plan.txt"},
                                                    {"mime_type", "text/plain"}, {"path", "/p"}, {"size", 3},
                                                    {"assigned_to", "[\"a1\"]"}, {"folder_id", "f1"}}}});
  EXPECT_EQ(document["folder_id"], "f1");
  // Several fields are absent; the error names the first one found missing.
  EXPECT_EQ(error("create_document", {{"args", {{"id", "d2"}}}}),
            "invalid args `args` for command `create_document`: missing field `name`");
  // An unknown id answers null here, and for artifact_get below, instead of failing.
  EXPECT_EQ(ok("get_document_by_id", {{"id", "zz"}}), nullptr);
  EXPECT_EQ(ok("delete_folder", {{"id", "f1"}, {"deleteDocuments", false}}), nullptr);
  // The document outlives its folder and just loses the reference, because deleteDocuments was
  // false.
  EXPECT_EQ(ok("get_document_by_id", {{"id", "d1"}})["folder_id"], nullptr);

  auto artifact = ok("artifact_create", {{"input", {{"title", "Chart"}, {"type", "svg"}, {"code", "<svg></svg>"}}}});
  std::string id = artifact["id"];
  // No id was sent, so one is generated; 36 characters is the length of a UUID with its dashes.
  EXPECT_EQ(id.size(), 36u);
  auto source = ok("artifact_read_source", {{"id", id}});
  EXPECT_EQ(source["content"], "<svg></svg>");
  EXPECT_EQ(source["contentHash"], artifact["contentHash"]);
  auto written = ok("artifact_write_source",
                    {{"input", {{"id", id}, {"content", "<svg><g/></svg>"}, {"expectedHash", source["contentHash"]}}}});
  EXPECT_EQ(written["applied"], true);
  EXPECT_EQ(ok("artifact_list").size(), 1u);
  EXPECT_EQ(ok("artifact_delete", {{"id", id}}), nullptr);
  // The deleted artifact is still listed when asked for, as its row is kept.
  EXPECT_EQ(ok("artifact_list", {{"input", {{"includeDeleted", true}}}}).size(), 1u);
  EXPECT_EQ(ok("artifact_get", {{"id", "none"}}), nullptr);
}

}  // namespace
}  // namespace zarvo::commands::artifacts
