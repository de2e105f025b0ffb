#pragma once
// The "mcp" plugin's commands for the server registry, connections and tools.
#include "framework/app_handle.h"
#include "framework/command_router.h"

namespace zarvo::mcp {

void register_connection_commands(framework::CommandRouter& commands);
// Ends every connection attempt and server process (the application exits).
void cleanup_mcp_servers_on_exit(framework::AppHandle& app);

}  // namespace zarvo::mcp
