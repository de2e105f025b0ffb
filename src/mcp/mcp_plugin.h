#pragma once
// The program's own "mcp" plugin: its command table and its set-up step.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "framework/application.h"
#include "mcp/oauth_client.h"

namespace zarvo::mcp {

struct KeyValuePair {
  std::string key;
  std::string value;
};

// The configured-server record (read and written by mcp_server.h).
struct MCPServer {
  std::string id;
  std::string name;
  std::optional<std::string> url;
  std::optional<std::vector<std::string>> oauth_scopes;
  std::optional<std::string> oauth_redirect_uri;
  std::string type = "stdio";
  std::optional<std::string> command{};
  std::optional<std::string> script_path{};
  std::optional<std::string> cwd{};
  std::optional<std::vector<std::string>> args{};
  std::optional<std::vector<KeyValuePair>> env{};
  std::optional<std::vector<KeyValuePair>> headers{};
  bool connected = false;
  bool enabled = true;
  std::optional<std::string> error{};
  std::optional<std::string> instructions{};
  std::string version{};
  std::optional<bool> use_oauth{};
  std::optional<std::string> oauth_env_access_token{};
  std::optional<std::string> oauth_env_refresh_token{};
  std::optional<std::string> oauth_env_client_id{};
  std::optional<std::string> oauth_env_expires_in{};
};

// One server's live OAuth state; its lock is held across the network
// exchanges of one flow step, so a second callback for the same server waits.
struct OAuthSlot {
  std::mutex mutex;
  std::unique_ptr<OAuthState> state;
};

// Managed state of the plugin: the server registry and the OAuth flows.
struct MCPServerState {
  std::mutex servers_mutex;
  std::map<std::string, MCPServer> servers;

  std::mutex oauth_states_mutex;
  std::map<std::string, std::shared_ptr<OAuthSlot>> oauth_states;

  std::mutex csrf_mutex;
  std::map<std::string, std::string> oauth_csrf_to_server;

  std::mutex processed_mutex;
  std::set<std::string> processed_csrf_tokens;

  std::optional<MCPServer> find_server(const std::string& id);
  std::shared_ptr<OAuthSlot> find_slot(const std::string& id);
};

framework::Plugin build_mcp_plugin();

}  // namespace zarvo::mcp
