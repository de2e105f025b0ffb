/*
 * Speaks MCP over HTTP: posts JSON-RPC messages, opens event streams with GET and ends sessions
 * with DELETE. Each call builds its headers, lays the caller's extra headers over them last, and
 * goes through open(), which adds the defaults and waits for the answer's headers. post_message
 * then sorts the answer by status and content type into a single JSON message, an event stream or
 * a typed error. Protocol versions found in answers are remembered per session under a mutex, and
 * later calls for that session send them. Event streams are read through McpEventStream, which
 * hands out events read ahead before it touches the network again.
 */
#include "mcp/streamable_http_client.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "mcp/mcp_connection.h"
#include "net/url.h"
#include "util/utf8.h"

namespace zarvo::mcp {

using json::Json;
using Kind = HttpTransportError::Kind;

namespace {

// A JSON answer is read whole; past this it is refused.
constexpr std::size_t kMaxJsonBody = kMaxPeerMessageBytes;
// How many items of a POST's event stream are read ahead in search of the answer. Each has its own
// wait of kPrescanWait, so a slow stream can be held for up to 5 x 2 = 10 seconds before the
// caller gets it.
constexpr int kPrescanEvents = 5;
constexpr auto kPrescanWait = std::chrono::seconds(2);

// ASCII-style comparison for header names. The casts matter: tolower on a negative char is
// undefined.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool has_header(const net::HttpHeaders& headers, std::string_view name) {
  return net::find_header(headers, name).has_value();
}

// Sets `name`, replacing every earlier value of it.
void set_header(net::HttpHeaders& headers, std::string name, std::string value) {
  // Erases first, because the comparison reads `name` and the next line moves it away.
  std::erase_if(headers, [&](const net::HttpHeader& h) { return iequals(h.name, name); });
  headers.push_back({std::move(name), std::move(value)});
}

// Headers in `extra` win over those already set, so this has to run after the built-in ones are
// added. Of two entries in `extra` with the same name, the later one stays.
void apply(net::HttpHeaders& headers, const net::HttpHeaders& extra) {
  for (const auto& h : extra) set_header(headers, h.name, h.value);
}

// A response header as text, when it holds only printable ASCII and tabs.
std::optional<std::string> readable_header(const net::HttpHeaders& headers, std::string_view name) {
  auto value = net::find_header(headers, name);
  if (!value) return std::nullopt;
  for (unsigned char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  return std::string(*value);
}

// Debug lines go to standard error: standard output carries the headless
// bridge's JSON lines, which a stray line would break.
void debug(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }
// The switch is read from the environment on each call, so tracing can change while the program
// runs.
void verbose(const std::string& line) {
  if (mcp_verbose_http_enabled()) debug(line);
}

// The part of an event's data a traced GET stream prints.
constexpr std::size_t kTracedDataBytes = 200;

// An optional value as a developer reads it: Some("x") or None.
std::string debug_form(const std::optional<std::string>& value) { return value ? "Some(\"" + *value + "\")" : "None"; }

HttpTransportError client_error(std::string detail, std::optional<int> status = std::nullopt) {
  return HttpTransportError{Kind::Client, std::move(detail), status, std::nullopt, std::nullopt};
}

std::string http_error_text(const net::HttpError& e) { return e.cause.empty() ? e.message : e.message + ": " + e.cause; }

// The `stalled` flag lets callers tell silence from other client errors without reading the text.
HttpTransportError stalled_error(std::chrono::milliseconds stall, std::optional<int> status = std::nullopt) {
  auto error = client_error(fmt::format("the answer brought nothing for {} ms", stall.count()), status);
  error.stalled = true;
  return error;
}

// A body that brings nothing for `stall` fails as stalled.
std::expected<std::string, HttpTransportError> read_all(net::HttpStream& stream, std::size_t limit, int status,
                                                        std::optional<std::chrono::milliseconds> stall) {
  std::string body;
  while (true) {
    // The deadline starts anew for every chunk, so it limits silence and not the whole transfer:
    // with a stall of 5 seconds, a body that brings a chunk every 4 seconds is read to its end.
    auto chunk = stall ? stream.next(std::chrono::steady_clock::now() + *stall) : stream.next();
    if (!chunk) return std::unexpected(client_error(http_error_text(chunk.error()), status));
    if (chunk->read == net::HttpStream::Read::End) return body;
    // Reading *stall relies on Pending coming back only when a deadline was passed in.
    if (chunk->read == net::HttpStream::Read::Pending) return std::unexpected(stalled_error(*stall, status));
    // Checked before appending, so `body` never grows past `limit`; a body of exactly `limit`
    // bytes is accepted.
    if (body.size() + chunk->data.size() > limit) {
      auto error = client_error(too_large_message_text(), status);
      error.too_large = true;
      return std::unexpected(error);
    }
    body.append(chunk->data);
  }
}

// Looser than parse_jsonrpc_error_body: no id is needed, since only the text is wanted. Returns
// nothing when the body is not JSON or any level has another shape.
std::optional<std::string> json_error_message(const std::string& body) {
  auto parsed = json::parse(body, kMaxPeerMessageValues);
  if (!parsed || !parsed->is_object() || !parsed->contains("error")) return std::nullopt;
  const Json& error = (*parsed)["error"];
  if (!error.is_object() || !error.contains("message") || !error["message"].is_string()) return std::nullopt;
  return error["message"].get<std::string>();
}

// Takes its text by value because it lower-cases it in place.
bool mentions_protocol_version(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text.find("protocol version") != std::string::npos;
}

// A JSON-RPC error message (an "error" object with an id), or none.
std::optional<Json> parse_jsonrpc_error_body(const std::string& body) {
  auto parsed = json::parse(body, kMaxPeerMessageValues);
  if (!parsed || !parsed->is_object() || !parsed->contains("error") || !(*parsed)["error"].is_object() ||
      !parsed->contains("id"))
    return std::nullopt;
  return *parsed;
}

// A JSON value that reads as a JSON-RPC message from the server.
bool is_server_message(const Json& value) {
  if (!value.is_object()) return false;
  // A "method" member settles the matter alone: if it is not a string the value is refused, even
  // when an id and a result are there too.
  if (value.contains("method")) return value["method"].is_string();
  return value.contains("id") && (value.contains("result") || value.contains("error"));
}

// Recognises a tool result by its shape, an array under result.content. The method that was called
// plays no part, so another result of the same shape also passes.
bool is_tool_call_result(const Json& message) {
  return message.contains("result") && message["result"].is_object() && message["result"].contains("content") &&
         message["result"]["content"].is_array();
}

// Finds result.protocolVersion, which the answer to "initialize" carries. Other messages give
// nothing, so remember_protocol can be called on any answer.
std::optional<std::string> protocol_of(const Json& message) {
  if (!message.is_object() || !message.contains("result") || !message["result"].is_object()) return std::nullopt;
  const Json& result = message["result"];
  if (!result.contains("protocolVersion") || !result["protocolVersion"].is_string()) return std::nullopt;
  return result["protocolVersion"].get<std::string>();
}

}  // namespace

// The version sent when neither the session nor the caller's headers supply one. The environment
// variable is used as it stands, without a check of its form.
std::string configured_protocol_version() {
  const char* value = std::getenv("ZARVO_MCP_PROTOCOL_VERSION");
  return value ? std::string(value) : std::string(kMcpProtocolVersion);
}

// Only "1" and "true", in any letter case, switch tracing on; "yes" or "on" do not.
bool mcp_verbose_http_enabled() {
  const char* value = std::getenv("ZARVO_MCP_VERBOSE_HTTP");
  return value && (std::string_view(value) == "1" || iequals(value, "true"));
}

// The kinds without `detail` in their text are told apart by fixed wording. The return after the
// switch covers a value outside the listed kinds.
std::string HttpTransportError::text() const {
  switch (kind) {
    case Kind::Client: return "Client error: " + detail;
    case Kind::UnexpectedResponse: return "unexpected server response: " + detail;
    case Kind::UnexpectedContentType: return "Unexpected content type: " + detail;
    case Kind::Deserialize: return "Deserialize error: " + detail;
    case Kind::AuthRequired: return "Auth required";
    case Kind::InsufficientScope: return "Insufficient scope";
    case Kind::SessionExpired: return "Session expired (HTTP 404)";
    case Kind::SseNotSupported: return "Server does not support SSE";
  }
  return detail;
}

// Follows the HTTP token rule: letters, digits and the listed marks, at least one character. A
// space or a colon is refused.
bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  return true;
}

