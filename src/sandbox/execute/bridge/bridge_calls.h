#pragma once
// The host side of the calls sandboxed code makes through its loaded
// bindings: refuses bindings that are not loaded or not executable, serves the
// skill functions from the execution's skill packages, and calls MCP tools on
// their servers under the id "sandbox:" + execution id + ":" + call id, with
// the run's cancellation attached.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/ai/code_mode_records.h"
#include "framework/cancellation.h"
#include "sandbox/execute/bridge/bridge_protocol.h"

namespace zarvo::api {
class McpServerAccess;
}

namespace zarvo::sandbox {

struct BridgeCallContext {
  // The servers; absent: every MCP tool answers "Server {} not found".
  std::shared_ptr<api::McpServerAccess> mcp;
  std::string execution_id;
  std::optional<std::string> conversation_id;
  std::vector<commands::ai::McpCodeModeToolBinding> tools;  // the loaded bindings
  std::vector<commands::ai::McpCodeModeSkillPackage> skills;
  // The application data folder (skill package files live under
  // "config/skills"), or why it could not be resolved.
  std::optional<std::filesystem::path> app_data_dir;
  std::string app_data_error;
  // The application's count of outside work, held by every copy of the
  // handler: a call the finished run left unwinding reaches the application
  // through the servers, so the exit waits for it. Null without an application.
  std::shared_ptr<void> exit_count;
  // Waiting for a server that is connecting: polls and the pause between them.
  int connect_polls = 50;
  std::chrono::milliseconds connect_poll{100};
};

std::string mcp_bridge_call_id(std::string_view execution_id, std::string_view call_id);

// Answers one call; never fails as a whole.
McpBridgeResponse handle_bridge_call(const BridgeCallContext& context, const McpBridgeCall& call,
                                     const framework::CancellationToken& cancel);

// The handler a run answers its calls with; it keeps the context alive for
// calls that finish after the run.
std::function<McpBridgeResponse(const McpBridgeCall&, const framework::CancellationToken&)> make_bridge_call_handler(
    std::shared_ptr<const BridgeCallContext> context);

}  // namespace zarvo::sandbox
