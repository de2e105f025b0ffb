// The audit record of the agent's `execute` tool: the run's sandbox terms
// hold whatever the model's arguments say; the arguments may only narrow the
// policy, and never name it, the assistant or the execution.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "api/runtime_assembly/sandbox_policy.h"
#include "commands/agent/core/app_adapters/native_dispatch.h"
#include "framework/application.h"
#include "json/json.h"
#include "sandbox/execute/execute_tool.h"
#include "support/temp_dir.h"

namespace zarvo::sandbox {
namespace {

namespace fs = std::filesystem;
namespace core = commands::agent::core;
using json::Json;

class ExecuteToolAudit : public ::testing::Test {
 protected:
  ExecuteToolAudit() : env_("XDG_DATA_HOME", dir_.path().string()) {
    fs::create_directories(data());
    Json stored = api::sandbox_policy_to_json(api::default_sandbox_policy());
    stored["limits"]["memoryMb"] = 300;
    Json other = stored;
    other["network"] = {{"mode", "open"}, {"allowedHosts", Json::array()}};
    std::ofstream(data() / "assistants.json")
        << Json{{"state",
                 {{"a1", {{"uuid", "a1"}, {"name", "A"}, {"model", "m"}, {"prompt", ""}, {"sandbox_policy", stored}}},
                  {"other", {{"uuid", "other"}, {"name", "O"}, {"model", "m"}, {"prompt", ""}, {"sandbox_policy", other}}}}}}
               .dump();
    install_sandbox_execute_tool_handlers(app_.handle());
    executor_.app = &app_.handle();
  }
  fs::path data() const { return dir_.path() / "test.sandbox.tool"; }

  // Runs the tool and returns the audit record its execution left.
  Json run(const Json& args) {
    fs::remove_all(data() / "sandbox");
    core::NativeToolInvocation call{executor_, "execute", args, "call-1", context_};
    auto result = core::execute_native_tool(call);
    EXPECT_FALSE(result.is_error) << result.output.dump();
    Json audit;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(data() / "sandbox" / "audit", ec)) {
      audit = Json::parse(zarvo::testing::read_file(entry.path()));
    }
    return audit;
  }

  zarvo::testing::TempDir dir_;
  zarvo::testing::ScopedEnv env_;
  framework::Application app_{framework::AppConfig{"test.sandbox.tool", "T", "0"}, 1, 1};
  core::AppToolExecutor executor_;
  core::ToolCallContext context_;
};

TEST_F(ExecuteToolAudit, ArgumentsNarrowTheRunsPolicyButNeverNameIt) {
  Json open_policy = api::sandbox_policy_to_json(api::default_sandbox_policy());
  open_policy["network"] = {{"mode", "open"}, {"allowedHosts", Json::array()}};
  open_policy["limits"]["memoryMb"] = 4096;
  const Json args = {{"code", "return 1;"},
                     {"policy", open_policy},
                     {"assistantId", "other"},
                     {"executionId", "chosen-by-the-model"},
                     {"policyOverride", {{"limits", {{"timeoutMs", 5000}, {"memoryMb", 9000}}}}}};

  // No policy from the run: the run's assistant's stored one, narrowed.
  context_.assistant_id = "a1";
  auto audit = run(args);
  ASSERT_TRUE(audit.is_object());
  EXPECT_EQ(audit["assistantId"], "a1");
  EXPECT_TRUE(audit["executionId"].get<std::string>().starts_with("exec_")) << audit["executionId"];
  EXPECT_EQ(audit["policy"]["network"]["mode"], "mcp_only");
  EXPECT_EQ(audit["policy"]["limits"]["memoryMb"], 300);
  EXPECT_EQ(audit["policy"]["limits"]["timeoutMs"], 5000);

  // The run's own policy wins over the stored one; the arguments still only narrow.
  api::SandboxPolicy run_policy = api::default_sandbox_policy();
  run_policy.limits.memory_mb = 200;
  context_.sandbox_policy = run_policy;
  audit = run(args);
  ASSERT_TRUE(audit.is_object());
  EXPECT_EQ(audit["policy"]["limits"]["memoryMb"], 200);
  EXPECT_EQ(audit["policy"]["network"]["mode"], "mcp_only");
}

}  // namespace
}  // namespace zarvo::sandbox