// Control characters other than tab are refused, so a value cannot carry a line break into the
// request. Bytes from 0x80 up are allowed here, though readable_header turns them down in answers.
// An empty value is valid.
bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c == 0x7f)) return false;
  return true;
}

// The client sets these two headers itself, and apply() would let a caller's header of the same
// name replace them.
bool is_reserved_mcp_header(std::string_view name) { return iequals(name, "mcp-session-id") || iequals(name, "last-event-id"); }

// Tracing sits here and not in read(), so an event held back by the pre-scan is printed when it is
// handed over, like one fresh from the network. Pending and the end of the stream are not printed.
McpEventStream::Item McpEventStream::next(std::optional<std::chrono::steady_clock::time_point> deadline) {
  Item item = read(deadline);
  if (trace_ && (item.type == Item::Type::Event || item.type == Item::Type::Error)) print(item);
  return item;
}

void McpEventStream::print(const Item& item) {
  auto& t = *trace_;
  // Events and errors share one counter, so the numbers in the trace run from 1 without gaps.
  const auto n = ++t.count;
  const bool event = item.type == Item::Type::Event;
  const std::string name = debug_form(item.event.event);
  // An empty id is shown as None, the same as an event without one.
  const std::string id = debug_form(item.event.id.empty() ? std::nullopt : std::optional(item.event.id));
  if (t.get) {
    const std::string sid = t.session_id.value_or("");
    if (!event) return debug(fmt::format("[MCP DEBUG] GET SSE error #{} (sid={}): {}", n, sid, item.error));
    debug(fmt::format("[MCP DEBUG] GET SSE event #{} (sid={}): event={} id={}", n, sid, name, id));
    if (!item.event.data.empty()) debug("[MCP DEBUG] GET SSE data: " + std::string(util::utf8_prefix_within(item.event.data, kTracedDataBytes)));
  } else if (t.session_id) {
    if (!event) return debug(fmt::format("[MCP DEBUG] POST SSE error #{} (sid={}): {}", n, *t.session_id, item.error));
    debug(fmt::format("[MCP DEBUG] POST SSE event #{} (sid={}): event={} id={}", n, *t.session_id, name, id));
  } else {
    if (!event) return debug(fmt::format("[MCP DEBUG] POST SSE (no-sid) error #{}: {}", n, item.error));
    debug(fmt::format("[MCP DEBUG] POST SSE (no-sid) event #{}: event={} id={}", n, name, id));
  }
}

