#pragma once
// The "mcp" plugin's commands for the server registry, connections and tools.
#include "framework/app_handle.h"
#include "framework/command_router.h"

namespace zarvo::mcp {

void register_connection_commands(framework::CommandRouter& commands);
// Ends every connection attempt and server process (the application exits).
void cleanup_mcp_servers_on_exit(framework::AppHandle& app);
// The page's input has ended: the tool calls in flight end as cancelled
// (their servers are told) instead of holding up the exit until they answer.
void cancel_mcp_calls_at_input_end(framework::AppHandle& app);

}  // namespace zarvo::mcp
