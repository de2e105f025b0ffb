// The model's `zarvo_node_sandbox_execute` and `zarvo_bash` calls through the
// built-in dispatch: the run decides the policy, the assistant and the
// execution id, whatever the arguments say; earlier get-tools calls decide
// which bindings are loaded. Every case ends before Node.js would start, at
// the first mount the chosen policy names (no such folder is linked), so
// which policy was chosen shows in the answer.
#include <gtest/gtest.h>

#include <fstream>

#include "api/runtime_assembly/mcp_catalog.h"
#include "api/runtime_assembly/sandbox_policy.h"
#include "commands/agent/core/app_adapters/native_dispatch.h"
#include "database/app_database.h"
#include "framework/application.h"
#include "json/record_value.h"
#include "runtime/store/runtime_schema.h"
#include "sandbox/execute/execute_tool.h"
#include "sandbox/execute/layout.h"
#include "support/temp_dir.h"

namespace zarvo::sandbox {
namespace {

namespace core = commands::agent::core;
namespace fs = std::filesystem;
using json::Json;

// A whole policy whose one mount is the folder `folder_id`.
Json policy_with_mount(const std::string& folder_id) {
  return Json::parse(R"({"enabled":true,"runtime":"node_sidecar","osHardening":"best_effort",
    "codeMode":{"enabled":true,"directMcpToolsHidden":true},
    "filesystem":{"defaultAccess":"none","mounts":[{"folderId":")" + folder_id + R"(","mountName":"m","mode":"read_only"}],
                  "writeBacks":"approval_required"},
    "network":{"mode":"mcp_only","allowedHosts":[]},"packages":{"enabled":false,"allowlist":[]},
    "commands":{"enabled":false,"allowlist":[]},
    "limits":{"timeoutMs":60000,"maxStdoutBytes":262144,"maxStderrBytes":262144,"maxOutputBytes":52428800,"memoryMb":512}})");
}

std::string missing_mount(const std::string& folder_id) { return "Sandbox mount folder not found: " + folder_id; }

class ExecuteTool : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<framework::Application>(framework::AppConfig{"zarvo-execute-tool", "Zarvo", "0"}, 1, 1);
    data_ = home_.path() / "zarvo-execute-tool";
    fs::create_directories(data_);
    ASSERT_TRUE(database::open_app_db(data_, &runtime::store::create_runtime_schema));
    Json state = Json::object();
    for (const char* id : {"a1", "other"}) {
      state[id] = {{"uuid", id}, {"name", id}, {"model", "m"}, {"prompt", "p"},
                   {"sandbox_policy", policy_with_mount(std::string(id) + "-folder")}};
    }
    std::ofstream(data_ / "assistants.json") << Json{{"state", state}}.dump();
    exec("INSERT INTO conversations (uuid, name, assistant_uuid, created_at, updated_at) VALUES "
         "('conv-a1', 'c', 'a1', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
    install_sandbox_execute_tool_handlers(app_->handle());
    executor_.app = &app_->handle();
    context_.assistant_id = "a1";
    context_.conversation_id = "conv-a1";
    context_.sandbox_policy = *api::read_sandbox_policy(policy_with_mount("run-folder"));
  }

