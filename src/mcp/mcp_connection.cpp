/*
 * Opens, tracks and ends the sessions with MCP servers, and keeps one table entry per server in
 * step with what the page is told. A connect marks the entry with an attempt number and runs the
 * work elsewhere: build a transport and session, shake hands, list the tools, then install the
 * session if the entry still carries that number. The table's mutex guards the entries, and
 * network waits and releases happen outside it. Sessions are compared by pointer before an entry
 * is changed on their behalf, so late news from an old session cannot disturb a newer one.
 */
#include "mcp/mcp_connection.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "dev_logger/dev_log_writers.h"
#include "dev_logger/redaction.h"
#include "framework/application.h"
#include "framework/async_runtime.h"
#include "mcp/credential_store.h"
#include "mcp/oauth_flow.h"
#include "mcp/client_handler.h"
#include "mcp/env_secrets.h"
#include "mcp/http_transport.h"
#include "mcp/mcp_prompts_resources.h"
#include "mcp/mcp_server.h"
#include "mcp/runtime_resolver.h"

namespace zarvo::mcp {

using json::Json;
using Kind = McpEventType;

namespace {

// For failures known only by their text: the classifier picks layer and kind from the message and,
// when given, the HTTP status. Where the kind is certain at the call, known_error is used instead.
McpError connection_error(const MCPServer& server, std::string_view operation, const std::string& message,
                          std::optional<std::uint16_t> http_status = std::nullopt) {
  McpErrorContext context;
  context.server_id = server.id;
  context.server_name = server.name;
  context.operation = std::string(operation);
  return classify_mcp_error(message, context, http_status);
}

// A failure whose kind is known where it arises (no guessing from its text).
McpError known_error(const MCPServer& server, std::string_view operation, McpErrorLayer layer, McpErrorKind kind,
                     const std::string& message) {
  McpErrorContext context;
  context.server_id = server.id;
  context.server_name = server.name;
  context.operation = std::string(operation);
  return new_mcp_error(layer, kind, message, message, std::move(context));
}

// Sends at once on the calling thread, unlike LockedTable::emit, so it must be called without the
// table's lock. A failed delivery is ignored, and without an application nothing is sent.
void emit(const framework::AppHandle* app, std::string_view event, const Json& payload) {
  if (app) (void)app->emit_json(event, payload);
}

// A disconnect asked during calls still waits on the session the entry holds.
bool disconnect_waits(const McpServerConnection& entry) {
  // The pointer is weak, so a remembered disconnect does not keep a session alive. Comparing it
  // with the current session makes the wish lapse by itself when another session takes the entry;
  // an expired pointer counts as no wish.
  auto waiting = entry.disconnect_when_idle.lock();
  return waiting && waiting == entry.client_service;
}

// The record's flag alone is not enough: while a disconnect waits for running calls the flag is
// still true and the session still exists, yet the server must look disconnected so that it gets
// no new work.
bool connected(const McpServerConnection& entry) {
  return entry.server_record.connected && entry.client_service && !disconnect_waits(entry);
}

// Reads several fields of the entry, so the caller must hold the table's lock. The same object
// serves the state event and the full listing of states, which keeps the two in agreement.
Json state_json(const McpServerConnection& entry) {
  return Json{{"enabled", entry.server_record.enabled},
              {"connected", connected(entry)},
              {"connecting", entry.connection_task.has_value()},
              {"error", entry.server_record.error ? Json(*entry.server_record.error) : Json(nullptr)},
              {"tool_count", entry.tool_table.size()}};
}

// The table's lock, taken for a change the page is told of. The events are
// made under the lock, so that they leave in the order of the changes, and
// sent once it is released: sending waits on the page, and a page that stops
// reading must hold up only what has an event for it, not every server's
// calls and states with the lock. The thread that queued an event returns
// once it is sent, as when it sent it itself.
class LockedTable {
 public:
  // The lock is taken here and held for the object's whole life, so its scope must end before the
  // thread takes the table's mutex again.
  explicit LockedTable(McpConnections& table) : table_(table), lock_(table.mutex) {}
  LockedTable(const LockedTable&) = delete;
  LockedTable& operator=(const LockedTable&) = delete;
  // Unlocking has to come before send_until, which can block on the page. A ticket of 0 means this
  // thread queued nothing, so there is nothing to wait for.
  ~LockedTable() {
    lock_.unlock();
    if (ticket_ > 0) table_.outbox.send_until(ticket_);
  }

  void emit(const framework::AppHandle* app, std::string_view event, std::string payload) {
    // Only the newest ticket is kept, because waiting for the last event also covers the earlier
    // ones queued under this lock.
    if (app) ticket_ = table_.outbox.queue(*app, event, std::move(payload));
  }

 private:
  McpConnections& table_;
  std::unique_lock<std::mutex> lock_;
  std::uint64_t ticket_ = 0;  // of this thread's last event
};

void emit_server_state(LockedTable& locked, const framework::AppHandle* app, const std::string& id,
                       const McpServerConnection& entry) {
  if (!app) return;
  // The state is turned into text now, under the lock, so the event shows the entry as it stood at
  // this change even if it is sent after another one.
  Json payload = state_json(entry);
  payload["server_id"] = id;
  locked.emit(app, "mcp_server_state", json::dump(payload));
}

void emit_disconnected(LockedTable& locked, const framework::AppHandle* app, const std::string& id,
                       std::optional<std::string> error, const McpError* report) {
  // A record written in field order: server_id, error, error_report.
  if (!app) return;
  // A missing error is written as null, while a missing report leaves its field out: a requested
  // disconnect of "a" reads {"server_id":"a","error":null}.
  std::string text = "{\"server_id\":" + json::dump(Json(id)) + ",\"error\":" + json::dump(error ? Json(*error) : Json(nullptr));
  if (report) text += ",\"error_report\":" + mcp_error_text(mcp_error_to_json(*report));
  text += "}";
  locked.emit(app, "mcp_event_server_disconnected", std::move(text));
}

// Hands a client service to a thread of its own to end: the caller may be
// the service's own reader, which the release waits for.
void release_async(std::shared_ptr<McpClientService> service) {
  if (!service) return;
  // The thread owns the pointer it was given, so the service lives until its release has returned
  // even when the caller held the last other reference. Being detached, it reports nothing back.
  std::thread([service = std::move(service)]() mutable { service->release(); }).detach();
}

// Whole seconds for one whole tool listing, all pages together: an optional
// "+" and digits; anything else gives the default of 10. 0 ends every
// listing at once as a time-out.
std::uint64_t tools_timeout_secs() {
  const char* value = std::getenv("ZARVO_MCP_TOOLS_TIMEOUT_SECS");
  if (!value) return 10;
  std::string_view text(value);
  // One leading plus is dropped: "+15" gives 15, while "+", "-5" and "5s" give the default.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return 10;
  std::uint64_t secs = 0;
  for (char c : text) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // The test divides instead of multiplying, so it cannot overflow itself. With secs at
    // 1844674407370955161, a next digit of 5 still fits and gives the largest number, while 6
    // falls back to the default.
    if (secs > (UINT64_MAX - digit) / 10) return 10;  // beyond the largest number
    secs = secs * 10 + digit;
  }
  return secs;
}

// Puts the folder in front unless it is already an entry: "/opt/node/bin" with "/usr/bin:/bin"
// gives "/opt/node/bin:/usr/bin:/bin". When it is listed anywhere, the path comes back unchanged
// and its order is respected.
std::string path_with_folder(const std::string& folder, const std::string& path) {
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    // Whole entries are compared, so "/usr" does not match "/usr/bin". On the last entry colon is
    // npos and substr takes everything that is left.
    if (rest.substr(0, colon) == folder) return path;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return folder + ":" + path;
}

// A value of another type reads the same as a missing one, so data from a server cannot make the
// string conversion fail.
std::string text_or_empty(const Json& object, const char* key) {
  return object.is_object() && object.contains(key) && object[key].is_string() ? object[key].get<std::string>() : "";
}

}  // namespace

