#pragma once
// A JSON-RPC 2.0 session over any line or message transport: numbered
// requests waited on with a time limit, notifications, requests from the
// peer answered through a handler, and every waiting request failed when the
// transport closes.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "json/json.h"
#include "util/work_pool.h"

namespace zarvo::mcp {

// The most one message from the peer may hold, whichever transport carries it
// (a line, a JSON body, one event of a stream).
inline constexpr std::size_t kMaxPeerMessageBytes = 32 * 1024 * 1024;
// And at most this many JSON values: built, a text of tiny values costs many
// times its size.
inline constexpr std::size_t kMaxPeerMessageValues = 1'000'000;
// What a request is told when the peer's message was refused for its size:
// the peer was reached, its message was too large.
std::string too_large_message_text();

struct RpcFailure {
  // TooLarge: the peer sent a message past `kMaxPeerMessageBytes`;
  // Malformed: its answer could not be read (nested past the reader's depth).
  enum class Kind { Remote, Timeout, Closed, Cancelled, Send, TooLarge, Malformed };
  Kind kind = Kind::Remote;
  std::int64_t code = 0;  // the peer's error code (Remote only)
  std::string message;
  // The peer's error data (Remote); for a refused HTTP answer (Send) its
  // challenge, {"www_authenticate": ...}; else null.
  json::Json data;
  // The HTTP status of the answer that failed the request, when the
  // transport has one (never guessed from the text).
  std::optional<int> http_status;
};

// The failure as text; the peer's error reads "Mcp error: <code>: <message>".
std::string rpc_failure_text(const RpcFailure& failure);

// What a peer's request is answered with: a result, or a JSON-RPC error.
using RpcAnswer = std::expected<json::Json, RpcFailure>;

// The answer to a peer's request beyond what the session takes in at once.
inline constexpr std::int64_t kOverloadedCode = -32000;
inline constexpr const char* kOverloadedMessage = "Too many requests in progress; try again later";
// Peer requests handled at once, and waiting beyond those.
inline constexpr std::size_t kPeerRequestThreads = 8;
inline constexpr std::size_t kPeerRequestQueue = 64;
// Answers the session gives the peer itself (to a ping; a refusal: an
// invalid request, a method without a handler, the overloaded error) sent at
// once, and waiting beyond those. Past them such an answer is dropped.
inline constexpr std::size_t kOwnAnswerThreads = 1;
inline constexpr std::size_t kOwnAnswerQueue = 8;
inline constexpr const char* kOwnAnswersFullText = "too many answers are still waiting to be sent";

class JsonRpcSession : public std::enable_shared_from_this<JsonRpcSession> {
 public:
  using Send = std::function<std::expected<void, std::string>(const std::string& text)>;
  // Given the peer's id too; runs on the session's own small pool (an answer
  // may take minutes, and the peer's later messages, its cancellation
  // included, must still be read meanwhile). A peer that sends more requests
  // than the pool and its queue hold gets the overloaded error for the rest
  // (or no answer, past what `kOwnAnswerQueue` holds).
  using RequestHandler = std::function<RpcAnswer(const std::string& method, const json::Json& params, const json::Json& id)>;
  using NotificationHandler = std::function<void(const std::string& method, const json::Json& params)>;
  using ClosedHandler = std::function<void(const std::string& reason)>;
  // Told, after the answer to each of the peer's requests was sent, whether
  // the transport delivered it (a peer may refuse an answer it cannot read);
  // an answer dropped unsent is told with `kOwnAnswersFullText`.
  using AnswerSentHandler =
      std::function<void(const std::string& method, const json::Json& id, const std::expected<void, std::string>& sent)>;

  // Told the id of each request of ours once its wait is over, however it
  // ended (answered, failed, timed out, cancelled): whatever the transport
  // still holds open for it can go.
  using RequestEndedHandler = std::function<void(std::int64_t id)>;

  explicit JsonRpcSession(Send send) : send_(std::move(send)) {}

  void on_request(RequestHandler handler);
  void on_notification(NotificationHandler handler);
  void on_closed(ClosedHandler handler);
  void on_answer_sent(AnswerSentHandler handler);
  void on_request_ended(RequestEndedHandler handler);

  // The id the next request will take, then sends and waits. `started` is
  // told the id before the wait begins (so a canceller can find it).
  std::expected<json::Json, RpcFailure> request(const std::string& method, json::Json params,
                                                std::chrono::milliseconds timeout,
                                                const std::function<void(std::int64_t)>& started = {});
  std::expected<void, std::string> notify(const std::string& method, json::Json params);
  // Fails the waiting request `id` as cancelled and tells the peer.
  void cancel(std::int64_t id, const std::string& reason);
  // The first half of `cancel`: fails the waiting request at once; true when
  // it was still waiting (and the peer should then be told).
  bool cancel_waiting(std::int64_t id, const std::string& reason);
  // The second half: tells the peer (a send, which may wait on the peer).
  void notify_cancelled(std::int64_t id, const std::string& reason);

  // Fails the waiting request `id` (the transport could not deliver it or
  // its answer). Nothing happens when it is answered already.
  void fail(std::int64_t id, RpcFailure failure) { finish(id, std::unexpected(std::move(failure))); }

  // Feed one message received from the transport.
  void receive(std::string_view text);
  // The transport has ended: every waiting request fails with `reason`
  // ("Transport closed: <reason>"), or with the too-large text when `kind`
  // says that the peer's message was refused for its size.
  void closed(const std::string& reason, RpcFailure::Kind kind = RpcFailure::Kind::Closed);
  bool is_closed() const;

 private:
  struct Pending {
    std::optional<std::expected<json::Json, RpcFailure>> outcome;
    // Each waiter is woken alone: with many calls in flight, one shared
    // wake-up would rouse all of them for every answer.
    std::condition_variable wake;
  };
  std::expected<void, std::string> answer(const json::Json& id, const RpcAnswer& answer);
  // Answers the peer's request `method` and tells the answer-sent handler.
  void reply(const std::string& method, const json::Json& id, const RpcAnswer& answer);
  // An answer the session gives itself, sent off the reader (from
  // `own_answers_`): sending may wait on the peer taking it, and the answers
  // to our own requests must still be read meanwhile. `method` empty: the
  // request was not read far enough to tell the answer-sent handler.
  void reply_off_reader(const std::string& method, const json::Json& id, RpcAnswer answer);
  void finish(std::int64_t id, std::expected<json::Json, RpcFailure> outcome);

  Send send_;
  mutable std::mutex mutex_;
  std::map<std::int64_t, std::shared_ptr<Pending>> pending_;
  std::int64_t next_id_ = 0;
  bool closed_ = false;
  std::string close_reason_;
  RequestHandler request_handler_;
  NotificationHandler notification_handler_;
  ClosedHandler closed_handler_;
  AnswerSentHandler answer_sent_handler_;
  RequestEndedHandler request_ended_handler_;
  util::WorkPool peer_requests_{kPeerRequestThreads, kPeerRequestQueue};
  // Its own workers: those of the peer's other requests may all be waiting
  // on the user, and a ping held behind them goes unanswered past the peer's
  // patience.
  util::WorkPool own_answers_{kOwnAnswerThreads, kOwnAnswerQueue};
};

}  // namespace zarvo::mcp
