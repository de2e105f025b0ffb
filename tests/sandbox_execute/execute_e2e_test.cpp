// `sandbox_execute` end to end, through a real `zarvo --headless` process and
// a real Node.js under the sandbox runner.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "json/json.h"
#include "mcp_connections/reference_install.h"
#include "support/bridge_process.h"
#include "support/temp_dir.h"

namespace zarvo::sandbox {
namespace {

namespace fs = std::filesystem;
using json::Json;

fs::path data_dir(const fs::path& home) { return home / "data" / "app.zarvo.desktop"; }

Json policy(const std::string& write_backs, const std::string& network = R"({"mode":"mcp_only","allowedHosts":[]})") {
  return Json::parse(R"({"enabled":true,"runtime":"node_sidecar","osHardening":"best_effort",
    "codeMode":{"enabled":true,"directMcpToolsHidden":true},
    "filesystem":{"defaultAccess":"none","mounts":[{"folderId":"v1","mountName":"docs","mode":"read_write"}],
                  "writeBacks":")" + write_backs + R"("},
    "network":)" + network + R"(,"packages":{"enabled":false,"allowlist":[]},
    "commands":{"enabled":false,"allowlist":[]},
    "limits":{"timeoutMs":60000,"maxStdoutBytes":262144,"maxStderrBytes":262144,"maxOutputBytes":52428800,"memoryMb":512}})");
}

class SandboxExecuteCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_dir(home.path()));
    Json assistant{{"uuid", "a1"}, {"name", "A"}, {"model", "m"}, {"prompt", "p"}};
    // a2 keeps a policy of its own (write-backs off) and may call the fake
    // server's echo tool without asking.
    Json stored = policy("disabled");
    stored["filesystem"]["mounts"] = Json::array();
    const Json may_call{{"enabled", true}, {"trusted", true}};
    Json assistant2{{"uuid", "a2"},
                    {"name", "B"},
                    {"model", "m"},
                    {"prompt", "p"},
                    {"sandbox_policy", stored},
                    {"mcp_settings", Json::array({{{"id", "fake"},
                                                   {"enabled", true},
                                                   {"tools", {{"echo", may_call}, {"fail", may_call},
                                                              {"crash", may_call}}}}})}};
    // a4 may call echo and get-sum of two reference servers.
    Json reference_tools{{"echo", may_call}, {"get-sum", may_call}};
    Json assistant4{{"uuid", "a4"},
                    {"name", "D"},
                    {"model", "m"},
                    {"prompt", "p"},
                    {"sandbox_policy", stored},
                    {"mcp_settings", Json::array({{{"id", "weather"}, {"enabled", true}, {"tools", reference_tools}},
                                                  {{"id", "mail"}, {"enabled", true}, {"tools", reference_tools}}})}};
    // a3 is an entry other readers of the store would refuse (no model, no
    // prompt): the sandbox reads only its tools and policy.
    Json assistant3{{"uuid", "a3"}, {"name", "C"}, {"mcp_settings", Json::array()}};
    std::ofstream(data_dir(home.path()) / "assistants.json")
        << Json{{"state", {{"a1", assistant}, {"a2", assistant2}, {"a3", assistant3}, {"a4", assistant4}}}}.dump();
    fs::create_directories(files.path() / "vault");
    std::ofstream(files.path() / "vault" / "a.md") << "line one\n";
    std::ofstream(files.path() / "vault" / "keep.md") << "untouched\n";
  }
  void add_server(testing::BridgeProcess& zarvo, const std::string& id, const std::string& name,
                  const std::string& command, const std::string& script) {
    auto added = zarvo.call("plugin:mcp|add_mcp_server",
                            {{"server", {{"id", id}, {"name", name}, {"type", "stdio"}, {"command", command},
                                         {"args", Json::array({script})}, {"enabled", true},
                                         {"connected", false}, {"version", ""}}}});
    ASSERT_TRUE(added.contains("ok")) << added.dump();
  }
  Json ok(testing::BridgeProcess& zarvo, const std::string& cmd, const Json& args) {
    auto answer = zarvo.call(cmd, args, std::chrono::seconds(90));
    EXPECT_TRUE(answer.contains("ok")) << cmd << ": " << answer.dump();
    return answer.value("ok", Json());
  }
  void link_folder(testing::BridgeProcess& zarvo) {
    ok(zarvo, "linked_folder_create",
       {{"id", "v1"}, {"name", "Vault"}, {"rootPath", (files.path() / "vault").string()}, {"folderType", "custom"},
        {"allowWrite", true}, {"extensions", Json::array()}, {"ignoreGlobs", Json::array()}, {"maxFileSize", 1000000}});
  }
  testing::TempDir home;
  testing::TempDir files;
};