bool mcp_entry_connected(const McpServerConnection& entry) { return connected(entry); }

void emit_mcp_auth_required(const framework::AppHandle* app, const std::string& server_id, const McpError& error) {
  emit(app, "mcp_event_auth_required",
       Json{{"server_id", server_id}, {"reason", error.message}, {"error_report", mcp_error_to_json(error)}});
}

// Translates a session's failure into the error shown to the user. Most kinds map directly to a
// layer and kind; only a closed transport or a failed send is classified from its text and status,
// since either may hide an authentication problem.
McpError mcp_error_from_rpc_failure(const RpcFailure& failure, McpErrorContext context) {
  switch (failure.kind) {
    case RpcFailure::Kind::Remote:
      return mcp_error_from_jsonrpc_error(static_cast<std::int32_t>(failure.code), failure.message, failure.data,
                                          std::move(context));
    case RpcFailure::Kind::Cancelled:
      // The peer's or caller's reason is shown when there is one; the raw text keeps the original
      // message, even an empty one.
      return new_mcp_error(McpErrorLayer::Service, McpErrorKind::Cancelled,
                           failure.message.empty() ? "Request cancelled" : failure.message, failure.message,
                           std::move(context));
    case RpcFailure::Kind::Timeout:
      return new_mcp_error(McpErrorLayer::Service, McpErrorKind::Timeout, "MCP request timed out", failure.message,
                           std::move(context));
    case RpcFailure::Kind::TooLarge:
      // The server answered: what it sent is what failed, not the way to it.
      return new_mcp_error(McpErrorLayer::Protocol, McpErrorKind::UnexpectedResponse, failure.message, failure.message,
                           std::move(context));
    case RpcFailure::Kind::Malformed:
      return new_mcp_error(McpErrorLayer::Protocol, McpErrorKind::DecodeError, failure.message, failure.message,
                           std::move(context));
    case RpcFailure::Kind::Closed:
    case RpcFailure::Kind::Send: {
      // The status comes from the answer itself, never from digits in a text.
      std::optional<std::uint16_t> status;
      if (failure.http_status) status = static_cast<std::uint16_t>(*failure.http_status);
      auto error = classify_mcp_error(failure.message, std::move(context), status);
      // A closed transport whose text says nothing recognisable still has a known kind. The
      // display texts are filled again because they were made for Unknown.
      if (error.kind == McpErrorKind::Unknown && failure.kind == RpcFailure::Kind::Closed) {
        error.kind = McpErrorKind::TransportClosed;
        fill_mcp_error_texts(error);
      }
      // A challenge says more than the status: a rejected token or grant, the scope wanted.
      if (failure.data.is_object() && failure.data.contains("www_authenticate") && failure.data["www_authenticate"].is_string()) {
        error.www_authenticate = failure.data["www_authenticate"].get<std::string>();
        apply_www_authenticate(error);
      }
      // This has to come last: the classifier and the challenge may both have put the error in the
      // Auth layer, and that finding must survive. Every other layer becomes Transport, since the
      // failure arose there.
      error.layer = error.layer == McpErrorLayer::Auth ? McpErrorLayer::Auth : McpErrorLayer::Transport;
      return error;
    }
  }
  // Each kind of failure returns inside the switch, so only a value outside the enumeration gets
  // here.
  return classify_mcp_error(failure.message, std::move(context));
}

void McpClientService::release(std::chrono::milliseconds grace) {
  // Several paths may release the same service. The first caller does the work with its own grace,
  // and a concurrent caller waits until that is done; a later grace has no effect. Callers take
  // the service out of its entry beforehand, so a closed handler set off from here no longer
  // matches the entry and does not report a lost connection.
  std::call_once(released_, [this, grace] {
    // The transport ends first, then the session is closed so that requests still waiting on it
    // fail instead of running to their time limit.
    if (transport_) transport_->close_within(grace);
    if (session_) session_->closed("client released");
  });
}

Json mcp_tool_info_to_json(const McpToolInfo& tool) {
  Json out{{"name", tool.name}, {"description", tool.description}, {"parameters", tool.parameters}, {"server_id", tool.server_id}};
  // Optional parts are left out when the server did not give them; they are not written as null.
  if (tool.output_schema) out["output_schema"] = *tool.output_schema;
  if (tool.meta) out["_meta"] = *tool.meta;
  return out;
}

// Writes the same fields as mcp_tool_info_to_json, but as text in a fixed order, with the output
// schema before the server id. A field added to one of the two functions has to be added to the
// other.
std::string mcp_tool_list_text(const std::vector<McpToolInfo>& tools) {
  std::string out = "[";
  for (const auto& tool : tools) {
    // The text starts as a lone bracket, so a length above 1 means that a tool has been written
    // and a comma is due.
    if (out.size() > 1) out += ',';
    out += "{\"name\":" + json::dump(Json(tool.name)) + ",\"description\":" + json::dump(Json(tool.description)) +
           ",\"parameters\":" + json::dump(tool.parameters);
    if (tool.output_schema) out += ",\"output_schema\":" + json::dump(*tool.output_schema);
    out += ",\"server_id\":" + json::dump(Json(tool.server_id));
    if (tool.meta) out += ",\"_meta\":" + json::dump(*tool.meta);
    out += '}';
  }
  return out + "]";
}

// Reads one tool leniently: a missing or wrongly typed name or description becomes empty, and a
// schema of the wrong type is ignored. One odd field therefore does not cost the rest of the
// listing.
McpToolInfo mcp_tool_info_from_listing(const std::string& server_id, const Json& tool) {
  McpToolInfo info;
  info.name = text_or_empty(tool, "name");
  info.description = text_or_empty(tool, "description");
  // A missing or empty input schema leaves the parameters at the default of McpToolInfo.
  if (tool.contains("inputSchema") && tool["inputSchema"].is_object() && !tool["inputSchema"].empty())
    info.parameters = tool["inputSchema"];
  if (tool.contains("outputSchema") && tool["outputSchema"].is_object()) info.output_schema = tool["outputSchema"];
  if (tool.contains("_meta") && tool["_meta"].is_object()) info.meta = tool["_meta"];
  info.server_id = server_id;
  return info;
}

