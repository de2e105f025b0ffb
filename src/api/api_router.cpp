/*
 * Decides which answer a request gets from its head alone, then hands an accepted one to its
 * handler. One function, route_request, holds the checks, and both entry points use it:
 * screen_api_request while the body is still unread, dispatch_api_request once the request is
 * whole. The path is split and matched against a fixed table, and the one captured segment is
 * percent-decoded only after that. The key check is also open to the server, which uses it to
 * decide whether a connection keeps its place at the cap.
 */
#include "api/api_router.h"

#include <openssl/crypto.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <expected>
#include <vector>

#include "api/api_handlers.h"
#include "util/text.h"
#include "util/utf8.h"

namespace zarvo::api {

namespace {

enum class RouteId { Status, Health, Chat, ResolveWait, GetThread, ThreadSend, Agents, Agent, Snippets, Snippet };

struct Route {
  RouteId id;
  std::string_view method;
  // Unused places stay empty and end the pattern: {"api", "status"} counts as two segments, so no
  // pattern can have an empty segment in its middle.
  std::array<std::string_view, 4> segments;  // ":" marks the one captured segment
  // When true, route_request answers 401 unless the request shows the key.
  bool protected_route;
};

// In the order they are registered; paths match exactly, segment by segment.
constexpr Route ROUTES[] = {
    {RouteId::Status, "GET", {"api", "status"}, false},
    {RouteId::Health, "GET", {"api", "health"}, false},
    {RouteId::Chat, "POST", {"api", "chat"}, true},
    {RouteId::ResolveWait, "POST", {"api", "waits", ":", "resolve"}, true},
    {RouteId::GetThread, "GET", {"api", "threads", ":"}, true},
    {RouteId::ThreadSend, "POST", {"api", "threads", ":", "send"}, true},
    {RouteId::Agents, "GET", {"api", "agents"}, true},
    {RouteId::Agent, "GET", {"api", "agents", ":"}, true},
    {RouteId::Snippets, "GET", {"api", "snippets"}, true},
    {RouteId::Snippet, "GET", {"api", "snippets", ":"}, true},
};

// Turns %XX into bytes and leaves a malformed escape as it stands, so "%zz" stays "%zz". Nullopt
// when the decoded bytes are not valid UTF-8, as with a lone "%FF"; the check has to follow the
// decoding, since one character may span several escapes ("%C3%A9").
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      // The two digits are copied out because strtol needs a terminated string and would otherwise
      // read on into hex digits that follow.
      out.push_back(static_cast<char>(std::strtol(std::string(text.substr(i + 1, 2)).c_str(), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  if (!util::is_valid_utf8(out)) return std::nullopt;
  return out;
}

// The route whose pattern the path's segments fit, with its captured segment.
// Several routes share a path: the one with the request's method wins, else
// the first (whose method then does not fit: 405).
const Route* match(std::string_view path, std::string_view method, std::string& captured) {
  if (path.empty() || path.front() != '/') return nullptr;
  std::vector<std::string_view> parts;
  // "/api/agents/" gives "api", "agents" and an empty third part. The count then fits the pattern
  // with a captured segment, but the empty part is refused below, so a trailing slash ends in 404.
  for (std::size_t start = 1;;) {
    auto slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  const Route* found = nullptr;
  for (const auto& route : ROUTES) {
    std::size_t count = 0;
    while (count < route.segments.size() && !route.segments[count].empty()) ++count;
    if (count != parts.size()) continue;
    bool fits = true;
    std::string_view param;
    for (std::size_t i = 0; i < count && fits; ++i) {
      if (route.segments[i] == ":") {
        fits = !parts[i].empty();
        param = parts[i];
      } else {
        fits = route.segments[i] == parts[i];
      }
    }
    if (!fits) continue;
    // The captured text is replaced together with the route, so the two always belong to each
    // other.
    if (!found || (found->method != method && route.method == method)) {
      found = &route;
      captured = std::string(param);
    }
  }
  return found;
}

// Header values made of visible ASCII and tabs only; anything else counts as absent.
bool visible_ascii(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

// Compares in time that depends only on the length, never on where the
// first difference lies.
bool same_key(std::string_view given, std::string_view key) {
  // The length test comes first because CRYPTO_memcmp reads key.size() bytes from both sides.
  return given.size() == key.size() && CRYPTO_memcmp(given.data(), key.data(), key.size()) == 0;
}

ApiResponse empty_response(unsigned status) { return ApiResponse{status, {}, {}, {}}; }

}  // namespace

// Only the address of `app` is stored, so it must outlive the state.
std::shared_ptr<ApiRouterState> make_api_router_state(framework::AppHandle& app, std::optional<std::string> api_key) {
  auto state = std::make_shared<ApiRouterState>();
  state->app = &app;
  state->api_key = std::move(api_key);
  if (const char* text = std::getenv("ZARVO_API_CHAT_TIMEOUT_MS"); text && *text) {
    char* end = nullptr;
    long long ms = std::strtoll(text, &end, 10);
    // The whole text must be a positive number: "5000" sets 5000 ms, while "5s" or "0" leaves the
    // default in place.
    if (end && *end == '\0' && ms > 0) state->chat_timeout = std::chrono::milliseconds(ms);
  }
  return state;
}

// True when either header carries the key; a wrong x-api-key does not stop the authorization
// header from being tried. Only the first header of each name is looked at.
bool require_api_key(const ApiRouterState& state, const ApiRequest& request) {
  // With no key set nothing matches, so protected routes answer 401 to everyone. Without the empty
  // test, an empty x-api-key header would equal an empty key.
  if (!state.api_key || state.api_key->empty()) return false;
  const std::string& key = *state.api_key;
  if (const auto* given = request.header("x-api-key"); given && visible_ascii(*given) && same_key(*given, key)) {
    return true;
  }
  if (const auto* auth = request.header("authorization"); auth && visible_ascii(*auth)) {
    std::string_view value = *auth;
    // "Bearer " is seven characters, matched with its case; the rest must be the key exactly, so a
    // second space makes it fail.
    if (value.size() >= 7 && value.starts_with("Bearer ") && same_key(value.substr(7), key)) return true;
  }
  return false;
}

bool host_allowed(const ApiRequest& request) {
  const auto* host = request.header("host");
  if (!host) return true;
  std::string_view value = *host;
  std::string_view name = value;
  std::string_view port;
  // An IPv6 address has colons of its own, so the port is looked for after the bracket:
  // "[::1]:8080" gives the name "[::1]" and the port "8080".
  if (value.starts_with("[")) {
    auto close = value.find(']');
    if (close == std::string_view::npos) return false;
    name = value.substr(0, close + 1);
    auto rest = value.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else if (auto colon = value.find(':'); colon != std::string_view::npos) {
    name = value.substr(0, colon);
    port = value.substr(colon + 1);
  }
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return name == "127.0.0.1" || name == "[::1]" || util::equals_ignore_ascii_case(name, "localhost");
}

namespace {

struct Routed {
  RouteId id;
  std::string param;  // the captured segment, decoded
};

// Everything decided by the request's head: the preflight, the host, the
// route, the key, the method and the path's own segment.
std::expected<Routed, ApiResponse> route_request(const ApiRouterState& state, const ApiRequest& request) {
  // Every OPTIONS request is a preflight, answered before anything else.
  if (request.method == "OPTIONS") {
    // The allowed origin is not set here because write_response adds it to each answer it writes.
    auto preflight = empty_response(200);
    preflight.headers = {{"access-control-allow-methods", "*"}, {"access-control-allow-headers", "*"}};
    return std::unexpected(std::move(preflight));
  }
  if (!host_allowed(request)) return std::unexpected(json_response(403, api_error_body("Host not allowed", "FORBIDDEN")));
  std::string captured;
  const Route* route = match(request.path, request.method, captured);
  if (!route) return std::unexpected(empty_response(404));
  // The key is checked before the method: a POST to /api/agents gets 401 without the key and 405
  // with it.
  if (route->protected_route && !require_api_key(state, request)) {
    return std::unexpected(json_response(401, api_error_body(INVALID_API_KEY, "UNAUTHORIZED")));
  }
  if (route->method != request.method) return std::unexpected(empty_response(405));
  Routed routed{route->id, {}};
  // match refuses an empty captured segment, so empty here means the route has none. Decoding this
  // late keeps "%2F" inside the segment instead of splitting the path.
  if (!captured.empty()) {
    auto decoded = percent_decode(captured);
    if (!decoded) return std::unexpected(text_response(400, "Invalid URL: Cannot parse the path segment as UTF-8"));
    routed.param = std::move(*decoded);
  }
  return routed;
}

}  // namespace

// Called with the head only, so request.body is still empty and no check in route_request may
// depend on it. Nullopt means the body may be read.
std::optional<ApiResponse> screen_api_request(const ApiRouterState& state, const ApiRequest& request) {
  auto routed = route_request(state, request);
  if (!routed) return std::move(routed.error());
  return std::nullopt;
}

// Runs the checks again, since a request already complete at its head is never screened. A
// returned response is written at once; nullopt tells the server to wait for `reply`.
std::optional<ApiResponse> dispatch_api_request(const std::shared_ptr<ApiRouterState>& state, ApiRequest& request,
                                                const std::shared_ptr<ApiReply>& reply) {
  auto routed = route_request(*state, request);
  if (!routed) return std::move(routed.error());
  std::string& param = routed->param;
  switch (routed->id) {
    case RouteId::Status: return get_status(*state);
    case RouteId::Health: return get_health();
    case RouteId::Agents: return list_agents();
    case RouteId::Snippets: return list_snippets();
    case RouteId::Agent:
    case RouteId::Snippet: return not_implemented_by_uuid(param);
    case RouteId::GetThread: return handle_get_api_thread(param);
    case RouteId::ResolveWait: return handle_resolve_api_wait(state, std::move(param), request, reply);
    // Both chat routes share one handler; nullopt stands for a request whose path names no thread.
    case RouteId::Chat: return handle_api_chat(state, request, std::nullopt, reply);
    case RouteId::ThreadSend: return handle_api_chat(state, request, std::move(param), reply);
  }
  // Each RouteId returns above; this covers a value outside the enum.
  return empty_response(404);
}

}  // namespace zarvo::api
