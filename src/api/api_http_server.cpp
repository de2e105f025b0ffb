#include <utility>  // first: Boost 1.74's Asio uses std::exchange without including it in C++23 mode

#include "api/api_http_server.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <list>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "api/api_http.h"
#include "api/api_router.h"
#include "util/text.h"

namespace zarvo::api {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

constexpr int IO_THREADS = 2;
// What a client may send ahead while its answer is pending.
constexpr std::size_t MAX_PIPELINED_BYTES = 64 * 1024;
// One read of a connection that is not inside a request.
constexpr std::size_t READ_PIECE = 4096;

constexpr const char* VARY = "origin, access-control-request-method, access-control-request-headers";
constexpr std::string_view SERVER_STOPPED = "API server is stopped";
constexpr std::string_view TOO_MANY_CONNECTIONS = "Too many connections; try again later";

// What the server knows of each connection: whether it may be closed to make
// room, and how it ends when the server stops.
class SessionHandle {
 public:
  // Between requests, or still reading a request's head: nothing asked of
  // the server yet.
  enum class Phase { Idle, Head, Busy };
  virtual ~SessionHandle() = default;
  // Closes the connection unless it holds its place (asked on the accept
  // strand, done on the connection's own).
  virtual void evict() = 0;
  // The server stopped: an idle connection closes at once, an answer being
  // prepared goes out with "Connection: close", a stream runs to its end.
  virtual void retire() = 0;

  // Only a request that shows the key keeps its place when the cap needs
  // room: the public probes answer any local program, which could otherwise
  // fill every place with probes whose bodies never come (or whose answers
  // it never reads) and lock out the clients that have the key.
  bool holds_place() const { return phase.load() == Phase::Busy && keyed.load(); }

  std::atomic<Phase> phase{Phase::Idle};
  std::atomic<std::int64_t> phase_since{0};  // steady clock ticks
  std::atomic<bool> keyed{false};            // the request being served shows the key
  std::atomic<bool> picked{false};           // chosen once for eviction
};

}  // namespace

struct ApiHttpServer::Impl {
  // Connections refused at the cap that are still being closed. Declared
  // before `ioc`, so destroyed after it: a refusal still pending when the
  // server goes is destroyed with the context's handlers and counts itself
  // out of this on the way.
  std::atomic<int> refusing{0};
  net::io_context ioc{IO_THREADS};
  net::strand<net::io_context::executor_type> accept_strand = net::make_strand(ioc);
  tcp::acceptor acceptor{accept_strand};
  net::steady_timer retry{accept_strand};
  std::shared_ptr<ApiRouterState> state;
  ApiHttpLimits limits;
  std::uint16_t port = 0;
  std::atomic<int> connections{0};
  std::mutex threads_mutex;
  std::condition_variable threads_done;
  int running_threads = 0;
  // Set when the accept loop has let go of the server (its pending accept
  // or retry held a reference); guarded by threads_mutex.
  bool accept_loop_ended = false;
  // Set once the server is stopped: no further request is served.
  std::atomic<bool> retired{false};
  std::mutex sessions_mutex;
  std::list<std::weak_ptr<SessionHandle>> sessions;
};

namespace {

class Session;

// The request's method, path (without the query) and headers.
ApiRequest request_of(const http::request_header<>& head) {
  ApiRequest request;
  request.method = std::string(head.method_string());
  auto raw_target = head.target();
  std::string_view target(raw_target.data(), raw_target.size());
  request.path = std::string(target.substr(0, target.find('?')));
  for (const auto& field : head) {
    auto name = field.name_string();
    auto value = field.value();
    request.headers.emplace_back(util::ascii_lower(std::string_view(name.data(), name.size())),
                                 std::string(value.data(), value.size()));
  }
  return request;
}

// The answer to one request, for the handler that gives it later.
class Exchange : public ApiReply {
 public:
  explicit Exchange(std::weak_ptr<Session> session) : session_(std::move(session)) {}
  void send(ApiResponse response) override;
  void stream(std::shared_ptr<ApiEventStream> events) override;
  void left() { client_left(); }