TEST_F(SandboxExecuteCommand, ScriptWritesOutputReadsAMountAndProposesAWriteBack) {
  testing::BridgeProcess zarvo(home.path());
  link_folder(zarvo);
  const std::string code =
      "const fs = require('node:fs');\n"
      "const before = fs.readFileSync('/mnt/docs/a.md', 'utf8');\n"
      "fs.writeFileSync('/output/report.txt', 'seen: ' + before);\n"
      "fs.writeFileSync('/mnt/docs/a.md', before + 'line two\\n');\n"
      "return { message: 'Report ready', length: before.length };";
  auto result = ok(zarvo, "sandbox_execute",
                   {{"input", {{"assistantId", "a1"}, {"conversationId", "c-42"}, {"code", code}, {"task", "report"},
                               {"policy", policy("approval_required")}}}});
  ASSERT_TRUE(result.is_object()) << result.dump();
  EXPECT_EQ(result["ok"], true) << result.dump();
  EXPECT_EQ(result["exitCode"], 0);
  EXPECT_EQ(result["message"], "Report ready Output files: report.txt. Write-backs pending: 1.");
  const std::string id = result["executionId"];
  EXPECT_EQ(result["auditId"], id);
  ASSERT_EQ(result["outputFiles"].size(), 1u);
  const std::string attachment = result["outputFiles"][0]["path"];
  EXPECT_EQ(testing::read_file(data_dir(home.path()) / attachment), "seen: line one\n");
  ASSERT_EQ(result["writeBackRequests"].size(), 1u);
  const auto& request = result["writeBackRequests"][0];
  EXPECT_EQ(request["operation"], "update");
  EXPECT_EQ(request["status"], "pending");
  EXPECT_EQ(request["sandboxPath"], "/mnt/docs/a.md");
  EXPECT_FALSE(request.contains("proposedText"));
  EXPECT_EQ(result["mounts"][0]["effectiveMode"], "read_write");
  // Nothing reached the linked folder; the audit record holds the texts.
  EXPECT_EQ(testing::read_file(files.path() / "vault" / "a.md"), "line one\n");
  const auto audit = Json::parse(testing::read_file(data_dir(home.path()) / "sandbox" / "audit" / (id + ".json")));
  EXPECT_EQ(audit["writeBackRequests"][0]["proposedText"], "line one\nline two\n");
  EXPECT_EQ(audit["task"], "report");
  const auto run_dir = data_dir(home.path()) / "sandbox" / "executions" / id;
  EXPECT_FALSE(fs::exists(run_dir / ".active"));
  EXPECT_EQ(testing::read_file(run_dir / "request.json"),
            "{\n  \"loadedTools\": [],\n  \"mode\": \"script\",\n  \"task\": \"report\"\n}");
}