  void exec(const std::string& sql) {
    auto db = database::open_app_db_connection();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute(sql)) << sql;
  }

  // The error text of the call, or "ran" when it was not refused.
  std::string refusal(const std::string& tool, Json args) {
    auto result = core::execute_native_tool({executor_, tool, std::move(args), "call-1", context_});
    if (!result.is_error) return "ran";
    return result.output.value("error", result.output.dump());
  }

  // The run, and the execute call "exec1" of its second turn.
  void current_execution() {
    exec("INSERT INTO runs (id, root_run_id, conversation_id, target_kind, config_snapshot_json, status, task, "
         "created_at, updated_at) VALUES ('run', 'run', 'conv-a1', 'assistant', '{}', 'running', 't', "
         "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
    exec("INSERT INTO tool_executions (id, run_id, turn, call_id, status, domain, tool_name, created_at) VALUES "
         "('exec1', 'run', 2, 'c2', 'running', 'native', 'zarvo_node_sandbox_execute', '2026-01-01T00:00:02Z')");
  }
  // A get-tools call of the first turn that loaded Cal.list.
  void earlier_get_tools() {
    exec("INSERT INTO tool_executions (id, run_id, turn, call_id, status, domain, tool_name, outcome_json, "
         "created_at) VALUES ('get1', 'run', 1, 'c1', 'completed', 'native', 'zarvo_node_sandbox_get_tools', "
         "'{\"loadedTools\":[\"Cal.list\"]}', '2026-01-01T00:00:01Z')");
  }

  // A run catalogue with one binding, Cal.list, executable when `trusted`.
  void catalogue(bool trusted) {
    std::map<std::string, api::PersistedAssistantMcpServerSetting> settings;
    settings["cal"] = {"cal", true, {{"list", {true, trusted}}}};
    executor_.code_mode_catalog = json::record_value(api::build_code_mode_catalog(
        {{"list", "Lists", std::nullopt, std::nullopt, "cal", std::nullopt}}, settings, {{"cal", "Cal"}}));
  }

  testing::TempDir home_;
  testing::ScopedEnv env_{"XDG_DATA_HOME", home_.path().string()};
  fs::path data_;
  std::unique_ptr<framework::Application> app_;
  core::AppToolExecutor executor_;
  core::ToolCallContext context_;
};

TEST_F(ExecuteTool, TheRunNotTheArgumentsDecidesPolicyAssistantAndExecutionId) {
  const Json claims{{"code", "1"},
                    {"policy", policy_with_mount("arg-folder")},
                    {"assistantId", "other"},
                    {"executionId", "exec_chosen"}};
  // The run's own policy.
  EXPECT_EQ(refusal("zarvo_node_sandbox_execute", claims), missing_mount("run-folder"));
  EXPECT_FALSE(fs::exists(executions_root(data_) / "exec_chosen"));
  // The model's override only narrows: it drops the run's mount and adds none
  // of its own, so the run gets past staging (to Node.js, found or not).
  const Json own_mount{{"folderId", "arg-folder"}, {"mountName", "m"}, {"mode", "read_write"}};
  const auto narrowed =
      refusal("execute", {{"code", "1"}, {"policyOverride", {{"filesystem", {{"mounts", Json::array({own_mount})}}}}}});
  EXPECT_TRUE(narrowed == "ran" || narrowed.starts_with("sandbox requires bundled sidecar Node.js: ")) << narrowed;
  // Without one: the stored policy of the run's assistant.
  context_.sandbox_policy.reset();
  EXPECT_EQ(refusal("zarvo_node_sandbox_execute", claims), missing_mount("a1-folder"));
  // Without an assistant in the context: its conversation's.
  context_.assistant_id.reset();
  EXPECT_EQ(refusal("zarvo_node_sandbox_execute", claims), missing_mount("a1-folder"));
  EXPECT_EQ(refusal("zarvo_bash", {{"script", "true"}, {"policy", policy_with_mount("arg-folder")}}),
            missing_mount("a1-folder"));
  // A conversation whose assistant is unknown leaves the defaults, which
  // mount nothing: the run gets past staging (to Node.js, found or not).
  context_.conversation_id = "conv-unknown";
  catalogue(true);
  const auto unknown = refusal("zarvo_node_sandbox_execute", claims);
  EXPECT_TRUE(unknown == "ran" || unknown.starts_with("sandbox requires bundled sidecar Node.js: ")) << unknown;
}

TEST_F(ExecuteTool, ReadingTheInput) {
  const std::pair<Json, std::string> cases[] = {
      {Json::object(), "Invalid execute input: missing field `code`"},
      {{{"code", "1"}, {"policyOverride", {{"limits", {{"timeoutMs", "soon"}}}}}},
       "Invalid execute input: invalid type: string \"soon\", expected u64"},
      {{{"script", "1"}}, missing_mount("run-folder")},
  };
  for (const auto& [args, text] : cases) EXPECT_EQ(refusal("execute", args), text) << args.dump();
  EXPECT_EQ(refusal("zarvo_bash", Json::object()), "Invalid zarvo_bash input: missing field `script`");
  // zarvo_bash runs a shell script whatever mode and bindings it names.
  EXPECT_EQ(refusal("zarvo_bash", {{"script", "echo hi"}, {"mode", "node"}, {"loadedTools", {"Cal.list"}}}),
            missing_mount("run-folder"));
}