// The order of the checks is the contract: held-back items, then events already parsed, then the
// end or a parser failure, and only then the network. Events that arrived before a failure are
// therefore delivered ahead of the error.
McpEventStream::Item McpEventStream::read(std::optional<std::chrono::steady_clock::time_point> deadline) {
  Item item;
  // Held-back items come out at once, whatever the deadline, and also after the stream has ended.
  if (!held_back_.empty()) {
    item = std::move(held_back_.front());
    held_back_.pop_front();
    return item;
  }
  while (true) {
    if (parser_.take(item.event)) {
      item.type = Item::Type::Event;
      return item;
    }
    if (ended_) return item;
    if (auto failure = parser_.failure()) {
      // Set before the error is returned, so the failure is reported once and later calls see the
      // end of the stream.
      ended_ = true;
      stream_.close();
      item.type = Item::Type::Error;
      // The parser fails as "Parser" only for an event past its size limit.
      item.too_large = *failure == net::SseErrorKind::Parser;
      item.error = *failure == net::SseErrorKind::InvalidUtf8 ? "invalid UTF-8 in the event stream"
                   : item.too_large                           ? "an event of the stream is too large"
                                                              : "the event stream cannot be parsed";
      return item;
    }
    auto chunk = stream_.next(deadline);
    if (!chunk) {
      ended_ = true;
      item.type = Item::Type::Error;
      item.error = http_error_text(chunk.error());
      return item;
    }
    // Nothing is lost on a timeout: a half-received event stays in the parser, and the next call
    // goes on from there.
    if (chunk->read == net::HttpStream::Read::Pending) {
      item.type = Item::Type::Pending;
      return item;
    }
    if (chunk->read == net::HttpStream::Read::End) {
      ended_ = true;
      continue;
    }
    parser_.feed(chunk->data);
  }
}

