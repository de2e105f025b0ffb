#include "mcp/http_transport.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "json/members.h"

namespace zarvo::mcp {

using json::Json;

namespace {

// The transfers live as long as the session: calls have their own limits.
net::HttpClient session_client() {
  net::HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(30);
  options.total_timeout = std::chrono::hours(24 * 365);
  return net::HttpClient(options);
}

// Ending a session is a courtesy: it must not hold up the close.
net::HttpClient farewell_client(std::chrono::milliseconds grace) {
  net::HttpClientOptions options;
  options.connect_timeout = grace;
  options.total_timeout = grace;
  return net::HttpClient(options);
}

thread_local bool on_worker = false;

// How long sending a notification waits for the server's answer to it.
constexpr auto kNotificationWait = std::chrono::milliseconds(2000);

// How long a refused request waits on another one's renewal: past what the
// sign-in server may take (three discovery requests and the token request,
// 30 s each).
constexpr auto kRenewalWait = std::chrono::seconds(150);

// Between the end of the server's stream and its reopening.
constexpr auto kServerStreamPause = std::chrono::milliseconds(500);
constexpr auto kServerStreamMaxPause = std::chrono::milliseconds(30'000);

// A message that is no request is answered by its acceptance alone: a
// JSON-RPC error in its place (a status of 400 with "Invalid JSON-RPC
// message") is the server's refusal of it.
std::optional<std::string> refusal_of(const PostOutcome& outcome) {
  if (outcome.type != PostOutcome::Type::Json) return std::nullopt;
  const Json* error = json::find_member(outcome.message, "error");
  if (!error) return std::nullopt;
  std::string text = json::string_or_empty(*error, "message");
  if (const auto code = json::member_int64(*error, "code")) text = fmt::format("{}: {}", *code, text);
  return fmt::format("the server refused it (HTTP {}): {}", net::status_with_reason(outcome.status), text);
}

}  // namespace

StreamableHttpTransport::StreamableHttpTransport(std::string url, net::HttpHeaders headers,
                                                 std::optional<std::string> auth_token)
    : url_(std::move(url)), auth_token_(std::move(auth_token)), client_(session_client(), std::move(headers), cancel_) {}

StreamableHttpTransport::~StreamableHttpTransport() { close(); }

void StreamableHttpTransport::attach(const std::shared_ptr<JsonRpcSession>& session) {
  session_ = session;
  // A request answered has nothing more to read: a server that keeps the
  // answer's stream open would hold its thread and connection for as long as
  // it kept it.
  session->on_request_ended([weak = weak_from_this()](std::int64_t id) {
    if (auto self = weak.lock()) self->stop_request(id);
  });
}

std::optional<std::string> StreamableHttpTransport::session_id() const {
  std::lock_guard lock(mutex_);
  return session_id_;
}

std::optional<std::string> StreamableHttpTransport::token() const {
  std::lock_guard lock(mutex_);
  return auth_token_;
}

std::optional<std::string> StreamableHttpTransport::renewed_token(const std::optional<std::string>& refused) {
  if (!refresher_ || !refused) return std::nullopt;
  {
    std::unique_lock lock(mutex_);
    if (closed_) return std::nullopt;
    // Another request's renewal may have replaced the token meanwhile.
    if (auth_token_ != refused) return auth_token_;
    if (renewing_) {
      // Its outcome is this request's too: requests refused at once make one
      // token request, and a failed one leaves the refusal standing for all.
      const auto round = renewals_;
      renewed_.wait_for(lock, kRenewalWait, [&] { return renewals_ != round || closed_; });
      if (closed_ || auth_token_ == refused) return std::nullopt;
      return auth_token_;
    }
    renewing_ = true;
  }
  // On the wire with no lock held: closing cancels it and wakes the waiters
  // without waiting for the sign-in server.
  auto fresh = refresher_(renewal_cancel_);
  std::optional<std::string> renewed;
  {
    std::lock_guard lock(mutex_);
    renewing_ = false;
    ++renewals_;
    // A failed renewal was logged by the refresher; the 401 stands.
    if (fresh) auth_token_ = *fresh;
    if (fresh && !closed_) renewed = *fresh;
  }
  renewed_.notify_all();
  return renewed;
}

template <class Send>
auto StreamableHttpTransport::with_renewal(Send send) {
  auto sent_token = token();
  auto outcome = send(sent_token);
  if (!outcome && outcome.error().status == 401) {
    if (auto renewed = renewed_token(sent_token)) outcome = send(renewed);
  }
  return outcome;
}

void StreamableHttpTransport::spawn(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    ++workers_;
  }
  std::thread([self = shared_from_this(), work = std::move(work)] {
    on_worker = true;
    work();
    std::lock_guard lock(self->mutex_);
    if (--self->workers_ == 0) self->idle_.notify_all();
  }).detach();
}

bool StreamableHttpTransport::post_notification(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    ++workers_;
  }
  auto counted = [self = shared_from_this(), work = std::move(work)] {
    // The pool's threads outlive the work, and a throwing task ends alone.
    struct Done {
      StreamableHttpTransport& transport;
      ~Done() {
        on_worker = false;
        std::lock_guard lock(transport.mutex_);
        if (--transport.workers_ == 0) transport.idle_.notify_all();
      }
    } done{*self};
    on_worker = true;
    work();
  };
  if (notifications_.try_post(std::move(counted))) return true;
  std::lock_guard lock(mutex_);
  if (--workers_ == 0) idle_.notify_all();
  return false;
}

