#pragma once
// A JSON-RPC session carried over streamable HTTP: each message the session
// sends is one POST; answers (a JSON body, or the events of an event stream)
// and the server's own stream are fed back into the session. Requests are
// posted from threads of their own, so a waiting call can be cancelled while
// its POST is still open; notifications from a small pool of the transport's.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "framework/cancellation.h"
#include "mcp/jsonrpc_session.h"
#include "mcp/mcp_transport.h"
#include "mcp/streamable_http_client.h"
#include "util/work_pool.h"

namespace zarvo::mcp {

// How long the server's own event stream, or its answer to a notification,
// may bring nothing before it counts as stalled.
inline constexpr std::chrono::milliseconds kStreamStall{120'000};
// Notifications (and answers to the server's requests) posted at once, and
// waiting beyond those: a server that leaves them unanswered holds no more
// than that many (each until the answer's stall limit), and later ones are
// refused with the text below.
inline constexpr std::size_t kNotificationPosts = 4;
inline constexpr std::size_t kNotificationQueue = 32;
inline constexpr const char* kNotificationsFullText = "too many messages are still waiting for the server";

class StreamableHttpTransport : public McpTransport, public std::enable_shared_from_this<StreamableHttpTransport> {
 public:
  // `headers` go with every request unless the request sets the name itself.
  StreamableHttpTransport(std::string url, net::HttpHeaders headers, std::optional<std::string> auth_token);
  ~StreamableHttpTransport() override;

  // Also asks the session to say when each request's wait is over: the
  // transfer of its answer is then closed (the server may keep it open).
  void attach(const std::shared_ptr<JsonRpcSession>& session);
  // Gets a new access token when the server refuses the current one (401);
  // the request (or the opening of the server's own stream) is then sent
  // once more with it. `cancel` fires when the transport is closed: the
  // refresher's own requests end with it.
  using TokenRefresher = std::function<std::expected<std::string, std::string>(const framework::CancellationToken& cancel)>;
  void set_token_refresher(TokenRefresher refresher) { refresher_ = std::move(refresher); }
  // The session's send function.
  std::expected<void, std::string> send(const std::string& text);
  // Opens the server's own event stream (after the handshake); a server
  // without one is no failure.
  void open_server_stream();
  void close_within(std::chrono::milliseconds grace) override;

  // How long the server's own stream (its headers, then its events) may bring
  // nothing before it is closed and opened again (a connection dead without a
  // word is found that way).
  void set_server_stream_stall(std::chrono::milliseconds stall) { server_stream_stall_ = stall; }
  // How long the server's answer to a notification, or to our answer to one
  // of its requests (its headers, a stream's events, a JSON body's bytes),
  // may bring nothing before the transfer is closed. The answer to a request
  // of ours has no such limit: the request's own time limit, its cancel and
  // the end of its wait close it.
  void set_answer_stream_stall(std::chrono::milliseconds stall) { answer_stream_stall_ = stall; }

  std::optional<std::string> session_id() const;
  const McpStreamableHttpClient& client() const { return client_; }

 private:
  // `own` is the request's token: once it fired, the request was given up or
  // its wait is over, and its transfer's breaking off says nothing of the
  // server.
  void handle(PostOutcome outcome, const json::Json& request_id, const std::string& method,
              const framework::CancellationToken* own = nullptr);
  // The token of a request in flight, to close its transfer when the
  // request is cancelled ("notifications/cancelled" naming it is sent).
  void stop_request(const json::Json& params);
  // Closes the transfer of request `id`, when it is still in flight: the
  // request was given up, or its wait is over.
  void stop_request(std::int64_t id);
  void deliver(const std::string& text);
  // Feeds the stream's events to the session until it ends, breaks off (the
  // reason in `why`) or, with a `stall` limit, brings nothing for that long.
  // `last_event`, when given, follows the id of the last event.
  // TooLarge: an event passed the stream's size limit.
  enum class StreamEnd { Ended, Broken, Stalled, TooLarge };
  StreamEnd read_stream(McpEventStream& stream, std::string& why, std::optional<std::string>* last_event = nullptr,
                        std::optional<std::chrono::milliseconds> stall = std::nullopt);
  // The server is gone: the session ends, failing whatever still waits.
  void lost(const std::string& why, RpcFailure::Kind kind = RpcFailure::Kind::Closed);
  void fail_request(const json::Json& id, RpcFailure failure);
  // Runs `work` on a thread of its own, counted so that close can wait for it.
  // A request has a caller waiting on it (the callers are bounded); the
  // server's own stream is one.
  void spawn(std::function<void()> work);
  // Runs `work` on the notification pool, counted as `spawn` counts; false
  // when the pool and its queue are full (or the transport is closed).
  bool post_notification(std::function<void()> work);
  std::optional<std::string> token() const;
  // After a 401 with `refused`: a token to try again with, or none. One
  // renewal at a time; the requests refused while it runs take its outcome.
  std::optional<std::string> renewed_token(const std::optional<std::string>& refused);
  // Sends with the current token (`send` takes it); a 401 renews the token
  // once, when it can be, and sends again with the new one.
  template <class Send>
  auto with_renewal(Send send);

  std::string url_;
  std::optional<std::string> auth_token_;  // under mutex_
  TokenRefresher refresher_;
  framework::CancellationToken cancel_;
  // Cancelled as soon as closing starts, before the session's farewell: a
  // renewal then has nobody left to serve.
  framework::CancellationToken renewal_cancel_ = cancel_.child();
  McpStreamableHttpClient client_;
  std::weak_ptr<JsonRpcSession> session_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::optional<std::string> session_id_;
  std::map<std::int64_t, framework::CancellationToken> requests_;  // by JSON-RPC id
  int workers_ = 0;
  bool closed_ = false;
  bool renewing_ = false;        // a token request is on its way
  std::uint64_t renewals_ = 0;   // renewals ended, for the requests waiting on one
  std::condition_variable renewed_;  // a renewal ended, or the transport closed
  std::chrono::milliseconds server_stream_stall_{kStreamStall};
  std::chrono::milliseconds answer_stream_stall_{kStreamStall};
  // Nobody waits on a notification past a moment: without a bound, a server
  // that never answers would leave a thread and a connection behind for each.
  util::WorkPool notifications_{kNotificationPosts, kNotificationQueue};
};

}  // namespace zarvo::mcp
