// The loopback server's own bounds, in process with short limits: a request
// sent too slowly, a kept-alive connection left idle, a client that never
// reads its answers, and the cap on connections. The probes need no
// application behind the router.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "api/api_http_server.h"
#include "api/api_router.h"
#include "http_probe.h"

namespace zarvo::api {
namespace {

using namespace std::chrono_literals;
using zarvo::testing::RawConnection;

constexpr const char* HEALTH = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
constexpr const char* HEAD_END = "\r\n\r\n";
// How long a test waits for what a working server does at once: only a
// broken one takes it.
constexpr auto PATIENCE = 10s;

class ApiHttpBounds : public ::testing::Test {
 protected:
  void start(ApiHttpLimits limits, std::optional<std::string> key = std::nullopt) {
    auto state = std::make_shared<ApiRouterState>();
    state->api_key = std::move(key);
    auto started = ApiHttpServer::start(std::move(state), 0, limits);
    ASSERT_TRUE(started) << started.error();
    server_ = *started;
  }
  // The test's clients are gone: once the listener is closed the server's
  // connections and threads end by themselves, releasing it.
  void TearDown() override {
    if (!server_) return;
    server_->stop_accepting();
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (server_.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server_.use_count(), 1) << "a connection outlived its client";
  }
  int port() const { return server_->port(); }
  // Whether the server's connections come to what `wanted` says within the patience.
  bool connections_come_to(const std::function<bool(const ApiHttpServer::ConnectionCounts&)>& wanted) {
    auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (!wanted(server_->connection_counts())) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::shared_ptr<ApiHttpServer> server_;
};

// Short for the bound under test, long for the others, so that only the
// bound under test can end the connection.
ApiHttpLimits long_limits() {
  ApiHttpLimits limits;
  limits.request_read_timeout = 20s;
  limits.idle_timeout = 20s;
  limits.write_timeout = 20s;
  return limits;
}

TEST_F(ApiHttpBounds, ARequestSentTooSlowlyIsClosedAtTheReadTime) {
  auto limits = long_limits();
  limits.request_read_timeout = 600ms;
  start(limits);
  RawConnection slow(port(), "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  ASSERT_TRUE(slow.connected());
  EXPECT_FALSE(slow.peer_closed_within(300ms)) << "still reading within the time";
  EXPECT_TRUE(slow.peer_closed_within(3s)) << "closed once the time to send the request has passed";
  EXPECT_EQ(slow.read_some(0ms), "") << "no answer to half a request";
}

TEST_F(ApiHttpBounds, AKeptAliveConnectionLeftIdleIsClosedAtTheIdleTime) {
  auto limits = long_limits();
  limits.idle_timeout = 600ms;
  start(limits);
  RawConnection client(port(), HEALTH);
  ASSERT_TRUE(client.connected());
  EXPECT_FALSE(client.peer_closed_within(300ms));
  EXPECT_TRUE(client.read_some(0ms).starts_with("HTTP/1.1 200 OK\r\n")) << client.read_some(0ms);
  // A second request within the idle time is served on the same connection.
  ASSERT_TRUE(client.send(HEALTH));
  EXPECT_FALSE(client.peer_closed_within(300ms));
  const std::string both = client.read_some(0ms);
  EXPECT_NE(both.find("HTTP/1.1 200 OK\r\n", 10), std::string::npos) << both;
  EXPECT_TRUE(client.peer_closed_within(3s)) << "closed once idle for the idle time";
}

TEST_F(ApiHttpBounds, AClientThatNeverReadsItsAnswerIsClosedAtTheWriteTime) {
  auto limits = long_limits();
  limits.write_timeout = 600ms;
  limits.max_header_bytes = 16 * 1024 * 1024;
  start(limits, "k");
  // An answer larger than the socket buffers can hold (the placeholder
  // echoes the path's id), to a client with a small receive buffer that
  // reads nothing: the server's write waits.
  const std::string id(8 * 1024 * 1024, 'a');
  RawConnection client(port(), "GET /api/threads/" + id + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: k\r\n\r\n",
                       4096);
  ASSERT_TRUE(client.connected());
  std::this_thread::sleep_for(2s);
  // Reading now would let a server that waits without bound finish its
  // answer and keep the connection for its idle time.
  EXPECT_TRUE(client.peer_closed_within(2s)) << "closed while its answer waited";
  EXPECT_LT(client.read_some(0ms).size(), id.size()) << "the answer was cut short";
  RawConnection other(port(), HEALTH);
  EXPECT_TRUE(other.read_until(HEAD_END, PATIENCE).starts_with("HTTP/1.1 200 OK\r\n")) << "the server goes on";
}

// What a chunked body carries beside its data, a chunk's line and the
// trailers, is held whole until its end: a flood of either is refused once it
// passes what a request's head may take, not read to its end.
TEST_F(ApiHttpBounds, AChunkLineOrTrailersPastTheHeaderBoundAreRefused) {
  start(long_limits(), "k");
  const std::string head =
      "POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: k\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string extensions;
  std::string trailers;
  while (extensions.size() < 2 * 1024 * 1024) extensions += ";e=x";
  while (trailers.size() < 2 * 1024 * 1024) trailers += "T: a\r\n";
  const std::pair<const char*, std::string> floods[] = {
      {"a chunk's extensions", head + "1" + extensions + "\r\nx\r\n0\r\n\r\n"},
      {"trailers", head + "0\r\n" + trailers + "\r\n"},
  };
  for (const auto& [what, request] : floods) {
    RawConnection client(port(), request);
    ASSERT_TRUE(client.connected());
    const std::string reply = client.read_until(HEAD_END, PATIENCE);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << what << ": " << reply.substr(0, 40);
  }
  RawConnection other(port(), HEALTH);
  EXPECT_TRUE(other.read_until(HEAD_END, PATIENCE).starts_with("HTTP/1.1 200 OK\r\n")) << "the server goes on";
}

// A request refused for its head alone (no key, another host, no such route)
// is answered before its body is read: otherwise any client, without the
// key, had the server hold a body of the full size on every connection.
TEST_F(ApiHttpBounds, ARequestRefusedForItsHeadIsAnsweredBeforeItsBody) {
  start(long_limits(), "k");
  auto head = [](const std::string& target, const std::string& fields) {
    return "POST " + target + " HTTP/1.1\r\n" + fields + "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(8 * 1024 * 1024 - 1) + "\r\n\r\n";
  };
  const std::pair<std::string, std::string> refused[] = {
      {head("/api/chat", "Host: 127.0.0.1\r\n"), "HTTP/1.1 401 Unauthorized\r\n"},
      {head("/api/chat", "Host: page.example\r\nX-API-Key: k\r\n"), "HTTP/1.1 403 Forbidden\r\n"},
      {head("/api/nothing", "Host: 127.0.0.1\r\nX-API-Key: k\r\n"), "HTTP/1.1 404 Not Found\r\n"},
      {head("/api/agents", "Host: 127.0.0.1\r\nX-API-Key: k\r\n"), "HTTP/1.1 405 Method Not Allowed\r\n"},
  };
  for (const auto& [request, status] : refused) {
    RawConnection client(port(), request);
    ASSERT_TRUE(client.connected());
    const std::string reply = client.read_until(HEAD_END, PATIENCE);
    EXPECT_TRUE(reply.starts_with(status)) << request << "-> " << reply.substr(0, 40);
    EXPECT_TRUE(client.peer_closed_within(PATIENCE)) << "the unread body ends the connection: " << request;
  }
  // With the key, the same head waits for its body.
  const std::string body = "{";
  RawConnection allowed(port(), "POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: k\r\n"
                                "Content-Type: application/json\r\nContent-Length: 1\r\n\r\n");
  ASSERT_TRUE(connections_come_to([](const auto& c) { return c.busy == 1; }));
  EXPECT_EQ(allowed.read_some(0ms), "");
  ASSERT_TRUE(allowed.send(body));
  EXPECT_TRUE(allowed.read_until(HEAD_END, PATIENCE).starts_with("HTTP/1.1 400 Bad Request\r\n"))
      << allowed.read_some(0ms);
}

// Busy connections (a request whose body is being read) are kept at the
// cap and a new one is told so (503) and closed; idle ones (nothing sent, or a head not yet
// whole) make room for it, the idlest first, so that a crowd of silent
// connections never locks out a client that speaks.
TEST_F(ApiHttpBounds, AtTheCapTheIdlestConnectionMakesRoomAndBusyOnesAreKept) {
  auto limits = long_limits();
  limits.max_connections = 3;
  start(limits, "k");
  const std::string waiting_body =
      "POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: k\r\nContent-Type: application/json\r\n"
      "Content-Length: 1\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> busy;
  for (int i = 1; i <= 3; ++i) {
    busy.push_back(std::make_unique<RawConnection>(port(), waiting_body));
    ASSERT_TRUE(busy.back()->connected());
    // Each is the server's own, past its head, before the next one comes.
    ASSERT_TRUE(connections_come_to([i](const auto& c) { return c.busy == i; })) << i;
  }
  RawConnection refused(port(), HEALTH);
  const auto told = refused.read_until(HEAD_END, PATIENCE);
  EXPECT_TRUE(told.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << told;
  EXPECT_NE(told.find("Connection: close\r\n"), std::string::npos) << told;
  EXPECT_TRUE(refused.peer_closed_within(PATIENCE));
  EXPECT_TRUE(refused.read_some(0ms).ends_with(R"({"error":"Too many connections; try again later"})"));
  for (auto& connection : busy) {
    ASSERT_TRUE(connection->send("{"));
    EXPECT_TRUE(connection->read_until(HEAD_END, PATIENCE).starts_with("HTTP/1.1 400 Bad Request\r\n"))
        << "the busy ones are served";
    connection->close();
  }
  ASSERT_TRUE(connections_come_to([](const auto& c) { return c.idle + c.heading + c.busy == 0; }));

  // Each one idle since before the next one came.
  std::vector<std::unique_ptr<RawConnection>> idle;
  const std::pair<const char*, std::function<bool(const ApiHttpServer::ConnectionCounts&)>> idlers[] = {
      {"", [](const auto& c) { return c.idle == 1; }},
      {"GET /api/health HTTP/1.1\r\n", [](const auto& c) { return c.idle == 1 && c.heading == 1; }},
      {"", [](const auto& c) { return c.idle == 2 && c.heading == 1; }},
  };
  for (const auto& [sent, settled] : idlers) {
    idle.push_back(std::make_unique<RawConnection>(port(), sent));
    ASSERT_TRUE(idle.back()->connected());
    ASSERT_TRUE(connections_come_to(settled)) << idle.size();
  }
  std::vector<std::unique_ptr<RawConnection>> served;
  for (std::size_t round = 0; round < 2; ++round) {
    served.push_back(std::make_unique<RawConnection>(port(), HEALTH));
    EXPECT_TRUE(served.back()->read_until(HEAD_END, PATIENCE).starts_with("HTTP/1.1 200 OK\r\n"))
        << "served in place of an idle one: " << round;
    EXPECT_TRUE(idle[round]->peer_closed_within(PATIENCE)) << "the idlest one made room: " << round;
    EXPECT_EQ(idle[round]->read_some(0ms), "");
  }
  ASSERT_TRUE(idle[2]->send(HEALTH));
  EXPECT_TRUE(idle[2]->read_until(HEAD_END, PATIENCE).starts_with("HTTP/1.1 200 OK\r\n"))
      << "the newest idle one is kept";
}

// The public probes answer any local program: one that fills every place
// with probe requests whose bodies never come must not lock out the clients
// that have the key. Such a request makes room like an idle connection.
TEST_F(ApiHttpBounds, AtTheCapRequestsWithoutTheKeyMakeRoomForOneWithIt) {
  auto limits = long_limits();
  limits.max_connections = 3;
  start(limits, "k");
  const std::string unsent_body = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> holders;
  for (int i = 1; i <= 3; ++i) {
    holders.push_back(std::make_unique<RawConnection>(port(), unsent_body));
    ASSERT_TRUE(holders.back()->connected());
    ASSERT_TRUE(connections_come_to([i](const auto& c) { return c.busy == i; })) << i;
  }
  const std::string keyed[] = {
      "GET /api/agents HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: k\r\n\r\n",
      "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer k\r\n\r\n",
  };
  // Each served client stays open, so that the cap stays reached.
  std::vector<std::unique_ptr<RawConnection>> served;
  for (std::size_t round = 0; round < std::size(keyed); ++round) {
    served.push_back(std::make_unique<RawConnection>(port(), keyed[round]));
    EXPECT_TRUE(served.back()->read_until(HEAD_END, PATIENCE).starts_with("HTTP/1.1 200 OK\r\n"))
        << "served in place of a request without the key: " << round;
    EXPECT_TRUE(holders[round]->peer_closed_within(PATIENCE)) << "the oldest one made room: " << round;
    EXPECT_EQ(holders[round]->read_some(0ms), "");
  }
  ASSERT_TRUE(holders[2]->send(std::string(100, ' ')));
  EXPECT_TRUE(holders[2]->read_until(HEAD_END, PATIENCE).starts_with("HTTP/1.1 200 OK\r\n"))
      << "while no one needs its place, a probe without the key is served";
}

TEST_F(ApiHttpBounds, AHeadSentTooSlowlyIsClosedAtTheHeadTimeWhileABodyHasTheReadTime) {
  auto limits = long_limits();
  limits.header_timeout = 300ms;
  start(limits, "k");
  RawConnection slow(port(), "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  ASSERT_TRUE(slow.connected());
  EXPECT_TRUE(slow.peer_closed_within(10s)) << "closed at the head's time, long before the read time";
  EXPECT_EQ(slow.read_some(0ms), "");

  RawConnection body(port(), "POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: k\r\n"
                             "Content-Type: application/json\r\nContent-Length: 1\r\n\r\n");
  EXPECT_FALSE(body.peer_closed_within(1500ms)) << "a whole head leaves the body the read time";
  ASSERT_TRUE(body.send("{"));
  EXPECT_TRUE(body.read_until(HEAD_END, PATIENCE).starts_with("HTTP/1.1 400 Bad Request\r\n"))
      << body.read_some(0ms);
}

TEST_F(ApiHttpBounds, TwoHostFieldsAreABadRequest) {
  start(long_limits(), "k");
  for (const char* second : {"127.0.0.1", "page.example", "localhost:80"}) {
    RawConnection client(port(), std::string("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: ") + second +
                                     "\r\n\r\n");
    ASSERT_TRUE(client.connected());
    EXPECT_TRUE(client.read_until(HEAD_END, PATIENCE).starts_with("HTTP/1.1 400 Bad Request\r\n"))
        << second << ": " << client.read_some(0ms);
    EXPECT_TRUE(client.peer_closed_within(PATIENCE)) << second;
  }
  RawConnection one(port(), HEALTH);
  EXPECT_TRUE(one.read_until(HEAD_END, PATIENCE).starts_with("HTTP/1.1 200 OK\r\n"));
}

// Stopped (or given another key), the server keeps no connection serving:
// idle ones close at once, a request being read is answered that the server
// stopped, with "Connection: close", and nothing after it is read.
TEST_F(ApiHttpBounds, ClosingTheConnectionsEndsIdleOnesAndAnswersTheOneInFlight) {
  start(long_limits(), "k");
  RawConnection idle(port(), HEALTH);
  ASSERT_TRUE(idle.read_until(HEAD_END, PATIENCE).starts_with("HTTP/1.1 200 OK\r\n"));
  RawConnection heading(port(), "GET /api/health HTTP/1.1\r\n");
  RawConnection reading(port(), "POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: k\r\n"
                                "Content-Type: application/json\r\nContent-Length: 1\r\n\r\n");
  ASSERT_TRUE(connections_come_to([](const auto& c) { return c.idle == 1 && c.heading == 1 && c.busy == 1; }));
  server_->stop_accepting();
  server_->close_connections();
  EXPECT_TRUE(idle.peer_closed_within(PATIENCE)) << "a kept-alive connection is closed at once";
  EXPECT_TRUE(heading.peer_closed_within(PATIENCE)) << "a head not yet whole is dropped";
  ASSERT_TRUE(reading.send("{" + std::string(HEALTH)));
  EXPECT_TRUE(reading.peer_closed_within(PATIENCE));
  const std::string answer = reading.read_some(0ms);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"({"error":"API server is stopped"})"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("HTTP/1.1", 5), std::string::npos) << "the request sent after it is not served: " << answer;
}

// A child process spawned while the server listens holds a copy of the
// listener until it closes its descriptors or execs: stopped meanwhile, the
// listener stays open and the same port cannot be bound again until then.
// A restart waits that out, within its grace.
TEST(ApiHttpRestart, TheSamePortIsBoundAgainOnceAChildsCopyOfTheOldListenerIsGone) {
  auto first = ApiHttpServer::start(std::make_shared<ApiRouterState>(), 0);
  ASSERT_TRUE(first) << first.error();
  const auto port = (*first)->port();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::usleep(400'000);
    ::_exit(0);
  }
  (*first)->stop_accepting();
  auto at_once = ApiHttpServer::start(std::make_shared<ApiRouterState>(), port);
  ASSERT_FALSE(at_once) << "the child's copy no longer held the port: the case is not shown";
  EXPECT_EQ(at_once.error(), fmt::format("Failed to bind API server to 127.0.0.1:{}: Address already in use", port));
  const auto start = std::chrono::steady_clock::now();
  auto restarted = ApiHttpServer::start(std::make_shared<ApiRouterState>(), port, {}, 5s);
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(RawConnection(port, HEALTH).read_until(HEAD_END, PATIENCE).substr(0, 15), "HTTP/1.1 200 OK");
  (*restarted)->stop_accepting();
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace zarvo::api