namespace {

// The initialize exchange; the failure's text and the transport's status.
std::expected<void, RpcFailure> handshake(McpClientService& service) {
  // Only sampling is declared, with an empty object, as the capability this client offers.
  const Json params{{"protocolVersion", kMcpProtocolVersion},
                    {"capabilities", Json{{"sampling", Json::object()}}},
                    {"clientInfo", Json{{"name", "Zarvo"}, {"version", "0.0.0"}}}};
  // Blocks until the server answers, the session fails or the handshake's time limit passes.
  // Closing the session from another thread ends the wait early, and a disconnect during start-up
  // relies on that.
  auto result = service.session().request("initialize", params, kHandshakeTimeout);
  if (!result) return std::unexpected(result.error());
  if (!result->is_object())
    return std::unexpected(RpcFailure{RpcFailure::Kind::Remote, 0, "the answer is not an object", nullptr, {}});
  // The result is stored before the service reaches anyone who reads its server information. The
  // outcome of the notification that follows is ignored, so success here means only that
  // initialize was answered with an object.
  service.set_initialize_result(*result);
  (void)service.session().notify("notifications/initialized", nullptr);
  return {};
}

McpError handshake_error(const MCPServer& server, std::string_view operation, const RpcFailure& failure) {
  McpErrorContext context;
  context.server_id = server.id;
  context.server_name = server.name;
  context.operation = std::string(operation);
  auto error = mcp_error_from_rpc_failure(failure, std::move(context));
  // The prefix is added after classification, so its words cannot influence the kind that was
  // chosen.
  error.message = "MCP initialize handshake failed: " + error.message;
  if (error.kind == McpErrorKind::Unknown) fill_mcp_error_texts(error);
  return error;
}

// The custom headers that are valid, lower-cased, then the protocol version
// and the user agent (which a custom one replaces).
net::HttpHeaders http_headers(const MCPServer& server) {
  net::HttpHeaders headers;
  // Replaces an earlier header of the same name, so the last one wins: "X-Key: a" followed by
  // "x-key: b" leaves the single header "x-key: b". This works only with names already in lower
  // case.
  auto set = [&](std::string name, std::string value) {
    std::erase_if(headers, [&](const net::HttpHeader& h) { return h.name == name; });
    headers.push_back({std::move(name), std::move(value)});
  };
  for (const auto& pair : server.headers.value_or(std::vector<KeyValuePair>{})) {
    // A bad pair is skipped and the connection goes on with the others, whereas a reserved name
    // stops the connect in create_http_client.
    if (!is_valid_header_name(pair.key) || !is_valid_header_value(pair.value)) {
      // The value is often a token: the name alone identifies the pair.
      std::fprintf(stderr, "MCP Client: Invalid header, skipping: '%s'\n", pair.key.c_str());
      continue;
    }
    std::string name = pair.key;
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    set(std::move(name), pair.value);
  }
  // Set after the custom headers, so a valid configured version replaces a custom one of that
  // name.
  if (const auto version = configured_protocol_version(); is_valid_header_value(version))
    set("mcp-protocol-version", version);
  if (std::none_of(headers.begin(), headers.end(), [](const auto& h) { return h.name == "user-agent"; }))
    headers.push_back({"user-agent", "zarvo-mcp/0.0.0"});
  return headers;
}

// What the server asks of us and tells us goes to the page (tests without
// an application leave the session without a handler).
void attach_handler(JsonRpcSession& session, const MCPServer& server, const framework::AppHandle* app) {
  if (!app) return;
  // One handler object is shared by the three callbacks and lives as long as the session holds any
  // of them. It keeps the application as a plain pointer, so the application has to outlast the
  // session.
  auto handler = std::make_shared<McpClientHandler>(McpClientHandler{app, server.id, server.name});
  session.on_request([handler](const std::string& method, const Json& params, const Json& id) {
    return handler->on_request(method, params, id);
  });
  session.on_notification([handler](const std::string& method, const Json& params) { handler->on_notification(method, params); });
  session.on_answer_sent([handler](const std::string& method, const Json& id, const std::expected<void, std::string>& sent) {
    handler->on_answer_sent(method, id, sent);
  });
}

std::shared_ptr<McpClientService> http_service(const MCPServer& server, const std::optional<std::string>& token,
                                               const framework::AppHandle* app) {
  auto transport = std::make_shared<StreamableHttpTransport>(*server.url, http_headers(server), token);
  // The session reaches its transport only through a weak pointer. The transport is given the
  // session just below, and a strong pointer back could keep both alive for good. The service made
  // at the end owns the pair.
  std::weak_ptr<StreamableHttpTransport> weak_transport = transport;
  auto session = std::make_shared<JsonRpcSession>([weak_transport](const std::string& text) -> std::expected<void, std::string> {
    auto alive = weak_transport.lock();
    if (!alive) return std::unexpected("transport closed");
    return alive->send(text);
  });
  transport->attach(session);
  if (token) {
    // A refused token is renewed through the server's OAuth server once per
    // refusal; without a refresh token the 401 stands and asks for a sign-in.
    transport->set_token_refresher([id = server.id, url = *server.url](const framework::CancellationToken& cancel)
                                       -> std::expected<std::string, std::string> {
      // Failure is logged but also returned, so the transport learns that it has no new token.
      auto fresh = refresh_stored_oauth_token(id, url, cancel);
      if (fresh) dev_logger::dev_log_mcp_event(id, Kind::Connecting, "HTTP: OAuth access token refreshed");
      else dev_logger::dev_log_mcp_error(id, "HTTP: OAuth token refresh failed: " + fresh.error());
      return fresh;
    });
  }
  // The handlers go on before the handshake, because a server may send requests or notifications
  // while it is still running.
  attach_handler(*session, server, app);
  return std::make_shared<McpClientService>(transport, session);
}

// Makes at most two attempts, each with its own transport, session and token. Configuration faults
// and missing credentials return before anything is contacted; a service whose handshake failed is
// released before the function goes on.
std::expected<std::shared_ptr<McpClientService>, McpError> create_http_client(const MCPServer& server,
                                                                             const framework::AppHandle* app,
                                                                             const ClientStarted& started) {
  if (!server.url)
    return std::unexpected(connection_error(server, "http_config", "Server URL is required for Streamable HTTP"));
  // The session's own headers are the transport's to send: a custom one in
  // their place would replace the session the server gave.
  for (const auto& pair : server.headers.value_or(std::vector<KeyValuePair>{})) {
    // The comparison is left to is_reserved_mcp_header. The first reserved name fails the whole
    // connect, before any credentials are loaded.
    if (!is_reserved_mcp_header(pair.key)) continue;
    auto error = known_error(server, "http_config", McpErrorLayer::Configuration, McpErrorKind::Configuration,
                             "Reserved MCP header conflicts with custom header: " + pair.key);
    error.raw = fmt::format("Transport [streamable-http] error: Header name '{}' is reserved and conflicts with default headers",
                            pair.key);
    return std::unexpected(error);
  }
  const bool oauth = server.use_oauth.value_or(false);
  // Has three outcomes: an empty optional when OAuth is off, which is a success; the access token;
  // or an error carrying either the store's own message or the fact that no token is stored. The
  // prefix tells the first attempt from the retry.
  auto load_token = [&](std::string_view operation, std::string_view prefix) -> std::expected<std::optional<std::string>, McpError> {
    if (!oauth) return std::nullopt;
    auto stored = load_oauth_credentials(server.id);
    std::string failure;
    if (!stored) failure = stored.error();
    else if (!*stored || !(*stored)->token_response) failure = "No OAuth credentials found in keyring";
    else return (*stored)->token_response->access_token;
    McpError error = connection_error(server, operation, std::string(prefix) + failure);
    return std::unexpected(error);
  };
  if (oauth) dev_logger::dev_log_mcp_event(server.id, Kind::Connecting, "HTTP: Loading OAuth credentials");
  auto token = load_token("oauth_credentials",
                          "Authentication required: OAuth credentials not available. Please re-authenticate. ");
  if (!token) return std::unexpected(token.error());
  auto service = http_service(server, *token, app);
  // The caller learns of the service before the handshake blocks, so that it can release it from
  // another thread.
  if (started) started(service);
  auto done = handshake(*service);
  if (done) return service;
  // The failed session is ended before a second one starts, so the server does not see two
  // sessions of this client at once.
  service->release();
  const std::string first_op = oauth ? "http_oauth_initialize" : "http_initialize";
  // Only a failure whose text mentions the initialize response earns a second attempt. Any other
  // one, such as a handshake that timed out, is returned right away.
  if (rpc_failure_text(done.error()).find("initialize response") == std::string::npos)
    return std::unexpected(handshake_error(server, first_op, done.error()));
  dev_logger::dev_log_mcp_event(server.id, Kind::Reconnecting,
                                oauth ? "AuthClient initialize closed; retrying with configured protocol version"
                                      : "Plain HTTP initialize closed; retrying with configured protocol version");
  // The credentials are read again instead of reusing the first token, because the stored one may
  // have been renewed in the meantime.
  token = load_token("oauth_credentials_retry", "Failed to reload credentials for retry: ");
  if (!token) return std::unexpected(token.error());
  service = http_service(server, *token, app);
  if (started) started(service);
  done = handshake(*service);
  if (done) return service;
  service->release();
  // The operation name shows which attempt failed: "http_initialize_retry" for a plain server,
  // "http_oauth_initialize_retry" with OAuth.
  return std::unexpected(handshake_error(server, first_op + "_retry", done.error()));
}

}  // namespace

