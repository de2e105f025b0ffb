/*
 * Keeps track of JSON-RPC calls in both directions over a transport that it reaches only through a
 * send function. An outgoing request registers under a fresh integer id, is sent, then sleeps
 * until an answer fed in through `receive`, a cancel, the close or its time limit ends it.
 * Incoming requests go to worker pools so that the thread feeding messages in stays free, while
 * notifications run on that thread. One mutex guards the waiting requests, the handlers and the
 * closed state. Handlers are copied out under it, and they and the send function are called
 * without it, so they may call back into the session.
 */
#include "mcp/jsonrpc_session.h"

#include <fmt/format.h>

#include "util/utf8.h"

namespace zarvo::mcp {

using json::Json;

std::string too_large_message_text() {
  // Whole megabytes by integer division: a limit of 10485760 bytes reads as 10 MB.
  return fmt::format("The server sent a message larger than {} MB, the most the client reads",
                     kMaxPeerMessageBytes / (1024 * 1024));
}

// Only a failure the peer itself reported gets the prefix and code: -32601 with "Method not found"
// gives "Mcp error: -32601: Method not found". Local failures already carry their full text.
std::string rpc_failure_text(const RpcFailure& failure) {
  if (failure.kind == RpcFailure::Kind::Remote)
    return "Mcp error: " + std::to_string(failure.code) + ": " + failure.message;
  return failure.message;
}

void JsonRpcSession::on_request(RequestHandler handler) {
  std::lock_guard lock(mutex_);
  request_handler_ = std::move(handler);
}
void JsonRpcSession::on_notification(NotificationHandler handler) {
  std::lock_guard lock(mutex_);
  notification_handler_ = std::move(handler);
}
void JsonRpcSession::on_closed(ClosedHandler handler) {
  std::lock_guard lock(mutex_);
  closed_handler_ = std::move(handler);
}

void JsonRpcSession::on_answer_sent(AnswerSentHandler handler) {
  std::lock_guard lock(mutex_);
  answer_sent_handler_ = std::move(handler);
}

// A request copies this handler when it starts, so a handler set later does not reach requests
// already in flight.
void JsonRpcSession::on_request_ended(RequestEndedHandler handler) {
  std::lock_guard lock(mutex_);
  request_ended_handler_ = std::move(handler);
}

bool JsonRpcSession::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// Blocks the calling thread until the request has an outcome or `timeout` runs out. The limit
// counts from the moment the send function returns, not from the call.
std::expected<Json, RpcFailure> JsonRpcSession::request(const std::string& method, Json params,
                                                        std::chrono::milliseconds timeout,
                                                        const std::function<void(std::int64_t)>& started) {
  // Shared with whoever completes the request: `finish` still signals through it after letting go
  // of the mutex, when this call may already have returned.
  auto pending = std::make_shared<Pending>();
  std::int64_t id = 0;
  RequestEndedHandler ended;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(RpcFailure{RpcFailure::Kind::Closed, 0, "Transport closed: " + close_reason_, nullptr, {}});
    id = next_id_++;
    // Registered before sending, because the answer may arrive while the send function is still
    // running, and `finish` drops ids it does not find.
    pending_[id] = pending;
    ended = request_ended_handler_;
  }
  // Told on every way out, the answer come or not: a server may keep the
  // transfer that carries an answer open for as long as it likes.
  struct Ended {
    // A reference suffices: `ended` is declared before `told` and so outlives it. The locks taken
    // further down are released before this destructor runs, so the handler is called without the
    // mutex.
    const RequestEndedHandler& handler;
    std::int64_t id;
    ~Ended() {
      if (handler) handler(id);
    }
  } told{ended, id};
  Json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) message["params"] = std::move(params);
  // The caller learns the id before anything is sent, so it can cancel from then on. A cancel that
  // comes this early leaves its outcome in `pending`, and the wait below returns at once.
  if (started) started(id);
  if (auto sent = send_(json::dump(message)); !sent) {
    std::lock_guard lock(mutex_);
    pending_.erase(id);
    return std::unexpected(RpcFailure{RpcFailure::Kind::Send, 0, sent.error(), nullptr, {}});
  }
  std::unique_lock lock(mutex_);
  // The outcome is tested before sleeping, so an answer that came during the send is not missed,
  // and a spurious wake goes back to sleep.
  const bool done = pending->wake.wait_for(lock, timeout, [&] { return pending->outcome.has_value(); });
  // Erased under the same lock that saw the outcome or its absence: an answer arriving later finds
  // no entry and is ignored.
  pending_.erase(id);
  if (done) return std::move(*pending->outcome);
  // The cancellation notice goes through the send function, which must not run while the mutex is
  // held.
  lock.unlock();
  // The peer may still be working: tell it to stop.
  notify_cancelled(id, "timed out");
  return std::unexpected(RpcFailure{RpcFailure::Kind::Timeout, 0,
                                    "Request timed out after " + std::to_string(timeout.count()) + " ms", nullptr, {}});
}

