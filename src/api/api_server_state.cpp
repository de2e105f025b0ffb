#include "api/api_server_state.h"

#include <chrono>

#include <fmt/format.h>

#include "api/api_http_server.h"
#include "api/api_router.h"
#include "api/api_server_config.h"
#include "framework/app_handle.h"
#include "framework/managed_state.h"
#include "logger/logger.h"

namespace zarvo::api {

using logger::LogType;

namespace {
// How long a restart on the same port waits for the old listener to close.
constexpr std::chrono::milliseconds RESTART_GRACE{1000};
}  // namespace

std::expected<void, std::string> start_api_server(ApiServerState& state, framework::AppHandle& app) {
  std::lock_guard slot(state.server->mutex);
  if (auto running = std::exchange(state.server->server, nullptr)) {
    running->stop_accepting();
    state.server->stopped_port = running->port();
  }
  ApiServerConfig config;
  {
    std::lock_guard lock(state.config->mutex);
    config = state.config->config;
  }
  if (!config.enabled) return std::unexpected(std::string("API server is not enabled"));
  logger::log_info(LogType::System, fmt::format("Starting API server on port {}", config.port));
  logger::log_info(LogType::System, fmt::format("Starting API server on http://127.0.0.1:{}", config.port));
  // Bound here rather than in a background task, so that a port in use is
  // the command's answer and the slot stays empty.
  const auto grace = state.server->stopped_port == config.port ? RESTART_GRACE : std::chrono::milliseconds{0};
  auto server = ApiHttpServer::start(make_api_router_state(app, config.api_key), config.port, {}, grace);
  if (!server) {
    logger::log_error(LogType::System, server.error());
    return std::unexpected(server.error());
  }
  logger::log_info(LogType::System, fmt::format("API server listening on http://127.0.0.1:{}", config.port));
  std::erase_if(state.server->started, [](const auto& weak) { return weak.expired(); });
  state.server->started.push_back(*server);
  state.server->server = std::move(*server);
  return {};
}

void stop_api_server(ApiServerState& state) {
  std::lock_guard slot(state.server->mutex);
  auto running = std::exchange(state.server->server, nullptr);
  if (!running) return;
  logger::log_info(LogType::System, "Stopping API server");
  running->stop_accepting();
  state.server->stopped_port = running->port();
  logger::log_info(LogType::System, "API server shutting down");
}

bool api_server_is_running(ApiServerState& state) {
  std::lock_guard slot(state.server->mutex);
  return state.server->server != nullptr;
}

void shutdown_api_servers(ApiServerState& state) {
  std::vector<std::shared_ptr<ApiHttpServer>> servers;
  {
    std::lock_guard slot(state.server->mutex);
    state.server->server.reset();
    for (auto& weak : state.server->started) {
      if (auto server = weak.lock()) servers.push_back(std::move(server));
    }
    state.server->started.clear();
  }
  // Kept for the rest of the process: a connection still referenced by work
  // in flight must never outlive its I/O context.
  static std::mutex kept_mutex;
  static std::vector<std::shared_ptr<ApiHttpServer>> kept;
  for (auto& server : servers) server->shutdown();
  std::lock_guard lock(kept_mutex);
  kept.insert(kept.end(), servers.begin(), servers.end());
}

void hydrate_api_server(framework::AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) {
    logger::log_warning(LogType::System,
                        fmt::format("Skipping API server hydration; failed to resolve app data dir: {}", dir.error()));
    return;
  }
  auto state = app.state().get<ApiServerState>();
  if (!state) return;
  auto loaded = load_api_server_config(*dir);
  if (!loaded) {
    logger::log_warning(LogType::System, fmt::format("Failed to load persisted API server config: {}", loaded.error()));
    return;
  }
  if (!*loaded) return;  // never saved: the defaults stay
  {
    std::lock_guard lock(state->config->mutex);
    state->config->config = **loaded;
  }
  if (!(*loaded)->enabled) return;
  if (auto started = start_api_server(*state, app); !started) {
    logger::log_warning(LogType::System, fmt::format("Failed to auto-start API server: {}", started.error()));
  }
}

}  // namespace zarvo::api