void StreamableHttpTransport::deliver(const std::string& text) {
  if (auto session = session_.lock()) session->receive(text);
}

void StreamableHttpTransport::fail_request(const Json& id, RpcFailure failure) {
  if (!id.is_number_integer()) return;
  if (auto session = session_.lock()) session->fail(id.get<std::int64_t>(), std::move(failure));
}

void StreamableHttpTransport::lost(const std::string& why, RpcFailure::Kind kind) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;  // our own close broke the streams
  }
  if (auto session = session_.lock()) session->closed(why, kind);
}

StreamableHttpTransport::StreamEnd StreamableHttpTransport::read_stream(McpEventStream& stream, std::string& why,
                                                                        std::optional<std::string>* last_event,
                                                                        std::optional<std::chrono::milliseconds> stall) {
  while (true) {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (stall) deadline = std::chrono::steady_clock::now() + *stall;
    auto item = stream.next(deadline);
    if (last_event && item.type == McpEventStream::Item::Type::Event && !item.event.id.empty()) *last_event = item.event.id;
    if (item.type == McpEventStream::Item::Type::End) return StreamEnd::Ended;
    if (item.type == McpEventStream::Item::Type::Pending) return StreamEnd::Stalled;
    if (item.type == McpEventStream::Item::Type::Error) {
      why = item.error;
      return item.too_large ? StreamEnd::TooLarge : StreamEnd::Broken;
    }
    if (item.type != McpEventStream::Item::Type::Event || item.event.data.empty()) continue;
    // The answer to "initialize" may come as an event: its version is the
    // session's as much as in a JSON answer.
    if (item.event.data.find("\"protocolVersion\"") != std::string::npos) {
      if (auto sid = session_id(); sid)
        if (auto value = json::parse(item.event.data, kMaxPeerMessageValues)) client_.remember_protocol(*sid, *value);
    }
    deliver(item.event.data);
  }
}

void StreamableHttpTransport::handle(PostOutcome outcome, const Json& request_id, const std::string& method,
                                     const framework::CancellationToken* own) {
  if (outcome.session_id) {
    std::lock_guard lock(mutex_);
    if (!session_id_) session_id_ = outcome.session_id;
  }
  switch (outcome.type) {
    case PostOutcome::Type::Accepted:
      return;
    case PostOutcome::Type::Json:
      for (const auto& event : outcome.before)
        if (!event.data.empty()) deliver(event.data);
      deliver(json::dump(outcome.message));
      break;
    case PostOutcome::Type::Stream: {
      std::string why;
      // A request's answer may take as long as the request's own time limit
      // (a tool may work for minutes without a word): that limit, its cancel
      // and the end of its wait (the answer came) close the transfer. Only
      // the answer to a notification is given up when it goes silent.
      const auto stall = own ? std::nullopt : std::optional(answer_stream_stall_);
      const auto end = read_stream(*outcome.stream, why, nullptr, stall);
      // Given up or answered: its breaking off says nothing of the server.
      if (own && own->is_cancelled() && !cancel_.is_cancelled()) return;
      if (end == StreamEnd::Broken) lost("Server connection lost: " + why);
      // The server is still there: only this request failed.
      if (end == StreamEnd::TooLarge)
        return fail_request(request_id, RpcFailure{RpcFailure::Kind::TooLarge, 0, too_large_message_text(), nullptr, {}});
      if (end == StreamEnd::Stalled) return outcome.stream->close();
      break;
    }
  }
  // A stream that ended without the answer: the request would wait forever.
  fail_request(request_id, RpcFailure{RpcFailure::Kind::Closed, 0,
                                      fmt::format("Connection closed before the {} response", method), nullptr, {}});
}