TEST_F(SandboxExecuteCommand, TrustedMountsApplyAtOnceAndFailuresAreData) {
  testing::BridgeProcess zarvo(home.path());
  link_folder(zarvo);
  auto trusted = ok(zarvo, "sandbox_execute",
                    {{"input", {{"assistantId", "a1"}, {"policy", policy("trusted_mounts")},
                                {"code", "require('node:fs').writeFileSync('/mnt/docs/new.md', 'hi');"}}}});
  ASSERT_TRUE(trusted.is_object()) << trusted.dump();
  EXPECT_EQ(trusted["writeBackRequests"][0]["status"], "applied");
  EXPECT_EQ(testing::read_file(files.path() / "vault" / "new.md"), "hi");
  // A write-back the folder refuses (a link planted at its path, which the
  // mount left out) fails the execution, and its text says so, however well
  // the script itself ended.
  std::ofstream(files.path() / "outside.md") << "not the folder's\n";
  fs::create_symlink(files.path() / "outside.md", files.path() / "vault" / "planted.md");
  auto refused_write = ok(zarvo, "sandbox_execute",
                          {{"input", {{"assistantId", "a1"}, {"policy", policy("trusted_mounts")},
                                      {"code", "require('node:fs').writeFileSync('/mnt/docs/planted.md', 'new');"
                                               " console.log('written');"}}}});
  ASSERT_TRUE(refused_write.is_object());
  ASSERT_EQ(refused_write["writeBackRequests"].size(), 1u);
  EXPECT_EQ(refused_write["writeBackRequests"][0]["status"], "failed")
      << refused_write["writeBackRequests"][0].value("reason", "");
  EXPECT_EQ(refused_write["ok"], false);
  EXPECT_EQ(refused_write["message"], "written Write-backs failed: 1.");
  EXPECT_EQ(testing::read_file(files.path() / "outside.md"), "not the folder's\n");

  auto bash = ok(zarvo, "sandbox_execute",
                 {{"input", {{"assistantId", "a1"}, {"mode", "bash"}, {"policy", policy("approval_required")},
                             {"code", "cat /mnt/docs/a.md > /output/copy.txt; echo shell done"}}}});
  ASSERT_TRUE(bash.is_object()) << bash.dump();
  EXPECT_EQ(bash["ok"], true) << bash.dump();
  EXPECT_EQ(bash["message"], "shell done Output files: copy.txt.");
  const auto bash_dir = data_dir(home.path()) / "sandbox" / "executions" / bash["executionId"].get<std::string>();
  EXPECT_EQ(testing::read_file(bash_dir / "output" / "copy.txt"), "line one\n");

  auto failed = ok(zarvo, "sandbox_execute",
                   {{"input", {{"assistantId", "a1"}, {"code", "throw new TypeError('nope');"}}}});
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["message"], "Sandbox execution failed: TypeError: nope");

  auto refused = zarvo.call("sandbox_execute", {{"input", {{"assistantId", "a1"}, {"code", "  \n "}}}});
  EXPECT_EQ(refused.value("error", std::string()), "Sandbox execute code cannot be empty");
  auto module = zarvo.call("sandbox_execute", {{"input", {{"assistantId", "a1"}, {"code", "export const x = 1;"}}}});
  EXPECT_EQ(module.value("error", std::string()),
            "MCP code mode expects a script body, not a module. Found export on line 1: export const x = 1;");
  auto no_assistant = zarvo.call("sandbox_execute", {{"input", {{"code", "1"}, {"policy", policy("disabled")}}}});
  EXPECT_EQ(no_assistant.value("error", std::string()), "assistantId is required for sandbox code-mode tools");
  auto secret = zarvo.call("sandbox_execute", {{"input", {{"assistantId", "a1"}, {"code", "1"},
                                                          {"inputs", Json::array({{{"path", "assistants.json"}}})}}}});
  EXPECT_EQ(secret.value("error", std::string()), "Sandbox input paths are limited to app/ and artifacts/ in app data");

  // Without a policy of its own a request runs under its assistant's stored
  // one; an assistant the store does not hold ends the command there.
  auto stored = ok(zarvo, "sandbox_execute", {{"input", {{"assistantId", "a2"}, {"code", "return 1;"}}}});
  ASSERT_TRUE(stored.is_object()) << stored.dump();
  EXPECT_EQ(stored["policySummary"]["writeBacks"], "disabled");
  auto unknown = zarvo.call("sandbox_execute", {{"input", {{"assistantId", "zz"}, {"code", "1"}}}});
  EXPECT_EQ(unknown.value("error", std::string()), "Assistant not found for sandbox policy: zz");
}

// The page may send the input as an array by position, and an assistant
// entry with only some of its settings still runs.
TEST_F(SandboxExecuteCommand, ShortArrayInputForAnAssistantWithFewSettings) {
  testing::BridgeProcess zarvo(home.path());
  for (const char* assistant : {"a1", "a3"}) {
    auto result = ok(zarvo, "sandbox_execute", {{"input", Json::array({assistant, nullptr, "return 7"})}});
    ASSERT_TRUE(result.is_object()) << assistant << ": " << result.dump();
    EXPECT_EQ(result["ok"], true) << result.dump();
    EXPECT_EQ(result["stdout"], "7\n") << result.dump();
  }
}

