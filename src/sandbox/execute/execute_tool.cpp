#include "sandbox/execute/execute_tool.h"

#include "api/runtime_assembly/mcp_catalog.h"
#include "api/runtime_assembly/sandbox_policy.h"
#include "api/runtime_assembly/settings_stores.h"
#include "commands/agent/core/app_adapters/native_dispatch.h"
#include "json/record.h"
#include "sandbox/execute/execute.h"
#include "sandbox/execute/result.h"

namespace zarvo::sandbox {

namespace core = commands::agent::core;

namespace {

core::NativeToolResult run_sandbox_tool(const framework::AppHandle& app, core::NativeToolInvocation& call,
                                        const char* mode) {
  auto fail = [&](const std::string& message) { return core::tool_error_result(call.call_id, call.tool_name, message); };
  auto input = json::read<SandboxExecuteInput>(call.arguments);
  if (!input) return fail(input.error());
  if (input->policy_override && !input->policy_override->is_null()) {
    // An override may only narrow the run's policy; until that narrowing is
    // applied here, a call that asks for one is refused rather than run wider.
    return fail("Sandbox policy overrides are not supported by this tool yet");
  }
  const auto data_dir = app.app_data_dir();
  // The run's policy, never the model's: the call context's, else the run
  // assistant's stored one, else the default.
  json::Json policy = api::sandbox_policy_to_json(api::default_sandbox_policy());
  if (call.context.sandbox_policy) {
    policy = api::sandbox_policy_to_json(*call.context.sandbox_policy);
  } else if (call.context.assistant_id && data_dir) {
    if (auto stores = api::load_settings_stores(*data_dir)) {
      auto it = stores->assistants.find(*call.context.assistant_id);
      if (it != stores->assistants.end()) policy = api::sandbox_policy_to_json(it->second.sandbox_policy);
    }
  }
  input->policy = policy;
  input->policy_override.reset();
  input->assistant_id = call.context.assistant_id;
  input->conversation_id = call.context.conversation_id ? call.context.conversation_id : call.executor.conversation_id;
  input->execution_id.reset();
  if (std::string_view(mode) == "bash") input->mode = "bash";

  commands::ai::McpCodeModeCatalog catalog;
  if (call.executor.code_mode_catalog) {
    if (auto read = json::read<commands::ai::McpCodeModeCatalog>(*call.executor.code_mode_catalog)) catalog = std::move(*read);
  }
  SandboxExecutionServices services;
  services.app = &app;
  services.data_dir = data_dir;
  services.mcp = call.executor.mcp ? call.executor.mcp : std::make_shared<api::NoMcpServers>();
  services.default_policy = policy;
  std::optional<framework::CancellationToken> cancel;
  if (call.token) cancel = *call.token;
  auto result = run_sandbox_execution(services, std::move(*input), catalog, cancel);
  if (!result) return fail(result.error());
  json::Json output = build_sandbox_tool_result(*result);
  output["content"] = json::Json::array({{{"type", "text"}, {"text", result->message}}});
  return {call.call_id, call.tool_name, std::move(output), !result->ok};
}

}  // namespace

void install_sandbox_execute_tool_handlers(const framework::AppHandle& app) {
  core::set_native_tool_handler("execute", [&app](core::NativeToolInvocation& call) {
    return run_sandbox_tool(app, call, "script");
  });
  core::set_native_tool_handler("zarvo_bash", [&app](core::NativeToolInvocation& call) {
    return run_sandbox_tool(app, call, "bash");
  });
}

}  // namespace zarvo::sandbox
