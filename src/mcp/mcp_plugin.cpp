#include "mcp/mcp_plugin.h"

#include <thread>

#include "mcp/env_path.h"
#include "mcp/mcp_commands.h"
#include "mcp/mcp_connection.h"
#include "mcp/mcp_connection_commands.h"
#include "mcp/secure_runtime_resolver.h"
#include "mcp/secret_store.h"

namespace zarvo::mcp {

framework::Plugin build_mcp_plugin() {
  framework::Plugin plugin;
  plugin.name = "mcp";
  register_oauth_and_secret_commands(plugin.commands);
  register_runtime_commands(plugin.commands);
  register_bundle_commands(plugin.commands);
  register_connection_commands(plugin.commands);
  plugin.setup = [](framework::AppHandle& app) {
    augment_path();
    // Before any child process: a passphrase for the secret file leaves the
    // environment here.
    SecretStore::configure_from_environment();
    app.state().manage(std::make_shared<MCPServerState>());
    app.state().manage(std::make_shared<McpConnections>());
    // Detached: nothing waits for it, not even the exit (what it touches
    // lives to the end of the process).
    std::thread([] { start_secure_runtime_resolver(); }).detach();
  };
  return plugin;
}

}  // namespace zarvo::mcp
