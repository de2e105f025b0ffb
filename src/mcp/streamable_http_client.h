#pragma once
// The HTTP side of an MCP server reached over the streamable-HTTP transport:
// one POST per JSON-RPC message (answered with nothing, one JSON message or
// an event stream), the server's own event stream (GET) and the end of a
// session (DELETE). The protocol version a session negotiated is remembered
// and sent with every later request of that session.
#include <chrono>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/cancellation.h"
#include "json/json.h"
#include "mcp/jsonrpc_session.h"
#include "mcp/mcp_error.h"
#include "net/http_client.h"
#include "net/sse_reader.h"

namespace zarvo::mcp {

// The protocol version sent when a session has negotiated none:
// `ZARVO_MCP_PROTOCOL_VERSION` when set, else the newest one we speak.
std::string configured_protocol_version();
// `ZARVO_MCP_VERBOSE_HTTP` is exactly "1" or "true" in any case.
bool mcp_verbose_http_enabled();

struct HttpTransportError {
  enum class Kind {
    Client,                 // the request could not be made, or a refused GET
    UnexpectedResponse,     // a failure status nothing else covers
    UnexpectedContentType,  // a 200 answer neither JSON nor an event stream
    Deserialize,            // a 200 JSON body that is not a JSON-RPC message
    AuthRequired,           // 401 with a challenge
    InsufficientScope,      // 403 with a challenge
    SessionExpired,         // 404 to a POST of a session
    SseNotSupported,        // the server has no event stream of its own
  };
  Kind kind = Kind::Client;
  std::string detail;
  // The status of the answer that caused it, when there was one.
  std::optional<int> status;
  std::optional<std::string> www_authenticate;
  std::optional<std::string> scope;
  // The server could not be reached at all (nothing listens there now).
  bool unreachable = false;
  // The server closed the connection before it answered.
  bool closed_before_answer = false;
  // The answer was larger than `kMaxPeerMessageBytes`.
  bool too_large = false;
  // The answer (its headers, or then its body) brought nothing for the stall
  // limit the request was given.
  bool stalled = false;

  std::string text() const;
};

// The events of one event-stream body, with events read ahead (and held
// back) delivered first.
class McpEventStream {
 public:
  // One event (its lines and data together) larger than this ends the
  // stream as failed: a server cannot make us hold an endless line.
  static constexpr std::size_t kMaxEventBytes = kMaxPeerMessageBytes;
  explicit McpEventStream(net::HttpStream stream, std::size_t max_event_bytes = kMaxEventBytes)
      : stream_(std::move(stream)), parser_(max_event_bytes) {}
  struct Item {
    enum class Type { Event, Error, End, Pending };
    Type type = Type::End;
    net::SseMessage event;
    std::string error;
    bool too_large = false;  // Error: an event passed the stream's limit
  };
  // `deadline` bounds the wait: past it the answer is `Pending`.
  Item next(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  void close() { stream_.close(); }

 private:
  friend class McpStreamableHttpClient;
  // Set when each event and error is to be printed on standard error as the
  // reader takes it: the server's own stream (GET) or an answer's (POST).
  struct Trace {
    bool get = false;
    std::optional<std::string> session_id;
    std::size_t count = 0;
  };
  Item read(std::optional<std::chrono::steady_clock::time_point> deadline);
  void print(const Item& item);
  std::optional<Trace> trace_;
  net::HttpStream stream_;
  net::SseParser parser_;
  std::deque<Item> held_back_;
  bool ended_ = false;
};

struct PostOutcome {
  enum class Type { Accepted, Json, Stream };
  Type type = Type::Accepted;
  // Json: the server's message. Events that arrived on the same stream before
  // it (a pre-scan's held-back events) come first, in order.
  json::Json message;
  std::vector<net::SseMessage> before;
  std::unique_ptr<McpEventStream> stream;
  std::optional<std::string> session_id;
  int status = 0;  // of the HTTP answer
};

// An HTTP header name (token characters) and value (no control characters).
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);
// A header the transport sets itself for the session ("Mcp-Session-Id",
// "Last-Event-ID"), in any letter case: no custom header may take its place.
bool is_reserved_mcp_header(std::string_view name);

class McpStreamableHttpClient {
 public:
  // `default_headers` go with every request that does not set the name itself.
  explicit McpStreamableHttpClient(net::HttpClient client, net::HttpHeaders default_headers = {},
                                   std::optional<framework::CancellationToken> cancel = {})
      : client_(std::move(client)),
        default_headers_(std::move(default_headers)),
        cancel_(std::move(cancel)),
        negotiated_(std::make_shared<Negotiated>()) {}
  // The same client over another HTTP client and token, sharing the
  // negotiated versions.
  McpStreamableHttpClient with(net::HttpClient client, std::optional<framework::CancellationToken> cancel) const {
    McpStreamableHttpClient copy = *this;
    copy.client_ = std::move(client);
    copy.cancel_ = std::move(cancel);
    return copy;
  }

  // The same client under another token.
  McpStreamableHttpClient with(framework::CancellationToken cancel) const {
    McpStreamableHttpClient copy = *this;
    copy.cancel_ = std::move(cancel);
    return copy;
  }

  // `body_stall` (and `stall` of `get_stream`), when given: how long the
  // answer may bring nothing, its status line and headers first, before it
  // fails as stalled and its transfer is closed.
  std::expected<PostOutcome, HttpTransportError> post_message(const std::string& uri, const json::Json& message,
                                                              const std::optional<std::string>& session_id,
                                                              const std::optional<std::string>& auth_token,
                                                              const net::HttpHeaders& extra_headers,
                                                              std::optional<std::chrono::milliseconds> body_stall = std::nullopt) const;
  std::expected<std::unique_ptr<McpEventStream>, HttpTransportError> get_stream(
      const std::string& uri, const std::string& session_id, const std::optional<std::string>& last_event_id,
      const std::optional<std::string>& auth_token, const net::HttpHeaders& extra_headers,
      std::optional<std::chrono::milliseconds> stall = std::nullopt) const;
  std::expected<void, HttpTransportError> delete_session(const std::string& uri, const std::string& session_id,
                                                         const std::optional<std::string>& auth_token,
                                                         const net::HttpHeaders& extra_headers) const;

  std::optional<std::string> negotiated_protocol(const std::string& session_id) const;
  // Records the version a session's "initialize" answer named (whichever way it came).
  void remember_protocol(const std::string& session_id, const json::Json& message) const;

 private:
  struct Negotiated {
    std::mutex mutex;
    std::map<std::string, std::string> versions;
  };
  // Sends and waits for the answer's headers, at most `stall` when given.
  std::expected<net::HttpStream, HttpTransportError> open(net::HttpRequest request,
                                                          std::optional<std::chrono::milliseconds> stall) const;

  net::HttpClient client_;
  net::HttpHeaders default_headers_;
  std::optional<framework::CancellationToken> cancel_;
  std::shared_ptr<Negotiated> negotiated_;
};

}  // namespace zarvo::mcp