 private:
  std::weak_ptr<Session> session_;
  std::atomic<bool> answered_{false};
};

class Session : public SessionHandle, public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<ApiHttpServer> server)
      : stream_(std::move(socket)), server_(std::move(server)), keep_alive_timer_(stream_.get_executor()) {
    server_->impl_->connections.fetch_add(1);
    set_phase(Phase::Idle);
    // The parser holds a request's head, one chunk's line or the trailers
    // whole in this buffer until they end, beside what was sent ahead: with
    // no bound, a line of chunk extensions or endless trailers grew it for
    // as long as the client kept sending.
    buffer_.max_size(limits().max_header_bytes + MAX_PIPELINED_BYTES + READ_PIECE);
  }
  ~Session() {
    if (registered_) {
      std::lock_guard lock(server_->impl_->sessions_mutex);
      server_->impl_->sessions.erase(entry_);
    }
    server_->impl_->connections.fetch_sub(1);
  }

  void run() {
    {
      auto& impl = *server_->impl_;
      std::lock_guard lock(impl.sessions_mutex);
      entry_ = impl.sessions.insert(impl.sessions.end(), weak_from_this());
      registered_ = true;
    }
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      // Stopped between the accept and here.
      if (self->server_->impl_->retired.load()) return self->close();
      self->wait_request();
    });
  }

  void evict() override {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->holds_place()) self->close();
    });
  }

  void retire() override {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      self->keep_alive_ = false;
      if (self->phase.load() != Phase::Busy) self->close();
    });
  }
  auto executor() { return stream_.get_executor(); }
  const ApiHttpLimits& limits() const { return server_->impl_->limits; }

  void answer_later(ApiResponse response) {
    if (closed_ || !awaiting_) return;
    awaiting_ = false;
    write_response(std::move(response));
  }

  void stream_later(std::shared_ptr<ApiEventStream> events) {
    if (closed_ || !awaiting_) {
      events->reader_left();
      return;
    }
    awaiting_ = false;
    streaming_ = true;
    keep_alive_ = false;  // the stream's end is the connection's end
    events_ = std::move(events);
    events_->set_waker([weak = weak_from_this()] {
      if (auto self = weak.lock()) net::post(self->executor(), [self] { self->pump(); });
    });
    out_ = fmt::format(
        "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n"
        "access-control-allow-origin: *\r\nvary: {}\r\nconnection: close\r\n\r\n",
        VARY);
    write_out();
  }

 private:
  void set_phase(Phase next) {
    phase_since.store(std::chrono::steady_clock::now().time_since_epoch().count());
    phase.store(next);
  }

  // Between requests: the next byte within the idle time.
  void wait_request() {
    if (closed_) return;
    if (server_->impl_->retired.load()) return close();
    set_phase(Phase::Idle);
    if (buffer_.size() > 0) return read_request();
    stream_.expires_after(limits().idle_timeout);
    stream_.async_read_some(buffer_.prepare(READ_PIECE), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return self->close();
      self->buffer_.commit(n);
      self->read_request();
    });
  }

  void read_request() {
    keyed.store(false);
    set_phase(Phase::Head);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits().max_header_bytes));
    parser_->body_limit(limits().max_body_bytes);
    // A head comes in one piece from any real client: one sent byte by byte
    // holds a place of the few the server has.
    stream_.expires_after(std::min(limits().header_timeout, limits().request_read_timeout));
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  // A request that its head refuses is answered before its body is read: a
  // client without the key never has the server hold a body for it.
  void on_header(beast::error_code ec) {
    if (ec) return on_read(ec);
    if (server_->impl_->retired.load()) return refuse_stopped();
    // Two Host fields leave the target's host undecided (each check could
    // read another one).
    if (parser_->get().count(http::field::host) > 1) return refuse(400, "Bad request");
    const auto& state = *server_->impl_->state;
    const ApiRequest head = request_of(parser_->get());
    keyed.store(require_api_key(state, head));
    set_phase(Phase::Busy);
    stream_.expires_after(limits().request_read_timeout);
    if (!parser_->is_done()) {
      if (auto refused = screen_api_request(state, head)) {
        keep_alive_ = false;  // the body is left unread
        return write_response(std::move(*refused));
      }
    }
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec == http::error::header_limit) return refuse(431, "Request header fields too large");
    if (ec == http::error::body_limit) return refuse(413, "Request body too large");
    if (ec == http::error::buffer_overflow) {
      return parser_->is_header_done() ? refuse(413, "Request body too large")
                                       : refuse(431, "Request header fields too large");
    }
    if (ec) {
      // A request the parser refused gets an answer; a connection that ended,
      // stalled or broke gets none.
      bool malformed = ec.category() == beast::error_code(http::error::bad_target).category() &&
                       ec != http::error::end_of_stream && ec != http::error::partial_message;
      return malformed ? refuse(400, "Bad request") : close();
    }
    stream_.expires_never();
    // A request read whole after the stop: answered, not served.
    if (server_->impl_->retired.load()) return refuse_stopped();
    auto message = parser_->release();
    parser_.reset();
    keep_alive_ = message.keep_alive();
    ApiRequest request = request_of(message);
    request.body = std::move(message.body());
    exchange_ = std::make_shared<Exchange>(weak_from_this());
    auto now = dispatch_api_request(server_->impl_->state, request, exchange_);
    if (now) return write_response(std::move(*now));
    awaiting_ = true;
    watch_client();
  }

  // While an answer is pending or streaming, a read notices the client
  // leaving (end of stream) at once.
  void watch_client() {
    if (watching_ || closed_ || buffer_.size() >= MAX_PIPELINED_BYTES) return;
    watching_ = true;
    stream_.async_read_some(buffer_.prepare(READ_PIECE), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->watching_ = false;
      if (ec == net::error::operation_aborted && !self->closed_) {
        if (!self->awaiting_ && !self->streaming_) self->wait_request();
        return;
      }
      if (ec) return self->close();
      self->buffer_.commit(n);
      if (self->awaiting_ || self->streaming_) return self->watch_client();
      if (!self->writing_) self->wait_request();
    });
  }

  void refuse_stopped() {
    set_phase(Phase::Busy);
    keep_alive_ = false;
    write_response(json_response(503, api_error_body(SERVER_STOPPED)));
  }

  void refuse(unsigned status, std::string text) {
    set_phase(Phase::Busy);
    keep_alive_ = false;
    write_response(text_response(status, std::move(text)));
  }

  void write_response(ApiResponse answer) {
    response_ = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(answer.status), 11);
    auto& r = *response_;
    if (!answer.content_type.empty()) r.set(http::field::content_type, answer.content_type);
    r.set(http::field::access_control_allow_origin, "*");
    r.set(http::field::vary, VARY);
    for (auto& [name, value] : answer.headers) r.set(beast::string_view(name.data(), name.size()), value);
    r.body() = std::move(answer.body);
    if (server_->impl_->retired.load()) keep_alive_ = false;
    r.keep_alive(keep_alive_);
    r.prepare_payload();
    writing_ = true;
    stream_.expires_after(limits().write_timeout);
    http::async_write(stream_, r, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      self->response_.reset();
      if (ec || !self->keep_alive_) return self->close();
      self->stream_.expires_never();
      // A pending watch read ends with operation_aborted and goes on from there.
      if (self->watching_) {
        beast::error_code ignored;
        self->stream_.socket().cancel(ignored);  // only the watch read is pending here
        return;
      }
      self->wait_request();
    });
  }

  void pump() {
    if (writing_ || closed_ || !events_) return;
    std::string frames;
    switch (events_->take(frames)) {
      case ApiEventStream::Take::Frames:
        out_ = std::move(frames);
        return write_out();
      case ApiEventStream::Take::Closed:
        return close();
      case ApiEventStream::Take::Empty:
        keep_alive_timer_.expires_after(limits().stream_keep_alive);
        keep_alive_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
          if (ec || self->writing_ || self->closed_) return;
          self->out_ = ":\n\n";
          self->write_out();
        });
        return;
    }
  }

  void write_out() {
    writing_ = true;
    keep_alive_timer_.cancel();
    stream_.expires_after(limits().write_timeout);  // a reader that takes nothing for this long is closed
    net::async_write(stream_, net::buffer(out_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      if (ec) return self->close();
      self->out_.clear();
      self->pump();
    });
    watch_client();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    if (exchange_ && (awaiting_ || streaming_)) exchange_->left();
    if (events_) events_->reader_left();
    keep_alive_timer_.cancel();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<ApiHttpServer> server_;
  std::shared_ptr<Exchange> exchange_;
  std::shared_ptr<http::response<http::string_body>> response_;
  std::shared_ptr<ApiEventStream> events_;
  net::steady_timer keep_alive_timer_;
  std::string out_;
  bool keep_alive_ = false;
  bool awaiting_ = false;
  bool streaming_ = false;
  bool watching_ = false;
  bool writing_ = false;
  bool closed_ = false;
  bool registered_ = false;
  std::list<std::weak_ptr<SessionHandle>>::iterator entry_;
};

