// The server of a tool call and whether it must wait for the user.
#include <gtest/gtest.h>

#include <map>

#include "runtime/executor/tool_approval.h"

namespace zarvo::runtime::executor {
namespace {

ToolServerLookup known_tools() {
  static const std::map<std::string, std::string, std::less<>> kServers{
      {"zarvo_fs_write", "zarvo"}, {"zarvo_fs_search", "zarvo"}, {"spawn_agent", "zarvo"}, {"lookup", "github"}};
  return [](std::string_view name) -> std::optional<std::string> {
    auto it = kServers.find(name);
    if (it == kServers.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ToolApprovalTest, LegacyNamesResolveThroughTheirCanonicalName) {
  auto lookup = known_tools();
  EXPECT_EQ(resolve_tool_server_id(lookup, "zarvo_fs_patch"), "zarvo");
  EXPECT_EQ(resolve_tool_server_id(lookup, "zarvo_fs_list"), "zarvo");
  EXPECT_EQ(resolve_tool_server_id(lookup, "zarvo_agent_spawn"), "zarvo");
  EXPECT_EQ(resolve_tool_server_id(lookup, "lookup"), "github");
  EXPECT_EQ(resolve_tool_server_id(lookup, "made_up"), "unknown");
  EXPECT_EQ(canonical_tool_name("zarvo_node_sandbox_execute"), "execute");
  EXPECT_EQ(canonical_tool_name("zarvo_fs_read"), "zarvo_fs_read");
}

TEST(ToolApprovalTest, UnknownServerAlwaysNeedsApproval) {
  EXPECT_TRUE(tool_call_needs_approval("unknown", true));
  EXPECT_TRUE(tool_call_needs_approval("github", false));
  EXPECT_FALSE(tool_call_needs_approval("zarvo", true));
}

}  // namespace
}  // namespace zarvo::runtime::executor
