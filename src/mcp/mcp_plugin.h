#pragma once
// The program's own "mcp" plugin: its command table and its set-up step.
#include "framework/application.h"

namespace zarvo::mcp {

// Managed state of the plugin: the server registry and live connections.
struct MCPServerState {};

framework::Plugin build_mcp_plugin();

}  // namespace zarvo::mcp
