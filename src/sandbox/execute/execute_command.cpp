#include "sandbox/execute/execute_command.h"

#include <fmt/format.h>

#include "api/runtime_assembly/mcp_catalog.h"
#include "api/runtime_assembly/sandbox_policy.h"
#include "api/runtime_assembly/settings_stores.h"
#include "framework/app_handle.h"
#include "framework/args.h"
#include "framework/managed_state.h"
#include "sandbox/execute/execute.h"
#include "util/text.h"

namespace zarvo::sandbox {

namespace {

framework::CommandResult sandbox_execute_command(framework::Invocation& call) {
  framework::ArgReader a(call);
  auto input = a.required<SandboxExecuteInput>("input");
  if (!a) return a.failure();
  const auto data_dir = call.app->app_data_dir();
  if (!data_dir) return framework::fail(fmt::format("Failed to resolve app data dir: {}", data_dir.error()));
  auto stores = api::load_settings_stores(*data_dir);
  if (!stores) return framework::fail(stores.error());

  // The base policy: the request's own, else the assistant's stored one.
  json::Json policy = api::sandbox_policy_to_json(api::default_sandbox_policy());
  if (input.policy) {
    auto read = api::read_sandbox_policy(*input.policy);
    if (!read) return framework::fail(read.error());
    policy = api::sandbox_policy_to_json(*read);
  } else if (input.assistant_id) {
    auto it = stores->assistants.find(*input.assistant_id);
    if (it == stores->assistants.end()) {
      return framework::fail(fmt::format("Assistant not found for sandbox policy: {}", *input.assistant_id));
    }
    policy = api::sandbox_policy_to_json(it->second.sandbox_policy);
  }
  if (input.policy_override && !input.policy_override->is_null()) {
    // Narrowing by an override is not applied here yet; running under the
    // wider base policy instead would widen what the caller asked for.
    return framework::fail(std::string("Sandbox policy overrides are not supported by this command yet"));
  }
  input.policy = policy;
  input.policy_override.reset();

  const std::string assistant_id(util::trim_unicode(input.assistant_id.value_or("")));
  if (assistant_id.empty()) return framework::fail(std::string("assistantId is required for sandbox code-mode tools"));
  auto assistant = stores->assistants.find(assistant_id);
  if (assistant == stores->assistants.end()) {
    return framework::fail(fmt::format("Assistant not found for sandbox code mode: {}", assistant_id));
  }
  std::shared_ptr<api::McpServerAccess> mcp = call.app->state().get<api::McpServerAccess>();
  if (!mcp) mcp = std::make_shared<api::NoMcpServers>();
  auto catalog = api::load_code_mode_catalog(assistant->second, mcp, api::McpCatalogTiming{});
  if (!catalog) return framework::fail(catalog.error());

  SandboxExecutionServices services;
  services.app = call.app;
  services.data_dir = *data_dir;
  services.mcp = mcp;
  services.default_policy = api::sandbox_policy_to_json(api::default_sandbox_policy());
  auto result = run_sandbox_execution(services, std::move(input), *catalog, std::nullopt);
  if (!result) return framework::fail(std::move(result.error()));
  return framework::ok_value(*result);
}

}  // namespace

void register_sandbox_execute_command(framework::CommandRouter& router) {
  router.set_handler("sandbox_execute", sandbox_execute_command);
}

}  // namespace zarvo::sandbox