// Returns a service whose handshake is complete, but whose tools have not been listed yet. The
// type chooses the transport: both HTTP names share one path, and stdio starts a child process.
// After a failure the caller has nothing to clean up.
std::expected<std::shared_ptr<McpClientService>, McpError> create_mcp_client(const MCPServer& server,
                                                                            const framework::AppHandle* app,
                                                                            const ClientStarted& started) {
  if (server.type == "streamable-http" || server.type == "sse") {
    auto created = create_http_client(server, app, started);
    if (created) {
      // The stream for messages the server sends on its own is opened only after the handshake,
      // once a session exists. The cast is needed because the service exposes its transport
      // through the base type.
      if (auto* http = dynamic_cast<StreamableHttpTransport*>((*created)->transport())) http->open_server_stream();
    }
    return created;
  }
  if (server.type != "stdio")
    return std::unexpected(known_error(server, "transport_config", McpErrorLayer::Configuration,
                                       McpErrorKind::Configuration, fmt::format("Unsupported transport type: {}", server.type)));
  // An empty command counts as a missing one, so it is reported as a configuration error rather
  // than as a runtime that could not be resolved.
  if (!server.command || server.command->empty())
    return std::unexpected(known_error(server, "stdio_config", McpErrorLayer::Configuration, McpErrorKind::Configuration,
                                       "Command executable (e.g., path to node, python) is required for stdio transport"));
  dev_logger::dev_log_mcp_event(server.id, Kind::Connecting, fmt::format("STDIO command: '{}'", *server.command));

  auto resolved = resolve_runtime_with_app_context(*server.command, app);
  if (!resolved)
    return std::unexpected(known_error(
        server, "resolve_runtime", McpErrorLayer::Runtime, McpErrorKind::RuntimeMissing,
        fmt::format("Failed to resolve runtime command '{}': {}", *server.command, resolved.error().display())));
  dev_logger::dev_log_mcp_event(server.id, Kind::Connecting, fmt::format("Resolved: '{}'", *resolved));

  StdioCommand command;
  command.program = *resolved;
  // The script goes before the other arguments, as an interpreter expects: script "server.js" with
  // the argument "--debug" runs as "server.js --debug".
  if (server.script_path && !server.script_path->empty()) command.args.push_back(*server.script_path);
  if (server.args) {
    // Arguments often carry tokens: only their masked form reaches the log.
    const auto shown = dev_logger::redact_command_args(*server.args);
    dev_logger::dev_log_mcp_event(server.id, Kind::Connecting,
                                  fmt::format("{} args: [{}]", server.args->size(), fmt::join(shown, ", ")));
    command.args.insert(command.args.end(), server.args->begin(), server.args->end());
  }
  if (server.cwd && !server.cwd->empty()) command.cwd = *server.cwd;
  if (server.env) {
    dev_logger::dev_log_mcp_event(server.id, Kind::Connecting, fmt::format("{} env vars", server.env->size()));
    for (const auto& pair : *server.env) {
      // This value is a marker, not a setting: the real one is fetched from the secret store under
      // the server's id and the variable's name. Only an exact match counts.
      if (pair.value == "@keychain") {
        auto secret = get_env_secret(server.id, pair.key);
        // A secret that is not stored gives the empty value; a store that
        // cannot be read must not start the server with a blank credential.
        if (!secret)
          return std::unexpected(connection_error(
              server, "stdio_config", fmt::format("Failed to read the stored secret for {}: {}", pair.key, secret.error())));
        command.env.emplace_back(pair.key, secret->value_or(""));
      } else {
        command.env.emplace_back(pair.key, pair.value);
      }
    }
  }
  // The resolved program's own folder is put on the child's search path because such programs
  // often start a neighbour: npx, for example, needs to find node. A bare program name has no
  // folder and leaves the environment as it is.
  const auto folder = std::filesystem::path(*resolved).parent_path().string();
  if (!folder.empty()) {
    const char* path = std::getenv("PATH");
    command.env.emplace_back("PATH", path_with_folder(folder, path ? path : ""));
  }
  if (server.use_oauth.value_or(false)) {
    auto stored = load_oauth_credentials(server.id);
    // Unlike over HTTP, a failed load does not stop the connect here: it is logged and the child
    // starts without the OAuth variables.
    if (!stored) {
      dev_logger::dev_log_mcp_error(server.id, "STDIO: Error loading OAuth credentials: " + stored.error());
    } else if (*stored && (*stored)->token_response) {
      const auto& token = *(*stored)->token_response;
      // Each variable takes the name the server's settings give it, or a default. Refresh token
      // and expiry are passed only when the stored answer has them, so the child can tell an
      // absent one from an empty one.
      command.env.emplace_back(server.oauth_env_client_id.value_or("MCP_OAUTH_CLIENT_ID"), (*stored)->client_id);
      command.env.emplace_back(server.oauth_env_access_token.value_or("MCP_OAUTH_ACCESS_TOKEN"), token.access_token);
      if (token.refresh_token)
        command.env.emplace_back(server.oauth_env_refresh_token.value_or("MCP_OAUTH_REFRESH_TOKEN"), *token.refresh_token);
      if (token.expires_in)
        command.env.emplace_back(server.oauth_env_expires_in.value_or("MCP_OAUTH_EXPIRES_IN"), std::to_string(*token.expires_in));
    }
  }

  auto spawned = StdioTransport::spawn(command);
  if (!spawned)
    return std::unexpected(known_error(server, "create_stdio_transport", McpErrorLayer::Transport,
                                       McpErrorKind::Configuration,
                                       fmt::format("Failed to create child process: {}", spawned.error())));
  std::shared_ptr<StdioTransport> transport(std::move(*spawned));
  // The transport's reader feeds the session and the session sends through the transport. Weak
  // pointers in both directions leave the service as the owner of the two.
  std::weak_ptr<StdioTransport> weak_transport = transport;
  auto session = std::make_shared<JsonRpcSession>([weak_transport](const std::string& text) -> std::expected<void, std::string> {
    auto alive = weak_transport.lock();
    if (!alive) return std::unexpected("transport closed");
    return alive->send(text);
  });
  // Handlers are attached before reading starts; otherwise the child's first messages could arrive
  // with nobody to take them.
  attach_handler(*session, server, app);
  std::weak_ptr<JsonRpcSession> weak_session = session;
  // Lines that come after the session is gone are dropped. When reading ends, the second callback
  // fails the waiting requests, and it keeps an oversized message apart from an ordinary close
  // because the two are reported differently.
  transport->start_reading(
      [weak_session](std::string line) {
        if (auto s = weak_session.lock()) s->receive(line);
      },
      [weak_session](std::string reason, bool message_too_large) {
        if (auto s = weak_session.lock())
          s->closed(reason, message_too_large ? RpcFailure::Kind::TooLarge : RpcFailure::Kind::Closed);
      });
  auto service = std::make_shared<McpClientService>(std::move(transport), session);
  if (started) started(service);
  if (auto done = handshake(*service); !done) {
    // Releasing closes the transport, so a child that started but failed its handshake is not left
    // running.
    service->release();
    return std::unexpected(handshake_error(server, "stdio_initialize", done.error()));
  }
  return service;
}