std::expected<void, std::string> JsonRpcSession::notify(const std::string& method, Json params) {
  Json message{{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) message["params"] = std::move(params);
  return send_(json::dump(message));
}

// The first outcome wins. Answers to unknown ids, second answers and answers after a cancel change
// nothing.
void JsonRpcSession::finish(std::int64_t id, std::expected<Json, RpcFailure> outcome) {
  std::shared_ptr<Pending> pending;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(id);
    if (it == pending_.end() || it->second->outcome) return;
    it->second->outcome = std::move(outcome);
    pending = it->second;
  }
  pending->wake.notify_one();
}

// True means the request was still registered, not that the cancel decided it: an answer that got
// in first is kept by `finish`.
bool JsonRpcSession::cancel_waiting(std::int64_t id, const std::string& reason) {
  {
    std::lock_guard lock(mutex_);
    if (!pending_.contains(id)) return false;
  }
  finish(id, std::unexpected(RpcFailure{RpcFailure::Kind::Cancelled, 0, reason, nullptr, {}}));
  return true;
}

void JsonRpcSession::notify_cancelled(std::int64_t id, const std::string& reason) {
  (void)notify("notifications/cancelled", Json{{"requestId", id}, {"reason", reason}});
}

// The local waiter is woken first, so it does not depend on how long sending the notice takes. An
// id no longer registered sends nothing.
void JsonRpcSession::cancel(std::int64_t id, const std::string& reason) {
  if (cancel_waiting(id, reason)) notify_cancelled(id, reason);
}

// Writes either `result` or `error`, not both, and returns the peer's id as it came, integer or
// string.
std::expected<void, std::string> JsonRpcSession::answer(const Json& id, const RpcAnswer& answer) {
  Json message{{"jsonrpc", "2.0"}, {"id", id}};
  if (answer) {
    message["result"] = *answer;
  } else {
    Json error{{"code", answer.error().code}, {"message", answer.error().message}};
    if (!answer.error().data.is_null()) error["data"] = answer.error().data;
    message["error"] = std::move(error);
  }
  return send_(json::dump(message));
}

// The handler hears the outcome of the send as well, so a failed answer is reported too.
void JsonRpcSession::reply(const std::string& method, const Json& id, const RpcAnswer& result) {
  const auto sent = answer(id, result);
  AnswerSentHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = answer_sent_handler_;
  }
  if (handler) handler(method, id, sent);
}

// An empty `method` marks an answer to a request that was read only in part; it is sent without
// telling the answer-sent handler.
void JsonRpcSession::reply_off_reader(const std::string& method, const Json& id, RpcAnswer result) {
  auto self = weak_from_this().lock();
  if (!self) {
    // Not owned by a pointer the pool's task could keep: answered here.
    if (method.empty()) return (void)answer(id, result);
    return reply(method, id, result);
  }
  // The captured `self` keeps the session alive until the task has run.
  const bool taken = own_answers_.try_post([self, method, id, result = std::move(result)] {
    if (method.empty()) return (void)self->answer(id, result);
    self->reply(method, id, result);
  });
  if (taken || method.empty()) return;
  // Dropped rather than waited for: the peer goes without this answer, as it
  // would while a reader that waited read nothing.
  AnswerSentHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = answer_sent_handler_;
  }
  if (handler) handler(method, id, std::unexpected(std::string(kOwnAnswersFullText)));
}

