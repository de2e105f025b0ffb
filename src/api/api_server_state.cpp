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
constexpr const char* SHUTTING_DOWN = "API server is shutting down";

// Takes the running server out of the slot and closes its listener and its
// idle connections outside the slot's lock: a kept-alive connection opened
// with the old key must not go on serving after a stop or a new key.
void take_out_running(ApiServerState::ServerSlot& slot) {
  std::shared_ptr<ApiHttpServer> running;
  {
    std::lock_guard lock(slot.mutex);
    running = std::exchange(slot.server, nullptr);
    if (!running) return;
    slot.stopped_port = running->port();
  }
  running->stop_accepting();
  running->close_connections();
}
}  // namespace

std::expected<void, std::string> start_api_server(ApiServerState& state, framework::AppHandle& app) {
  auto& slot = *state.server;
  // One start or stop at a time. The slot's own lock is taken only to swap
  // the server, never across the bind, which may wait out the old listener:
  // asking whether the server runs, or the end of the process, never waits
  // behind a restart.
  std::lock_guard turn(slot.turn);
  {
    std::lock_guard lock(slot.mutex);
    if (slot.shut_down) return std::unexpected(std::string(SHUTTING_DOWN));
  }
  take_out_running(slot);
  ApiServerConfig config;
  {
    std::lock_guard lock(state.config->mutex);
    config = state.config->config;
  }
  if (!config.enabled) return std::unexpected(std::string("API server is not enabled"));
  logger::log_info(LogType::System, fmt::format("Starting API server on port {}", config.port));
  logger::log_info(LogType::System, fmt::format("Starting API server on http://127.0.0.1:{}", config.port));
  std::chrono::milliseconds grace{0};
  {
    std::lock_guard lock(slot.mutex);
    if (slot.stopped_port == config.port) grace = RESTART_GRACE;
  }
  // Bound here rather than in a background task, so that a port in use is
  // the command's answer and the slot stays empty.
  auto server = ApiHttpServer::start(make_api_router_state(app, config.api_key), config.port, {}, grace);
  if (!server) {
    logger::log_error(LogType::System, server.error());
    return std::unexpected(server.error());
  }
  {
    std::lock_guard lock(slot.mutex);
    if (!slot.shut_down) {
      logger::log_info(LogType::System, fmt::format("API server listening on http://127.0.0.1:{}", config.port));
      std::erase_if(slot.started, [](const auto& weak) { return weak.expired(); });
      slot.started.push_back(*server);
      slot.server = std::move(*server);
      return {};
    }
  }
  // The process ended its servers while this one was being bound.
  (*server)->stop_accepting();
  (*server)->shutdown();
  return std::unexpected(std::string(SHUTTING_DOWN));
}

void stop_api_server(ApiServerState& state) {
  std::lock_guard turn(state.server->turn);
  {
    std::lock_guard lock(state.server->mutex);
    if (!state.server->server) return;
  }
  logger::log_info(LogType::System, "Stopping API server");
  take_out_running(*state.server);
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
    state.server->shut_down = true;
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
  // The listener first: its pending accept holds the server, and must end
  // before the I/O threads stop, or the server keeps itself alive.
  for (auto& server : servers) {
    server->stop_accepting();
    server->shutdown();
  }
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