std::expected<void, std::string> StreamableHttpTransport::send(const std::string& text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::unexpected("not a JSON-RPC message");
  // Read only, never through an inserting lookup: the message is posted as
  // it stands, and a member added by a read ("method": null on an answer)
  // makes the server refuse it.
  const auto message = std::make_shared<const Json>(std::move(*parsed));
  const std::string method = json::string_or_empty(*message, "method");
  const bool is_request = message->contains("method") && message->contains("id");
  // An answer to one of the server's own requests: the server's refusal of
  // it is the answer's failure, and whoever gave the answer hears it.
  const bool is_answer = !message->contains("method") && message->contains("id");
  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected("transport closed");
  }
  if (!is_request) {
    if (method == "notifications/cancelled")
      if (const Json* params = json::find_member(*message, "params")) stop_request(*params);
    auto post = [this, message]() -> std::expected<PostOutcome, HttpTransportError> {
      const auto sid = session_id();
      return with_renewal([&](const std::optional<std::string>& bearer) {
        return client_.post_message(url_, *message, sid, bearer, {}, answer_stream_stall_);
      });
    };
    // Posted from a worker too: a server that takes the message and never
    // finishes its answer must not hold the sender (a call that timed out,
    // telling the server so). The sender of a notification waits a moment
    // for the answer, so that its messages reach a server that answers in
    // the order sent; the sender of an answer waits until the server took or
    // refused it, within the stall limit of the POST itself. The workers are
    // a bounded few: a server that answers none holds no more.
    struct Answered {
      std::mutex mutex;
      std::condition_variable wake;
      std::optional<std::expected<void, std::string>> result;
    };
    auto answered = std::make_shared<Answered>();
    const bool queued = post_notification([this, post, answered] {
      auto outcome = post();
      if (!outcome && outcome.error().unreachable) lost("Server unreachable: " + outcome.error().text());
      {
        std::lock_guard lock(answered->mutex);
        if (!outcome) answered->result = std::unexpected(outcome.error().text());
        else if (auto refusal = refusal_of(*outcome)) answered->result = std::unexpected(std::move(*refusal));
        else answered->result.emplace();
      }
      answered->wake.notify_all();
      if (outcome) handle(std::move(*outcome), nullptr, std::string());
    });
    if (!queued) {
      std::lock_guard lock(mutex_);
      return std::unexpected(closed_ ? "transport closed" : kNotificationsFullText);
    }
    const auto wait = is_answer ? answer_stream_stall_ : kNotificationWait;
    std::unique_lock lock(answered->mutex);
    if (!answered->wake.wait_for(lock, wait, [&] { return answered->result.has_value(); })) {
      if (!is_answer) return {};
      return std::unexpected(fmt::format("the server neither took nor refused the answer within {} ms", wait.count()));
    }
    return *answered->result;
  }
  // The request's own token: a cancel closes its transfer, whatever it waits on.
  const framework::CancellationToken own;
  const Json id = message->at("id");
  if (id.is_number_integer()) {
    std::lock_guard lock(mutex_);
    requests_.insert_or_assign(id.get<std::int64_t>(), own);
  }
  spawn([this, message, method, own, id] {
    struct Forget {
      StreamableHttpTransport& transport;
      const Json& id;
      ~Forget() {
        if (!id.is_number_integer()) return;
        std::lock_guard lock(transport.mutex_);
        transport.requests_.erase(id.get<std::int64_t>());
      }
    } forget{*this, id};
    // Closing the transport ends it too (a callback of its own, gone with the request).
    framework::ScopedCancelCallback follow(&cancel_, [own] { own.cancel(); });
    const auto client = client_.with(own);
    const auto sid = session_id();
    // No stall limit: the request's own time limit and cancel end it.
    auto sent = with_renewal([&](const std::optional<std::string>& bearer) {
      return client.post_message(url_, *message, sid, bearer, {}, std::nullopt);
    });
    // Given up, or answered another way (not closed with the transport): the
    // session is done with it already.
    if (own.is_cancelled() && !cancel_.is_cancelled()) return;
    if (sent) return handle(std::move(*sent), id, method, &own);
    if (sent.error().too_large)
      return fail_request(id, RpcFailure{RpcFailure::Kind::TooLarge, 0, too_large_message_text(), nullptr, sent.error().status});
    if (sent.error().closed_before_answer) {
      // The same ending as a stream that closes without the answer: the
      // handshake may be tried once more on a fresh connection.
      return fail_request(id, RpcFailure{RpcFailure::Kind::Closed, 0,
                                         fmt::format("Connection closed before the {} response", method), nullptr, {}});
    }
    if (sent.error().unreachable) lost("Server unreachable: " + sent.error().text());
    Json challenge = nullptr;
    if (sent.error().www_authenticate) challenge = Json{{"www_authenticate", *sent.error().www_authenticate}};
    fail_request(id, RpcFailure{RpcFailure::Kind::Send, 0, sent.error().text(), std::move(challenge), sent.error().status});
  });
  return {};
}

