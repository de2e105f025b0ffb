/*
 * Answers HTTP requests on a loopback port from a script and keeps a record of what arrived. One
 * handler serves five methods: it builds the record, lets the check refuse the request, picks an
 * answer, publishes the record and then sends the answer whole or piece by piece. Server threads
 * and test threads share the routes, queues, check and records under one mutex, while the stop
 * flag and the disconnect count are atomic. Answers are shared pointers to const, so a stream goes
 * on reading its own script after the lock is released or the route is replaced.
 */
#include "support/fake_http_server.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>

namespace zarvo::testing {

namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
// above 127 become where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Recorded names are already lower case, so only the asked name is lowered. Of a repeated header
// the first one recorded is returned.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  auto key = lower(name);
  for (const auto& [k, v] : headers)
    if (k == key) return v;
  return std::nullopt;
}

json::Json RecordedRequest::json_body() const {
  auto parsed = json::parse(body);
  return parsed ? *parsed : json::Json();
}

std::string sse_data(std::string_view payload) { return "data: " + std::string(payload) + "\n\n"; }

ScriptedResponse ScriptedResponse::json(int status, std::string body) {
  ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

ScriptedResponse ScriptedResponse::text(int status, std::string content_type, std::string body) {
  ScriptedResponse r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.body = std::move(body);
  return r;
}

ScriptedResponse ScriptedResponse::sse(const std::vector<std::string>& data_payloads, std::chrono::milliseconds gap) {
  std::vector<BodyPiece> pieces;
  for (std::size_t i = 0; i < data_payloads.size(); ++i) {
    pieces.push_back({i == 0 ? std::chrono::milliseconds(0) : gap, sse_data(data_payloads[i])});
  }
  return sse_raw(std::move(pieces));
}

// Setting `pieces`, even to an empty list, is what makes the handler stream the answer; `body` is
// then ignored.
ScriptedResponse ScriptedResponse::sse_raw(std::vector<BodyPiece> pieces) {
  ScriptedResponse r;
  r.content_type = "text/event-stream";
  r.pieces = std::move(pieces);
  return r;
}

struct FakeHttpServer::Impl {
  httplib::Server server;
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  // Shared, not copied per request: a long scripted stream would otherwise be
  // copied before every answer, and the copy would count in the timings.
  std::map<std::string, std::shared_ptr<const ScriptedResponse>> routes;
  std::map<std::string, std::deque<std::shared_ptr<const ScriptedResponse>>> queued;
  std::vector<RecordedRequest> requests;
  RequestCheck check;
  // Set by the destructor and polled by delayed and stalled answers, which would otherwise hold up
  // the shutdown.
  std::atomic<bool> stopping{false};

  // Sleeps in small steps so that stopping the server is never held up.
  bool sleep_unless_stopping(std::chrono::milliseconds total) {
    auto until = std::chrono::steady_clock::now() + total;
    while (std::chrono::steady_clock::now() < until) {
      if (stopping) return false;
      // Waits wake every 2 ms to look at the flag, so a long one may overrun by about a step; a
      // total of 1 ms sleeps just that long.
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(std::chrono::milliseconds(2), total));
    }
    return !stopping;
  }

  // A queue that has run dry stays in the map, hence the check for empty before the standing route
  // is tried. Null means neither exists, which the handler turns into a 404.
  std::shared_ptr<const ScriptedResponse> take(const std::string& path) {
    std::lock_guard lock(mutex);
    if (auto it = queued.find(path); it != queued.end() && !it->second.empty()) {
      auto r = std::move(it->second.front());
      it->second.pop_front();
      return r;
    }
    if (auto it = routes.find(path); it != routes.end()) return it->second;
    return nullptr;
  }
};

