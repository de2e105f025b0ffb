/*
 * Lets the page read and change the local API server's settings, start and stop the server, and
 * make a key. The handlers share one ApiServerState from the app's managed state, and its config
 * is read or written under the config's own mutex. New settings are put in memory first, then
 * saved, and then the server is stopped and, if enabled, started again. Settings go back to the
 * page in masked form.
 */
#include "api/api_commands.h"

#include <fmt/format.h>

#include "api/api_server_config.h"
#include "api/api_server_state.h"
#include "framework/app_handle.h"
#include "framework/args.h"
#include "framework/command_router.h"
#include "framework/managed_state.h"
#include "util/text.h"

namespace zarvo::api {

namespace {

using framework::CommandResult;
using framework::Invocation;

// The state is registered at start-up, before any command can run.
std::shared_ptr<ApiServerState> api_state(Invocation& call) { return call.app->state().get<ApiServerState>(); }

// Returns a copy, so the lock is not held while the JSON is built.
ApiServerConfig current_config(ApiServerState& state) {
  std::lock_guard lock(state.config->mutex);
  return state.config->config;
}

CommandResult get_config(Invocation& call) {
  auto state = api_state(call);
  if (!state) return framework::fail("API server state is not available");
  return framework::RawJson{masked_config_json(current_config(*state))};
}

CommandResult set_config(Invocation& call) {
  framework::ArgReader args(call);
  auto enabled = args.required<bool>("enabled");
  auto port = args.required<std::uint16_t>("port");
  auto api_key = args.optional<std::string>("apiKey");
  // One check covers the three reads above; their values are not used before it.
  if (!args) return args.failure();
  auto state = api_state(call);
  if (!state) return framework::fail("API server state is not available");
  ApiServerConfig config;
  {
    std::lock_guard lock(state->config->mutex);
    auto& c = state->config->config;
    c.enabled = enabled;
    c.port = port;
    // An absent key leaves the stored one as it is, and a blank one such as "  " removes it. " k1
    // " is stored with both spaces, since trimming serves the test alone.
    if (api_key) {
      if (util::trim_unicode(*api_key).empty()) {
        c.api_key.reset();
      } else {
        c.api_key = *api_key;  // kept exactly as given, spaces included
      }
    }
    // Copied so that the file is written and the answer built without holding the lock.
    config = c;
  }
  auto dir = call.app->app_data_dir();
  if (!dir) return framework::fail(fmt::format("failed to resolve app data dir: {}", dir.error()));
  if (auto saved = save_api_server_config(*dir, config); !saved) return framework::fail(saved.error());
  // Stopped whatever `enabled` says: false leaves the server down, true starts it again after the
  // settings have changed.
  stop_api_server(*state);
  if (enabled) {
    if (auto started = start_api_server(*state, *call.app); !started) return framework::fail(started.error());
  }
  return framework::RawJson{masked_config_json(config)};
}

CommandResult start(Invocation& call) {
  auto state = api_state(call);
  if (!state) return framework::fail("API server state is not available");
  if (auto started = start_api_server(*state, *call.app); !started) return framework::fail(started.error());
  return framework::ok_null();
}

CommandResult stop(Invocation& call) {
  // Without a state there is nothing to stop, which counts as success.
  if (auto state = api_state(call)) stop_api_server(*state);
  return framework::ok_null();
}

CommandResult is_running(Invocation& call) {
  auto state = api_state(call);
  // A missing state reads as not running rather than as an error.
  return framework::RawJson{state && api_server_is_running(*state) ? "true" : "false"};
}

CommandResult generate_key(Invocation&) { return framework::ok_value(generate_api_key()); }

}  // namespace

void register_api_server_commands(framework::CommandRouter& router) {
  router.set_handler("api_server_get_config", get_config);
  router.set_handler("api_server_set_config", set_config);
  router.set_handler("api_server_start", start);
  router.set_handler("api_server_stop", stop);
  router.set_handler("api_server_is_running", is_running);
  router.set_handler("api_server_generate_key", generate_key);
}

}  // namespace zarvo::api
