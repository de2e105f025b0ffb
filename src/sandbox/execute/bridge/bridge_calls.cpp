#include "sandbox/execute/bridge/bridge_calls.h"

#include <fmt/format.h>

#include "api/runtime_assembly/mcp_catalog.h"
#include "mcp/mcp_tool_result.h"
#include "sandbox/execute/bridge/skill_calls.h"

namespace zarvo::sandbox {

namespace {

constexpr std::string_view kCancelled = "Sandbox execution cancelled";

// Nothing on success, else the text the call is answered with.
std::optional<std::string> ensure_server_connected(const BridgeCallContext& context, const std::string& server_id,
                                                   const framework::CancellationToken& cancel) {
  auto& mcp = *context.mcp;
  auto entry = mcp.server(server_id);
  if (!entry) return fmt::format("Server {} not found", server_id);
  if (!entry->enabled) return fmt::format("Server {} is disabled", server_id);
  if (entry->connected) return std::nullopt;
  if (auto started = mcp.connect(server_id); !started) return started.error();
  for (int poll = 0; poll < context.connect_polls; ++poll) {
    auto now = mcp.server(server_id);
    if (!now) return fmt::format("Server {} not found", server_id);
    if (now->connected) return std::nullopt;
    if (!now->connecting) return now->last_error.value_or("Server failed to connect");
    if (cancel.wait_for(context.connect_poll)) return std::string(kCancelled);
  }
  auto last = mcp.server(server_id);
  return last && last->last_error ? *last->last_error : std::string("Server connection timed out");
}

}  // namespace

std::string mcp_bridge_call_id(std::string_view execution_id, std::string_view call_id) {
  return fmt::format("sandbox:{}:{}", execution_id, call_id);
}

McpBridgeResponse handle_bridge_call(const BridgeCallContext& context, const McpBridgeCall& call,
                                     const framework::CancellationToken& cancel) {
  const commands::ai::McpCodeModeToolBinding* binding = nullptr;
  for (const auto& tool : context.tools) {
    if (tool.runtime_name == call.runtime_name) {
      binding = &tool;
      break;
    }
  }
  if (!binding) return bridge_error_response(call.id, nullptr, "MCP binding is not loaded for this execute call");
  if (!binding->executable) return bridge_error_response(call.id, binding, "MCP binding requires confirmation");
  if (binding->skill) {
    return handle_skill_bridge_call(call, *binding, *binding->skill, context.skills, context.app_data_dir,
                                    context.app_data_error);
  }
  if (!call.args.is_object()) return bridge_error_response(call.id, binding, "MCP tool arguments must be a JSON object");
  if (cancel.is_cancelled()) return bridge_error_response(call.id, binding, std::string(kCancelled));
  const std::string call_id = mcp_bridge_call_id(context.execution_id, call.id);
  if (!context.mcp) return bridge_error_response(call.id, binding, fmt::format("Server {} not found", binding->server_id));
  if (auto problem = ensure_server_connected(context, binding->server_id, cancel)) {
    return bridge_error_response(call.id, binding, *problem);
  }
  // A cancelled run stops the call on its server, not only here.
  auto mcp = context.mcp;
  auto hook = cancel.on_cancel([mcp, call_id] { mcp->cancel_call(call_id); });
  auto answered = mcp->call_tool(binding->server_id, binding->remote_name, call.args, call_id, context.conversation_id);
  cancel.remove_callback(hook);
  if (cancel.is_cancelled()) return bridge_error_response(call.id, binding, std::string(kCancelled));
  if (!answered) return bridge_error_response(call.id, binding, answered.error());
  // A result in the failure form (the tool said so, or the server was lost
  // on the way) is the call's failure: the code's promise rejects with its
  // text rather than resolving with a value that looks like an answer.
  if (mcp::tool_result_is_error(*answered)) {
    auto failed = bridge_error_response(call.id, binding, mcp::tool_result_failure_text(*answered));
    failed.tool_input = call.args;
    failed.result = std::move(*answered);
    return failed;
  }
  return bridge_success_response(call.id, *binding, std::move(*answered), call.args);
}

std::function<McpBridgeResponse(const McpBridgeCall&, const framework::CancellationToken&)> make_bridge_call_handler(
    std::shared_ptr<const BridgeCallContext> context) {
  return [context](const McpBridgeCall& call, const framework::CancellationToken& cancel) {
    return handle_bridge_call(*context, call, cancel);
  };
}

}  // namespace zarvo::sandbox
