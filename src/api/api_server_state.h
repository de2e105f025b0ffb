#pragma once
// Managed state of the local HTTP API: the running server and the settings in force.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace zarvo::framework {
class AppHandle;
}

namespace zarvo::api {

struct ApiServerConfig {
  bool enabled = false;
  std::uint16_t port = 21137;
  std::optional<std::string> api_key;
};

class ApiHttpServer;  // the listener and its connections (api_http_server.h)

struct ApiServerState {
  struct ServerSlot {
    // Held by a start or a stop for its whole length, the bind included.
    std::mutex turn;
    // Guards the fields below; never held across a bind.
    std::mutex mutex;
    // The running server; empty when none was started since the last stop.
    std::shared_ptr<ApiHttpServer> server;
    // The port of the last server stopped: binding it again may have to wait
    // for the old listener to be gone.
    std::optional<std::uint16_t> stopped_port;
    // Every server started, stopped ones included while their connections
    // drain, so that the end of the process can close them all.
    std::vector<std::weak_ptr<ApiHttpServer>> started;
    // Set by the end of the process: a start that binds after it closes its
    // own server again.
    bool shut_down = false;
  };
  struct ConfigSlot {
    std::mutex mutex;
    ApiServerConfig config;
  };
  std::shared_ptr<ServerSlot> server = std::make_shared<ServerSlot>();
  std::shared_ptr<ConfigSlot> config = std::make_shared<ConfigSlot>();
};

// Loads "api-server.json" of the data folder into the state and starts the
// server when it is enabled; started as a task by the setup hook, which does
// not wait for it.
void hydrate_api_server(framework::AppHandle& app);

// Binds 127.0.0.1 on the configured port and serves; a running server is
// stopped first. Fails with "API server is not enabled", the bind error, or
// "API server is shutting down" once the process has ended its servers.
std::expected<void, std::string> start_api_server(ApiServerState& state, framework::AppHandle& app);
// Closes the listener before it returns (so a new start can bind at once)
// and the idle connections; an answer being prepared ends its connection.
void stop_api_server(ApiServerState& state);
bool api_server_is_running(ApiServerState& state);
// At the end of the process: every server's connections closed and its
// threads joined, before the runtime they hand work to goes away.
void shutdown_api_servers(ApiServerState& state);

}  // namespace zarvo::api

template <>
struct zarvo::json::Record<zarvo::api::ApiServerConfig> {
  static constexpr auto layout = record<zarvo::api::ApiServerConfig>(
      "ApiServerConfig", field("enabled", &zarvo::api::ApiServerConfig::enabled),
      field("port", &zarvo::api::ApiServerConfig::port), field("apiKey", &zarvo::api::ApiServerConfig::api_key));
};
