// Which server owns a call and whether it runs unasked: the run's own
// definitions, then what tool search loaded and what the user trusted.
#include <gtest/gtest.h>

#include "commands/agent/core/app_adapters/dynamic_tools.h"
#include "commands/agent/core/app_adapters/tool_server_resolution.h"

namespace zarvo::commands::agent::core {
namespace {

using json::Json;

// Entries of `extra` are merged at the top level, beside "type" and "function", so "server_id" and
// "trusted" sit outside the function object. An equal key in `extra` would replace the one built
// here.
Json tool(const std::string& name, const Json& extra = Json::object()) {
  Json t{{"type", "function"}, {"function", {{"name", name}, {"description", ""}, {"parameters", Json::object()}}}};
  t.update(extra);
  return t;
}

// The definitions go through the real reading and registering steps, so the server and trust maps
// hold what a run would have. Without a conversation id the executor cannot reach tools that a
// search loaded.
AppToolExecutor executor_with(const Json& tools, std::optional<std::string> conversation = std::nullopt) {
  AppToolExecutor executor;
  executor.conversation_id = std::move(conversation);
  register_tool_definitions(executor, read_tool_definitions(tools));
  return executor;
}

TEST(ServerResolutionTest, ServersComeFromDefinitionsOrTheirNames) {
  auto executor = executor_with(Json::array({tool("files:read_file"), tool("zarvo_fs_read"), tool("lookup"),
                                             tool("zarvo_fs_list"), tool("zarvo_fs_patch", {{"server_id", "zarvo"}}),
                                             tool("search", {{"server_id", "github"}, {"trusted", true}})}));
  EXPECT_EQ(resolve_tool_server_id(executor, "files:read_file"), "files");
  EXPECT_EQ(resolve_tool_server_id(executor, "zarvo_fs_read"), "zarvo");
  // A registered tool with no server of its own resolves to "unknown", while a name that was not
  // registered gives no value at all, as "nothing" does below.
  EXPECT_EQ(resolve_tool_server_id(executor, "lookup"), "unknown");
  EXPECT_EQ(resolve_tool_server_id(executor, "search"), "github");
  // A canonical name is entered for a built-in alias; a prefixed name
  // resolves through its stripped form.
  EXPECT_EQ(resolve_tool_server_id(executor, "zarvo_fs_write"), "zarvo");
  // Here the prefix is dropped: the full name is not registered, so "search" is looked up and its
  // server is github, not mcp-server-1. "files:read_file" above was registered under its full name
  // and takes its server from the prefix.
  EXPECT_EQ(resolve_tool_server_id(executor, "mcp-server-1:search"), "github");
  EXPECT_EQ(resolve_tool_server_id(executor, "nothing"), std::nullopt);
  // Only a given "zarvo" server makes a tool trusted by itself.
  EXPECT_TRUE(executor.tool_trust.at("zarvo_fs_patch"));
  EXPECT_TRUE(executor.tool_trust.at("zarvo_fs_write"));
  // Its server "zarvo" was worked out from the name, not given in the definition, and that is not
  // enough for trust.
  EXPECT_FALSE(executor.tool_trust.at("zarvo_fs_list"));
  EXPECT_TRUE(executor.tool_trust.at("search"));
}

TEST(ServerResolutionTest, AnEarlierCanonicalDefinitionIsKept) {
  // The order matters: zarvo_fs_patch also enters the name zarvo_fs_write, which the first
  // definition already holds. Were the later entry to win, the write would move to "other".
  auto executor = executor_with(
      Json::array({tool("zarvo_fs_write", {{"server_id", "zarvo"}}), tool("zarvo_fs_patch", {{"server_id", "other"}})}));
  EXPECT_EQ(executor.tool_servers.at("zarvo_fs_write"), "zarvo");
  EXPECT_EQ(executor.tool_servers.at("zarvo_fs_patch"), "other");
}

TEST(ServerResolutionTest, DynamicToolsAnswerOnlyAfterTheStaticMapMissed) {
  // The dynamic tools live outside the executor and are shared by the tests of this process, so
  // each test that uses them starts by emptying them.
  clear_dynamic_tools();
  register_dynamic_tool_server("c1", "echo", "everything", false);
  auto with_conversation = executor_with(Json::array({tool("zarvo_fs_read")}), "c1");
  EXPECT_EQ(resolve_tool_server_id(with_conversation, "echo"), "everything");
  EXPECT_EQ(resolve_tool_server_id(with_conversation, "srv-12345:echo"), "everything");
  EXPECT_EQ(resolve_tool_server_id(with_conversation, "Echo"), std::nullopt);
  auto other_conversation = executor_with(Json::array(), "c2");
  EXPECT_EQ(resolve_tool_server_id(other_conversation, "echo"), std::nullopt);
  auto no_conversation = executor_with(Json::array());
  EXPECT_EQ(resolve_tool_server_id(no_conversation, "echo"), std::nullopt);
  clear_dynamic_tools_for_conversation("c1");
  // The executor was built before the clearing, so this shows that dynamic tools are looked up at
  // the time of the call and not copied into the executor.
  EXPECT_EQ(resolve_tool_server_id(with_conversation, "echo"), std::nullopt);
}

// Where a write lands is the file tools' to say (tested beside them); a
// process without them runs no write unasked but a dry run.
TEST(ServerResolutionTest, BuiltInCallsAskOnlyForWritesOutsideTrustAndSandboxBindings) {
  AppToolExecutor executor;
  // The folder matches the path of the second case, which is refused all the same: a trusted
  // folder alone does not approve a write here.
  executor.trusted_folders = {"Projects"};
  struct Case {
    const char* name;
    const char* tool;
    Json args;
    bool approved;
  };
  // In "blank bindings" the list holds a blank string and a number, and neither counts as a bound
  // tool. One real name such as gh.search is enough to make the call ask.
  const Case cases[] = {
      {"read", "zarvo_fs_read", {{"path", "/etc/passwd"}}, true},
      {"write without the file tools", "zarvo_fs_write", {{"path", "Projects/a.txt"}}, false},
      {"no path", "zarvo_fs_write", Json::object(), false},
      {"dry run", "zarvo_fs_write", {{"dry_run", true}, {"path", "x/y"}}, true},
      {"dryRun decides over dry_run", "zarvo_fs_write", {{"dryRun", false}, {"dry_run", true}, {"path", "x/y"}}, false},
      {"plain sandbox code", "zarvo_node_sandbox_execute", {{"code", "1+1"}}, true},
      {"blank bindings", "execute", {{"loadedTools", {" ", 3}}}, true},
      {"sandbox bindings", "execute", {{"loaded_tools", {"gh.search"}}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_tool_call_auto_approved(executor, "zarvo", c.tool, c.args), c.approved) << c.name;
  }
}

TEST(ServerResolutionTest, McpCallsNeedTrustFromTheRunOrTheUser) {
  clear_dynamic_tools();
  auto executor = executor_with(Json::array({tool("echo", {{"server_id", "s"}, {"trusted", true}}),
                                             tool("add", {{"server_id", "s"}, {"trusted", false}})}),
                                "c1");
  EXPECT_TRUE(is_tool_call_auto_approved(executor, "s", "echo", Json::object()));
  EXPECT_FALSE(is_tool_call_auto_approved(executor, "s", "add", Json::object()));
  // Trust given under a prefixed name is kept for the bare one, so "add" is trusted from here on
  // although its definition says false.
  update_runtime_tool_trust("c1", "s", "mcp-server-1:add", true);
  EXPECT_TRUE(is_tool_call_auto_approved(executor, "s", "add", Json::object()));
  EXPECT_TRUE(is_runtime_tool_trusted("c1", "s", "add"));
  // Trust is per server and per conversation.
  EXPECT_FALSE(is_runtime_tool_trusted("c1", "b", "add"));
  EXPECT_FALSE(is_runtime_tool_trusted("c2", "s", "add"));
  update_runtime_tool_trust("c1", "s", "add", true);
  update_runtime_tool_trust("c1", "s", "add", false);
  EXPECT_FALSE(is_tool_call_auto_approved(executor, "s", "add", Json::object()));
  // Taking trust away in a conversation that has none leaves it without trust and is no error.
  update_runtime_tool_trust("c3", "s", "x", false);
  EXPECT_FALSE(is_runtime_tool_trusted("c3", "s", "x"));
  update_runtime_tool_trust("c1", "s", "add", true);
  clear_dynamic_tools();
  EXPECT_FALSE(is_runtime_tool_trusted("c1", "s", "add"));
}

}  // namespace
}  // namespace zarvo::commands::agent::core