// Returns a copy made under the lock, so the result stays valid when another thread stores a new
// version.
std::optional<std::string> McpStreamableHttpClient::negotiated_protocol(const std::string& session_id) const {
  std::lock_guard lock(negotiated_->mutex);
  auto it = negotiated_->versions.find(session_id);
  if (it == negotiated_->versions.end()) return std::nullopt;
  return it->second;
}

// Const because the table is reached through a pointer. A message without a version leaves the
// table alone; one with a version replaces the session's earlier entry.
void McpStreamableHttpClient::remember_protocol(const std::string& session_id, const Json& message) const {
  auto version = protocol_of(message);
  if (!version) return;
  verbose(fmt::format("[MCP DEBUG] Captured negotiated protocol '{}' for session '{}'", *version, session_id));
  std::lock_guard lock(negotiated_->mutex);
  negotiated_->versions[session_id] = *version;
}

// `stall` limits only the time until the answer's headers are in; limits on the body are up to
// whoever reads the stream. Without it the wait for headers has no deadline. An HTTP error status
// is not a failure here: callers get the stream and judge the status themselves.
std::expected<net::HttpStream, HttpTransportError> McpStreamableHttpClient::open(
    net::HttpRequest request, std::optional<std::chrono::milliseconds> stall) const {
  // Defaults only fill gaps. They are added after the caller's headers, so a default never
  // replaces a value set for this request.
  for (const auto& h : default_headers_)
    if (!has_header(request.headers, h.name)) request.headers.push_back(h);
  auto failed = [](const net::HttpError& e) {
    auto error = client_error(http_error_text(e));
    // These two flags keep apart a server that could not be reached and one that closed the
    // connection before answering, which the error text alone would not do reliably.
    error.unreachable = e.is_connect();
    error.closed_before_answer = e.closed_before_answer;
    return std::unexpected(error);
  };
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Taken before the request is opened, so time spent in client_.open counts against the same
  // limit.
  if (stall) deadline = std::chrono::steady_clock::now() + *stall;
  auto stream = client_.open(std::move(request), cancel_);
  if (!stream) return failed(stream.error());
  auto ready = stream->wait_headers(deadline);
  if (!ready) return failed(ready.error());
  // A session's transfers have no total limit of their own: without this, a
  // server that takes the request and never starts its answer would hold it,
  // and the thread waiting on it, until the transport closes.
  if (*ready == net::HttpStream::Wait::Pending) {
    stream->close();
    return std::unexpected(stalled_error(*stall));
  }
  return std::move(*stream);
}