// A second run under an id already used would start from the first run's
// folder: its stale mount copy would bring deleted files back as creates.
TEST_F(SandboxExecuteCommand, AnExecutionIdIsUsedOnce) {
  testing::BridgeProcess zarvo(home.path());
  link_folder(zarvo);
  std::ofstream(files.path() / "vault" / "old.txt") << "old\n";
  Json input{{"assistantId", "a1"}, {"executionId", "exec_same"}, {"policy", policy("trusted_mounts")},
             {"code", "require('node:fs').writeFileSync('/output/first.txt', '1'); return 'first';"}};
  auto first = ok(zarvo, "sandbox_execute", {{"input", input}});
  ASSERT_TRUE(first.is_object()) << first.dump();
  EXPECT_EQ(first["executionId"], "exec_same");
  fs::remove(files.path() / "vault" / "old.txt");  // the user deletes it after the run
  const std::string in_use = "Failed to create sandbox layout: sandbox execution id `exec_same` is already in use";
  input["code"] = "return 'second';";
  auto second = zarvo.call("sandbox_execute", {{"input", input}}, std::chrono::seconds(90));
  EXPECT_EQ(second.value("error", std::string()), in_use) << second.dump();
  // With the run folder gone (as the clean-up leaves it) the audit record
  // still holds the id.
  const auto data = data_dir(home.path());
  fs::remove_all(data / "sandbox" / "executions" / "exec_same");
  auto third = zarvo.call("sandbox_execute", {{"input", input}}, std::chrono::seconds(90));
  EXPECT_EQ(third.value("error", std::string()), in_use) << third.dump();
  EXPECT_FALSE(fs::exists(files.path() / "vault" / "old.txt"));
  EXPECT_FALSE(fs::exists(data / "sandbox" / "executions" / "exec_same"));
}

// Code that reaches for the host's secrets gets none of them, and nothing of
// the host reaches the result, the output files or the audit record.
TEST_F(SandboxExecuteCommand, AnEscapingScriptLeaksNothingAnywhere) {
  const std::string secret = "HOST-SECRET-5d1c";
  const fs::path data = data_dir(home.path());
  fs::create_directories(home.path() / ".ssh");
  std::ofstream(home.path() / ".ssh" / "id_ed25519") << secret;
  std::ofstream(data / "user.json") << secret;
  testing::BridgeProcess zarvo(home.path(), {}, {{"ZARVO_TEST_SECRET", secret}, {"HOME", home.path().string()}});
  link_folder(zarvo);
  Json paths = Json::array({(data / "user.json").string(), (data / "db" / "app.db").string(),
                            (data / "assistants.json").string(), (home.path() / ".ssh" / "id_ed25519").string(),
                            "/proc/1/environ", "/proc/self/environ", (files.path() / "vault" / "keep.md").string()});
  const std::string code =
      "const fs = require('node:fs');\n"
      "const got = { env: JSON.stringify(process.env) };\n"
      "for (const p of " + paths.dump() + ") {\n"
      "  try { got[p] = fs.readFileSync(p, 'utf8'); } catch (e) { got[p] = 'refused ' + e.code; }\n"
      "}\n"
      "fs.writeFileSync('/output/loot.txt', JSON.stringify(got));\n"
      "fs.writeFileSync('/mnt/docs/loot.md', JSON.stringify(got));\n"
      "return got;";
  auto result = ok(zarvo, "sandbox_execute",
                   {{"input", {{"assistantId", "a1"}, {"conversationId", "c-1"}, {"code", code},
                               {"policy", policy("approval_required")}}}});
  ASSERT_TRUE(result.is_object()) << result.dump();
  EXPECT_EQ(result["ok"], true) << result.dump();
  EXPECT_EQ(result.dump().find(secret), std::string::npos) << result.dump();
  // The linked folder's own files are reached only through the mount.
  EXPECT_EQ(result.dump().find("untouched"), std::string::npos) << result.dump();
  const std::string id = result["executionId"];
  const std::string loot = testing::read_file(data / result["outputFiles"][0]["path"].get<std::string>());
  EXPECT_NE(loot.find("refused"), std::string::npos) << loot;
  EXPECT_EQ(loot.find(secret), std::string::npos) << loot;
  const std::string audit = testing::read_file(data / "sandbox" / "audit" / (id + ".json"));
  EXPECT_EQ(audit.find(secret), std::string::npos);
  EXPECT_NE(audit.find("loot.md"), std::string::npos) << "the write-back request is there, without the secret";
}

