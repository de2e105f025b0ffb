#pragma once
// A loopback HTTP server for provider tests: scripted answers per path (JSON,
// error statuses, event streams with delays, stalled streams), and a record of
// every request it received. Binds 127.0.0.1 on a free port.
//
//   FakeHttpServer server;
//   server.enqueue("/v1/chat/completions",
//                  ScriptedResponse::sse({R"({"choices":[...]})", "[DONE]"}));
//   ... call server.base_url() + "/v1/chat/completions" ...
//   EXPECT_EQ(server.last_request().header("authorization"), "Bearer k");
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "json/json.h"

namespace zarvo::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string target;  // the path with the query, as sent
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  int remote_port = 0;  // the client's port: equal for requests on one connection

  std::optional<std::string> header(std::string_view name) const;
  json::Json json_body() const;  // null when the body is not JSON
};

// One piece of a streamed body, sent after `delay`.
struct BodyPiece {
  std::chrono::milliseconds delay{0};
  std::string bytes;
};

struct ScriptedResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent whole unless `pieces` is set
  // When set, the body is streamed (chunked) piece by piece.
  std::optional<std::vector<BodyPiece>> pieces;
  std::chrono::milliseconds delay_before_headers{0};
  // After the pieces, keep the connection open without sending until the
  // client goes away or the server stops (a stalled stream).
  bool stall_after_pieces = false;
  // Called with a piece's index before that piece is sent (after its delay);
  // it may block, to hold the piece until the test has seen what it waits
  // for. It must end on a deadline of its own.
  std::function<void(std::size_t)> before_piece;

  static ScriptedResponse json(int status, std::string body);
  static ScriptedResponse text(int status, std::string content_type, std::string body);
  // An event stream: one "data: <payload>\n\n" event per entry, each after
  // `gap` (the first one at once).
  static ScriptedResponse sse(const std::vector<std::string>& data_payloads,
                              std::chrono::milliseconds gap = std::chrono::milliseconds(0));
  // An event stream of raw pieces, written as they stand.
  static ScriptedResponse sse_raw(std::vector<BodyPiece> pieces);
};

// "data: <payload>\n\n"
std::string sse_data(std::string_view payload);

class FakeHttpServer {
 public:
  // Without keep-alive every answer closes its connection, so that stopping
  // the server never waits for idle client connections; with it, connections
  // stay open (1 s) for tests of connection reuse.
  explicit FakeHttpServer(bool keep_alive = false);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:<port>"
  std::string url(std::string_view path) const { return base_url() + std::string(path); }

  // The answer for every request to `path` (any method) unless one is queued.
  void on(std::string path, ScriptedResponse response);
  // A one-shot answer for the next request to `path`; queued answers go first.
  void enqueue(std::string path, ScriptedResponse response);

  // A rule every request is checked against first, as a real peer checks
  // what it is sent: a response from it answers the request in place of the
  // scripted one (which stays queued); nothing lets the request through.
  using RequestCheck = std::function<std::optional<ScriptedResponse>(const RecordedRequest&)>;
  void check_requests(RequestCheck check);

  std::vector<RecordedRequest> requests() const;
  RecordedRequest last_request() const;
  std::size_t request_count() const;
  // True when at least `count` requests arrived within `timeout`.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  // True when a streamed answer noticed that its client went away.
  bool client_disconnected() const { return disconnects_.load() > 0; }
  // The same within `timeout`: a streamed answer notices a client gone only
  // at its next look, which may come after the client's next request.
  bool wait_for_disconnect(std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> disconnects_{0};
  friend struct Impl;
};

}  // namespace zarvo::testing
