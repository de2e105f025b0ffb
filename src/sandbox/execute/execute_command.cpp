/*
 * Turns one request from the page into a sandbox run by preparing what run_sandbox_execution
 * leaves to its caller: a settled policy, a tool catalogue and the services. The steps run in
 * sequence, and a failure in the preparation ends the command before any code starts. The handler
 * keeps nothing between calls; the data folder and the MCP access come from the application.
 */
#include "sandbox/execute/execute_command.h"

#include <fmt/format.h>

#include "api/runtime_assembly/mcp_catalog.h"
#include "api/runtime_assembly/sandbox_policy.h"
#include "framework/app_handle.h"
#include "framework/args.h"
#include "framework/managed_state.h"
#include "json/record.h"
#include "sandbox/code_mode/code_mode_catalog.h"
#include "sandbox/execute/execute.h"

namespace zarvo::sandbox {

namespace {

framework::CommandResult sandbox_execute_command(framework::Invocation& call) {
  framework::ArgReader a(call);
  auto input = a.required<SandboxExecuteInput>("input");
  if (!a) return a.failure();
  const auto data_dir = call.app->app_data_dir();
  if (!data_dir) return framework::fail(fmt::format("Failed to resolve app data dir: {}", data_dir.error()));
  // The base policy: the request's own, else the assistant's stored one
  // (a store that cannot be read, or an unknown assistant, ends the command:
  // the page asked for that assistant's rules), else the default; an
  // override only narrows it.
  api::SandboxPolicy policy = api::default_sandbox_policy();
  // A JSON null counts as no policy: with `policy` null and an assistant id given, the stored
  // policy below is used.
  if (input.policy && !input.policy->is_null()) {
    auto read = api::read_sandbox_policy(*input.policy);
    if (!read) return framework::fail(read.error());
    policy = std::move(*read);
  } else if (input.assistant_id) {
    auto stored = api::load_assistant_sandbox_policy(*data_dir, *input.assistant_id);
    if (!stored) return framework::fail(stored.error());
    policy = std::move(*stored);
  }
  if (input.policy_override && !input.policy_override->is_null()) {
    auto read = json::read<api::SandboxPolicyOverride>(*input.policy_override);
    if (!read) return framework::fail(fmt::format("Invalid sandbox policy override: {}", read.error()));
    policy = api::apply_sandbox_policy_override(policy, *read);
  }
  input.policy.reset();
  input.policy_override.reset();

  std::shared_ptr<api::McpServerAccess> mcp = call.app->state().get<api::McpServerAccess>();
  if (!mcp) mcp = std::make_shared<api::NoMcpServers>();
  auto catalog = load_assistant_code_mode_catalog(*data_dir, mcp, input.assistant_id.value_or(""));
  if (!catalog) return framework::fail(catalog.error());

  // Fields not set here keep their defaults, such as the 1 GiB disk limit.
  SandboxExecutionServices services;
  services.app = call.app;
  services.data_dir = *data_dir;
  services.mcp = mcp;
  auto result = run_sandbox_execution(services, policy, std::move(input), *catalog, std::nullopt);
  if (!result) return framework::fail(std::move(result.error()));
  // A script that exits with 1 or times out still arrives here as a value, with `ok` false inside
  // it.
  return framework::ok_value(*result);
}

}  // namespace

void register_sandbox_execute_command(framework::CommandRouter& router) {
  router.set_handler("sandbox_execute", sandbox_execute_command);
}

}  // namespace zarvo::sandbox