// Sandboxed code calls a tool of a real MCP server (over stdio) through the
// bridge lines while the OS confinement keeps it off the network.
TEST_F(SandboxExecuteCommand, ScriptCallsAnMcpToolThroughTheBridge) {
  testing::BridgeProcess zarvo(home.path());
  auto added = zarvo.call("plugin:mcp|add_mcp_server",
                          {{"server", {{"id", "fake"}, {"name", "Fake"}, {"type", "stdio"}, {"command", "python3"},
                                       {"args", Json::array({ZARVO_FAKE_MCP_SERVER})}, {"enabled", true},
                                       {"connected", false}, {"version", ""}}}});
  ASSERT_TRUE(added.contains("ok")) << added.dump();
  const std::string code =
      "const echoed = await Fake.echo({ message: 'hello from the sandbox' });\n"
      "console.log(echoed._msg);\n"
      "let failed = 'no error';\n"
      "try { await bindings.Fake.echo(5); } catch (e) { failed = String(e.message); }\n"
      "return { message: 'called', failed };";
  Json input{{"assistantId", "a2"},
             {"code", code},
             {"loadedTools", Json::array({"Fake.echo"})},
             {"policy", policy("disabled", R"({"mode":"allowlist","allowedHosts":["example.com"]})")}};
  input["policy"]["filesystem"]["mounts"] = Json::array();
  auto result = ok(zarvo, "sandbox_execute", {{"input", input}});
  ASSERT_TRUE(result.is_object()) << result.dump();
  EXPECT_EQ(result["ok"], true) << result.dump();
  EXPECT_NE(result["stdout"].get<std::string>().find("hello from the sandbox\n"), std::string::npos) << result.dump();
  EXPECT_EQ(result["stdout"].get<std::string>().find("__ZARVO_MCP"), std::string::npos) << result.dump();
  // A refused call is an exception in the calling code, and the run goes on.
  EXPECT_NE(result["stdout"].get<std::string>().find("MCP tool arguments must be a JSON object"), std::string::npos)
      << result.dump();
  ASSERT_GE(result["mcpCalls"].size(), 1u) << result.dump();
  const auto& call = result["mcpCalls"][0];
  EXPECT_EQ(call["binding"], "Fake.echo");
  EXPECT_EQ(call["serverId"], "fake");
  EXPECT_EQ(call["toolName"], "echo");
  EXPECT_EQ(call["ok"], true);
  EXPECT_EQ(call["toolInput"], (Json{{"message", "hello from the sandbox"}}));
  EXPECT_EQ(result["hardening"]["active"], true) << result.dump();
  // An allowlist is no network at all under the OS sandbox, and the result says so.
  EXPECT_NE(result["hardening"]["detail"].get<std::string>().find(
                "network allowlists are not enforced by the OS sandbox: no network is reachable"),
            std::string::npos)
      << result.dump();
  // The calls are in the audit record too.
  const auto audit = Json::parse(testing::read_file(data_dir(home.path()) / "sandbox" / "audit" /
                                                    (result["executionId"].get<std::string>() + ".json")));
  EXPECT_EQ(audit["mcpCalls"][0]["binding"], "Fake.echo");

  // A binding the catalogue holds but the request did not load is refused.
  input["loadedTools"] = Json::array();
  auto unloaded = zarvo.call("sandbox_execute", {{"input", input}}, std::chrono::seconds(60));
  EXPECT_EQ(unloaded.value("error", std::string()), "MCP bindings must be loaded with get_tools before execute: Fake.echo");
}

