#include "mcp/mcp_plugin.h"

#include "mcp/mcp_commands.h"
#include "mcp/secret_store.h"

namespace zarvo::mcp {

framework::Plugin build_mcp_plugin() {
  framework::Plugin plugin;
  plugin.name = "mcp";
  register_oauth_and_secret_commands(plugin.commands);
  plugin.setup = [](framework::AppHandle& app) {
    // Before any child process: a passphrase for the secret file leaves the
    // environment here.
    SecretStore::configure_from_environment();
    app.state().manage(std::make_shared<MCPServerState>());
  };
  return plugin;
}

}  // namespace zarvo::mcp
