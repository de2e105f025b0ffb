// What a spawn_agent call starts: the sub-agent the model names, found in the
// parent's snapshot however loosely it was spelled, and the configuration the
// child gets from the settings stores and the parent.
#include <gtest/gtest.h>

#include <fstream>

#include "api/runtime_assembly/sandbox_policy.h"
#include "api/runtime_assembly/settings_stores.h"
#include "claimed_job_fixture.h"
#include "runtime/executor/child_run_config.h"

namespace zarvo::runtime::executor {
namespace {

using json::Json;

const Json kSnapshot = Json::parse(R"({
  "subagentTargets": [
    {"assistantId": "a2", "assistantName": "Writer"},
    {"assistantId": "a1", "assistantName": "  "},
    {"assistantId": "res-1", "assistantName": "Research  Bot", "targetAgentId": "agent-r"}
  ],
  "subagents": [
    {"assistantId": "a2", "assistantName": "Writer", "configSnapshot": {"model": "gpt-4o"}},
    {"assistantId": "coder", "assistantName": "Coder", "configSnapshot": {"model": "claude-x"}}
  ]
})");

TEST(SpawnTarget, FindsByIdAgentIdOrLooselySpelledNameTargetsFirst) {
  struct Case {
    std::string requested;
    std::string found;  // "<assistantId>" plus " stored" when the entry carries a configuration; "" for none
  };
  const std::vector<Case> cases = {
      {"a2", "a2"},                        // the target wins over the sub-agent of the same id
      {"A2", "a2"},                        // ids ignore ASCII case
      {"  res-1 ", "res-1"},               // the request is trimmed
      {"AGENT-R", "res-1"},                // the agent id counts too
      {"@@research   bot", "res-1"},       // leading "@", case and inner spaces do not count
      {"Research Bot", "res-1"},
      {"coder", "coder stored"},           // only the sub-agents carry a configuration
      {"@Coder", "coder stored"},
      {"", ""},
      {"   ", ""},
      {"Researcher", ""},
  };
  for (const auto& c : cases) {
    auto found = find_spawn_target(kSnapshot, c.requested);
    ASSERT_TRUE(found.has_value()) << found.error();
    std::string got;
    if (*found) got = (*found)->target.assistant_id + ((*found)->stored_config ? " stored" : "");
    EXPECT_EQ(got, c.found) << "request: '" << c.requested << "'";
  }
  auto broken = find_spawn_target(Json{{"subagentTargets", Json::array({Json{{"assistantName", "x"}}})}}, "x");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), "missing field `assistantId`");
}

TEST(SpawnTarget, AvailableAssistantsAreListedSortedOnce) {
  EXPECT_EQ(list_snapshot_assistants(kSnapshot), "Coder (coder), Research  Bot (res-1), Writer (a2), a1");
  EXPECT_EQ(list_snapshot_assistants(Json::object()), "");
  EXPECT_EQ(normalize_assistant_name(" @Research \t Bot "), "research bot");
}

class ChildRunConfigTest : public testing::ClaimedJobTest {
 protected:
  void write(std::string_view store, const std::string& text) {
    std::ofstream(dir_.path() / std::string(store)) << text;
  }
  std::expected<Json, std::string> build(const std::string& assistant_id, const Json& parent) {
    store::RuntimeSubagentTarget target;
    target.assistant_id = assistant_id;
    return build_child_config_snapshot(dir_.path(), target, parent, nullptr);
  }
};

TEST_F(ChildRunConfigTest, ChildTakesItsAssistantsSwitchesAndTheParentsWebAccessAndSettings) {
  write(api::ASSISTANTS_STORE, R"({"state":{
    "w1":{"uuid":"w1","name":"Writer","model":"gpt-4o","prompt":"Write.","defaultDocs":false,"defaultMemory":true,"defaultMcp":true},
    "off":{"uuid":"off","name":"Hidden","model":"gpt-4o","prompt":"",
           "nativeToolsSettings":{"zarvo_spawn_agent":{"can_be_target":false}}},
    "acp":{"uuid":"acp","name":"Outside","model":"gpt-4o","prompt":"","acp":{"enabled":true}},
    "cus":{"uuid":"cus","name":"Custom","model":"custom:custom-connection-gone-model","prompt":""}}})");
  const Json parent = Json::parse(R"({"modeScope":{"online":true,"image":"yes","docs":true,"mcp":false},
                                      "settings":{"temperature":0.25,"maxOutputTokens":900,"topP":0.5}})");
  auto child = build("w1", parent);
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_EQ((*child)["assistantId"], "w1");
  EXPECT_EQ((*child)["modeScope"],
            Json::parse(R"({"docs":false,"history":false,"image":false,"mcp":true,"memory":true,"online":true})"))
      << "web access from the parent, a non-boolean image switch is off, the rest the assistant's own";
  EXPECT_FLOAT_EQ((*child)["settings"]["temperature"].get<float>(), 0.25f);
  EXPECT_EQ((*child)["settings"]["maxOutputTokens"], 900);
  bool asks_parent = false;
  for (const auto& tool : (*child)["tools"]) asks_parent = asks_parent || tool["function"]["name"] == "agent_message";
  EXPECT_TRUE(asks_parent) << "a child can talk to its parent";

  auto plain = build("w1", Json::object());
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ((*plain)["modeScope"]["online"], false);
  EXPECT_FALSE((*plain)["settings"].contains("maxOutputTokens"));

  struct Refusal {
    std::string assistant;
    std::string error;
  };
  const std::vector<Refusal> refusals = {
      {"gone", "spawn_agent target `gone` is no longer available"},
      {"off", "spawn_agent target `off` is not available"},
      {"acp", "spawn_agent target `acp` is not available"},
      {"cus", "failed to resolve custom connection for model custom-connection-gone-model"},
  };
  for (const auto& r : refusals) {
    auto refused = build(r.assistant, parent);
    ASSERT_FALSE(refused.has_value()) << r.assistant;
    EXPECT_EQ(refused.error(), r.error);
  }
}

