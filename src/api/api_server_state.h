#pragma once
// Managed state of the local HTTP API: the running server and the settings in force.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

struct ApiServerHandle;  // defined with the server

struct ApiServerState {
  struct ServerSlot {
    std::mutex mutex;
    std::shared_ptr<ApiServerHandle> server;
  };
  struct ConfigSlot {
    std::mutex mutex;
    ApiServerConfig config;
  };
  std::shared_ptr<ServerSlot> server = std::make_shared<ServerSlot>();
  std::shared_ptr<ConfigSlot> config = std::make_shared<ConfigSlot>();
};

// Loads "api-server.json" of the data folder into the state; started as a task
// by the setup hook, which does not wait for it.
void hydrate_api_server(framework::AppHandle& app);

}  // namespace zarvo::api

template <>
struct zarvo::json::Record<zarvo::api::ApiServerConfig> {
  static constexpr auto layout = record<zarvo::api::ApiServerConfig>(
      "ApiServerConfig", field("enabled", &zarvo::api::ApiServerConfig::enabled),
      field("port", &zarvo::api::ApiServerConfig::port), field("apiKey", &zarvo::api::ApiServerConfig::api_key));
};