// Follows the server's cursors until a page has none and returns the items in the order received.
// It is all or nothing: any failure discards the pages already read. The deadline covers the whole
// listing, and the bounds on pages, items and bytes stop a server that never finishes.
std::expected<std::vector<Json>, McpListFailure> list_all_pages(McpClientService& client, const std::string& method,
                                                                const std::string& key,
                                                                std::chrono::steady_clock::time_point deadline) {
  std::vector<Json> items;
  std::size_t bytes = 0;
  std::set<std::string> cursors;
  std::optional<std::string> cursor;
  // The last field marks the failure as a crossed bound, which callers remember so as not to ask
  // the same session again.
  auto over = [&](std::string bound) {
    return std::unexpected(
        McpListFailure{false, fmt::format("{} gave more than {}; the listing was stopped", method, bound), true});
  };
  for (std::size_t pages = 0;; ++pages) {
    // Counts pages as well as items, because empty pages with ever new cursors would otherwise add
    // no items and go on until the deadline.
    if (pages >= kListingItemLimit) return over(fmt::format("{} pages", kListingItemLimit));
    // Each request gets only the time still left: with 10 seconds in all and 3 spent on the first
    // page, the second may take 7. Less than a millisecond rounds down to 0 and counts as timed
    // out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(McpListFailure{true, "timed out"});
    // The first page is asked for without parameters; a cursor is sent only once the server has
    // given one.
    Json params = cursor ? Json{{"cursor", *cursor}} : Json(nullptr);
    auto page = client.session().request(method, params, left);
    if (!page) return std::unexpected(McpListFailure{page.error().kind == RpcFailure::Kind::Timeout, rpc_failure_text(page.error())});
    if (!page->is_object() || !page->contains(key) || !(*page)[key].is_array())
      return std::unexpected(McpListFailure{false, "Unexpected answer to " + method});
    for (auto& item : (*page)[key]) {
      // The size is that of the item written out as JSON, added before the item is kept, so the
      // item that crosses the bound is never stored. Exactly as many items as the limit are
      // allowed; one more fails.
      bytes += item.dump().size();
      if (items.size() >= kListingItemLimit) return over(fmt::format("{} items", kListingItemLimit));
      if (bytes > kListingByteLimit) return over(fmt::format("{} MB", kListingByteLimit >> 20));
      items.push_back(std::move(item));
    }
    // A null or otherwise non-text cursor ends the listing just like a missing one.
    if (!page->contains("nextCursor") || !(*page)["nextCursor"].is_string()) break;
    cursor = (*page)["nextCursor"].get<std::string>();
    // The cursors are kept too: they count against the bytes.
    bytes += cursor->size();
    if (bytes > kListingByteLimit) return over(fmt::format("{} MB", kListingByteLimit >> 20));
    // A server that hands back a cursor it gave before would page forever.
    if (!cursors.insert(*cursor).second) return std::unexpected(McpListFailure{false, method + " repeated a cursor"});
  }
  return items;
}

// Lists the tools within the configured time and turns the failure into text for people. The
// optional flag tells the caller whether a bound was crossed, which the text alone would not let
// it decide.
std::expected<std::vector<McpToolInfo>, std::string> fetch_mcp_server_tools(const std::string& server_id,
                                                                           McpClientService& client, bool* over_bound) {
  const std::uint64_t secs = tools_timeout_secs();
  // A year is as good as no deadline, and keeps the clock arithmetic in range.
  constexpr std::uint64_t kNoPracticalDeadline = 365ull * 24 * 3600;
  // The deadline is fixed once, before the first page. A setting of 0 puts it at the present
  // moment, so the first check in list_all_pages already reports a time-out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::min(secs, kNoPracticalDeadline));
  auto listed = list_all_pages(client, "tools/list", "tools", deadline);
  // Written on success too, so that the caller's flag never keeps a value from before.
  if (over_bound) *over_bound = !listed && listed.error().over_bound;
  if (!listed) {
    if (listed.error().timed_out) {
      dev_logger::dev_log_mcp_error(server_id, fmt::format("Tool listing timed out after {} seconds", secs));
      return std::unexpected(fmt::format("Tool listing timed out after {} seconds for server {}", secs, server_id));
    }
    return std::unexpected(fmt::format("Failed to list tools for server {}: {}", server_id, listed.error().text));
  }
  std::vector<McpToolInfo> tools;
  for (const auto& tool : *listed) tools.push_back(mcp_tool_info_from_listing(server_id, tool));
  dev_logger::dev_log_mcp_event(server_id, Kind::ToolList, fmt::format("Listed {} tools", tools.size()));
  return tools;
}

// Replaces the whole table with a newer listing. The record's own flag is tested, not connected(),
// so a server that is only waiting for its calls to end is still updated. News for a removed or
// disconnected server is dropped.
void replace_server_tools(McpConnections& table, const framework::AppHandle* app, const std::string& server_id,
                          const std::vector<McpToolInfo>& tools) {
  LockedTable locked(table);
  auto it = table.connections.find(server_id);
  if (it == table.connections.end() || !it->second.server_record.connected) return;
  it->second.tool_table.clear();
  // Tools are keyed by name: if a server lists one name twice, the later one stays and the count
  // in the state event is smaller than the listing.
  for (const auto& tool : tools) it->second.tool_table[tool.name] = tool;
  emit_server_state(locked, app, server_id, it->second);
}

void put_server_record(McpConnections& table, const framework::AppHandle* app, MCPServer record) {
  LockedTable locked(table);
  // Creates the entry when the id is new. For a known id only the record is replaced: its session,
  // tools and running attempt stay as they are. The id is read from the entry afterwards, because
  // the record has been moved from.
  auto& entry = table.connections[record.id];
  entry.server_record = std::move(record);
  emit_server_state(locked, app, entry.server_record.id, entry);
}

