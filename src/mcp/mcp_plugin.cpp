#include "mcp/mcp_plugin.h"

namespace zarvo::mcp {

framework::Plugin build_mcp_plugin() {
  framework::Plugin plugin;
  plugin.name = "mcp";
  plugin.setup = [](framework::AppHandle& app) { app.state().manage(std::make_shared<MCPServerState>()); };
  return plugin;
}

}  // namespace zarvo::mcp