// Sends one message and classifies the answer. 202 and 204 end it without a body, other statuses
// than 200 become typed errors or a JSON-RPC error message, and a 200 gives a JSON message, a
// stream named by a JSON envelope, or the answer's own event stream. `body_stall` is used for the
// headers and again for each wait on a JSON or error body.
std::expected<PostOutcome, HttpTransportError> McpStreamableHttpClient::post_message(
    const std::string& uri, const Json& message, const std::optional<std::string>& session_id,
    const std::optional<std::string>& auth_token, const net::HttpHeaders& extra_headers,
    std::optional<std::chrono::milliseconds> body_stall) const {
  const bool talking = mcp_verbose_http_enabled();
  // A request has both a method and an id, a notification only a method; the rest are replies to
  // the server's own requests. Only a request has an answer to look for in the pre-scan.
  const bool is_request = message.contains("method") && message.contains("id");
  const char* variant = is_request ? "request POST headers"
                        : message.contains("method") ? "notification POST headers"
                                                     : "other POST variant headers";
  if (talking) {
    debug("[MCP DEBUG] post_message: uri=" + uri);
    if (is_request) debug("[MCP DEBUG] post_message: request id=" + json::dump(message["id"]));
    else if (message.contains("method")) debug("[MCP DEBUG] post_message: notification = " + json::dump(message));
    else debug("[MCP DEBUG] post_message: other variant=" + json::dump(message));
    debug("[MCP DEBUG] post_message: initial session_id=" + debug_form(session_id));
  }
  net::HttpRequest request;
  request.method = "POST";
  request.url = uri;
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
  if (auth_token) request.headers.push_back({"Authorization", "Bearer " + *auth_token});
  if (session_id) request.headers.push_back({"Mcp-Session-Id", *session_id});
  std::optional<std::string> version;
  if (session_id) {
    version = negotiated_protocol(*session_id);
    if (talking && version)
      debug(fmt::format("[MCP DEBUG] post_message: using negotiated protocol '{}' for session '{}'", *version, *session_id));
    else if (talking)
      debug("[MCP DEBUG] post_message: no negotiated protocol for session " + *session_id);
  }
  // The order is the session's negotiated version, then the caller's header, then the configured
  // default. On a first "initialize" there is no session yet, so the default goes out unless the
  // caller names a version.
  if (!version && !has_header(extra_headers, "mcp-protocol-version")) version = configured_protocol_version();
  if (version) {
    if (talking) debug("[MCP DEBUG] post_message: setting MCP-Protocol-Version header to " + *version);
    request.headers.push_back({"MCP-Protocol-Version", *version});
  }
  // Last, so that the caller's headers replace the ones above, including the token and the
  // negotiated version.
  apply(request.headers, extra_headers);
  request.body = json::dump(message);
  if (talking) {
    debug("[MCP DEBUG] Sending HTTP POST request to: " + uri);
    debug(fmt::format("[MCP DEBUG] post_message: {} (planned): Mcp-Session-Id={}, MCP-Protocol-Version={}, "
                      "Accept=application/json, text/event-stream",
                      variant, debug_form(session_id), version.value_or(configured_protocol_version())));
    debug("[MCP DEBUG] Request JSON: " + request.body);
  }

  auto opened = open(std::move(request), body_stall);
  if (!opened) return std::unexpected(opened.error());
  net::HttpStream& stream = *opened;
  const int status = stream.status();
  const Json request_id = is_request ? message["id"] : Json(nullptr);
  const auto response_session = readable_header(stream.headers(), "Mcp-Session-Id");
  // A session id in the answer takes the place of the one sent; when the answer names none, the
  // current session goes on.
  const auto final_session = response_session ? response_session : session_id;

  PostOutcome outcome;
  outcome.session_id = final_session;
  outcome.status = status;
  // Accepted without content: the outcome goes back with only its status and session filled in,
  // and the body is not read.
  if (status == 202 || status == 204) return outcome;

  if (status != 200) {
    const auto content_type = readable_header(stream.headers(), "content-type");
    const auto challenge = readable_header(stream.headers(), "WWW-Authenticate");
    // A body that cannot be read does not hide the status: the checks below go on with a
    // placeholder text.
    auto read = read_all(stream, kMaxJsonBody, status, body_stall);
    const std::string body = read ? *read : std::string("<failed to read response body>");
    verbose("[MCP DEBUG] HTTP error status=" + net::status_with_reason(status));
    verbose("[MCP DEBUG] HTTP error body: " + body);
    HttpTransportError error;
    error.status = status;
    if (status == 401) {
      // Comes before the challenge check, so a 401 whose error message speaks of the "protocol
      // version" is reported as such and does not look like a missing login.
      if (auto text = json_error_message(body); text && mentions_protocol_version(*text)) {
        error.kind = Kind::UnexpectedResponse;
        error.detail = *text;
        return std::unexpected(error);
      }
      // A 401 without a challenge is not an AuthRequired error; it goes on to the general handling
      // below.
      if (challenge) {
        error.kind = Kind::AuthRequired;
        error.www_authenticate = challenge;
        return std::unexpected(error);
      }
    } else if (status == 404 && session_id) {
      // A 404 means a lost session only when one was sent. Without a session it is an ordinary
      // error, such as a wrong path.
      error.kind = Kind::SessionExpired;
      return std::unexpected(error);
    } else if (status == 403 && challenge) {
      error.kind = Kind::InsufficientScope;
      error.www_authenticate = challenge;
      error.scope = scope_from_www_authenticate(*challenge);
      return std::unexpected(error);
    }
    // A proper JSON-RPC error is an answer to the message, even under a status such as 400, so it
    // is returned as a message and not as a transport failure. The prefix test also accepts
    // "application/json; charset=utf-8".
    if (content_type && content_type->starts_with("application/json")) {
      if (auto rpc = parse_jsonrpc_error_body(body)) {
        outcome.type = PostOutcome::Type::Json;
        outcome.message = std::move(*rpc);
        // Here only a session named by this answer is reported; the one sent with the request is
        // not carried over.
        outcome.session_id = response_session;
        return outcome;
      }
    }
    error.kind = Kind::UnexpectedResponse;
    error.detail = fmt::format("HTTP {}: {}", net::status_with_reason(status), body);
    return std::unexpected(error);
  }

  const auto content_type = readable_header(stream.headers(), "content-type").value_or("");
  if (content_type.starts_with("application/json")) {
    auto body = read_all(stream, kMaxJsonBody, status, body_stall);
    if (!body) return std::unexpected(body.error());
    auto value = json::parse(*body, kMaxPeerMessageValues);
    if (!value) return std::unexpected(client_error("invalid JSON answer: " + value.error(), status));
    // With no session header on either side, a "sessionId" in the body serves as the key for the
    // version. The outcome's own session id stays empty.
    if (!final_session && value->is_object() && value->contains("sessionId") && (*value)["sessionId"].is_string())
      remember_protocol((*value)["sessionId"].get<std::string>(), *value);
    if (value->is_object()) {
      // The first of these keys that is present decides. With {"stream": true, "endpoint": "..."}
      // the search stops at "stream", which is not a string, and the value is treated as an
      // ordinary message. The test runs before is_server_message because an envelope need not be a
      // JSON-RPC message.
      for (const char* key : {"stream", "events", "endpoint", "location", "stream_url"}) {
        if (!value->contains(key)) continue;
        if (!(*value)[key].is_string()) break;
        const auto stream_url = (*value)[key].get<std::string>();
        verbose("[MCP DEBUG] Detected handshake envelope with stream URL: " + stream_url);
        net::HttpRequest get;
        get.method = "GET";
        get.url = stream_url;
        get.headers = {{"Accept", "text/event-stream"}};
        // The URL is the answer's to choose: the token only goes back to
        // where it was sent in the first place.
        const auto origin = net::url_origin(stream_url);
        // The test that `origin` has a value is needed: two URLs without a readable origin would
        // otherwise compare equal.
        if (auth_token && origin && origin == net::url_origin(uri))
          get.headers.push_back({"Authorization", "Bearer " + *auth_token});
        apply(get.headers, extra_headers);
        // A second request with its own wait for headers, so the whole call can last longer than
        // one `body_stall`.
        auto envelope = open(std::move(get), body_stall);
        if (!envelope) return std::unexpected(envelope.error());
        if (envelope->status() >= 400 && envelope->status() <= 599)
          return std::unexpected(
              client_error("HTTP status client error (" + net::status_with_reason(envelope->status()) + ") for url (" +
                               stream_url + ")",
                           envelope->status()));
        outcome.type = PostOutcome::Type::Stream;
        outcome.stream = std::make_unique<McpEventStream>(std::move(*envelope));
        return outcome;
      }
    }
    if (!is_server_message(*value))
      return std::unexpected(HttpTransportError{Kind::Deserialize, "not a JSON-RPC message: " + body->substr(0, 200),
                                                status, std::nullopt, std::nullopt});
    // After the shape check, so only a real server message can set the session's version.
    if (final_session) remember_protocol(*final_session, *value);
    outcome.type = PostOutcome::Type::Json;
    outcome.message = std::move(*value);
    return outcome;
  }
  if (!content_type.starts_with("text/event-stream")) {
    verbose("[MCP DEBUG] Unexpected content type: " + content_type);
    return std::unexpected(HttpTransportError{Kind::UnexpectedContentType, content_type, status, std::nullopt, std::nullopt});
  }

  // Moves the stream out of `opened`; `stream` must not be used from here on. The status, session
  // and content type were copied out before.
  auto events = std::make_unique<McpEventStream>(std::move(stream));
  // Looks a short way into the stream for the answer itself. A tool result found there is returned
  // as plain JSON and the caller needs no stream; in all other cases the items read go back in
  // front of the stream.
  if (is_request) {
    std::deque<McpEventStream::Item> held;
    for (int i = 0; i < kPrescanEvents; ++i) {
      auto item = events->next(std::chrono::steady_clock::now() + kPrescanWait);
      // Neither needs to be held: after a timeout reading simply goes on later, and an ended
      // stream reports its end again.
      if (item.type == McpEventStream::Item::Type::Pending || item.type == McpEventStream::Item::Type::End) break;
      if (item.type == McpEventStream::Item::Type::Event && !item.event.data.empty()) {
        auto value = json::parse(item.event.data, kMaxPeerMessageValues);
        // Ids are compared as JSON values, so a request id of 7 is not matched by "7".
        if (value && value->is_object() && value->contains("id") && (*value)["id"] == request_id &&
            is_server_message(*value)) {
          if (is_tool_call_result(*value)) {
            debug("[MCP DEBUG] SSE: found matching response id in SSE pre-scan; returning Json");
            debug("[MCP DEBUG] SSE: matched Response id=" + json::dump(request_id));
            if (final_session) remember_protocol(*final_session, *value);
            // The answer is all this request waits for, so whatever the server would send after it
            // on this stream is dropped.
            events->close();
            // The events read ahead of the answer are the server's too
            // (progress, its own requests): they go first.
            for (auto& early : held)
              if (early.type == McpEventStream::Item::Type::Event) outcome.before.push_back(std::move(early.event));
            outcome.type = PostOutcome::Type::Json;
            outcome.message = std::move(*value);
            return outcome;
          }
          // Ignored by the pre-scan only: the item is held below like the others and reaches the
          // caller through the stream.
          debug("[MCP DEBUG] SSE pre-scan matched the id, but the message is not a tools/call result; ignored: " +
                item.event.data);
        }
      }
      const bool failed = item.type == McpEventStream::Item::Type::Error;
      // An error is held as well, so the caller meets it in its place after the events that came
      // before it.
      held.push_back(std::move(item));
      if (failed) break;
    }
    // Puts the items back in the order they arrived. No trace has been set up to this point, so
    // they are printed and counted once, when the caller reads them.
    events->held_back_ = std::move(held);
  }
  // An answer's stream is printed item by item when asked for, and always
  // when the server gave no session (it cannot be resumed, so its events are
  // the only trace of what happened).
  if (final_session) {
    // The switch is looked at when the stream is handed over; changing it later does not affect
    // this stream.
    if (mcp_verbose_http_enabled()) {
      events->trace_ = McpEventStream::Trace{false, final_session, 0};
      debug("[MCP DEBUG] Returning direct SSE stream with session_id=" + *final_session);
    }
  } else {
    debug("[MCP DEBUG] No Mcp-Session-Id on POST SSE; returning direct SSE stream (no reconnect)");
    events->trace_ = McpEventStream::Trace{false, std::nullopt, 0};
  }
  outcome.type = PostOutcome::Type::Stream;
  outcome.stream = std::move(events);
  return outcome;
}

