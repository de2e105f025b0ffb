#pragma once
// The records of one tool call: the executor a run builds once, the context
// of each call, the call and its one result.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/runtime_assembly/sandbox_policy.h"
#include "json/json.h"

namespace zarvo::framework {
class AppHandle;
class CancellationToken;
}  // namespace zarvo::framework

namespace zarvo::api {
class McpServerAccess;
}

namespace zarvo::commands::agent::core {

// One tool definition of a run's configuration: "type", "function" {"name",
// "description", "parameters"}, optional "server_id" and "trusted".
struct ToolDefinition {
  std::string name;
  std::optional<std::string> server_id;
  std::optional<bool> trusted;
  json::Json definition;  // as the snapshot holds it
};

// The executor's two waits on outsiders: an MCP server that is still
// connecting is looked at every 100 ms, 50 times at most (about 5 s), and the
// page has 30 s to answer a tool search.
inline constexpr std::chrono::milliseconds MCP_CONNECT_POLL{100};
inline constexpr int MCP_CONNECT_POLLS = 50;
inline constexpr std::chrono::milliseconds TOOL_SEARCH_TIMEOUT{30000};

// The time those waits pass in. The system's by default; a test gives its own
// so that the real 5 s and 30 s pass without waiting for them.
class ToolWaitClock {
 public:
  virtual ~ToolWaitClock() = default;
  // Sleeps `duration`, less when `token` (may be null) fires; true when it did.
  virtual bool sleep(std::chrono::milliseconds duration, const framework::CancellationToken* token) const;
  // Waits under `lock` on `changed` until `ready` holds or `limit` has passed;
  // answers `ready()` at the end.
  virtual bool wait(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                    std::chrono::milliseconds limit, const std::function<bool()>& ready) const;
};
const ToolWaitClock& system_tool_wait_clock();

// One per run of the provider loop; tool calls only borrow it.
struct AppToolExecutor {
  const framework::AppHandle* app = nullptr;  // null in tests without an application
  std::vector<ToolDefinition> tools;
  std::vector<std::string> trusted_folders;
  std::optional<std::string> conversation_id;
  std::optional<json::Json> code_mode_catalog;
  std::map<std::string, std::string, std::less<>> tool_servers;
  std::map<std::string, bool, std::less<>> tool_trust;
  // The MCP servers the calls reach; none: every MCP call fails "not found".
  std::shared_ptr<api::McpServerAccess> mcp;
  const ToolWaitClock* clock = nullptr;  // null: the system's
  const ToolWaitClock& wait_clock() const { return clock ? *clock : system_tool_wait_clock(); }
};

// What the provider loop knows of one call beyond its name and arguments.
// Secrets are resolved when the call runs; the stored snapshot holds none.
struct ToolCallContext {
  std::optional<std::string> tool_execution_id;
  std::optional<std::string> run_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> conversation_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> assistant_id;
  std::optional<std::string> initiating_message_id;
  std::optional<std::string> openai_api_key;
  std::optional<std::string> openrouter_api_key;
  std::optional<api::SandboxPolicy> sandbox_policy;
  // The run's image generation settings; the key is read when the call runs.
  std::optional<std::string> image_generation_model;
  std::optional<std::string> image_generation_api_key;
  std::optional<std::string> image_generation_backend;
  bool approval_granted = false;
};

struct NativeToolCall {
  std::string call_id;
  std::string tool_name;  // as the model wrote it
  std::string server_id;  // "zarvo", "unknown" or an MCP server id
  json::Json arguments;
};

struct NativeToolResult {
  std::string call_id;
  std::string tool_name;
  json::Json output;
  bool is_error = false;
};

inline constexpr std::string_view NATIVE_CALL_ID_PREFIX = "native-call-";

// The failure shape of the built-in tools: the message as "Error: " text
// content, as "error" and inside "structuredContent" with code "TOOL_ERROR".
NativeToolResult tool_error_result(std::string call_id, std::string tool_name, const std::string& message);

}  // namespace zarvo::commands::agent::core
