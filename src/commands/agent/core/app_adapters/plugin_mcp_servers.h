#pragma once
// The MCP plugin's live servers seen through the narrow interface that run
// assembly and the tool executor use: one adapter for both.
#include <memory>

#include "api/runtime_assembly/mcp_catalog.h"

namespace zarvo::framework {
class AppHandle;
}

namespace zarvo::commands::agent::core {

// The servers of the application's MCP plugin; null when the plugin's state
// is not managed (a process without it).
std::shared_ptr<api::McpServerAccess> plugin_mcp_servers(framework::AppHandle& app);

}  // namespace zarvo::commands::agent::core