void StreamableHttpTransport::stop_request(const Json& params) {
  if (const auto request_id = json::member_int64(params, "requestId")) stop_request(*request_id);
}

void StreamableHttpTransport::stop_request(std::int64_t id) {
  std::optional<framework::CancellationToken> own;
  {
    std::lock_guard lock(mutex_);
    auto it = requests_.find(id);
    if (it == requests_.end()) return;
    own = it->second;
  }
  own->cancel();
}

void StreamableHttpTransport::open_server_stream() {
  auto sid = session_id();
  if (!sid) return;
  spawn([this, sid = *sid] {
    std::optional<std::string> last_event;
    auto pause = kServerStreamPause;
    while (true) {
      auto stream = with_renewal([&](const std::optional<std::string>& bearer) {
        return client_.get_stream(url_, sid, last_event, bearer, {}, server_stream_stall_);
      });
      // A server without a stream of its own answers everything on the POSTs.
      // One that never starts its answer is given up as a silent stream is.
      if (!stream && !stream.error().stalled) {
        if (stream.error().unreachable) lost("Server unreachable: " + stream.error().text());
        return;
      }
      const auto seen = last_event;
      if (stream) {
        std::string why;
        // The server's own stream is the one that is always open: its breaking
        // off is how a server that went away shows.
        const auto end = read_stream(**stream, why, &last_event, server_stream_stall_);
        if (end == StreamEnd::Broken) return lost("Server connection lost: " + why);
        if (end == StreamEnd::TooLarge) return lost(too_large_message_text(), RpcFailure::Kind::TooLarge);
        // A silent stream is dropped like one the server ended: opening it
        // again shows whether the server is still there.
        if (end == StreamEnd::Stalled) (*stream)->close();
      }
      // The server ended it: open it again, from the last event seen; a
      // stream that brought nothing waits twice as long before the next.
      pause = last_event != seen ? kServerStreamPause : std::min(pause * 2, kServerStreamMaxPause);
      if (cancel_.wait_for(pause)) return;
    }
  });
}

void StreamableHttpTransport::close_within(std::chrono::milliseconds grace) {
  std::optional<std::string> sid;
  std::optional<std::string> bearer;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    sid = session_id_;
    bearer = auth_token_;
  }
  renewed_.notify_all();
  renewal_cancel_.cancel();
  if (sid) (void)client_.with(farewell_client(grace), std::nullopt).delete_session(url_, *sid, bearer, {});
  cancel_.cancel();
  // A worker closing its own transport must not wait for itself.
  if (on_worker) return;
  std::unique_lock lock(mutex_);
  idle_.wait_for(lock, std::chrono::seconds(5), [&] { return workers_ == 0; });
}

}  // namespace zarvo::mcp