void Exchange::send(ApiResponse response) {
  if (answered_.exchange(true)) return;
  if (auto session = session_.lock()) {
    net::post(session->executor(),
              [session, response = std::move(response)]() mutable { session->answer_later(std::move(response)); });
  }
}

void Exchange::stream(std::shared_ptr<ApiEventStream> events) {
  if (answered_.exchange(true)) return;
  auto session = session_.lock();
  if (!session) {
    events->reader_left();
    return;
  }
  net::post(session->executor(), [session, events = std::move(events)]() mutable {
    session->stream_later(std::move(events));
  });
}

void end_accept_loop(ApiHttpServer::Impl& impl) {
  std::lock_guard lock(impl.threads_mutex);
  impl.accept_loop_ended = true;
  impl.threads_done.notify_all();
}

// The sessions still open. Copied out under the list's lock and let go
// after it: a session released while the lock is held would take it again
// in its destructor.
std::vector<std::shared_ptr<SessionHandle>> live_sessions(ApiHttpServer::Impl& impl) {
  std::vector<std::shared_ptr<SessionHandle>> live;
  std::lock_guard lock(impl.sessions_mutex);
  live.reserve(impl.sessions.size());
  for (auto& weak : impl.sessions) {
    if (auto session = weak.lock()) live.push_back(std::move(session));
  }
  return live;
}