namespace {

// Marks the server whose session ended as not connected and tells the page;
// waiting calls have already failed with the session.
void on_session_closed(const std::weak_ptr<McpConnections>& weak_table, const framework::AppHandle* app,
                       const std::string& id, const std::weak_ptr<McpClientService>& weak_service,
                       const std::string& reason) {
  auto table = weak_table.lock();
  // The callback holds the table and its own service weakly, so being registered keeps neither
  // alive. If either is gone there is nothing left to update.
  auto service = weak_service.lock();
  if (!table || !service) return;
  std::shared_ptr<McpClientService> dropped;
  {
    LockedTable locked(*table);
    auto it = table->connections.find(id);
    // Only the session the entry holds now may change it. A disconnect takes the service out
    // first, so the close that follows stops here and is not reported as a lost connection.
    if (it == table->connections.end() || it->second.client_service != service) return;
    auto& entry = it->second;
    dropped = std::move(entry.client_service);
    entry.disconnect_when_idle.reset();
    entry.server_record.connected = false;
    entry.server_record.error = "Server connection closed: " + reason;
    entry.tool_table.clear();
    // What was learned from this session goes with it, so no stale tools or resources are offered
    // while the server is away.
    entry.resource_cache.clear();
    entry.resource_template_cache = Json::array();
    dev_logger::dev_log_mcp_disconnected(id, *entry.server_record.error);
    emit_disconnected(locked, app, id, entry.server_record.error, nullptr);
    emit_server_state(locked, app, id, entry);
  }
  // Runs after the lock is gone and on another thread, because this callback may itself be running
  // on the reader that the release waits for.
  release_async(std::move(dropped));
}

// Carries one attempt from start to end on a thread that may block. The lock is dropped for the
// slow parts, so the attempt number is compared again each time the entry is about to change. An
// attempt that has lost the entry ends its own service and leaves the entry's state alone.
void run_connection_task(std::shared_ptr<McpConnections> table, framework::AppHandle* app, MCPServer record,
                         std::string log_parent, std::uint64_t attempt) {
  dev_logger::dev_log_mcp_event(record.id, Kind::Connecting, "Transport: " + record.type);
  // Whether this attempt still owns the entry (a disconnect or removal meanwhile ends it).
  auto still_current = [&](McpServerConnection* entry) { return entry && entry->connection_task == attempt; };
  // The client under construction is known to the entry, so that a
  // disconnect or removal can end its handshake instead of waiting it out.
  auto started = [&](const std::shared_ptr<McpClientService>& service) {
    // Decided under the lock and acted on after it. If the attempt was called off before its
    // client existed, the release here makes the handshake fail quickly instead of running for a
    // server nobody wants.
    bool current = false;
    {
      std::lock_guard lock(table->mutex);
      auto it = table->connections.find(record.id);
      current = it != table->connections.end() && still_current(&it->second);
      if (current) it->second.connecting_service = service;
    }
    if (!current) service->release();
  };
  auto created = create_mcp_client(record, app, started);
  if (created) {
    auto service = *created;
    bool over_bound = false;
    // A server that cannot list its tools still counts as connected, with an empty table; the
    // failure only goes to the log.
    auto tools = fetch_mcp_server_tools(record.id, *service, &over_bound);
    if (!tools) {
      dev_logger::dev_log_mcp_error(record.id, "Failed to list tools, proceeding without them: " + tools.error());
      tools = std::vector<McpToolInfo>{};
    }
    std::weak_ptr<McpConnections> weak_table = table;
    std::weak_ptr<McpClientService> weak_service = service;
    const std::string id = record.id;
    // Registered before the lock is taken below. A session that ends before its installation does
    // not match the entry in the handler and is left to the is_closed() check. One that ends later
    // has a handler that waits for the lock and then finds it installed. Registering after the
    // installation would leave a gap between the two.
    service->session().on_closed([weak_table, app, id, weak_service](const std::string& reason) {
      on_session_closed(weak_table, app, id, weak_service, reason);
    });
    Json connected_payload;
    {
      LockedTable locked(*table);
      auto it = table->connections.find(record.id);
      McpServerConnection* entry = it == table->connections.end() ? nullptr : &it->second;
      if (!still_current(entry)) {
        // Removed or disconnected while connecting: the child must not live on.
        if (entry) emit_server_state(locked, app, record.id, *entry);
        // The lock is still held here, and a release may wait on the child, so it is handed to
        // another thread.
        release_async(std::move(service));
        return;
      }
      // Without this check a session that died during the tool listing would be installed as
      // connected, and no later event would correct it.
      if (service->session().is_closed()) {
        entry->server_record.connected = false;
        entry->server_record.error = "Server connection closed during start-up";
        entry->connection_task.reset();
        emit_disconnected(locked, app, record.id, entry->server_record.error, nullptr);
        emit_server_state(locked, app, record.id, *entry);
        release_async(std::move(service));
        return;
      }
      // Session, flag and tools change under one lock, so no reader sees a connected server with
      // the previous session's tools.
      entry->client_service = service;
      entry->server_record.connected = true;
      entry->server_record.error.reset();
      entry->tool_table.clear();
      for (auto& tool : *tools) entry->tool_table[tool.name] = tool;
      entry->tools_over_bound.reset();
      // Remembers which session crossed the bound, so that list_mcp_server_tools answers its empty
      // table from memory. The mark is weak and applies to this session alone; a new connection
      // lists again.
      if (over_bound) entry->tools_over_bound = service;
      const Json& init = service->initialize_result();
      const Json info = init.contains("serverInfo") ? init["serverInfo"] : Json::object();
      const auto server_name = text_or_empty(info, "name");
      const auto server_version = text_or_empty(info, "version");
      const auto instructions = text_or_empty(init, "instructions");
      // The server's own name is taken only while the record still has the placeholder, so a name
      // chosen by the user is kept. The version is overwritten whenever the server reports one.
      if (entry->server_record.name == "New MCP Server" && !server_name.empty()) entry->server_record.name = server_name;
      if (!server_version.empty()) entry->server_record.version = server_version;
      // The server's instructions fill only a missing or blank text. One made of spaces or line
      // breaks counts as blank; anything else belongs to the user and stays.
      if (!instructions.empty() && (!entry->server_record.instructions ||
                                    entry->server_record.instructions->find_first_not_of(" \t\r\n") == std::string::npos))
        entry->server_record.instructions = instructions;
      std::vector<std::string> names;
      Json tool_list = Json::array();
      for (const auto& [name, tool] : entry->tool_table) {
        names.push_back(name);
        tool_list.push_back(mcp_tool_info_to_json(tool));
      }
      dev_logger::dev_log_mcp_connected(log_parent, record.id, record.name, names, std::nullopt,
                                        static_cast<std::uint32_t>(service->pid()));
      // The payload is put together under the lock but sent after it: it must match the entry as
      // installed, while sending may wait on the page.
      connected_payload = Json{{"server", mcp_server_to_json(entry->server_record)}, {"tools", std::move(tool_list)}};
      // From here on the entry no longer counts as connecting, and the attempt number cannot match
      // any more.
      entry->connection_task.reset();
      entry->connecting_service.reset();
    }
    emit(app, "mcp_event_server_connected", connected_payload);
    // A server offering resources has them listed once for the page.
    const Json& capabilities = service->initialize_result().contains("capabilities")
                                   ? service->initialize_result()["capabilities"]
                                   : Json(nullptr);
    // Resources are listed only when the server announced them and there is a page to tell. The
    // task captures the table and the id, not the service, so it works on whatever session the
    // entry has when it runs.
    if (app && capabilities.is_object() && capabilities.contains("resources")) {
      // It waits on the server and then tells the page: on the threads the
      // exit waits for, as the attempt itself. Past their bound the page
      // simply asks for the list when it needs it.
      (void)app->runtime().spawn_outsider([table, app, id = record.id] {
        auto resources = list_mcp_resources(*table, id);
        if (resources) emit(app, "mcp_event_resources_list_changed", Json{{"server_id", id}, {"resources", *resources}});
      });
    }
  } else {
    McpError error = created.error();
    // The id and name are filled in only where missing, so a more specific context from the place
    // of failure is kept.
    if (!error.context.server_id) error.context.server_id = record.id;
    if (!error.context.server_name) error.context.server_name = record.name;
    const auto text = fmt::format("create_client failed for server {}: Error: {}", record.id, error.message);
    dev_logger::dev_log_mcp_error(record.id, text);
    // Only the HTTP types can ask for a new sign-in this way; a stdio failure is reported as an
    // ordinary error even if it looks like one of authentication.
    if ((record.type == "streamable-http" || record.type == "sse") && error.requires_reauth) {
      dev_logger::dev_log_mcp_error(record.id,
                                    fmt::format("Auth failure on {} transport, marking server for re-auth", record.type));
      emit_mcp_auth_required(app, record.id, error);
      // The in-memory sign-in is spent; a refused grant also ends the stored one.
      if (auto registry = app ? app->state().get<MCPServerState>() : nullptr) {
        // This mutex is taken while the table's lock is not held, so the two are never nested here
        // and cannot block each other.
        std::lock_guard lock(registry->oauth_states_mutex);
        registry->oauth_states.erase(record.id);
      }
      // Stored credentials are erased only when the error itself allows it. Other sign-in failures
      // keep them, as they may still be good or be renewed.
      if (error.delete_credentials_allowed) {
        if (auto removed = remove_stored_oauth_credentials(record.id); !removed)
          dev_logger::dev_log_mcp_error(record.id, "Failed to clear invalid OAuth credentials: " + removed.error());
      }
    }
    LockedTable locked(*table);
    auto it = table->connections.find(record.id);
    // A disconnect or a newer attempt has already set the entry's state; writing this failure over
    // it would show the wrong one.
    if (it == table->connections.end() || !still_current(&it->second)) return;
    it->second.server_record.connected = false;
    it->second.server_record.error = text;
    it->second.connection_task.reset();
    it->second.connecting_service.reset();
    dev_logger::dev_log_mcp_disconnected(record.id, text);
    emit_disconnected(locked, app, record.id, text, &error);
  }
  // The closing state event goes out after success and failure alike. The lock was released in
  // between, so the entry is looked up again and its current state is sent.
  LockedTable locked(*table);
  if (auto it = table->connections.find(record.id); it != table->connections.end())
    emit_server_state(locked, app, record.id, it->second);
}

}  // namespace

