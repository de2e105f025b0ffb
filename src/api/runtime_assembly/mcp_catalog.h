#pragma once
// The MCP side of a run's configuration: the servers the assistant enables,
// connected in parallel within a budget of their own, and the code-mode
// catalogue of their tools. A slow or broken server never stops the assembly:
// every failure, the budget's expiry included, becomes the catalogue warning.
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/runtime_assembly/prompt_context.h"
#include "api/runtime_assembly/settings_stores.h"
#include "api/runtime_assembly/tool_selection.h"

namespace zarvo::api {

// One configured server as the registry knows it.
struct McpServerEntry {
  std::string name;
  bool enabled = false;
  bool connected = false;
  bool connecting = false;
  std::optional<std::string> last_error;
};

// The narrow view of the MCP connections that the run configuration needs.
// Calls may come from several threads at once.
class McpServerAccess {
 public:
  virtual ~McpServerAccess() = default;
  // The server's entry, or nothing for an id the registry does not know.
  virtual std::optional<McpServerEntry> server(const std::string& id) = 0;
  // Starts connecting the server; the connection stays open afterwards.
  virtual std::expected<void, std::string> connect(const std::string& id) = 0;
  // The tools of every connected server.
  virtual std::expected<std::vector<McpToolInfo>, std::string> list_tools() = 0;
  // Calls a tool of a connected server under `call_id` (which `cancel_call`
  // stops): the result object, or the text of a call that could not start.
  virtual std::expected<json::Json, std::string> call_tool(const std::string& server_id, const std::string& tool_name,
                                                           json::Json arguments, const std::string& call_id,
                                                           const std::optional<std::string>& conversation_id) {
    return std::unexpected("Server " + server_id + " not found");
  }
  virtual void cancel_call(const std::string& call_id) {}
};

// No server configured and none connected (a process without the MCP plugin).
class NoMcpServers final : public McpServerAccess {
 public:
  std::optional<McpServerEntry> server(const std::string&) override { return std::nullopt; }
  std::expected<void, std::string> connect(const std::string& id) override {
    return std::unexpected("Server " + id + " not found in backend map.");
  }
  std::expected<std::vector<McpToolInfo>, std::string> list_tools() override { return std::vector<McpToolInfo>{}; }
};

struct McpCatalogTiming {
  std::chrono::milliseconds budget{5000};   // the whole catalogue load
  std::chrono::milliseconds poll{100};      // between looks at a connecting server
  int max_polls = 50;
};

// A text as a JavaScript identifier: ASCII letters, digits, "_" and "$" kept,
// runs of anything else one "_", never empty ("mcp"), never a leading digit.
std::string code_mode_identifier(std::string_view text);
json::Json default_code_mode_input_schema();

// Names bindings whose base fields are filled (namespace from the server
// label, member from the remote name, numbered apart within the catalogue),
// sorts them by server label and runtime name, and groups them by server.
McpCodeModeCatalog assemble_code_mode_catalog(std::vector<commands::ai::McpCodeModeToolBinding> bindings);

// The assistant's form: only tools of its enabled servers (`settings` holds
// the enabled ones), each executable when the assistant trusts it by name.
McpCodeModeCatalog build_code_mode_catalog(const std::vector<McpToolInfo>& tools,
                                           const std::map<std::string, PersistedAssistantMcpServerSetting>& settings,
                                           const std::map<std::string, std::string>& server_names);
// Every listed tool, all executable (the page's catalogue of all servers).
McpCodeModeCatalog build_code_mode_catalog_without_assistant(const std::vector<McpToolInfo>& tools,
                                                             const std::map<std::string, std::string>& server_names);

// The catalogue of the assistant's enabled servers, or the warning text.
std::expected<McpCodeModeCatalog, std::string> load_code_mode_catalog(const PersistedAssistant& assistant,
                                                                      std::shared_ptr<McpServerAccess> mcp,
                                                                      const McpCatalogTiming& timing);

}  // namespace zarvo::api