FakeHttpServer::FakeHttpServer(bool keep_alive) : impl_(std::make_unique<Impl>()) {
  if (keep_alive) impl_->server.set_keep_alive_timeout(1);
  else impl_->server.set_keep_alive_max_count(1);
  // Runs on the server's worker threads, several at once when requests overlap, so shared state is
  // touched only under the mutex or through atomics.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest record;
    record.method = req.method;
    record.path = req.path;
    record.target = req.target;
    record.body = req.body;
    record.remote_port = req.remote_port;
    for (const auto& [k, v] : req.headers) record.headers.emplace_back(lower(k), v);
    for (const auto& file : req.files) {
      // Multipart fields, recorded as "name=..." lines after the raw body.
      record.body += "\n[part " + file.first + " filename=" + file.second.filename +
                     " type=" + file.second.content_type + "]" + file.second.content;
    }
    // The check is copied under the lock but called without it, so it may be slow or call this
    // server's own locking methods without a deadlock.
    RequestCheck check;
    {
      std::lock_guard lock(impl_->mutex);
      check = impl_->check;
    }
    std::optional<ScriptedResponse> refused;
    if (check) refused = check(record);
    // The answer is taken before the request shows as received: a test that
    // waits for the request may then act (send the next one) knowing which
    // answer this one got. A refused request takes no scripted answer.
    auto scripted = refused ? std::make_shared<const ScriptedResponse>(std::move(*refused)) : impl_->take(req.path);
    {
      std::lock_guard lock(impl_->mutex);
      impl_->requests.push_back(std::move(record));
    }
    impl_->cv.notify_all();
    if (!scripted) {
      res.status = 404;
      res.set_content(R"({"error":{"message":"no scripted answer"}})", "application/json");
      return;
    }
    if (scripted->delay_before_headers.count() > 0 && !impl_->sleep_unless_stopping(scripted->delay_before_headers))
      return;
    res.status = scripted->status;
    for (const auto& [k, v] : scripted->headers) res.set_header(k, v);
    if (!scripted->pieces) {
      res.set_content(scripted->body, scripted->content_type);
      return;
    }
    // The aliasing constructor points at the pieces but shares ownership of the whole response.
    // The body is produced after this handler has returned, so the provider must keep the script
    // alive itself.
    std::shared_ptr<const std::vector<BodyPiece>> pieces(scripted, &*scripted->pieces);
    bool stall = scripted->stall_after_pieces;
    auto before_piece = scripted->before_piece;
    res.set_chunked_content_provider(scripted->content_type, [this, pieces, stall, before_piece](std::size_t,
                                                                                                httplib::DataSink& sink) {
      // One call of the provider sends the whole stream. Returning false breaks the connection
      // off; only done() ends the chunked body properly.
      for (std::size_t i = 0; i < pieces->size(); ++i) {
        const auto& piece = (*pieces)[i];
        if (piece.delay.count() > 0 && !impl_->sleep_unless_stopping(piece.delay)) return false;
        if (before_piece) before_piece(i);
        if (!sink.write(piece.bytes.data(), piece.bytes.size())) {
          ++disconnects_;
          return false;
        }
      }
      if (stall) {
        // Nothing is written during a stall, so polling the sink is the only way to notice that
        // the client has left. A stop leaves the loop without counting a disconnect.
        while (!impl_->stopping) {
          if (!sink.is_writable()) {
            ++disconnects_;
            return false;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
      }
      sink.done();
      return true;
    });
  };
  // The pattern matches every path, so requests to unscripted paths are recorded too before they
  // get their 404.
  for (auto* method : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
    std::string m = method;
    if (m == "GET") impl_->server.Get(".*", handler);
    else if (m == "POST") impl_->server.Post(".*", handler);
    else if (m == "PUT") impl_->server.Put(".*", handler);
    else if (m == "DELETE") impl_->server.Delete(".*", handler);
    else impl_->server.Patch(".*", handler);
  }
  // Binding here rather than on the thread makes the port known when the constructor returns. The
  // loop below then waits until the server runs, so that an early stop() finds a running server.
  port_ = impl_->server.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttpServer::~FakeHttpServer() {
  // The flag must be set before the join: a delayed or stalled answer leaves its loop on seeing
  // it, and the listening thread cannot finish while such an answer is still running.
  impl_->stopping = true;
  impl_->server.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Replaces an earlier answer for the path; a request that has already taken the old one still
// finishes with it.
void FakeHttpServer::on(std::string path, ScriptedResponse response) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[std::move(path)] = std::make_shared<const ScriptedResponse>(std::move(response));
}

void FakeHttpServer::check_requests(RequestCheck check) {
  std::lock_guard lock(impl_->mutex);
  impl_->check = std::move(check);
}

void FakeHttpServer::enqueue(std::string path, ScriptedResponse response) {
  std::lock_guard lock(impl_->mutex);
  impl_->queued[std::move(path)].push_back(std::make_shared<const ScriptedResponse>(std::move(response)));
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

// Gives an empty record when nothing has arrived yet, so wait for the request first.
RecordedRequest FakeHttpServer::last_request() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.empty() ? RecordedRequest{} : impl_->requests.back();
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

// Counts all requests since the server was built, not new ones: after two requests, waiting for
// one more takes a `count` of 3. Requests already recorded satisfy it at once.
bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

// Polls because the disconnect count changes without a notification on the condition variable.
bool FakeHttpServer::wait_for_disconnect(std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!client_disconnected()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace zarvo::testing
