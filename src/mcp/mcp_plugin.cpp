#include "mcp/mcp_plugin.h"

#include "framework/async_runtime.h"
#include "framework/event_loop.h"
#include "mcp/client_handler.h"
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
  // It cancels every server's calls, whatever conversation they serve.
  plugin.ungranted = {"cancel_mcp_requests"};
  plugin.setup = [](framework::AppHandle& app) {
    augment_path();
    // Before any child process: a passphrase for the secret file leaves the
    // environment here.
    SecretStore::configure_from_environment();
    app.state().manage(std::make_shared<MCPServerState>());
    app.state().manage(std::make_shared<McpConnections>());
    app.state().manage(std::make_shared<McpSamplingState>());
    // A task nothing waits for. It runs on the async runtime rather than a
    // thread of its own, so that it has ended (the runtime joins its
    // workers) before the process's exit tears anything down; and it starts
    // once the loop has run the application's setup hook (queued after this
    // step), so its dozens of probe processes never slow the start-up.
    framework::AppHandle* handle = &app;
    app.loop().post([handle] {
      handle->loop().post([handle] { handle->runtime().spawn([] { start_secure_runtime_resolver(); }); });
    });
  };
  return plugin;
}

}  // namespace zarvo::mcp