TEST_F(ExecuteTool, LoadedBindingsComeFromEarlierGetToolsCallsOfTheConversation) {
  current_execution();
  catalogue(false);
  const Json args{{"code", "1"}, {"loaded_tools", {"Cal.list"}}};
  // Without a tool execution the check does not run.
  EXPECT_EQ(refusal("zarvo_node_sandbox_execute", args),
            "MCP bindings require confirmation before sandbox execution: Cal.list");
  context_.tool_execution_id = "exec1";
  EXPECT_EQ(refusal("zarvo_node_sandbox_execute", args),
            "MCP bindings are available but not loaded in this conversation: Cal.list. Call "
            "zarvo_node_sandbox_get_tools with names [\"Cal.list\"] and include_output_types: true first, then pass "
            "its executeLoadedTools to zarvo_node_sandbox_execute.loaded_tools.");
  // A name the assistant's catalogue does not hold is unknown, not awaiting a load.
  EXPECT_EQ(refusal("zarvo_node_sandbox_execute", {{"code", "1"}, {"loaded_tools", {"Cal.list", "Other.hidden"}}}),
            "Unknown loaded tool names: Other.hidden");
  earlier_get_tools();
  // Loaded, but the binding is not trusted: only the user's approval of this
  // very call lets it run.
  EXPECT_EQ(refusal("zarvo_node_sandbox_execute", args),
            "MCP bindings require confirmation before sandbox execution: Cal.list");
  context_.approval_granted = true;
  EXPECT_EQ(refusal("zarvo_node_sandbox_execute", args), missing_mount("run-folder"));
  context_.tool_execution_id = "missing";
  EXPECT_TRUE(refusal("zarvo_node_sandbox_execute", args).starts_with("Failed to read current sandbox tool execution: "));
}

// Before the call runs, the run asks the user only when a binding the call
// loads may not run unasked; the approval then lets exactly this call run.
TEST_F(ExecuteTool, TheRunAsksOnlyForBindingsThatMayNotRunUnasked) {
  const auto asks = [&](const Json& args) { return sandbox_call_needs_approval(executor_, context_, args); };
  catalogue(false);
  const std::pair<Json, bool> cases[] = {
      {{{"code", "1"}}, false},
      {{{"code", "1"}, {"loaded_tools", {" "}}}, false},
      {{{"code", "1"}, {"loaded_tools", {"Cal.list"}}}, true},
      {{{"code", "1"}, {"loadedTools", {"cal__LIST"}}}, true},
      // What the call refuses at once needs no approval: a name the
      // catalogue does not know, arguments it cannot read.
      {{{"code", "1"}, {"loadedTools", {"Nope.x"}}}, false},
      {{{"loadedTools", {"Cal.list"}}}, false},
      {{{"command", "ls"}}, false},
      {{{"code", "1"}, {"loadedTools", {"Cal.list"}}, {"policyOverride", "wide"}}, false},
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(asks(args), expected) << args.dump();
  catalogue(true);
  EXPECT_FALSE(asks({{"code", "1"}, {"loadedTools", {"Cal.list"}}}));
  EXPECT_FALSE(asks({{"code", "1"}, {"loadedTools", {"Cal.list", "Nope.x"}}}));

  // Names no earlier get-tools call loaded are refused by the call itself.
  catalogue(false);
  current_execution();
  context_.tool_execution_id = "exec1";
  EXPECT_FALSE(asks({{"code", "1"}, {"loadedTools", {"Cal.list"}}}));
  earlier_get_tools();
  EXPECT_TRUE(asks({{"code", "1"}, {"loadedTools", {"Cal.list"}}}));
}

}  // namespace
}  // namespace zarvo::sandbox