TEST_F(ChildRunConfigTest, TargetFoundByItsAgentIdWhenTheAssistantIdIsUnknown) {
  write(api::ASSISTANTS_STORE, R"({"state":{"w1":{"uuid":"w1","name":"Writer","model":"gpt-4o","prompt":""}}})");
  store::RuntimeSubagentTarget target;
  target.assistant_id = "old-id";
  target.target_agent_id = "w1";
  auto child = build_child_config_snapshot(dir_.path(), target, Json::object(), nullptr);
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_EQ((*child)["assistantName"], "Writer");
}

// A child's sandbox follows the rules of every run, from its own assistant:
// hardening and hidden direct MCP tools imposed, code mode off while the
// assistant's execute tool is off, and the mounts rebuilt from the linked
// folders that assistant may use, read-only where a folder is not writable.
TEST_F(ChildRunConfigTest, ChildSandboxPolicyIsResolvedFromItsOwnAssistant) {
  exec("INSERT INTO linked_folders (id, name, root_path, folder_type, allow_write, extensions, ignore_globs, "
       "indexed_count, assigned_to, created_at, updated_at) VALUES "
       "('f1','My Notes','/r1','custom',0,'[]','[]',0,'[\"w1\"]','c','u'),"
       "('f2','Code','/r2','custom',1,'[]','[]',0,'[\"w1\"]','c','u'),"
       "('f3','Else','/r3','custom',1,'[]','[]',0,'[\"other\"]','c','u')");
  Json policy = api::sandbox_policy_to_json(api::default_sandbox_policy());
  policy["osHardening"] = "required";
  policy["codeMode"]["directMcpToolsHidden"] = false;
  policy["filesystem"]["mounts"] = Json::parse(R"([{"folderId":"f1","mountName":"notes","mode":"read_write"},
                                                    {"folderId":"f3","mountName":"else","mode":"read_write"}])");
  Json assistant = Json::parse(R"({"uuid":"w1","name":"Writer","model":"gpt-4o","prompt":"",
                                   "nativeTools":{"execute":{"enabled":false}}})");
  assistant["sandbox_policy"] = policy;
  write(api::ASSISTANTS_STORE, Json{{"state", {{"w1", assistant}}}}.dump());
  // The parent's own sandbox does not reach the child.
  auto child = build("w1", Json::parse(R"({"sandboxPolicy":{"enabled":false}})"));
  ASSERT_TRUE(child.has_value()) << child.error();
  const Json& sandbox = (*child)["sandboxPolicy"];
  EXPECT_EQ(sandbox["osHardening"], "best_effort");
  EXPECT_EQ(sandbox["codeMode"], Json::parse(R"({"enabled":false,"directMcpToolsHidden":true})"));
  EXPECT_EQ(sandbox["filesystem"]["mounts"], Json::parse(R"([{"folderId":"f1","mountName":"notes","mode":"read_only"},
                                                             {"folderId":"f2","mountName":"code","mode":"read_write"}])"));
}

// One connected server with one tool, as the application's MCP plugin shows it.
class OneMcpServer final : public api::McpServerAccess {
 public:
  std::optional<api::McpServerEntry> server(const std::string& id) override {
    if (id != "gh") return std::nullopt;
    return api::McpServerEntry{"GitHub", true, true, false, std::nullopt};
  }
  std::expected<void, std::string> connect(const std::string&) override { return {}; }
  std::expected<std::vector<api::McpToolInfo>, std::string> list_tools() override {
    ++listed;
    return std::vector<api::McpToolInfo>{{"search_issues", "Search issues", std::nullopt, std::nullopt, "gh"}};
  }
  int listed = 0;
};

// A child assembles its configuration as any run does: the MCP servers its
// assistant allows offer their tools to it.
TEST_F(ChildRunConfigTest, ChildSeesTheMcpToolsItsAssistantAllows) {
  write(api::ASSISTANTS_STORE, R"({"state":{
    "w1":{"uuid":"w1","name":"Writer","model":"gpt-4o","prompt":"","defaultMcp":true,
          "mcpSettings":[{"id":"gh","enabled":true}]},
    "w2":{"uuid":"w2","name":"Other","model":"gpt-4o","prompt":"","defaultMcp":true,
          "mcpSettings":[{"id":"elsewhere","enabled":true}]}}})");
  // By default a child's MCP tools come as code-mode bindings rather than as
  // direct tools; either way the server's tool must be offered.
  const auto offers_server_tool = [](const Json& snapshot) {
    for (const auto& tool : snapshot["tools"]) {
      if (tool.value("server_id", std::string()) == "gh") return true;
    }
    return snapshot.value("mcpCodeMode", Json::object()).dump().find("search_issues") != std::string::npos;
  };
  auto servers = std::make_shared<OneMcpServer>();
  store::RuntimeSubagentTarget target;
  target.assistant_id = "w1";
  auto child = build_child_config_snapshot(dir_.path(), target, Json::object(), servers);
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_TRUE(offers_server_tool(*child)) << child->dump();
  EXPECT_GE(servers->listed, 1);

  target.assistant_id = "w2";
  auto other = build_child_config_snapshot(dir_.path(), target, Json::object(), servers);
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_FALSE(offers_server_tool(*other)) << "a server the assistant does not allow offers nothing";
}

}  // namespace
}  // namespace zarvo::runtime::executor
