#include <gtest/gtest.h>

#include "runner_fixture.h"

namespace zarvo::sandbox {
namespace {

using testing::RunDir;

TEST(SandboxProcess, RunsScriptAndAnswersBridgeCalls) {
  RunDir dir;
  commands::ai::McpCodeModeServerBinding server;
  server.namespace_name = "Weather";
  commands::ai::McpCodeModeToolBinding tool;
  tool.binding = "Weather.forecast";
  tool.member = "forecast";
  tool.namespace_name = "Weather";
  tool.runtime_name = "Weather__forecast";
  tool.remote_name = "forecast";
  tool.server_id = "srv";
  tool.executable = true;
  server.tools.push_back(tool);
  auto request = dir.node_request(build_main_mjs({server}, "const a = await Weather.forecast({ city: 'Oslo' });\n"
                                                          "console.log('plain line');\n"
                                                          "return a;"),
                                  SandboxOsHardeningMode::BestEffort);
  ASSERT_FALSE(request.launch.program.empty());
  request.on_call = [tool](const McpBridgeCall& call, const framework::CancellationToken&) {
    return bridge_success_response(call.id, tool, json::Json{{"structuredContent", {{"temp", call.args["city"]}}}},
                                   call.args);
  };
  auto outcome = run_sandbox_process(request);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->exit_code, 0) << outcome->stderr_text;
  EXPECT_EQ(outcome->stdout_text, "plain line\n{\"temp\":\"Oslo\"}\n");
  ASSERT_EQ(outcome->mcp_calls.size(), 1u);
  EXPECT_EQ(outcome->mcp_calls[0].binding, "Weather.forecast");
  EXPECT_TRUE(outcome->hardening.active);
}

}  // namespace
}  // namespace zarvo::sandbox