// Opens the server's own event stream for a session, or resumes it after `last_event_id`. `stall`
// covers the wait for the headers only; waits between events are set by the deadline given to
// next().
std::expected<std::unique_ptr<McpEventStream>, HttpTransportError> McpStreamableHttpClient::get_stream(
    const std::string& uri, const std::string& session_id, const std::optional<std::string>& last_event_id,
    const std::optional<std::string>& auth_token, const net::HttpHeaders& extra_headers,
    std::optional<std::chrono::milliseconds> stall) const {
  if (mcp_verbose_http_enabled()) {
    debug("[MCP DEBUG] get_stream: requested for session_id=" + session_id);
    debug("[MCP DEBUG] get_stream: uri=" + uri + " last_event_id=" + debug_form(last_event_id));
    debug("MCP Client Streamable HTTP: get_stream creating new GET request for session " + session_id);
    debug("[MCP DEBUG] get_stream: fallback GET uri=" + uri + " last_event_id=" + debug_form(last_event_id));
  }
  net::HttpRequest request;
  request.method = "GET";
  request.url = uri;
  request.headers = {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", session_id}};
  if (auth_token) request.headers.push_back({"Authorization", "Bearer " + *auth_token});
  // Unlike post_message, there is no fall back to the configured version: with nothing negotiated
  // and nothing from the caller, the header is left out.
  if (!has_header(extra_headers, "mcp-protocol-version"))
    if (auto version = negotiated_protocol(session_id)) request.headers.push_back({"MCP-Protocol-Version", *version});
  if (last_event_id) request.headers.push_back({"Last-Event-ID", *last_event_id});
  apply(request.headers, extra_headers);
  auto opened = open(std::move(request), stall);
  if (!opened) return std::unexpected(opened.error());
  const int status = opened->status();
  if (status >= 200 && status <= 299) {
    auto events = std::make_unique<McpEventStream>(std::move(*opened));
    // Asked for at opening: switching it on later leaves this stream quiet.
    if (mcp_verbose_http_enabled()) events->trace_ = McpEventStream::Trace{true, session_id, 0};
    return events;
  }
  // Both statuses are taken as a server that offers no such stream, and get a kind of their own so
  // the caller can carry on with POST alone. A 404 is not read as a lost session here, as it is in
  // post_message.
  if (status == 404 || status == 405) {
    verbose("[MCP DEBUG] GET SSE not supported by server (status=" + net::status_with_reason(status) + ").");
    return std::unexpected(HttpTransportError{Kind::SseNotSupported, "", status, std::nullopt, std::nullopt});
  }
  return std::unexpected(client_error("HTTP status " + net::status_with_reason(status) + " for url (" + uri + ")", status));
}

// Asks the server to end a session. No stall limit is passed, so the wait for the answer's headers
// has no deadline here. Neither the answer's body nor its content type is looked at.
std::expected<void, HttpTransportError> McpStreamableHttpClient::delete_session(
    const std::string& uri, const std::string& session_id, const std::optional<std::string>& auth_token,
    const net::HttpHeaders& extra_headers) const {
  net::HttpRequest request;
  request.method = "DELETE";
  request.url = uri;
  request.headers = {{"Mcp-Session-Id", session_id}};
  if (auth_token) request.headers.push_back({"Authorization", "Bearer " + *auth_token});
  if (!has_header(extra_headers, "mcp-protocol-version"))
    if (auto version = negotiated_protocol(session_id)) request.headers.push_back({"MCP-Protocol-Version", *version});
  apply(request.headers, extra_headers);
  auto opened = open(std::move(request), std::nullopt);
  if (!opened) return std::unexpected(opened.error());
  const int status = opened->status();
  // 405 is how a server says that clients may not end sessions, which leaves nothing more to do,
  // so it counts as success. The other statuses from 400 to 599 are errors, a 404 among them.
  if (status == 405 || status < 400 || status > 599) return {};
  return std::unexpected(client_error("HTTP status " + net::status_with_reason(status) + " for url (" + uri + ")", status));
}

}  // namespace zarvo::mcp