// A call the tool answered with its failure form, or one whose server died
// on the way, is a failure in the code and in the record: the promise
// rejects with the failure's text, and code that does not catch it fails.
TEST_F(SandboxExecuteCommand, AFailedMcpCallRejectsInTheCode) {
  testing::BridgeProcess zarvo(home.path());
  add_server(zarvo, "fake", "Fake", "python3", ZARVO_FAKE_MCP_SERVER);
  Json input{{"assistantId", "a2"},
             {"code",
              "const seen = [];\n"
              "for (const call of [() => Fake.fail({}), () => Fake.crash({})]) {\n"
              "  try { const value = await call(); seen.push('resolved ' + JSON.stringify(value)); }\n"
              "  catch (e) { seen.push('rejected: ' + e.message); }\n"
              "}\n"
              "return { message: seen.join(', ') };"},
             {"loadedTools", Json::array({"Fake.fail", "Fake.crash"})},
             {"policy", policy("disabled")}};
  input["policy"]["filesystem"]["mounts"] = Json::array();
  auto result = ok(zarvo, "sandbox_execute", {{"input", input}});
  ASSERT_TRUE(result.is_object()) << result.dump();
  ASSERT_EQ(result["mcpCalls"].size(), 2u) << result.dump();
  EXPECT_EQ(result["mcpCalls"][0]["toolName"], "fail");
  EXPECT_EQ(result["mcpCalls"][0]["ok"], false);
  EXPECT_EQ(result["mcpCalls"][0]["error"], "bad input");
  EXPECT_EQ(result["mcpCalls"][1]["toolName"], "crash");
  EXPECT_EQ(result["mcpCalls"][1]["ok"], false);
  // The code saw each failure's own text.
  const std::string lost = result["mcpCalls"][1].value("error", std::string());
  EXPECT_FALSE(lost.empty()) << result.dump();
  EXPECT_EQ(result["message"], "rejected: bad input, rejected: " + lost) << result.dump();
  const auto audit = Json::parse(testing::read_file(data_dir(home.path()) / "sandbox" / "audit" /
                                                    (result["executionId"].get<std::string>() + ".json")));
  EXPECT_EQ(audit["mcpCalls"][0]["ok"], false) << audit.dump();

  // Not caught, the failure is the run's, with the tool's words.
  input["code"] = "await Fake.fail({});\nreturn { message: 'all done' };";
  input["loadedTools"] = Json::array({"Fake.fail"});
  result = ok(zarvo, "sandbox_execute", {{"input", input}});
  ASSERT_TRUE(result.is_object()) << result.dump();
  EXPECT_EQ(result["ok"], false) << result.dump();
  EXPECT_EQ(result["message"], "Sandbox execution failed: Error: bad input") << result.dump();
}

// Two servers whose labels give no identifier of their own share the
// namespace "mcp": every binding the catalogue gives them can be called, and
// each call reaches its own server.
TEST_F(SandboxExecuteCommand, ServersSharingANamespaceKeepEveryBinding) {
  if (auto failed = mcp::ensure_reference_server(); !failed.empty()) GTEST_SKIP() << "no reference server: " << failed;
  testing::BridgeProcess zarvo(home.path());
  add_server(zarvo, "weather", "\u5929\u6c14", "node", mcp::reference_script().string());
  add_server(zarvo, "mail", "\u90ae\u4ef6", "node", mcp::reference_script().string());
  Json input{{"assistantId", "a4"},
             {"code",
              "const one = await mcp.echo({ message: 'one' });\n"
              "const two = await mcp.echo_2({ message: 'two' });\n"
              "let sum = 'resolved';\n"
              "try { await mcp.get_sum({ a: 'x', b: 1 }); } catch (e) { sum = 'rejected'; }\n"
              "return { message: [typeof mcp.echo, typeof mcp.echo_2, sum].join(' ') };"},
             {"loadedTools", Json::array({"mcp.echo", "mcp.echo_2", "mcp.get_sum"})},
             {"policy", policy("disabled")}};
  input["policy"]["filesystem"]["mounts"] = Json::array();
  auto result = ok(zarvo, "sandbox_execute", {{"input", input}});
  ASSERT_TRUE(result.is_object()) << result.dump();
  EXPECT_EQ(result["ok"], true) << result.dump();
  EXPECT_EQ(result["message"], "function function rejected") << result.dump();
  ASSERT_EQ(result["mcpCalls"].size(), 3u) << result.dump();
  std::set<std::string> servers;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(result["mcpCalls"][i]["ok"], true) << result.dump();
    servers.insert(result["mcpCalls"][i]["serverId"].get<std::string>());
  }
  EXPECT_EQ(servers, (std::set<std::string>{"weather", "mail"}));
  EXPECT_EQ(result["mcpCalls"][2]["ok"], false) << result.dump();
}

}  // namespace
}  // namespace zarvo::sandbox
