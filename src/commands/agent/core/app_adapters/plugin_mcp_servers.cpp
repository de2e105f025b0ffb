/*
 * Adapts the MCP connection table held in the application's managed state to the server-access
 * interface that the tool executor calls. Status queries read the table under its mutex, while
 * connecting, listing, calling and cancelling are passed on to the mcp functions. The adapter
 * keeps no state of its own beyond its handle on the table, so two adapters made for one
 * application see the same servers.
 */
#include "commands/agent/core/app_adapters/plugin_mcp_servers.h"

#include <mutex>

#include "framework/managed_state.h"
#include "mcp/mcp_connection.h"

namespace zarvo::commands::agent::core {

namespace {

class PluginMcpServers final : public api::McpServerAccess {
 public:
  PluginMcpServers(framework::AppHandle& app, std::shared_ptr<mcp::McpConnections> table)
      : app_(app), table_(std::move(table)) {}

  // Returns a snapshot copied under the table's lock, so a caller waiting for a connection has to
  // ask again to see a change.
  std::optional<api::McpServerEntry> server(const std::string& id) override {
    std::lock_guard lock(table_->mutex);
    auto it = table_->connections.find(id);
    if (it == table_->connections.end()) return std::nullopt;
    const auto& entry = it->second;
    // "Connecting" is derived, not stored: it means that the entry currently holds a connection
    // task.
    return api::McpServerEntry{entry.server_record.name, entry.server_record.enabled,
                               mcp::mcp_entry_connected(entry),
                               entry.connection_task.has_value(), entry.server_record.error};
  }

  std::expected<void, std::string> connect(const std::string& id) override {
    return mcp::connect_mcp_server(table_, &app_, id, false);
  }

  std::expected<std::vector<api::McpToolInfo>, std::string> list_tools() override {
    auto tools = mcp::list_all_mcp_tools(*table_);
    if (!tools) return std::unexpected(tools.error());
    std::vector<api::McpToolInfo> out;
    out.reserve(tools->size());
    for (auto& tool : *tools) {
      std::optional<json::Json> parameters;
      // A JSON null schema becomes an empty optional, so callers test for absence in one way only.
      if (!tool.parameters.is_null()) parameters = std::move(tool.parameters);
      out.push_back({std::move(tool.name), std::move(tool.description), std::move(parameters),
                     std::move(tool.output_schema), std::move(tool.server_id), std::move(tool.meta)});
    }
    return out;
  }

  std::expected<json::Json, std::string> call_tool(const std::string& server_id, const std::string& tool_name,
                                                   json::Json arguments, const std::string& call_id,
                                                   const std::optional<std::string>& conversation_id) override {
    return mcp::call_mcp_tool(*table_, &app_, server_id, tool_name, std::move(arguments), call_id, conversation_id);
  }

  void cancel_call(const std::string& call_id) override { mcp::cancel_mcp_tool_call(*table_, call_id); }

 private:
  // Held by reference: the application must outlive this adapter, while the table is kept alive by
  // the shared pointer.
  framework::AppHandle& app_;
  std::shared_ptr<mcp::McpConnections> table_;
};

}  // namespace

std::shared_ptr<api::McpServerAccess> plugin_mcp_servers(framework::AppHandle& app) {
  auto table = app.state().get<mcp::McpConnections>();
  if (!table) return nullptr;
  return std::make_shared<PluginMcpServers>(app, std::move(table));
}

}  // namespace zarvo::commands::agent::core
