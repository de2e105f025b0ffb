// The naming scheme of built-in tools: server prefixes, canonical names,
// legacy aliases and argument keys.
#include <gtest/gtest.h>

#include "commands/agent/core/app_adapters/tool_names.h"

namespace zarvo::commands::agent::core {
namespace {

using json::Json;

TEST(ToolNamesTest, ServerPrefixIsDroppedOnlyWhenLongAndDashed) {
  const std::pair<const char*, const char*> cases[] = {
      {"abcdefgh-:x", "x"},           {"abcd-fgh:x", "abcd-fgh:x"},
      {"abcdefghij:x", "abcdefghij:x"}, {":x", ":x"},
      {"abc-defghij:x:y", "x:y"},     {"zarvo_fs_read", "zarvo_fs_read"},
      {"srv-12345:zarvo_fs_read", "zarvo_fs_read"}, {"srv-12:zarvo_fs_read", "srv-12:zarvo_fs_read"},
  };
  for (const auto& [name, stripped] : cases) EXPECT_EQ(strip_server_prefix(name), stripped) << name;
}

TEST(ToolNamesTest, CanonicalAndLegacyTablesDiffer) {
  EXPECT_EQ(canonical_tool_name("zarvo_fs_list"), "zarvo_fs_search");
  EXPECT_EQ(canonical_tool_name("zarvo_memory_create"), "zarvo_memory_manage");
  EXPECT_EQ(canonical_tool_name("zarvo_node_sandbox_execute"), "execute");
  EXPECT_EQ(canonical_tool_name("ZARVO_FS_LIST"), "ZARVO_FS_LIST");
  EXPECT_EQ(canonical_tool_name("zarvo_bash"), "zarvo_bash");
  // The provider's names keep the file and memory aliases, whose operation
  // the executor fills in later.
  EXPECT_EQ(legacy_tool_alias("zarvo_fs_list"), "zarvo_fs_list");
  EXPECT_EQ(legacy_tool_alias("zarvo_memory_create"), "zarvo_memory_create");
  EXPECT_EQ(legacy_tool_alias("zarvo_image_create_or_edit"), "zarvo_image_create_or_edit");
  EXPECT_EQ(legacy_tool_alias("zarvo_agent_spawn"), "spawn_agent");
  EXPECT_EQ(legacy_tool_alias("zarvo_node_sandbox_search_tools"), "search_tools");
}

TEST(ToolNamesTest, ArgumentAliasesAndImpliedOperations) {
  struct Case {
    const char* tool;
    Json in;
    Json out;
  };
  const Case cases[] = {
      {"zarvo_fs_write", {{"dry_run", true}, {"dryRun", false}}, {{"dryRun", false}}},
      {"zarvo_fs_write", {{"dry_run", true}}, {{"dryRun", true}}},
      {"x", {{"attachments", {1}}}, {{"attachmentRefs", {1}}}},
      {"x", {{"attachment_refs", "a"}, {"attachments", "b"}}, {{"attachmentRefs", "a"}}},
      {"spawn_agent", {{"assistant_ref", "r"}, {"assistant_id", "i"}}, {{"assistant", "r"}, {"assistantId", "i"}}},
      {"zarvo_fs_list", {{"path", "x"}}, {{"mode", "list"}, {"path", "x"}}},
      {"zarvo_fs_list", {{"mode", "find"}}, {{"mode", "find"}}},
      {"zarvo_fs_search", {{"path", "x"}}, {{"path", "x"}}},
      {"zarvo_fs_delete", Json::object(), {{"operation", "delete"}}},
      {"zarvo_memory_create", {{"content", "c"}}, {{"action", "create"}, {"content", "c"}}},
      {"srv-1234-x:zarvo_fs_list", {{"path", "x"}}, {{"path", "x"}}},
      {"zarvo_fs_list", Json::array({1}), Json::array({1})},
      {"zarvo_fs_list", "text", "text"},
      {"zarvo_fs_list", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_tool_argument_aliases(c.tool, c.in), c.out) << c.tool << " " << c.in.dump();
  }
}

}  // namespace
}  // namespace zarvo::commands::agent::core
