/*
 * Sends bridge calls through handle_bridge_call and checks the answers, both for tools on MCP
 * servers and for the skill tools reached by the same entry point. Fixture holds the context of
 * one execution; Fixture::call names a binding by its runtime name, and the call ends in a
 * refusal, in FakeServers or in the skill code. FakeServers keeps the ids of calls and
 * cancellations under one mutex, because the cancellation test reads them from a second thread. A
 * cancelled token and the poll counter outlast a single call, so a test that needs a fresh state
 * builds a new Fixture.
 */
#include <unistd.h>

#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "api/runtime_assembly/mcp_catalog.h"
#include "sandbox/execute/bridge/bridge_calls.h"
#include "sandbox/execute/bridge/skill_calls.h"
#include "support/temp_dir.h"

namespace zarvo::sandbox {
namespace {

namespace ai = commands::ai;

// A registry of servers with the real peer's rules: unknown and disabled
// servers, a connection that comes up after a few polls, calls cancelled by
// id.
class FakeServers : public api::McpServerAccess {
 public:
  std::optional<api::McpServerEntry> server(const std::string& id) override {
    std::lock_guard guard(lock);
    if (id == "missing") return std::nullopt;
    api::McpServerEntry e;
    e.enabled = id != "off";
    e.connecting = id == "slow" && polls < 3;
    // The counter moves only when "slow" is asked about. The first two queries raise it to 1 and 2
    // and report connecting; the third still reads 2 for `connecting` but raises it to 3 here, so
    // it reports both; from the fourth on only `connected` is set.
    e.connected = id == "up" || (id == "slow" && ++polls >= 3);
    // "broken" is enabled but neither connecting nor connected, which leaves this text as the one
    // thing a caller can report.
    if (id == "broken") e.last_error = "spawn failed";
    return e;
  }
  // Connecting succeeds at once and changes nothing: progress shows only through repeated calls of
  // server().
  std::expected<void, std::string> connect(const std::string&) override { return {}; }
  std::expected<std::vector<api::McpToolInfo>, std::string> list_tools() override { return std::vector<api::McpToolInfo>{}; }
  std::expected<json::Json, std::string> call_tool(const std::string& server_id, const std::string& tool_name,
                                                   json::Json arguments, const std::string& call_id,
                                                   const std::optional<std::string>&) override {
    {
      // The lock ends with this block, since std::mutex is not recursive and the "hang" branch
      // below locks it again.
      std::lock_guard guard(lock);
      calls.push_back(call_id);
    }
    if (tool_name == "hang") {
      std::unique_lock guard(lock);
      // The predicate is checked before sleeping, so a cancel_call that came first is not missed.
      // The ten seconds keep a lost cancellation from blocking the test for good; the `cancelled`
      // list, not this return, tells the two apart.
      cancelled_cv.wait_for(guard, std::chrono::seconds(10), [&] { return !cancelled.empty(); });
      return std::unexpected(std::string("Request cancelled"));
    }
    // Echoes what arrived, so a test can compare server, tool and arguments in one go.
    return json::Json{{"server", server_id}, {"tool", tool_name}, {"args", arguments}};
  }
  void cancel_call(const std::string& call_id) override {
    std::lock_guard guard(lock);
    cancelled.push_back(call_id);
    cancelled_cv.notify_all();
  }
  std::mutex lock;
  std::condition_variable cancelled_cv;
  // Not reset within a fixture: once "slow" is connected it stays so.
  int polls = 0;
  std::vector<std::string> calls;
  std::vector<std::string> cancelled;
};

// The runtime name joins server and remote name with two underscores, so tool("up", "get") is
// called as "up__get". The remote name alone is what call_tool receives.
ai::McpCodeModeToolBinding tool(std::string server, std::string remote, bool executable = true) {
  ai::McpCodeModeToolBinding t;
  t.namespace_name = "N";
  t.member = remote;
  t.binding = "N." + remote;
  t.runtime_name = server + "__" + remote;
  t.remote_name = remote;
  t.server_id = server;
  t.executable = executable;
  return t;
}

// Differs from a plain tool by the filled `skill` field. FakeServers would report the server
// "skills" as enabled but not connected.
ai::McpCodeModeToolBinding skill_tool(ai::McpCodeModeSkillToolKind kind, std::string member) {
  auto t = tool("skills", member);
  ai::McpCodeModeSkillTool s;
  s.kind = kind;
  t.skill = s;
  return t;
}

ai::McpCodeModeSkillPackage package(std::string id, std::string command, bool trusted, std::string source = "app") {
  ai::McpCodeModeSkillPackage p;
  p.id = std::move(id);
  // Must come before the next line moves `command` away, or the name would be built from a
  // moved-from string.
  p.name = command + " tools";
  p.command_name = std::move(command);
  p.trusted = trusted;
  p.source = std::move(source);
  p.body = "Do the thing.";
  ai::McpCodeModeSkillScript script;
  script.name = "extract";
  script.function_name = "extractTables";
  script.path = "scripts/extract.js";
  // A search result must not carry this field; SearchGetAndKeys checks that the key is absent.
  script.code = "secret code";
  p.scripts.push_back(script);
  return p;
}

struct Fixture {
  // Shared with context.mcp, so the tests can look at what the bridge code did to the same object.
  std::shared_ptr<FakeServers> servers = std::make_shared<FakeServers>();
  BridgeCallContext context;
  framework::CancellationToken token;
  Fixture() {
    context.mcp = servers;
    context.execution_id = "exec_1";
    // "slow" needs several polls; at one millisecond each the wait stays short.
    context.connect_poll = std::chrono::milliseconds(1);
    for (const char* s : {"up", "off", "missing", "slow", "broken"}) context.tools.push_back(tool(s, "get"));
    context.tools.push_back(tool("up", "hang"));
    context.tools.push_back(tool("up", "unconfirmed", false));
    context.tools.push_back(skill_tool(ai::McpCodeModeSkillToolKind::Search, "search"));
    context.tools.push_back(skill_tool(ai::McpCodeModeSkillToolKind::Get, "get_skill"));
    context.tools.push_back(skill_tool(ai::McpCodeModeSkillToolKind::ReadFile, "read_skill_file"));
    context.tools.push_back(skill_tool(ai::McpCodeModeSkillToolKind::Script, "run_script"));
    // Three packages that differ in what the tests need: p0 is untrusted, p1 is trusted with the
    // source "app", and p2 is trusted with the source "user", whose files are not exposed.
    context.skills = {package("p0", "hidden", false), package("p1", "pdf-tools", true), package("p2", "notes", true, "user")};
  }
  McpBridgeResponse call(std::string runtime, json::Json args) {
    // The fixed id "mcp_7" and the execution id "exec_1" together give the server call id
    // "sandbox:exec_1:mcp_7" that the tests expect.
    return handle_bridge_call(context, McpBridgeCall{"mcp_7", std::move(runtime), std::move(args)}, token);
  }
};

TEST(BridgeCalls, RefusalsAndServerStates) {
  Fixture f;
  struct Case {
    const char* runtime;
    json::Json args;
    const char* error;
  };
  const Case cases[] = {
      {"nope__x", json::Json::object(), "MCP binding is not loaded for this execute call"},
      {"up__unconfirmed", json::Json::object(), "MCP binding requires confirmation"},
      {"up__get", nullptr, "MCP tool arguments must be a JSON object"},
      {"up__get", json::Json::array(), "MCP tool arguments must be a JSON object"},
      {"missing__get", json::Json::object(), "Server missing not found"},
      {"off__get", json::Json::object(), "Server off is disabled"},
      {"broken__get", json::Json::object(), "spawn failed"},
      {"skills__run_script", json::Json::object(),
       "Skill script bindings execute inside the sandbox wrapper and should not use the host bridge."},
  };
  for (const auto& c : cases) {
    auto r = f.call(c.runtime, c.args);
    EXPECT_FALSE(r.ok) << c.runtime;
    EXPECT_EQ(r.error_message, c.error) << c.runtime;
    // An answer names its binding even on refusal; the unknown runtime name has none to give.
    EXPECT_EQ(r.binding.has_value(), std::string(c.runtime) != "nope__x") << c.runtime;
  }
  // Every case above was refused before call_tool, so a refusal has no effect on a server.
  EXPECT_TRUE(f.servers->calls.empty());

  auto slow = f.call("slow__get", json::Json{{"q", 1}});
  ASSERT_TRUE(slow.ok) << slow.error_message.value_or("");
  EXPECT_EQ(slow.result, (json::Json{{"server", "slow"}, {"tool", "get"}, {"args", {{"q", 1}}}}));
  EXPECT_EQ(slow.tool_input, (json::Json{{"q", 1}}));
  EXPECT_TRUE(slow.is_mcp_tool);
  // The list holds just the one call, so waiting for the connection did not send it twice.
  EXPECT_EQ(f.servers->calls, std::vector<std::string>{"sandbox:exec_1:mcp_7"});
}

TEST(BridgeCalls, CancellationReachesTheServer) {
  Fixture f;
  // Cancelled before the call: the answer comes without reaching the server, although "up" is
  // connected.
  f.token.cancel();
  EXPECT_EQ(f.call("up__get", json::Json::object()).error_message, "Sandbox execution cancelled");
  EXPECT_TRUE(f.servers->calls.empty());

  Fixture g;
  // Waits until call_tool has recorded the call, so that the cancellation lands in the middle of
  // it. Cancelling earlier would only repeat the case above. The lock is dropped before each
  // sleep, or call_tool could hardly get in.
  std::thread stopper([&] {
    while (true) {
      {
        std::lock_guard guard(g.servers->lock);
        if (!g.servers->calls.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    g.token.cancel();
  });
  auto r = g.call("up__hang", json::Json::object());
  stopper.join();
  // FakeServers says "Request cancelled"; the caller sees the bridge's own wording instead.
  EXPECT_EQ(r.error_message, "Sandbox execution cancelled");
  EXPECT_EQ(g.servers->cancelled, std::vector<std::string>{"sandbox:exec_1:mcp_7"});
}

TEST(SkillCalls, SearchGetAndKeys) {
  Fixture f;
  // Untrusted packages are invisible; a query in capitals finds a script's function name.
  auto found = f.call("skills__search", json::Json{{"query", "EXTRACTTAB"}});
  ASSERT_TRUE(found.ok);
  // Both trusted packages hold the script extractTables and match. The hidden p0 holds it too and
  // would make the total 3.
  EXPECT_EQ(found.result->at("totalMatches"), 2);
  EXPECT_EQ(found.result->at("skills")[0].at("commandName"), "pdf-tools");
  EXPECT_FALSE(found.result->at("skills")[0].at("scripts")[0].contains("code"));
  EXPECT_FALSE(found.is_mcp_tool);
  // A limit of 0 gives a total of 0. The next line shows that a null maxSkills is not read as 0,
  // and that a max_skills of 1 beside it does not bring the total down to 1.
  EXPECT_EQ(f.call("skills__search", json::Json{{"maxSkills", 0}}).result->at("totalMatches"), 0);
  EXPECT_EQ(f.call("skills__search", json::Json{{"maxSkills", nullptr}, {"max_skills", 1}}).result->at("totalMatches"), 2);

  // Spaces, the leading slash, capitals and the underscore are all evened out to find "pdf-tools",
  // while tool_input keeps the caller's spelling.
  auto got = f.call("skills__get_skill", json::Json{{"skill", "  /PDF_Tools "}});
  ASSERT_TRUE(got.ok) << got.error_message.value_or("");
  EXPECT_EQ(got.result->at("body"), "Do the thing.");
  EXPECT_EQ(got.tool_input, (json::Json{{"skill", "  /PDF_Tools "}}));
  EXPECT_EQ(f.call("skills__get_skill", json::Json{{"skill", "hidden"}}).error_message,
            "Skill `hidden` is not available to Code Mode.");
  // A blank `skill` is an error even though `name` is valid. Below, a `name` that is not a string
  // is passed over and commandName is used.
  EXPECT_EQ(f.call("skills__get_skill", json::Json{{"skill", " "}, {"name", "pdf-tools"}}).error_message,
            "get_skill requires skill, name, or commandName.");
  EXPECT_TRUE(f.call("skills__get_skill", json::Json{{"name", 3}, {"commandName", "notes"}}).ok);
}

TEST(SkillCalls, ReadFileStaysInsideThePackage) {
  Fixture f;
  zarvo::testing::TempDir data;
  f.context.app_data_dir = data.path();
  // The folder carries the command name, not the package id "p1".
  auto pkg = data.path() / "config/skills/pdf-tools";
  std::filesystem::create_directories(pkg / "docs");
  std::ofstream(pkg / "docs/guide.md") << "guide text";
  std::ofstream(data.path() / "user.json") << "secret";
  std::filesystem::create_symlink(data.path() / "user.json", pkg / "docs/link.md");

  // Backslashes are turned into slashes, but the leading "./" survives in the reported path.
  auto ok = f.call("skills__read_skill_file", json::Json{{"skill", "pdf-tools"}, {"path", ".\\docs\\guide.md"}});
  ASSERT_TRUE(ok.ok) << ok.error_message.value_or("");
  EXPECT_EQ(*ok.result, (json::Json{{"skill", "pdf-tools"}, {"path", "skill://pdf-tools/./docs/guide.md"}, {"content", "guide text"}}));
  struct Case {
    json::Json args;
    const char* error;
  };
  // Most refusals rest on the text of the path: "../../user.json" would lead to config/user.json,
  // which does not exist, and still gets the traversal message. The link has a harmless-looking
  // path and is caught only once it is resolved. "notes" is refused for its source before its
  // "../x" is judged.
  const Case cases[] = {
      {json::Json{{"skill", "pdf-tools"}}, "read_skill_file requires path."},
      {json::Json{{"skill", "notes"}, {"path", "../x"}}, "Skill `notes` does not expose package files to Code Mode from source `user`."},
      {json::Json{{"skill", "pdf-tools"}, {"path", "../../user.json"}}, "Skill file path traversal is not allowed."},
      {json::Json{{"skill", "pdf-tools"}, {"path", "/etc/passwd"}}, "Skill file path must be relative to the skill package."},
      {json::Json{{"skill", "pdf-tools"}, {"path", "~/x"}}, "Skill file path must be relative to the skill package."},
      {json::Json{{"skill", "pdf-tools"}, {"path", "C:/x"}}, "Skill file path traversal is not allowed."},
      {json::Json{{"skill", "pdf-tools"}, {"path", "docs/link.md"}}, "Skill file path escapes the skill package."},
  };
  for (const auto& c : cases) EXPECT_EQ(f.call("skills__read_skill_file", c.args).error_message, c.error) << c.args.dump();
}

}  // namespace
}  // namespace zarvo::sandbox