// At the cap, the connection idle the longest makes room: idle connections,
// heads that do not come and requests without the key must not lock out the
// clients that speak with it. False when every connection holds its place.
bool evict_idlest(ApiHttpServer::Impl& impl) {
  const auto live = live_sessions(impl);
  const SessionHandle* oldest = nullptr;
  for (const auto& session : live) {
    if (session->picked.load() || session->holds_place()) continue;
    if (!oldest || session->phase_since.load() < oldest->phase_since.load()) oldest = session.get();
  }
  for (const auto& session : live) {
    if (session.get() != oldest) continue;
    if (session->picked.exchange(true)) return false;  // taken by another accept meanwhile
    session->evict();
    return true;
  }
  return false;
}

// Every place is held: the client is told so (503) rather than met with a
// closed connection. The answer is written once without waiting (a few
// hundred bytes go into any socket's buffer), then what the client sends is
// read and dropped for a moment before the close: closed with its request
// unread, the connection would be reset and the answer lost with it. A
// client that reads nothing holds nothing past that moment, and past a
// bounded few such closings a refused connection is closed at once.
constexpr int MAX_REFUSING = 64;
constexpr auto REFUSAL_LINGER = 1s;

class Refusal : public std::enable_shared_from_this<Refusal> {
 public:
  Refusal(tcp::socket socket, std::atomic<int>& refusing)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), refusing_(refusing) {
    ++refusing_;
  }
  ~Refusal() { --refusing_; }

  void start() {
    static const std::string answer = [] {
      const std::string body = api_error_body(TOO_MANY_CONNECTIONS);
      return fmt::format("HTTP/1.1 503 Service Unavailable\r\nContent-Type: {}\r\nContent-Length: {}\r\n"
                         "Retry-After: 1\r\nConnection: close\r\n\r\n{}",
                         JSON_CONTENT_TYPE, body.size(), body);
    }();
    beast::error_code ignored;
    socket_.non_blocking(true, ignored);
    if (!ignored) socket_.write_some(net::buffer(answer), ignored);
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    timer_.expires_after(REFUSAL_LINGER);
    timer_.async_wait([self = shared_from_this()](beast::error_code) {
      beast::error_code closing;
      self->socket_.close(closing);
    });
    drain();
  }

 private:
  void drain() {
    socket_.async_read_some(net::buffer(sink_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (!ec) return self->drain();
      self->timer_.cancel();
      beast::error_code closing;
      self->socket_.close(closing);
    });
  }

  tcp::socket socket_;
  net::steady_timer timer_;
  std::atomic<int>& refusing_;
  std::array<char, 4096> sink_{};
};

void refuse_at_the_cap(ApiHttpServer::Impl& impl, tcp::socket socket) {
  if (impl.refusing.load() >= MAX_REFUSING) {
    beast::error_code ignored;
    socket.close(ignored);
    return;
  }
  std::make_shared<Refusal>(std::move(socket), impl.refusing)->start();
}