void JsonRpcSession::receive(std::string_view text) {
  // Past the value allowance the members that say whose message it was are
  // still read, wherever the peer put them.
  static constexpr std::string_view kEnvelope[] = {"jsonrpc", "id", "method"};
  auto parsed = json::parse_tolerant(text, kMaxPeerMessageValues, kEnvelope);
  // Bytes that are not UTF-8 in a text are read as replacement characters,
  // as a server's own runtime decodes them: dropped, the message would leave
  // its request waiting for an answer that came.
  if (!parsed && !util::is_valid_utf8(text)) parsed = json::parse_tolerant(util::utf8_lossy(text), kMaxPeerMessageValues, kEnvelope);
  // A JSON array ends here as well, so batches are not taken apart.
  if (!parsed || !parsed->value.is_object()) return;  // not a message: nothing to answer
  Json& message = parsed->value;
  if (parsed->too_deep || parsed->too_many) {
    // Read as far as the limits allow: enough to tell whose message it was.
    const bool is_request = message.contains("method");
    // A string id counts only on a request, since this side numbers its own with integers. Without
    // a usable id there is nobody to answer or to fail, and the message is dropped.
    if (!message.contains("id") || !(message["id"].is_number_integer() || (is_request && message["id"].is_string())))
      return;
    const RpcFailure failure =
        parsed->too_deep
            ? RpcFailure{RpcFailure::Kind::Malformed, 0,
                         fmt::format("The server's answer nests deeper than {} levels, the most the client reads",
                                     json::kMaxDepth - 1),
                         nullptr, {}}
            : RpcFailure{RpcFailure::Kind::TooLarge, 0,
                         fmt::format("The server's answer holds more than {} JSON values, the most the client reads",
                                     kMaxPeerMessageValues),
                         nullptr, {}};
    if (is_request)
      return reply_off_reader({}, message["id"], std::unexpected(RpcFailure{RpcFailure::Kind::Remote, -32600,
                                                                     parsed->too_deep ? "Invalid Request: nested too deep"
                                                                                      : "Invalid Request: too many values",
                                                                     nullptr, {}}));
    return fail(message["id"].get<std::int64_t>(), failure);
  }
  // A `method` that is not a string counts as absent, and the message is then read as a response.
  const bool has_method = message.contains("method") && message["method"].is_string();
  const bool has_id = message.contains("id") && (message["id"].is_number_integer() || message["id"].is_string());
  const Json params = message.contains("params") ? message["params"] : Json(nullptr);
  if (has_method) {
    const auto method = message["method"].get<std::string>();
    if (has_id) {
      RequestHandler handler;
      {
        std::lock_guard lock(mutex_);
        handler = request_handler_;
      }
      const Json& id = message["id"];
      // Answered off the reader too: sending an answer may wait on the peer
      // taking it, and the peer's later messages must still be read.
      if (method == "ping") return reply_off_reader(method, id, Json::object());
      if (!handler)
        return reply_off_reader(method, id, std::unexpected(RpcFailure{RpcFailure::Kind::Remote, -32601, "Method not found", nullptr, {}}));
      auto self = weak_from_this().lock();
      // Without a shared owner no task could keep the session alive, so the handler runs on the
      // calling thread.
      if (!self) return reply(method, id, handler(method, params, id));
      // The task holds its own copies of `params` and `id`, because the parsed message goes away
      // when `receive` returns.
      const bool taken = peer_requests_.try_post([self, handler = std::move(handler), method, params, id] {
        // Set beforehand, so that a handler that throws still leaves an answer to send.
        RpcAnswer result = std::unexpected(RpcFailure{RpcFailure::Kind::Remote, -32603, "Internal error", nullptr, {}});
        try {
          result = handler(method, params, id);
        } catch (const std::exception&) {
          // A handler's failure is the peer's internal error, never the reader's end.
        }
        self->reply(method, id, result);
      });
      // With the request pool full the peer is told so at once, through the separate pool for the
      // session's own answers.
      if (!taken)
        reply_off_reader(method, id, std::unexpected(RpcFailure{RpcFailure::Kind::Remote, kOverloadedCode, kOverloadedMessage, nullptr, {}}));
      return;
    }
    NotificationHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = notification_handler_;
    }
    // Runs on the thread that called `receive`: notifications keep their order, and a slow handler
    // delays the next message.
    if (handler) handler(method, params);
    return;
  }
  // A response: only integer ids are ours.
  if (!message.contains("id") || !message["id"].is_number_integer()) return;
  const auto id = message["id"].get<std::int64_t>();
  if (message.contains("error") && message["error"].is_object()) {
    const Json& e = message["error"];
    // Missing or mistyped fields fall back instead of failing the parse: an error holding only the
    // message "no" gets code 0 and reads "Mcp error: 0: no".
    RpcFailure failure{RpcFailure::Kind::Remote,
                       e.contains("code") && e["code"].is_number_integer() ? e["code"].get<std::int64_t>() : 0,
                       e.contains("message") && e["message"].is_string() ? e["message"].get<std::string>() : "",
                       e.contains("data") ? e["data"] : Json(nullptr), {}};
    return finish(id, std::unexpected(std::move(failure)));
  }
  // Moved, not copied: a result may be as large as a message.
  finish(id, message.contains("result") ? std::move(message["result"]) : Json(nullptr));
}

// Only the first call has an effect. Setting `closed_` and failing the waiting requests happen
// under one lock, so no request can register in between and be left waiting.
void JsonRpcSession::closed(const std::string& reason, RpcFailure::Kind kind) {
  ClosedHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    close_reason_ = reason;
    const bool too_large = kind == RpcFailure::Kind::TooLarge;
    // Apart from an oversized message, whatever kind is passed is reported as Closed: the reason
    // "EOF" becomes "Transport closed: EOF".
    const RpcFailure failure{too_large ? kind : RpcFailure::Kind::Closed, 0,
                             too_large ? too_large_message_text() : "Transport closed: " + reason, nullptr, {}};
    // An answer that had already arrived is kept. The entries stay in the map, as each waiting
    // request erases its own.
    for (auto& [id, pending] : pending_) {
      if (!pending->outcome) pending->outcome = std::unexpected(failure);
      pending->wake.notify_one();
    }
    handler = closed_handler_;
  }
  if (handler) handler(reason);
}

}  // namespace zarvo::mcp