// Starts a connection and returns without waiting for it: success means that an attempt has begun,
// one was already running, or the server is already connected. How the attempt ends is told
// through events. Errors are for a server that is unknown, disabled or not signed in, or for lack
// of a thread.
std::expected<void, std::string> connect_mcp_server(const std::shared_ptr<McpConnections>& table,
                                                    framework::AppHandle* app, const std::string& server_id,
                                                    bool allow_disabled) {
  std::string name;
  {
    // This first look is only for the name in the log, and the lock is not kept. An unknown server
    // is logged with an empty name and refused below.
    std::lock_guard lock(table->mutex);
    if (auto it = table->connections.find(server_id); it != table->connections.end()) name = it->second.server_record.name;
  }
  const auto log_parent = dev_logger::dev_log_mcp_connecting(server_id, name, "unknown", std::nullopt, {});
  MCPServer record;
  std::uint64_t attempt = 0;
  {
    LockedTable locked(*table);
    auto it = table->connections.find(server_id);
    if (it == table->connections.end()) {
      const auto text = fmt::format("Server {} not found in backend map.", server_id);
      dev_logger::dev_log_mcp_error(server_id, text);
      return std::unexpected(text);
    }
    auto& entry = it->second;
    if (!allow_disabled && !entry.server_record.enabled) return std::unexpected(fmt::format("Server {} is disabled", server_id));
    // This case has to be caught before the test of connected(), which is false during a waiting
    // disconnect; otherwise a second session would be started beside the running one.
    if (entry.server_record.connected && disconnect_waits(entry)) {
      // A connect calls off the disconnect that waits on running calls: the
      // session they run on stays, for them and for new calls.
      entry.disconnect_when_idle.reset();
      dev_logger::dev_log_mcp_event(server_id, Kind::Connected, "Waiting disconnect called off: the server stays connected");
      emit_server_state(locked, app, server_id, entry);
      return {};
    }
    if (connected(entry) || entry.connection_task) return {};
    // A copy is taken because the sign-in checks that follow may be slow and run without the lock.
    record = entry.server_record;
  }
  if (!record.use_oauth.value_or(false)) {
    dev_logger::dev_log_mcp_event(server_id, Kind::Connecting, "OAuth not enabled, proceeding without OAuth");
  } else {
    // A server that signs in is not started without a token to give it.
    auto registry = app ? app->state().get<MCPServerState>() : nullptr;
    // With the plugin's state at hand, the sign-in is prepared for the attempt; without it, only
    // the presence of stored credentials is checked.
    const bool has_creds = registry ? prepare_oauth_state(*registry, record).has_creds : has_oauth_credentials(server_id);
    if (!has_creds) {
      const std::string message =
          "OAuth authentication required: No valid credentials available for server. Please complete the OAuth flow first.";
      McpErrorContext context;
      context.server_id = server_id;
      context.server_name = record.name;
      context.operation = "connect";
      const McpError error = new_mcp_error(McpErrorLayer::Auth, McpErrorKind::AuthRequired, message, message, context);
      emit_mcp_auth_required(app, server_id, error);
      LockedTable locked(*table);
      if (auto it = table->connections.find(server_id); it != table->connections.end()) {
        it->second.server_record.connected = false;
        // The entry gets the same short text that the caller receives, while the full report goes
        // with the auth-required event.
        it->second.server_record.error = error.summary;
        emit_server_state(locked, app, server_id, it->second);
      }
      return std::unexpected(error.summary);
    }
  }
  {
    LockedTable locked(*table);
    auto it = table->connections.find(server_id);
    // A server removed during the checks is no error: there is nothing left to connect.
    if (it == table->connections.end()) return {};
    auto& entry = it->second;
    // Another connect may have started an attempt during the sign-in checks.
    if (connected(entry) || entry.connection_task) return {};
    // The number is drawn under the lock and not reused, and it tells attempts apart. If attempt 3
    // is called off and attempt 4 begins, 3 may still finish later, but it finds 4 in the entry
    // and withdraws.
    attempt = table->next_attempt++;
    entry.connection_task = attempt;
    entry.disconnect_when_idle.reset();
    emit_server_state(locked, app, server_id, entry);
  }
  // The attempt waits on the server (its handshake may take its whole limit)
  // and then uses the application: it runs on the runtime's threads for such
  // waits, so that the exit, which ends the attempt by closing its client,
  // also waits for it to be done before the application goes.
  if (!app) {
    // Without an application there is no runtime to borrow a thread from, nor an exit that has to
    // wait, so a detached thread does. It shares ownership of the table.
    std::thread(run_connection_task, table, app, std::move(record), log_parent, attempt).detach();
    return {};
  }
  const bool taken = app->runtime().spawn_outsider(
      [table, app, record = std::move(record), log_parent, attempt]() mutable {
        run_connection_task(table, app, std::move(record), std::move(log_parent), attempt);
      });
  // If the runtime did not take the work, the entry is already marked as connecting and nobody
  // will ever clear that. The lines below undo the mark, but only while it is still this
  // attempt's.
  if (taken) return {};
  const std::string text = framework::busy_message("connect_server");
  LockedTable locked(*table);
  if (auto it = table->connections.find(server_id); it != table->connections.end() && it->second.connection_task == attempt) {
    it->second.connection_task.reset();
    it->second.server_record.error = text;
    emit_server_state(locked, app, server_id, it->second);
  }
  return std::unexpected(text);
}

namespace {

// Under the table's lock: the entry becomes not connected, with its events;
// what it held is handed back to be ended outside the lock.
void take_down(LockedTable& locked, const framework::AppHandle* app, const std::string& server_id,
               McpServerConnection& entry, std::shared_ptr<McpClientService>& service,
               std::shared_ptr<McpClientService>& attempt) {
  // Taking the session out of the entry first is what keeps its later close from being reported as
  // an unexpected loss. Clearing the attempt number makes a running attempt drop its result when
  // it finishes.
  service = std::move(entry.client_service);
  attempt = entry.connecting_service.lock();
  entry.connecting_service.reset();
  entry.connection_task.reset();
  entry.server_record.connected = false;
  entry.tool_table.clear();
  entry.resource_cache.clear();
  entry.resource_template_cache = Json::array();
  entry.disconnect_when_idle.reset();
  dev_logger::dev_log_mcp_disconnected(server_id);
  // No error is given, which is how the page tells a requested disconnect from a failure.
  emit_disconnected(locked, app, server_id, std::nullopt, nullptr);
  emit_server_state(locked, app, server_id, entry);
}

// Runs after the lock is released, because each release may wait out a grace period. The caller
// waits for both, so on return they have ended.
void end_taken(const std::shared_ptr<McpClientService>& service, const std::shared_ptr<McpClientService>& attempt) {
  if (service) service->release();
  if (attempt) attempt->release();
}

// Ends the session now or, while calls run on it, only notes that it should end. Both answer
// success, as does an unknown server. A server still in its handshake has no installed session, so
// it is taken down at once whatever the call count says.
std::expected<void, std::string> disconnect_server(McpConnections& table, const framework::AppHandle* app,
                                                   const std::string& server_id, bool even_with_calls) {
  std::shared_ptr<McpClientService> service;
  std::shared_ptr<McpClientService> attempt;  // a handshake still running: ended, not waited for
  {
    LockedTable locked(table);
    auto it = table.connections.find(server_id);
    if (it == table.connections.end()) return {};
    auto& entry = it->second;
    if (auto calls = table.active_calls.find(server_id);
        !even_with_calls && entry.client_service && calls != table.active_calls.end() && calls->second > 0) {
      // Tearing the session down under running calls would fail them; the
      // last call to end completes the disconnect. Until then the server
      // takes no new calls and says so in its state.
      entry.disconnect_when_idle = entry.client_service;
      dev_logger::dev_log_mcp_event(server_id, Kind::Disconnected, "Tool calls in flight: disconnecting when they end");
      emit_server_state(locked, app, server_id, entry);
      return {};
    }
    take_down(locked, app, server_id, entry, service, attempt);
  }
  end_taken(service, attempt);
  return {};
}

}  // namespace

std::expected<void, std::string> disconnect_mcp_server(McpConnections& table, const framework::AppHandle* app,
                                                       const std::string& server_id) {
  return disconnect_server(table, app, server_id, false);
}

// Completes a disconnect that waited for calls. It looks for the server's key in the call counts,
// not for a count above 0, so the count must be erased when the last call ends, before this runs.
// A repeated call does no harm: after the first one no waiting disconnect is left.
void finish_disconnect_when_idle(McpConnections& table, const framework::AppHandle* app, const std::string& server_id) {
  std::shared_ptr<McpClientService> service;
  std::shared_ptr<McpClientService> attempt;
  {
    LockedTable locked(table);
    auto it = table.connections.find(server_id);
    // A connect may have called the disconnect off, or another session
    // replaced the one it waited on: that one is not this disconnect's.
    if (it == table.connections.end() || table.active_calls.contains(server_id) || !disconnect_waits(it->second)) return;
    take_down(locked, app, server_id, it->second, service, attempt);
  }
  end_taken(service, attempt);
}

