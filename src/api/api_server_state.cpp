#include "api/api_server_state.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "framework/app_handle.h"
#include "framework/managed_state.h"
#include "logger/logger.h"

namespace zarvo::api {

void hydrate_api_server(framework::AppHandle& app) {
  using logger::LogType;
  auto dir = app.app_data_dir();
  if (!dir) {
    logger::log_warning(LogType::System,
                        fmt::format("Skipping API server hydration; failed to resolve app data dir: {}", dir.error()));
    return;
  }
  auto state = app.state().get<ApiServerState>();
  if (!state) return;
  std::ifstream in(*dir / "api-server.json");
  if (!in) return;  // never saved: the start configuration stays
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = json::parse(text.str());
  auto config = parsed ? json::read<ApiServerConfig>(*parsed) : std::unexpected(parsed.error());
  if (!config) {
    logger::log_warning(LogType::System, fmt::format("Failed to load persisted API server config: {}", config.error()));
    return;
  }
  {
    std::lock_guard lock(state->config->mutex);
    state->config->config = *config;
  }
  if (config->enabled) {
    logger::log_warning(LogType::System, "Failed to auto-start API server: the local HTTP API is not built yet");
  }
}

}  // namespace zarvo::api
