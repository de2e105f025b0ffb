#include "commands/remote/remote_proxy.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "commands/agent/providers/cancellation_registry.h"
#include "framework/app_handle.h"
#include "framework/async_runtime.h"
#include "framework/args.h"
#include "framework/command_router.h"
#include "net/http_client.h"
#include "net/url.h"
#include "util/console.h"
#include "util/text.h"
#include "util/utf8.h"
#include "util/work_pool.h"

#ifndef ZARVO_REMOTE_WEBHOOK_DOMAIN
#define ZARVO_REMOTE_WEBHOOK_DOMAIN "hook.automation.example"
#endif
#ifndef ZARVO_REMOTE_SERVICE_NAME
#define ZARVO_REMOTE_SERVICE_NAME "Automation"
#endif

namespace zarvo::commands::remote {

namespace {

using json::Json;
using Clock = std::chrono::steady_clock;

void trace(std::string_view line) { util::print_console_line(line); }

Json message_object(std::string text) { return Json{{"message", std::move(text)}}; }

// A header value may hold tab, printable ASCII and any byte from 128 up.
bool header_value_allowed(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool is_http_url(std::string_view url) {
  std::string lower = util::ascii_lower(url.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

// Headers that frame the message or steer the connection: the HTTP client
// writes its own, and the page's would promise a body length or a coding
// that the body sent does not have (the peer then waits for bytes that never
// come), or turn the connection into something else.
bool is_framing_header(std::string_view lower_name) {
  static constexpr std::string_view NAMES[] = {"content-length", "transfer-encoding", "connection",
                                               "keep-alive",     "proxy-connection",  "te",
                                               "trailer",        "upgrade",           "expect"};
  return std::find(std::begin(NAMES), std::end(NAMES), lower_name) != std::end(NAMES);
}

// The URL a Location header names, taken against the URL that answered; none
// for a URL of another scheme ("file:///etc/passwd" is no path of the base).
std::optional<std::string> resolve_location(std::string_view base, std::string_view location) {
  if (is_http_url(location)) return std::string(location);
  if (net::parse_url_parts(location)) return std::nullopt;
  auto origin = net::url_origin(base);
  if (!origin || location.empty()) return std::nullopt;
  if (location.starts_with("//")) return origin->substr(0, origin->find(':')) + ":" + std::string(location);
  if (location.starts_with("/")) return *origin + std::string(location);
  // A relative path replaces the last segment of the base's path.
  std::string_view rest = base.substr(base.find("//") + 2);
  auto slash = rest.find('/');
  std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  path = path.substr(0, path.find_first_of("?#"));
  return *origin + path.substr(0, path.rfind('/') + 1) + std::string(location);
}

bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// The content type, lower-cased; a value with bytes outside printable ASCII
// and tab counts as absent.
std::string content_type_of(const net::HttpStream& stream) {
  auto value = net::find_header(stream.headers(), "content-type");
  if (!value) return "";
  for (unsigned char c : *value) {
    if ((c < 0x20 && c != '\t') || c >= 0x7f) return "";
  }
  return util::ascii_lower(*value);
}

std::string stall_text(std::chrono::milliseconds stall) {
  return fmt::format("no data received for {} seconds", stall.count() / 1000);
}

// Requests waiting at their endpoints at once, and requests queued behind
// them. No origin takes more than its own share of either (see
// kMaxRemoteRequestsPerOrigin): an endpoint that never answers holds its
// share until the stall limit, and the places of every other origin stay free.
constexpr std::size_t kMaxRunningRequests = 32;
constexpr std::size_t kMaxQueuedRequests = 64;

// The places one origin holds: its requests running and queued.
class OriginPlaces {
 public:
  bool take(const std::string& origin) {
    std::lock_guard lock(mutex_);
    auto& taken = taken_[origin];
    if (taken >= kMaxRemoteRequestsPerOrigin) return false;
    ++taken;
    return true;
  }
  void give_back(const std::string& origin) {
    std::lock_guard lock(mutex_);
    auto it = taken_.find(origin);
    if (it != taken_.end() && --it->second == 0) taken_.erase(it);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::size_t> taken_;
};

std::string cancelled_text(const std::string& accumulated) {
  return accumulated.empty() ? std::string("Cancelled!") : accumulated + "\n[Cancelled]";
}

class RemoteCall {
 public:
  RemoteCall(const RemoteRequest& request, const RemoteEventSink& emit, const RemoteRequestLimits& limits)
      : request_(request), emit_(emit), limits_(limits) {}

  std::expected<Json, std::string> run();

 private:
  std::expected<Json, std::string> fail(std::string text) {
    trace("❌ " + text);
    emit_(REMOTE_ERROR_EVENT, message_object(text));
    return std::unexpected(std::move(text));
  }
  std::expected<Json, std::string> succeed(Json content) {
    emit_(REMOTE_RESULT_EVENT, content);
    return content;
  }
  // A streamed or cancelled ending: the text as the event, the message object
  // as the result.
  std::expected<Json, std::string> finish_text(std::string text) {
    emit_(REMOTE_RESULT_EVENT, Json(text));
    return message_object(std::move(text));
  }
  std::expected<Json, std::string> error_status(int status, std::string body);
  std::expected<Json, std::string> json_answer(int status, const std::string& body);
  std::expected<Json, std::string> text_answer(int status, std::string body);
  std::expected<Json, std::string> stream_answer(net::HttpStream& stream);

  const RemoteRequest& request_;
  const RemoteEventSink& emit_;
  const RemoteRequestLimits& limits_;
};

std::expected<Json, std::string> RemoteCall::run() {
  trace(fmt::format("🌐 Remote request: {} (stream: {})", request_.url, request_.stream));
  std::string method = util::to_upper_unicode(request_.method.value_or("POST"));
  if (!net::is_http_token(method)) return std::unexpected("Invalid method: invalid HTTP method");
  bool is_get = method == "GET";

  net::HttpRequest http;
  http.method = method;
  http.url = request_.url;
  // One value per header name, whatever the letter case.
  std::map<std::string, net::HttpHeader> headers;
  if (request_.headers) {
    for (const auto& [name, value] : *request_.headers) {
      if (!net::is_http_token(name) || !header_value_allowed(value)) {
        trace(fmt::format("⚠️ Skipping header {}: invalid name or value", util::utf8_lossy(name)));
        continue;
      }
      std::string lower = util::ascii_lower(name);
      if (is_framing_header(lower)) {
        trace(fmt::format("⚠️ Skipping header {}: the connection sets it", name));
        continue;
      }
      trace(fmt::format("📋 Setting header {}", name));
      headers[std::move(lower)] = net::HttpHeader{name, value};
    }
  }
  for (auto& [lower, header] : headers) http.headers.push_back(std::move(header));
  if (is_get) {
    trace("📦 GET request: no body sent");
  } else {
    http.body = json::dump(request_.payload);
    if (!headers.contains("content-type")) http.headers.push_back({"Content-Type", "application/json"});
    trace(fmt::format("📦 JSON body of {} bytes", http.body.size()));
  }

  providers::CancellationRegistration registration(providers::CancellationRegistry::global(),
                                                   {providers::cancel_kind_remote_request, request_.conversation_id});
  const framework::CancellationToken& token = registration.token();
  if (token.is_cancelled()) {
    emit_(REMOTE_RESULT_EVENT, Json("Request cancelled immediately."));
    return message_object("Cancelled");
  }

  // Only the web's schemes: a file: or other URL would read local data.
  if (!is_http_url(request_.url)) return fail("Request error: only http and https URLs can be requested");
  auto origin = net::url_origin(request_.url);
  if (!origin) return fail("Request error: invalid URL");

  net::HttpClientOptions options;
  options.connect_timeout = limits_.connect;
  options.total_timeout = std::chrono::milliseconds{0};  // a stall limit instead: long streams go on
  net::HttpClient client(options);
  std::optional<net::HttpStream> stream;
  for (int hop = 0;; ++hop) {
    auto opened = client.open(http, token);
    if (!opened) return fail("Request error: " + opened.error().message);
    stream.emplace(std::move(*opened));
    auto head = stream->wait_headers(Clock::now() + limits_.stall);
    if (!head) {
      if (head.error().kind == net::HttpErrorKind::Cancelled) return finish_text(cancelled_text(""));
      return fail("Request error: " + head.error().message);
    }
    if (*head == net::HttpStream::Wait::Pending) return fail("Request error: " + stall_text(limits_.stall));
    int status = stream->status();
    auto location = net::find_header(stream->headers(), "location");
    if (!is_redirect(status) || !location || hop >= limits_.max_redirects) break;
    // A redirect is followed only within the origin the page named: the
    // request's headers (often a webhook's secret) never go to another host.
    auto next = resolve_location(stream->url(), *location);
    if (!next || net::url_origin(*next) != origin) {
      trace(fmt::format("↪️ Not following a redirect to another origin ({})", status));
      break;
    }
    trace(fmt::format("↪️ Redirect {} within the origin", status));
    http.url = *next;
    if (status == 303 || ((status == 301 || status == 302) && http.method == "POST")) {
      http.method = "GET";
      http.body.clear();
    }
  }

  int status = stream->status();
  trace(fmt::format("📡 Status {}", status));
  if (status < 200 || status > 299) {
    auto body = stream->read_all(limits_.max_body_bytes, limits_.stall);
    if (!body && body.error().kind == net::HttpErrorKind::Cancelled) return finish_text(cancelled_text(""));
    return error_status(status, body ? util::utf8_lossy(*body) : std::string("No error details available"));
  }
  if (request_.stream) return stream_answer(*stream);
  std::string type = content_type_of(*stream);
  auto body = stream->read_all(limits_.max_body_bytes, limits_.stall);
  if (!body) {
    if (body.error().kind == net::HttpErrorKind::Cancelled) return finish_text(cancelled_text(""));
    return fail("Failed to read response body: " + body.error().message);
  }
  if (type.find("application/json") != std::string::npos) return json_answer(status, util::utf8_lossy(*body));
  return text_answer(status, util::utf8_lossy(*body));
}

std::expected<Json, std::string> RemoteCall::error_status(int status, std::string body) {
  // The body's own "error" text wins over the status's text.
  std::optional<std::string> own;
  if (auto parsed = json::parse_peer_json(body); parsed && parsed->is_object()) {
    auto error = parsed->find("error");
    if (error != parsed->end() && error->is_string()) own = error->get<std::string>();
  }
  std::string message = own ? std::move(*own) : remote_status_message(status, request_.url, body);
  trace("❌ " + message);
  emit_(REMOTE_ERROR_EVENT, Json{{"conversationId", request_.conversation_id},
                                 {"details", std::move(body)},
                                 {"message", message},
                                 {"status", status}});
  return std::unexpected(std::move(message));
}

std::expected<Json, std::string> RemoteCall::json_answer(int status, const std::string& body) {
  std::string trimmed(util::trim_unicode(body));
  auto unwrap = [](Json value) { return single_data_property(value).value_or(std::move(value)); };
  Json answer;
  if (auto parsed = json::parse_peer_json(trimmed)) {
    if (parsed->is_string()) {
      // A JSON text holding encoded JSON: decode once more.
      auto inner = json::parse_peer_json(parsed->get_ref<const std::string&>());
      answer = inner ? unwrap(std::move(*inner)) : std::move(*parsed);
    } else {
      answer = unwrap(std::move(*parsed));
    }
  } else {
    // An answer of more values than are read is refused, not passed on as
    // one long text in place of its data.
    const std::string too_many = json::too_many_values_error(json::MAX_PEER_JSON_VALUES);
    if (parsed.error() == too_many) return fail("Failed to read response body: " + too_many);
    // An answer cut off inside its last text value gets its quote and brace back.
    std::string repaired = trimmed;
    if (repaired.starts_with('{') && !repaired.ends_with('}')) repaired += "\"}";
    auto again = json::parse_peer_json(repaired);
    if (!again && again.error() == too_many) return fail("Failed to read response body: " + too_many);
    answer = again ? unwrap(std::move(*again)) : Json(trimmed);
  }
  trace("✅ JSON answer");
  return succeed(Json{{"data", std::move(answer)}, {"status", status}});
}

std::expected<Json, std::string> RemoteCall::text_answer(int status, std::string body) {
  std::string_view trimmed = util::trim_unicode(body);
  if (trimmed.empty()) return fail("Empty response body");
  if (request_.url.find(automation_webhook_domain()) != std::string::npos && trimmed == "Accepted") {
    std::string note = fmt::format(
        "Automation was triggered (probably) but no response was received. Please ensure your {} scenario is active "
        "and ends with a 'Webhook Response' module.",
        ZARVO_REMOTE_SERVICE_NAME);
    trace("⚠️ " + note);
    emit_(REMOTE_ERROR_EVENT, Json{{"message", note}, {"type", "warning"}});
    return std::unexpected(std::move(note));
  }
  trace("✅ Text answer");
  return succeed(Json{{"data", std::move(body)}, {"status", status}});
}

std::expected<Json, std::string> RemoteCall::stream_answer(net::HttpStream& stream) {
  std::string pending;
  std::string accumulated;
  for (;;) {
    auto chunk = stream.next(Clock::now() + limits_.stall);
    if (!chunk) {
      if (chunk.error().kind == net::HttpErrorKind::Cancelled) return finish_text(cancelled_text(accumulated));
      return fail("Stream error: " + chunk.error().message);
    }
    if (chunk->read == net::HttpStream::Read::Pending) return fail("Stream error: " + stall_text(limits_.stall));
    if (chunk->read == net::HttpStream::Read::End) break;
    pending.append(chunk->data);
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find("\n\n", start)) != std::string::npos; start = end + 2) {
      std::string block = util::utf8_lossy(std::string_view(pending).substr(start, end + 2 - start));
      if (block.size() <= 4 || !block.starts_with("data:")) continue;
      std::string_view data = block;
      while (data.starts_with("data: ")) data.remove_prefix(6);
      data = util::trim_unicode(data);
      if (data == "[DONE]") return finish_text(std::move(accumulated));
      accumulated.append(data);
      emit_(REMOTE_PARTIAL_EVENT, Json(std::string(data)));
    }
    pending.erase(0, start);
    if (pending.size() + accumulated.size() > limits_.max_body_bytes) {
      return fail(fmt::format("Stream error: the response body exceeds {} bytes", limits_.max_body_bytes));
    }
  }
  return finish_text(std::move(accumulated));
}

}  // namespace

std::string remote_status_message(int status, std::string_view url, std::string_view body) {
  switch (status) {
    case 401: return "Authentication failed. Please check your credentials (401)";
    case 403: return "Access forbidden. You don't have permission to access this resource (403)";
    case 404: return fmt::format("The requested resource was not found (404). Are you sure the URL is correct? {}", url);
    case 429: return "Too many requests. Please try again later (429)";
    case 500: return fmt::format("Server error (500). Details: {}", body);
    case 502: return "Bad gateway. The server received an invalid response (502)";
    case 503: return "Service unavailable. The server is temporarily down (503)";
    case 504: return "Gateway timeout. The server took too long to respond (504)";
    default: return fmt::format("Remote error {} occurred. Details: {}", status, body);
  }
}

std::optional<Json> single_data_property(const Json& value) {
  if (value.is_object() && value.size() == 1 && value.contains("data")) return value["data"];
  return std::nullopt;
}

std::string automation_webhook_domain() {
  const char* domain = std::getenv("ZARVO_REMOTE_WEBHOOK_DOMAIN");
  return domain && *domain ? std::string(domain) : std::string(ZARVO_REMOTE_WEBHOOK_DOMAIN);
}

std::expected<Json, std::string> send_remote_request(const RemoteRequest& request, const RemoteEventSink& emit,
                                                     const RemoteRequestLimits& limits) {
  return RemoteCall(request, emit, limits).run();
}

void register_remote_commands(framework::CommandRouter& router) {
  // A request waits on its endpoint for as long as the endpoint keeps
  // streaming: it runs on a pool of its own, so that long or stalled
  // endpoints never hold the shared workers every other command needs.
  auto pool = std::make_shared<util::WorkPool>(kMaxRunningRequests, kMaxQueuedRequests);
  auto places = std::make_shared<OriginPlaces>();
  router.route_deferred("remote_request", [pool, places](framework::Invocation& call, framework::Responder respond) {
    framework::ArgReader a(call);
    auto request = a.required<RemoteRequest>("request");
    if (!a) return respond(a.failure());
    const framework::AppHandle* app = call.app;
    RemoteEventSink emit = [app, conversation_id = request.conversation_id](std::string_view event,
                                                                           const Json& content) {
      // A failed emit never changes the command's result.
      (void)app->emit_json(event, Json{{"content", content}, {"conversationId", conversation_id}});
    };
    // The request tells the page through the application as it ends: the
    // exit waits for it (its transfer is cancelled first) before the
    // application goes.
    auto counted = app->runtime().count_outside_work();
    if (!counted) return respond(framework::fail(std::string("Request error: the app is shutting down")));
    auto refuse = [&](std::string text) {
      emit(REMOTE_ERROR_EVENT, message_object(text));
      respond(framework::fail(std::move(text)));
    };
    // A URL that names no origin fails in the request itself before any
    // connection: it takes no origin's place, and no text repeats it (its
    // query may carry a token). An origin is its scheme, host and port alone.
    const std::optional<std::string> origin = net::url_origin(request.url);
    if (origin && !places->take(*origin))
      return refuse(fmt::format("Request error: more than {} remote requests to {} are waiting",
                                kMaxRemoteRequestsPerOrigin, *origin));
    const bool taken = pool->try_post([request = std::move(request), emit, respond, counted, places, origin]() {
      auto result = send_remote_request(request, emit);
      if (origin) places->give_back(*origin);
      respond(result ? framework::ok_json(*result) : framework::fail(std::move(result.error())));
    });
    if (!taken) {
      if (origin) places->give_back(*origin);
      refuse(fmt::format("Request error: more than {} remote requests are waiting", kMaxRunningRequests + kMaxQueuedRequests));
    }
  });
}

}  // namespace zarvo::commands::remote
