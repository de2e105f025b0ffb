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

TEST(ToolApprovalTest, BuiltInCallsAskOnlyForWritesOutsideTrustAndBoundSandboxCode) {
  const std::vector<std::string> trusted{"notes/", " projects/site "};
  struct Case {
    const char* name;
    const char* tool;
    json::Json args;
    bool approved;
  };
  const Case cases[] = {
      {"read", "zarvo_fs_read", {{"path", "/etc/passwd"}}, true},
      {"write in a trusted folder", "zarvo_fs_write", {{"path", "notes/todo.md"}}, true},
      {"legacy write, nested trusted folder", "zarvo_fs_patch", {{"path", "projects/site/index.html"}}, true},
      {"write elsewhere", "zarvo_fs_write", {{"path", "secrets/key.txt"}}, false},
      {"a name that only starts like one", "zarvo_fs_write", {{"path", "notes-old/a.md"}}, false},
      {"climbing out", "zarvo_fs_write", {{"path", "notes/../secrets/key.txt"}}, false},
      {"the folder itself", "zarvo_fs_delete", {{"path", "notes"}}, false},
      {"no path", "zarvo_fs_write", json::Json::object(), false},
      {"plain sandbox code", "zarvo_node_sandbox_execute", {{"code", "1+1"}}, true},
      {"sandbox code with bindings", "execute", {{"loadedTools", {"gh.search"}}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(builtin_call_auto_approved(c.tool, c.args, trusted), c.approved) << c.name;
  EXPECT_FALSE(builtin_call_auto_approved("zarvo_fs_write", {{"path", "notes/a.md"}}, {}));
}

}  // namespace
}  // namespace zarvo::runtime::executor