void end_mcp_server_connection(McpConnections& table, const framework::AppHandle* app, const std::string& server_id) {
  // The calls end as cancelled at once; the session under them can go now.
  cancel_mcp_server_calls(table, server_id);
  (void)disconnect_server(table, app, server_id, true);
}

// Gives each server its own threads, made on the first call, so that one slow server cannot use up
// those of another. An unknown server gets a null pointer, which the caller has to expect.
std::shared_ptr<util::WorkPool> mcp_call_pool(McpConnections& table, const std::string& server_id) {
  std::lock_guard lock(table.mutex);
  if (!table.connections.contains(server_id)) return nullptr;
  auto& pool = table.call_pools[server_id];
  // No queue: a call either has a thread at once or is refused.
  if (!pool) pool = std::make_shared<util::WorkPool>(kMaxCallsPerServer, 0);
  return pool;
}

// Removes the entry itself and sends no event. An attempt still running finds no entry afterwards
// and ends its own client, in addition to the release below.
void remove_mcp_server_connection(McpConnections& table, const framework::AppHandle* app, const std::string& server_id) {
  cancel_mcp_server_calls(table, server_id);
  std::shared_ptr<McpClientService> service;
  std::shared_ptr<McpClientService> attempt;
  {
    std::lock_guard lock(table.mutex);
    auto it = table.connections.find(server_id);
    if (it == table.connections.end()) return;
    // Everything to be released is copied or moved out before the erase, which destroys the entry.
    service = std::move(it->second.client_service);
    attempt = it->second.connecting_service.lock();
    table.connections.erase(it);
    // Its calls hold the pool for as long as they run.
    table.call_pools.erase(server_id);
  }
  if (service) service->release();
  if (attempt) attempt->release();
}

// Ends every session for the exit. The entries stay but lose their attempt numbers, so an attempt
// that finishes now installs nothing. No events are sent, and the function returns only after the
// last release is done.
void cleanup_mcp_connections(McpConnections& table) {
  std::vector<std::shared_ptr<McpClientService>> services;
  {
    std::lock_guard lock(table.mutex);
    for (auto& [id, entry] : table.connections) {
      entry.connection_task.reset();
      entry.server_record.connected = false;
      if (entry.client_service) services.push_back(std::move(entry.client_service));
      // Handshakes in progress are ended as well; left alone, they could hold up the exit for
      // their whole time limit.
      if (auto attempt = entry.connecting_service.lock()) services.push_back(std::move(attempt));
    }
  }
  // Each lingering server costs its grace: ended together, the exit waits
  // for the slowest one only.
  std::vector<std::thread> ending;
  ending.reserve(services.size());
  // Each thread holds its own reference to its service and uses the shorter exit grace. With three
  // servers that take 1, 2 and 3 seconds to close, the wait is about 3 seconds, not 6.
  for (auto& service : services) ending.emplace_back([service] { service->release(kExitCloseGrace); });
  for (auto& thread : ending) thread.join();
}

// Gives a snapshot of all servers keyed by id, taken under one lock so that the states belong to
// the same moment. Only this form adds the name; the event carries the id instead.
Json server_states_json(McpConnections& table) {
  std::lock_guard lock(table.mutex);
  Json out = Json::object();
  for (const auto& [id, entry] : table.connections) {
    Json state = state_json(entry);
    state["name"] = entry.server_record.name;
    out[id] = std::move(state);
  }
  return out;
}

// Tells the page the present state without changing it; an unknown id sends nothing.
void emit_mcp_server_state(McpConnections& table, const framework::AppHandle* app, const std::string& server_id) {
  LockedTable locked(table);
  if (auto it = table.connections.find(server_id); it != table.connections.end()) {
    emit_server_state(locked, app, server_id, it->second);
  }
}

// Being enabled is tested separately, because a disabled server can be connected when the connect
// allowed it.
bool is_server_ready(McpConnections& table, const std::string& server_id) {
  std::lock_guard lock(table.mutex);
  auto it = table.connections.find(server_id);
  return it != table.connections.end() && it->second.server_record.enabled && connected(it->second);
}

// Answers from the entry's table when it can and asks the server otherwise. Errors are for a
// server that is unknown, disabled or not connected; a listing that fails afterwards gives an
// empty list.
std::expected<std::vector<McpToolInfo>, std::string> list_mcp_server_tools(McpConnections& table,
                                                                          const std::string& server_id,
                                                                          bool allow_disabled) {
  std::shared_ptr<McpClientService> service;
  {
    std::lock_guard lock(table.mutex);
    auto it = table.connections.find(server_id);
    if (it == table.connections.end()) return std::unexpected(fmt::format("Server {} not found", server_id));
    auto& entry = it->second;
    if (!allow_disabled && !entry.server_record.enabled) return std::unexpected(fmt::format("Server {} is disabled", server_id));
    if (!connected(entry)) return std::unexpected(fmt::format("Server {} is not connected", server_id));
    // An empty table normally means that asking again is worthwhile, except for a session known to
    // cross the bounds. The session is not null here because connected() was tested above, so an
    // expired mark, which locks to null, cannot match it by accident.
    if (!entry.tool_table.empty() || entry.tools_over_bound.lock() == entry.client_service) {
      std::vector<McpToolInfo> cached;
      for (const auto& [name, tool] : entry.tool_table) cached.push_back(tool);
      return cached;
    }
    // This copy keeps the session alive while the server is asked without the lock, even if a
    // disconnect takes it out of the entry meanwhile.
    service = entry.client_service;
  }
  bool over_bound = false;
  auto tools = fetch_mcp_server_tools(server_id, *service, &over_bound);
  if (!tools) {
    // A failed listing is an empty one for the caller; only the log tells why.
    dev_logger::dev_log_mcp_error(server_id, "Fresh tool enumeration failed: " + tools.error());
    if (over_bound) {
      // The mark is set only if the entry still holds the session that was asked; a replacement
      // deserves its own listing.
      std::lock_guard lock(table.mutex);
      if (auto it = table.connections.find(server_id); it != table.connections.end() && it->second.client_service == service)
        it->second.tools_over_bound = service;
    }
    return std::vector<McpToolInfo>{};
  }
  std::lock_guard lock(table.mutex);
  // The lock was released during the listing, so the result is stored only for the same session.
  // The caller gets the tools either way. No state event is sent from here.
  if (auto it = table.connections.find(server_id); it != table.connections.end() && it->second.client_service == service) {
    it->second.tool_table.clear();
    for (const auto& tool : *tools) it->second.tool_table[tool.name] = tool;
  }
  return tools;
}

// Collects the tools of every enabled and connected server. The ids are copied first because each
// worker takes the table's lock itself. A server that fails is logged and left out, so this
// function returns no error.
std::expected<std::vector<McpToolInfo>, std::string> list_all_mcp_tools(McpConnections& table) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(table.mutex);
    for (const auto& [id, entry] : table.connections)
      if (entry.server_record.enabled && connected(entry)) ids.push_back(id);
  }
  // One thread per server: a slow server does not hold up the others.
  std::vector<std::expected<std::vector<McpToolInfo>, std::string>> results(ids.size());
  {
    // The threads join when this block ends, so all results are complete before they are read.
    // Each worker writes only its own slot of a vector that is not resized, which is why no lock
    // is needed.
    std::vector<std::jthread> workers;
    for (std::size_t i = 0; i < ids.size(); ++i)
      workers.emplace_back([&, i] { results[i] = list_mcp_server_tools(table, ids[i], false); });
  }
  std::vector<McpToolInfo> all;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // A server can disconnect or be disabled after its id was copied; its worker then reports an
    // error, and the others are still used.
    if (!results[i]) {
      dev_logger::dev_log_mcp_error(ids[i], "Failed to list tools: " + results[i].error());
      continue;
    }
    // The results follow the order of the ids, not the order in which the servers answered. Tools
    // of the same name from different servers are all kept and differ by their server id.
    all.insert(all.end(), results[i]->begin(), results[i]->end());
  }
  return all;
}

}  // namespace zarvo::mcp
