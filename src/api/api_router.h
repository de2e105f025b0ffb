#pragma once
// The local HTTP API's ten routes, matched exactly, with the host check and
// the key check in front of them and the cross-origin answers around them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_http.h"
#include "util/work_pool.h"

namespace zarvo::framework {
class AppHandle;
}

namespace zarvo::api {

inline constexpr std::string_view INVALID_API_KEY = "Invalid or missing API key";

// What every handler of one server receives; built afresh at each start.
struct ApiRouterState {
  framework::AppHandle* app = nullptr;
  std::optional<std::string> api_key;
  // Chats being served now ("activeThreads").
  std::atomic<std::uint32_t> active_chats{0};
  // How long a JSON chat waits for its run (ZARVO_API_CHAT_TIMEOUT_MS, else 300 s).
  std::chrono::milliseconds chat_timeout{300'000};
  // Preparing chats and resolving waits is database work for outside
  // clients: it runs here, a few at a time, so that many clients at once
  // never take the application's blocking pool from the page, the runtime
  // and the followers of the chats already running.
  util::WorkPool work{4, 1024};
};

// The answer when `work` has no room left.
inline constexpr std::string_view API_BUSY = "too many API requests at once";

std::shared_ptr<ApiRouterState> make_api_router_state(framework::AppHandle& app, std::optional<std::string> api_key);

// True when the request carries the key in X-API-Key or as a bearer token.
// Never true while no key (or an empty one) is configured.
bool require_api_key(const ApiRouterState& state, const ApiRequest& request);

// A Host header naming this machine's loopback (any port), or none: anything
// else is a page on another name that reached us through DNS rebinding.
bool host_allowed(const ApiRequest& request);

// The answer that `request`'s head alone decides (the preflight, a host or
// a route refused, no key, a method the path does not serve), or none when
// it goes on to its handler: asked before the body is read.
std::optional<ApiResponse> screen_api_request(const ApiRouterState& state, const ApiRequest& request);

// Answers `request` now, or answers none and gives the answer to `reply`
// later (a chat, a wait resolution).
std::optional<ApiResponse> dispatch_api_request(const std::shared_ptr<ApiRouterState>& state, ApiRequest& request,
                                                const std::shared_ptr<ApiReply>& reply);

}  // namespace zarvo::api