void accept_next(const std::shared_ptr<ApiHttpServer>& server) {
  auto& impl = *server->impl_;
  impl.acceptor.async_accept(net::make_strand(impl.ioc), [server](beast::error_code ec, tcp::socket socket) {
    auto& impl = *server->impl_;
    if (!impl.acceptor.is_open()) return end_accept_loop(impl);
    if (ec) {
      // Out of descriptors and the like: try again shortly rather than spin.
      impl.retry.expires_after(50ms);
      impl.retry.async_wait([server](beast::error_code wait_ec) {
        if (wait_ec) return end_accept_loop(*server->impl_);
        accept_next(server);
      });
      return;
    }
    if (impl.connections.load() >= impl.limits.max_connections && !evict_idlest(impl)) {
      refuse_at_the_cap(impl, std::move(socket));
    } else {
      std::make_shared<Session>(std::move(socket), server)->run();
    }
    accept_next(server);
  });
}

}  // namespace

ApiHttpServer::ApiHttpServer() : impl_(std::make_unique<Impl>()) {}
ApiHttpServer::~ApiHttpServer() = default;

std::expected<std::shared_ptr<ApiHttpServer>, std::string> ApiHttpServer::start(std::shared_ptr<ApiRouterState> state,
                                                                                std::uint16_t port,
                                                                                ApiHttpLimits limits,
                                                                                std::chrono::milliseconds in_use_grace) {
  auto server = std::make_shared<ApiHttpServer>();
  auto& impl = *server->impl_;
  impl.state = std::move(state);
  impl.limits = limits;
  tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port);
  beast::error_code ec;
  auto fail = [&] { return std::unexpected(fmt::format("Failed to bind API server to 127.0.0.1:{}: {}", port, ec.message())); };
  const auto give_up = std::chrono::steady_clock::now() + in_use_grace;
  for (;;) {
    if (impl.acceptor.open(endpoint.protocol(), ec); ec) return fail();
    // A restart binds while the old server's closed connections sit in TIME_WAIT.
    if (impl.acceptor.set_option(net::socket_base::reuse_address(true), ec); ec) return fail();
    if (impl.acceptor.bind(endpoint, ec); !ec) break;
    if (ec != net::error::address_in_use || std::chrono::steady_clock::now() >= give_up) return fail();
    beast::error_code ignored;
    impl.acceptor.close(ignored);
    std::this_thread::sleep_for(10ms);
  }
  if (impl.acceptor.listen(net::socket_base::max_listen_connections, ec); ec) return fail();
  impl.port = impl.acceptor.local_endpoint(ec).port();
  accept_next(server);
  impl.running_threads = IO_THREADS;
  for (int i = 0; i < IO_THREADS; ++i) {
    // The threads keep the server alive until its last connection has ended.
    std::thread([server] {
      server->impl_->ioc.run();
      std::lock_guard lock(server->impl_->threads_mutex);
      --server->impl_->running_threads;
      server->impl_->threads_done.notify_all();
    }).detach();
  }
  return server;
}

void ApiHttpServer::stop_accepting() {
  {
    // Asked again (a stop, then the end of the process): the threads may be
    // gone, and nothing posted to them would run.
    std::lock_guard lock(impl_->threads_mutex);
    if (impl_->accept_loop_ended) return;
  }
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  net::post(impl_->accept_strand, [self = shared_from_this(), closed] {
    beast::error_code ignored;
    self->impl_->acceptor.close(ignored);
    self->impl_->retry.cancel();
    closed->set_value();
  });
  // The I/O threads never block, so this is quick; the bound only guards a
  // server whose threads have already ended.
  if (done.wait_for(5s) != std::future_status::ready) return;
  // The cancelled accept lets go of the server on an I/O thread: waited for,
  // so that stopping the threads next cannot strand it holding the server.
  std::unique_lock lock(impl_->threads_mutex);
  impl_->threads_done.wait_for(lock, 5s, [&] { return impl_->accept_loop_ended; });
}

void ApiHttpServer::close_connections() {
  impl_->retired.store(true);
  for (auto& session : live_sessions(*impl_)) session->retire();
}

ApiHttpServer::ConnectionCounts ApiHttpServer::connection_counts() const {
  ConnectionCounts counts;
  for (const auto& session : live_sessions(*impl_)) {
    switch (session->phase.load()) {
      case SessionHandle::Phase::Idle:
        ++counts.idle;
        break;
      case SessionHandle::Phase::Head:
        ++counts.heading;
        break;
      case SessionHandle::Phase::Busy:
        ++counts.busy;
        break;
    }
  }
  return counts;
}

void ApiHttpServer::shutdown() {
  impl_->ioc.stop();
  std::unique_lock lock(impl_->threads_mutex);
  impl_->threads_done.wait_for(lock, 5s, [&] { return impl_->running_threads == 0; });
}

std::uint16_t ApiHttpServer::port() const { return impl_->port; }

}  // namespace zarvo::api
