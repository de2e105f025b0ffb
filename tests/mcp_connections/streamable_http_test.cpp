// The streamable-HTTP side against a loopback fake: statuses, content
// types, the protocol header, envelopes, the event-stream pre-scan, the
// server's own stream and the end of a session.
#include <gtest/gtest.h>

// Table rows leave their trailing members at the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "dev_logger/dev_log_test_support.h"
#include "support/crowded_json.h"
#include "support/fake_http_server.h"
#include "mcp/credential_store.h"
#include "mcp/http_transport.h"
#include "mcp/secret_fixture.h"
#include "mcp/mcp_connection.h"
#include "mcp/oauth_flow.h"
#include "mcp/streamable_http_client.h"
#include "plugin_fixture.h"

namespace zarvo::mcp {
namespace {

using json::Json;
using testing::FakeHttpServer;
using testing::ScriptedResponse;
using namespace std::chrono_literals;
using ErrKind = HttpTransportError::Kind;

const Json kCall{{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"}, {"params", {{"name", "echo"}}}};
const Json kNote{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};

ScriptedResponse with_headers(ScriptedResponse r, std::vector<std::pair<std::string, std::string>> headers) {
  r.headers = std::move(headers);
  return r;
}

std::string tool_result(int id, const std::string& text = "hi") {
  return json::dump(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"content", Json::array({{{"type", "text"}, {"text", text}}})}}}});
}

struct StatusCase {
  const char* name;
  ScriptedResponse response;
  std::optional<std::string> session;  // the POST's session id
  std::optional<PostOutcome::Type> outcome;
  ErrKind error = ErrKind::Client;
  std::string text;  // the error's text, or the outcome message's dump
  std::optional<std::string> scope;
};

TEST(StreamableHttpClient, PostAnswersByStatusAndContentType) {
  const std::string rpc_error = R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"boom"}})";
  const StatusCase cases[] = {
      {"202 accepted", ScriptedResponse::text(202, "text/plain", "ignored"), {}, PostOutcome::Type::Accepted},
      {"204 accepted", ScriptedResponse::text(204, "", ""), {}, PostOutcome::Type::Accepted},
      {"201 is a failure", ScriptedResponse::text(201, "text/plain", "made"), {}, {}, ErrKind::UnexpectedResponse,
       "unexpected server response: HTTP 201 Created: made"},
      {"201 with a JSON-RPC error body", ScriptedResponse::json(201, rpc_error), {}, PostOutcome::Type::Json, {}, rpc_error},
      {"500 with a JSON-RPC error body", ScriptedResponse::json(500, rpc_error), {}, PostOutcome::Type::Json, {}, rpc_error},
      {"500 plain", ScriptedResponse::text(500, "text/plain", "down"), {}, {}, ErrKind::UnexpectedResponse,
       "unexpected server response: HTTP 500 Internal Server Error: down"},
      {"401 challenge", with_headers(ScriptedResponse::text(401, "text/plain", ""), {{"WWW-Authenticate", "Bearer realm=x"}}),
       {}, {}, ErrKind::AuthRequired, "Auth required"},
      {"401 naming the protocol version",
       with_headers(ScriptedResponse::json(401, R"({"error":{"message":"Unsupported Protocol Version"}})"),
                    {{"WWW-Authenticate", "Bearer"}}),
       {}, {}, ErrKind::UnexpectedResponse, "unexpected server response: Unsupported Protocol Version"},
      {"401 without challenge", ScriptedResponse::text(401, "text/plain", "no"), {}, {}, ErrKind::UnexpectedResponse,
       "unexpected server response: HTTP 401 Unauthorized: no"},
      {"403 challenge", with_headers(ScriptedResponse::text(403, "text/plain", ""),
                                     {{"WWW-Authenticate", R"(Bearer scope="files:read files:write")"}}),
       {}, {}, ErrKind::InsufficientScope, "Insufficient scope", "files:read files:write"},
      {"404 of a session", ScriptedResponse::text(404, "text/plain", "gone"), "s1", {}, ErrKind::SessionExpired,
       "Session expired (HTTP 404)"},
      {"404 without a session", ScriptedResponse::text(404, "text/plain", "gone"), {}, {}, ErrKind::UnexpectedResponse,
       "unexpected server response: HTTP 404 Not Found: gone"},
      {"JSON with parameters", ScriptedResponse::text(200, "application/json; charset=utf-8", tool_result(7)), {},
       PostOutcome::Type::Json, {}, tool_result(7)},
      {"content type is case-sensitive", ScriptedResponse::text(200, "Application/JSON", tool_result(7)), {}, {},
       ErrKind::UnexpectedContentType, "Unexpected content type: Application/JSON"},
      {"no content type", ScriptedResponse::text(200, "", "x"), {}, {}, ErrKind::UnexpectedContentType,
       "Unexpected content type: "},
      {"JSON that is no message", ScriptedResponse::json(200, R"({"hello":1})"), {}, {}, ErrKind::Deserialize, ""},
      {"JSON of more values than a message may hold",
       ScriptedResponse::json(200, R"({"jsonrpc":"2.0","id":7,"result":)" + testing::zeros_array(kMaxPeerMessageValues) + "}"),
       {}, {}, ErrKind::Client, "Client error: invalid JSON answer: the text holds more than 1000000 JSON values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.on("/mcp", c.response);
    McpStreamableHttpClient client{net::HttpClient()};
    auto outcome = client.post_message(server.url("/mcp"), kCall, c.session, std::nullopt, {});
    if (c.outcome) {
      ASSERT_TRUE(outcome) << outcome.error().text();
      EXPECT_EQ(outcome->type, *c.outcome);
      if (!c.text.empty()) {
        EXPECT_EQ(outcome->message, *json::parse(c.text));
      }
      continue;
    }
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, c.error);
    if (!c.text.empty()) {
      EXPECT_EQ(outcome.error().text(), c.text);
    }
    EXPECT_EQ(outcome.error().scope, c.scope);
    EXPECT_EQ(outcome.error().status, c.response.status);
  }
}

TEST(StreamableHttpClient, ScopeFromChallenge) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"(Bearer scope="files:read files:write")", "files:read files:write"},
      {"Bearer SCOPE=tools, realm=x", "tools"},
      {"Bearer scope=", std::nullopt},
      {R"(Bearer scope="open)", "open"},
      {"Bearer realm=x", std::nullopt},
      {R"(Bearer scope=   "a b", x=1)", "a b"},
  };
  for (const auto& [value, scope] : cases) EXPECT_EQ(scope_from_www_authenticate(value), scope) << value;
}

TEST(StreamableHttpClient, ProtocolHeaderFollowsTheSession) {
  ::unsetenv("ZARVO_MCP_PROTOCOL_VERSION");
  FakeHttpServer server;
  const auto init = json::dump(Json{{"jsonrpc", "2.0"}, {"id", 0}, {"result", {{"protocolVersion", "2025-06-18"}}}});
  server.enqueue("/mcp", with_headers(ScriptedResponse::json(200, init), {{"Mcp-Session-Id", "S"}}));
  server.on("/mcp", ScriptedResponse::text(202, "text/plain", ""));
  McpStreamableHttpClient client{net::HttpClient()};
  const Json initialize{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}};
  auto first = client.post_message(server.url("/mcp"), initialize, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->session_id, "S");
  EXPECT_EQ(server.last_request().header("mcp-protocol-version"), kMcpProtocolVersion);
  EXPECT_EQ(server.last_request().header("mcp-session-id"), std::nullopt);

  ASSERT_TRUE(client.post_message(server.url("/mcp"), kNote, "S", "tok", {}));
  EXPECT_EQ(server.last_request().header("mcp-protocol-version"), "2025-06-18");
  EXPECT_EQ(server.last_request().header("mcp-session-id"), "S");
  EXPECT_EQ(server.last_request().header("authorization"), "Bearer tok");

  // An unknown session falls back to the configured version; an extra
  // header of that name replaces it, as an extra "Accept" does.
  ASSERT_TRUE(client.post_message(server.url("/mcp"), kNote, "other", std::nullopt, {}));
  EXPECT_EQ(server.last_request().header("mcp-protocol-version"), kMcpProtocolVersion);
  ASSERT_TRUE(client.post_message(server.url("/mcp"), kNote, "S", std::nullopt,
                                  {{"mcp-protocol-version", "custom"}, {"Accept", "application/json"}}));
  EXPECT_EQ(server.last_request().header("mcp-protocol-version"), "custom");
  EXPECT_EQ(server.last_request().header("accept"), "application/json");

  // GET and DELETE send a recorded version only.
  server.on("/mcp", ScriptedResponse::text(405, "text/plain", ""));
  EXPECT_EQ(client.get_stream(server.url("/mcp"), "other", "41", std::nullopt, {}).error().kind, ErrKind::SseNotSupported);
  EXPECT_EQ(server.last_request().header("mcp-protocol-version"), std::nullopt);
  EXPECT_EQ(server.last_request().header("last-event-id"), "41");
  EXPECT_TRUE(client.delete_session(server.url("/mcp"), "S", std::nullopt, {}));
  EXPECT_EQ(server.last_request().method, "DELETE");
  EXPECT_EQ(server.last_request().header("mcp-protocol-version"), "2025-06-18");
}

TEST(StreamableHttpClient, SessionIdInsideTheBodyRecordsItsVersion) {
  FakeHttpServer server;
  server.enqueue("/mcp", ScriptedResponse::json(200, R"({"jsonrpc":"2.0","id":0,"sessionId":"abc","result":{"protocolVersion":"2025-03-26"}})"));
  McpStreamableHttpClient client{net::HttpClient()};
  auto outcome = client.post_message(server.url("/mcp"), kCall, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->session_id, std::nullopt);
  EXPECT_EQ(client.negotiated_protocol("abc"), "2025-03-26");
}

TEST(StreamableHttpClient, GetAndDeleteStatuses) {
  struct Case {
    int status;
    std::optional<ErrKind> get;  // none: a stream
    bool delete_ok;
  };
  const Case cases[] = {{200, {}, true},  {204, {}, true},  {202, {}, true},
                        {304, ErrKind::Client, true},  {400, ErrKind::Client, false},
                        {404, ErrKind::SseNotSupported, false}, {405, ErrKind::SseNotSupported, true},
                        {500, ErrKind::Client, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakeHttpServer server;
    server.on("/mcp", c.status == 200 ? ScriptedResponse::sse({"{}"}) : ScriptedResponse::text(c.status, "text/plain", ""));
    McpStreamableHttpClient client{net::HttpClient()};
    auto stream = client.get_stream(server.url("/mcp"), "S", std::nullopt, std::nullopt, {});
    if (c.get) {
      ASSERT_FALSE(stream);
      EXPECT_EQ(stream.error().kind, *c.get);
    } else {
      ASSERT_TRUE(stream) << stream.error().text();
      auto item = (*stream)->next();
      if (c.status == 200) {
        EXPECT_EQ(item.type, McpEventStream::Item::Type::Event);
        item = (*stream)->next();
      }
      EXPECT_EQ(item.type, McpEventStream::Item::Type::End);
    }
    EXPECT_EQ(client.delete_session(server.url("/mcp"), "S", std::nullopt, {}).has_value(), c.delete_ok);
  }
}

TEST(StreamableHttpClient, EnvelopeSendsTheTokenToItsOwnOriginOnly) {
  FakeHttpServer server;
  FakeHttpServer elsewhere;
  McpStreamableHttpClient client{net::HttpClient()};
  for (auto* target : {&server, &elsewhere}) {
    SCOPED_TRACE(target == &server ? "same origin" : "other origin");
    server.enqueue("/mcp", ScriptedResponse::json(200, json::dump(Json{{"endpoint", 3}, {"stream", target->url("/events")}})));
    target->enqueue("/events", ScriptedResponse::sse({tool_result(7)}));
    auto outcome = client.post_message(server.url("/mcp"), kCall, std::nullopt, "secret", {{"x-extra", "1"}});
    ASSERT_TRUE(outcome) << outcome.error().text();
    ASSERT_EQ(outcome->type, PostOutcome::Type::Stream);
    auto item = outcome->stream->next();
    EXPECT_EQ(item.event.data, tool_result(7));
    const auto get = target->last_request();
    EXPECT_EQ(get.method, "GET");
    EXPECT_EQ(get.header("x-extra"), "1");
    EXPECT_EQ(get.header("mcp-session-id"), std::nullopt);
    EXPECT_EQ(get.header("authorization"), target == &server ? std::optional<std::string>("Bearer secret") : std::nullopt);
  }
  // A refused envelope stream is a client failure.
  server.enqueue("/mcp", ScriptedResponse::json(200, json::dump(Json{{"location", server.url("/events")}})));
  server.enqueue("/events", ScriptedResponse::text(503, "text/plain", ""));
  auto refused = client.post_message(server.url("/mcp"), kCall, std::nullopt, std::nullopt, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrKind::Client);
}

TEST(StreamableHttpClient, PrescanReturnsAnEarlyToolResultWithWhatCameBefore) {
  FakeHttpServer server;
  const auto progress = json::dump(Json{{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", {{"progress", 1}}}});
  server.enqueue("/mcp", ScriptedResponse::sse({progress, tool_result(99), tool_result(7)}));
  McpStreamableHttpClient client{net::HttpClient()};
  auto outcome = client.post_message(server.url("/mcp"), kCall, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(outcome);
  ASSERT_EQ(outcome->type, PostOutcome::Type::Json);
  EXPECT_EQ(outcome->message, *json::parse(tool_result(7)));
  // Nothing read ahead is lost: the progress and the other id's answer come first.
  ASSERT_EQ(outcome->before.size(), 2u);
  EXPECT_EQ(outcome->before[0].data, progress);
  EXPECT_EQ(outcome->before[1].data, tool_result(99));
}

TEST(StreamableHttpClient, PrescanWithoutAMatchDeliversEverythingThroughTheStream) {
  const auto listing = json::dump(Json{{"jsonrpc", "2.0"}, {"id", 7}, {"result", {{"tools", Json::array()}}}});
  struct Case {
    const char* name;
    Json message;
    ScriptedResponse response;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"another kind of answer", kCall, ScriptedResponse::sse({listing}), {listing}},
      // Well past the client's two seconds of looking, so that a busy
      // machine's delays cannot make waiting for it look like not waiting.
      {"a late answer", kCall, ScriptedResponse::sse_raw({{4000ms, testing::sse_data(tool_result(7))}}), {tool_result(7)}},
      {"a notification is not scanned", kNote, ScriptedResponse::sse({tool_result(7)}), {tool_result(7)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.on("/mcp", c.response);
    McpStreamableHttpClient client{net::HttpClient()};
    const auto started = std::chrono::steady_clock::now();
    auto outcome = client.post_message(server.url("/mcp"), c.message, std::nullopt, std::nullopt, {});
    ASSERT_TRUE(outcome);
    ASSERT_EQ(outcome->type, PostOutcome::Type::Stream);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3500ms);
    std::vector<std::string> got;
    for (auto item = outcome->stream->next(); item.type == McpEventStream::Item::Type::Event; item = outcome->stream->next())
      got.push_back(item.event.data);
    EXPECT_EQ(got, c.expected);
  }
}

TEST(StreamableHttpClient, AnEndlessEventIsCutOff) {
  FakeHttpServer server;
  auto endless = ScriptedResponse::sse_raw({{0ms, "data: " + std::string(4096, 'x')}, {0ms, std::string(4096, 'y')}});
  endless.stall_after_pieces = true;
  server.on("/events", endless);
  auto opened = net::HttpClient().open(net::HttpRequest{"GET", server.url("/events"), {}, "", std::nullopt});
  ASSERT_TRUE(opened);
  ASSERT_TRUE(opened->wait_headers());
  McpEventStream stream(std::move(*opened), 1024);
  auto item = stream.next(std::chrono::steady_clock::now() + 5s);
  EXPECT_EQ(item.type, McpEventStream::Item::Type::Error);
  EXPECT_EQ(item.error, "an event of the stream is too large");
  EXPECT_TRUE(item.too_large);
  EXPECT_EQ(stream.next().type, McpEventStream::Item::Type::End);
}

TEST(StreamableHttpClient, VerboseLinesOnlyWhenAskedAndNeverOnStandardOutput) {
  FakeHttpServer server;
  server.on("/mcp", ScriptedResponse::text(202, "text/plain", ""));
  McpStreamableHttpClient client{net::HttpClient()};
  for (const char* value : {"1", "0"}) {
    testing::ScopedEnv verbose("ZARVO_MCP_VERBOSE_HTTP", value);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(client.post_message(server.url("/mcp"), kCall, std::nullopt, std::nullopt, {}));
    const auto out = ::testing::internal::GetCapturedStdout();
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");  // standard output is the headless bridge's
    const bool on = std::string_view(value) == "1";
    EXPECT_EQ(err.find("[MCP DEBUG] post_message: uri=" + server.url("/mcp") + "\n") != std::string::npos, on) << err;
    EXPECT_EQ(err.find("[MCP DEBUG] post_message: request id=7\n") != std::string::npos, on);
    EXPECT_EQ(err.find("[MCP DEBUG] post_message: initial session_id=None\n") != std::string::npos, on);
    EXPECT_EQ(err.find("[MCP DEBUG] post_message: request POST headers (planned): Mcp-Session-Id=None, "
                       "MCP-Protocol-Version=2025-11-25, Accept=application/json, text/event-stream\n") != std::string::npos,
              on) << err;
  }
}

TEST(StreamableHttpClient, VerboseSwitch) {
  const std::pair<const char*, bool> cases[] = {{"1", true}, {"true", true}, {"TRUE", true}, {"True", true},
                                                {"yes", false}, {"on", false}, {" 1", false}, {"1 ", false}};
  for (const auto& [value, on] : cases) {
    ::setenv("ZARVO_MCP_VERBOSE_HTTP", value, 1);
    EXPECT_EQ(mcp_verbose_http_enabled(), on) << value;
  }
  ::unsetenv("ZARVO_MCP_VERBOSE_HTTP");
  EXPECT_FALSE(mcp_verbose_http_enabled());
}

// A session over the transport, as the connection layer builds it.
struct HttpSession {
  explicit HttpSession(const std::string& url, std::optional<std::string> token = std::nullopt) {
    transport = std::make_shared<StreamableHttpTransport>(url, net::HttpHeaders{}, std::move(token));
    std::weak_ptr<StreamableHttpTransport> weak = transport;
    session = std::make_shared<JsonRpcSession>([weak](const std::string& text) -> std::expected<void, std::string> {
      if (auto t = weak.lock()) return t->send(text);
      return std::unexpected("gone");
    });
    transport->attach(session);
  }
  ~HttpSession() { transport->close(); }
  std::shared_ptr<StreamableHttpTransport> transport;
  std::shared_ptr<JsonRpcSession> session;
};

// A tools/call through a session whose answer stall limit is 300 ms is not
// given up at that limit: it ends at its own time limit, as timed out.
void expect_call_ended_at_its_own_limit(HttpSession& s) {
  s.transport->set_answer_stream_stall(300ms);
  auto answer = std::async(std::launch::async, [&] { return s.session->request("tools/call", Json::object(), 1500ms); });
  ASSERT_EQ(answer.wait_for(15s), std::future_status::ready) << "the request outlived its own time limit";
  auto failed = answer.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, RpcFailure::Kind::Timeout);
  EXPECT_EQ(failed.error().message, "Request timed out after 1500 ms");
}

// A socket listening on a free loopback port, that port in `port`.
int listen_on_loopback(int backlog, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    ADD_FAILURE() << "cannot listen";
  port = ntohs(addr.sin_port);
  return fd;
}

// A loopback listener that takes every request and never answers it: no
// status line, no headers. Only the first request, when an answer is given
// for it, gets that answer (and its connection is closed). It keeps each
// later connection's request text and whether the client has closed it.
class MuteServer {
 public:
  struct Connection {
    std::string request;  // as received so far
    bool closed = false;  // by the client
  };

  explicit MuteServer(std::string first_answer = "") : first_answer_(std::move(first_answer)) {
    fd_ = listen_on_loopback(64, port_);
    thread_ = std::thread([this] { run(); });
  }
  ~MuteServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

  // The connections after the answered one, in the order accepted.
  std::vector<Connection> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // True once `done` holds for what was seen, within `limit`.
  bool wait(const std::function<bool(const std::vector<Connection>&)>& done, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(seen_); });
  }

 private:
  struct Open {
    int fd;
    std::optional<std::size_t> index;  // none: the one to answer
    std::string received;
  };
  // Headers and a Content-Length body are in.
  static bool complete(const std::string& text) {
    const auto end = text.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::string head = text.substr(0, end);
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = head.find("content-length:");
    const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 15));
    return text.size() >= end + 4 + length;
  }
  void run() {
    std::vector<Open> open;
    bool answered = first_answer_.empty();
    while (!stop_) {
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (const auto& o : open) fds.push_back({o.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        auto& o = open[i - 1];
        char buffer[4096];
        const auto n = ::recv(o.fd, buffer, sizeof buffer, 0);
        if (n > 0) o.received.append(buffer, static_cast<std::size_t>(n));
        if (!o.index) {
          if (n > 0 && !complete(o.received)) continue;
          if (n > 0) (void)::send(o.fd, first_answer_.data(), first_answer_.size(), MSG_NOSIGNAL);
          ::close(o.fd);
          o.fd = -1;
          continue;
        }
        {
          std::lock_guard lock(mutex_);
          auto& seen = seen_[*o.index];
          seen.request = o.received;
          if (n <= 0) seen.closed = true;
        }
        changed_.notify_all();
        if (n <= 0) {
          ::close(o.fd);
          o.fd = -1;
        }
      }
      std::erase_if(open, [](const Open& o) { return o.fd < 0; });
      if (fds[0].revents & POLLIN) {
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        if (!answered) {
          answered = true;
          open.push_back({client, std::nullopt, {}});
          continue;
        }
        std::lock_guard lock(mutex_);
        open.push_back({client, seen_.size(), {}});
        seen_.emplace_back();
      }
      changed_.notify_all();
    }
    for (const auto& o : open) ::close(o.fd);
  }

  const std::string first_answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<MuteServer::Connection> seen_;
};

// A whole HTTP answer of one JSON body, closing its connection.
std::string json_answer(const std::string& body, const std::string& extra_header) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + extra_header + "\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

bool starts(const MuteServer::Connection& c, std::string_view method) { return c.request.starts_with(method); }

// A server that takes a message and never starts its answer (no status line,
// no headers) holds nothing past the limits: a request fails at its own time
// limit and the server is told, the transfers are closed, and the server's
// own stream is given up at its stall limit and opened again.
TEST(StreamableHttpTransport, AnAnswerThatNeverStartsIsGivenUpAtItsLimit) {
  const auto init = json::dump(Json{{"jsonrpc", "2.0"}, {"id", 0}, {"result", {{"protocolVersion", "2025-06-18"}}}});
  MuteServer server(json_answer(init, "Mcp-Session-Id: S"));
  HttpSession s(server.url());
  s.transport->set_server_stream_stall(300ms);
  auto initialized = s.session->request("initialize", Json::object(), 10s);
  ASSERT_TRUE(initialized) << initialized.error().message;
  s.transport->open_server_stream();

  expect_call_ended_at_its_own_limit(s);

  // Every POST (the call, then the notification telling the server it was
  // given up) was sent and its connection closed by the client.
  EXPECT_TRUE(server.wait(
      [](const auto& seen) {
        std::size_t closed_posts = 0;
        bool told = false;
        for (const auto& c : seen) {
          if (!starts(c, "POST ")) continue;
          if (c.closed) ++closed_posts;
          told = told || c.request.find("notifications/cancelled") != std::string::npos;
        }
        return told && closed_posts >= 2;
      },
      10s))
      << "a POST unanswered past its request's limit is still open";
  // The server's stream: closed unanswered, then asked for again.
  EXPECT_TRUE(server.wait(
      [](const auto& seen) {
        std::size_t gets = 0, closed = 0;
        for (const auto& c : seen)
          if (starts(c, "GET ")) ++gets, closed += c.closed ? 1 : 0;
        return gets >= 2 && closed >= 1;
      },
      10s))
      << "the server's unanswered stream was never given up";
}

// A server that never answers the notifications it is sent holds no more
// than a bounded few of them at once (a thread and a connection each): past
// those posted and queued, a notification is refused at once; closing the
// transport lets go of all of them.
TEST(StreamableHttpTransport, UnansweredNotificationsHoldABoundedFew) {
  MuteServer server;
  HttpSession s(server.url());  // the stall limit is far past the test
  constexpr std::size_t kHeld = kNotificationPosts + kNotificationQueue;
  // Twice as many as can be held, sent at once.
  std::vector<std::future<std::expected<void, std::string>>> sent;
  for (std::size_t i = 0; i < 2 * kHeld; ++i)
    sent.push_back(std::async(std::launch::async, [&s, i] {
      return s.session->notify("notifications/progress", Json{{"progress", i}});
    }));
  std::size_t refused = 0;
  for (auto& f : sent) {
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready) << "a sender is held by the server";
    auto outcome = f.get();
    if (outcome) continue;
    EXPECT_EQ(outcome.error(), kNotificationsFullText);
    ++refused;
  }
  EXPECT_GE(refused, kHeld) << "more notifications were taken than can be held";
  EXPECT_LE(server.seen().size(), kNotificationPosts) << "connections held by the server at once";
  s.transport->close();
  EXPECT_TRUE(server.wait(
      [](const auto& seen) { return std::all_of(seen.begin(), seen.end(), [](const auto& c) { return c.closed; }); }, 10s));
}

TEST(StreamableHttpTransport, VersionNegotiatedInAnEventStreamIsKept) {
  FakeHttpServer server;
  const auto init = json::dump(Json{{"jsonrpc", "2.0"}, {"id", 0}, {"result", {{"protocolVersion", "2025-06-18"}}}});
  server.enqueue("/mcp", with_headers(ScriptedResponse::sse({init}), {{"Mcp-Session-Id", "S"}}));
  server.on("/mcp", ScriptedResponse::text(202, "text/plain", ""));
  HttpSession s(server.url("/mcp"));
  auto answer = s.session->request("initialize", Json::object(), 5s);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ((*answer)["protocolVersion"], "2025-06-18");
  ASSERT_TRUE(s.session->notify("notifications/initialized", nullptr));
  EXPECT_EQ(server.last_request().header("mcp-session-id"), "S");
  EXPECT_EQ(server.last_request().header("mcp-protocol-version"), "2025-06-18");
}

TEST(StreamableHttpTransport, FailuresReachTheWaitingRequestAtOnce) {
  struct Case {
    const char* name;
    ScriptedResponse response;
    RpcFailure::Kind kind;
    std::string text;
    std::optional<int> status;
  };
  auto dropped = ScriptedResponse::sse_raw({{0ms, ": hello\n\n"}});
  // Past the limit by a little; the event's stream then stalls, so only the
  // limit can end it.
  const std::string too_much(kMaxPeerMessageBytes + 1024, 'x');
  auto huge_event = ScriptedResponse::sse_raw({{0ms, "data: " + too_much}});
  huge_event.stall_after_pieces = true;
  const Case cases[] = {
      {"stream ends without the answer", dropped, RpcFailure::Kind::Closed, "Connection closed before the tools/call response", {}},
      {"a JSON answer past the limit", ScriptedResponse::json(200, "\"" + too_much + "\""), RpcFailure::Kind::TooLarge,
       too_large_message_text(), 200},
      {"an event past the limit", huge_event, RpcFailure::Kind::TooLarge, too_large_message_text(), {}},
      {"401", with_headers(ScriptedResponse::text(401, "text/plain", ""), {{"WWW-Authenticate", "Bearer"}}),
       RpcFailure::Kind::Send, "Auth required", 401},
      {"502", ScriptedResponse::text(502, "text/plain", "bad"), RpcFailure::Kind::Send,
       "unexpected server response: HTTP 502 Bad Gateway: bad", 502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.on("/mcp", c.response);
    HttpSession s(server.url("/mcp"));
    const auto started = std::chrono::steady_clock::now();
    auto answer = s.session->request("tools/call", Json::object(), 20s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, c.kind);
    EXPECT_EQ(answer.error().message, c.text);
    EXPECT_EQ(answer.error().http_status, c.status);
  }
}

// The server's own request, asked on the stream that answers a call, is
// answered with the message as it stands, and the answer's sender hears
// whether the server took it. The fake checks what it is sent as the
// reference server does: a message whose "method" is no text is refused.
TEST(StreamableHttpTransport, AnswersToTheServersRequestsReachItAsSent) {
  const auto asks = json::dump(Json{{"jsonrpc", "2.0"}, {"id", 5}, {"method", "roots/list"}});
  const std::string refused =
      R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: Invalid JSON-RPC message"},"id":null})";
  for (const bool refuse_all : {false, true}) {
    SCOPED_TRACE(refuse_all ? "a server that refuses every answer" : "a server that takes a well-formed answer");
    FakeHttpServer server;
    server.check_requests([&](const testing::RecordedRequest& r) -> std::optional<ScriptedResponse> {
      const Json body = r.json_body();
      const bool answer = body.contains("result") || body.contains("error");
      const bool malformed = body.contains("method") && !body["method"].is_string();
      if (malformed || (answer && refuse_all)) return ScriptedResponse::json(400, refused);
      return std::nullopt;
    });
    server.enqueue("/mcp", ScriptedResponse::sse({asks, tool_result(0)}));
    server.on("/mcp", ScriptedResponse::text(202, "text/plain", ""));
    HttpSession s(server.url("/mcp"));
    s.session->on_request([](const std::string&, const Json&, const Json&) -> RpcAnswer { return Json{{"roots", Json::array()}}; });
    std::promise<std::expected<void, std::string>> sent;
    s.session->on_answer_sent([&](const std::string& method, const Json& id, const std::expected<void, std::string>& outcome) {
      EXPECT_EQ(method, "roots/list");
      EXPECT_EQ(id, 5);
      sent.set_value(outcome);
    });
    auto call = s.session->request("tools/call", Json::object(), 10s);
    ASSERT_TRUE(call) << call.error().message;
    auto delivered = sent.get_future();
    ASSERT_EQ(delivered.wait_for(10s), std::future_status::ready);
    const auto outcome = delivered.get();
    ASSERT_TRUE(server.wait_for_requests(2, 5s));
    EXPECT_EQ(server.requests()[1].body, R"({"id":5,"jsonrpc":"2.0","result":{"roots":[]}})");
    if (refuse_all) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), "the server refused it (HTTP 400 Bad Request): -32700: Parse error: Invalid JSON-RPC message");
    } else {
      EXPECT_TRUE(outcome) << outcome.error();
    }
  }
}

// The first POST is answered with an event stream that says one comment and
// then nothing, without closing; every later one is taken (202).
void answer_once_with_a_silent_stream(FakeHttpServer& server) {
  auto stalled = ScriptedResponse::sse_raw({{0ms, ": working\n\n"}});
  stalled.stall_after_pieces = true;
  server.enqueue("/mcp", stalled);
  server.on("/mcp", ScriptedResponse::text(202, "text/plain", ""));
}

// A tool that works long without a word is not cut at the stall limit: the
// answer that comes after a silence past it completes the call, whether the
// silence comes before the answer's headers or inside its stream.
TEST(StreamableHttpTransport, ASilenceLongerThanTheStallLimitDoesNotEndARequest) {
  auto late_headers = ScriptedResponse::sse({tool_result(0, "after a silence")});
  late_headers.delay_before_headers = 1500ms;
  const std::pair<const char*, ScriptedResponse> cases[] = {
      {"silent before the headers", late_headers},
      {"silent inside the stream",
       // Well past the 2 s the first events are waited for before the stream is read on.
       ScriptedResponse::sse_raw({{0ms, ": working\n\n"}, {4000ms, testing::sse_data(tool_result(0, "after a silence"))}})},
  };
  for (const auto& [name, answer] : cases) {
    SCOPED_TRACE(name);
    FakeHttpServer server;
    server.enqueue("/mcp", answer);
    server.on("/mcp", ScriptedResponse::text(202, "text/plain", ""));
    HttpSession s(server.url("/mcp"));
    s.transport->set_answer_stream_stall(300ms);
    auto called = s.session->request("tools/call", Json::object(), 30s);
    ASSERT_TRUE(called) << called.error().message;
    EXPECT_EQ((*called)["content"][0]["text"], "after a silence");
    EXPECT_EQ(server.request_count(), 1u) << "the server was told the call was given up";
  }
}

// The stream answering a request that goes silent without closing ends the
// request at its own time limit, as timed out; the server is told and the
// transfer is closed.
TEST(StreamableHttpTransport, ASilentAnswerStreamEndsItsRequestAtItsOwnLimit) {
  FakeHttpServer server;
  answer_once_with_a_silent_stream(server);
  HttpSession s(server.url("/mcp"));
  expect_call_ended_at_its_own_limit(s);
  ASSERT_TRUE(server.wait_for_requests(2, 5s));
  EXPECT_EQ(server.requests()[1].json_body()["method"], "notifications/cancelled");
  EXPECT_TRUE(server.wait_for_disconnect(5s));
}

// A server that starts every answer and never finishes it: a request ends
// at its time limit, and telling the server so (a notification) holds the
// caller a moment at most, as does any notification.
TEST(StreamableHttpTransport, AServerThatNeverFinishesItsAnswersHoldsNoSender) {
  FakeHttpServer server;
  auto unfinished = ScriptedResponse::json(200, "");
  unfinished.pieces = std::vector<testing::BodyPiece>{{0ms, R"({"jsonrpc":"2.0",)"}};
  unfinished.stall_after_pieces = true;
  server.on("/mcp", unfinished);
  HttpSession s(server.url("/mcp"));
  auto timed_out = std::async(std::launch::async, [&] { return s.session->request("tools/call", Json::object(), 300ms); });
  ASSERT_EQ(timed_out.wait_for(5s), std::future_status::ready) << "the caller is held by the server";
  EXPECT_EQ(timed_out.get().error().kind, RpcFailure::Kind::Timeout);
  auto notified = std::async(std::launch::async, [&] { return s.session->notify("notifications/initialized", nullptr); });
  ASSERT_EQ(notified.wait_for(5s), std::future_status::ready) << "the caller is held by the server";
  ASSERT_TRUE(server.wait_for_requests(3, 5s));
  EXPECT_EQ(server.requests()[1].json_body()["method"], "notifications/cancelled");
}

// A JSON answer that stops after its first bytes fails its request at its
// own time limit, as a silent answer stream does, and the server is told.
TEST(StreamableHttpTransport, AJsonAnswerThatStallsEndsItsRequestAtItsOwnLimit) {
  FakeHttpServer server;
  auto unfinished = ScriptedResponse::json(200, "");
  unfinished.pieces = std::vector<testing::BodyPiece>{{0ms, R"({"jsonrpc":"2.0",)"}};
  unfinished.stall_after_pieces = true;
  server.on("/mcp", unfinished);
  HttpSession s(server.url("/mcp"));
  expect_call_ended_at_its_own_limit(s);
  ASSERT_TRUE(server.wait_for_requests(2, 5s));
  EXPECT_EQ(server.requests()[1].json_body()["method"], "notifications/cancelled");
}

// True once `done` holds, looking again until `limit` has passed.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A cancelled request ends at once, the server is told, and the transfer
// that carried its answer is closed, not left open to the server or the
// stall limit (each one held a socket and a thread).
TEST(StreamableHttpTransport, CancelledWhileThePostIsOpen) {
  FakeHttpServer server;
  answer_once_with_a_silent_stream(server);
  HttpSession s(server.url("/mcp"));
  std::int64_t id = -1;
  std::promise<void> started;
  auto waiting = std::async(std::launch::async, [&] {
    return s.session->request("tools/call", Json::object(), 60s, [&](std::int64_t i) {
      id = i;
      started.set_value();
    });
  });
  started.get_future().wait();
  ASSERT_TRUE(server.wait_for_requests(1, 5s));
  s.session->cancel(id, "user");
  // Far inside the stall limit and the request's own 60 s.
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get().error().kind, RpcFailure::Kind::Cancelled);
  // The peer is told.
  ASSERT_TRUE(server.wait_for_requests(2, 5s));
  EXPECT_EQ(server.requests()[1].json_body()["method"], "notifications/cancelled");
  EXPECT_TRUE(server.wait_for_disconnect(10s)) << "the cancelled request's stream is still open";
}

// A server may keep a request's answer stream open after the answer: once
// the request has its answer the transfer is closed by us, whatever the
// method and however long the answer took (each held a socket and a thread
// until the server ended it), and the server is not told it was cancelled.
TEST(StreamableHttpTransport, AnAnswerStreamLeftOpenIsClosedOnceTheRequestHasItsAnswer) {
  struct Case {
    const char* name;
    const char* method;
    std::vector<testing::BodyPiece> pieces;
    Json result;
  };
  const Json tools{{"tools", Json::array()}};
  const Json content{{"content", Json::array({{{"type", "text"}, {"text", "late"}}})}};
  const auto answer = [](const Json& result) {
    return testing::sse_data(json::dump(Json{{"jsonrpc", "2.0"}, {"id", 0}, {"result", result}}));
  };
  const Case cases[] = {
      {"tools/list answered at once", "tools/list", {{0ms, answer(tools)}}, tools},
      // Past the 2 s the first events are waited for: read on the request's stream.
      {"tools/call answered after a while", "tools/call", {{0ms, ": working\n\n"}, {4000ms, answer(content)}}, content},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    auto open = ScriptedResponse::sse_raw(c.pieces);
    open.stall_after_pieces = true;
    server.enqueue("/mcp", open);
    server.on("/mcp", ScriptedResponse::text(202, "text/plain", ""));
    HttpSession s(server.url("/mcp"));
    auto answered = s.session->request(c.method, Json::object(), 30s);
    ASSERT_TRUE(answered) << answered.error().message;
    EXPECT_EQ(*answered, c.result);
    EXPECT_TRUE(server.wait_for_disconnect(5s)) << "the answered request's stream is still open";
    EXPECT_EQ(server.request_count(), 1u) << "the server was told an answered request was cancelled";
  }
}

// An event of the server's own stream: its id, then one notification.
std::string stream_note(const char* id, const char* method) {
  return std::string("id: ") + id + "\n" + testing::sse_data(json::dump(Json{{"jsonrpc", "2.0"}, {"method", method}}));
}

// The methods of the notifications a session received, in order.
struct NotificationLog {
  explicit NotificationLog(JsonRpcSession& session) {
    session.on_notification([this](const std::string& method, const Json&) {
      std::lock_guard lock(mutex);
      methods.push_back(method);
    });
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return methods;
  }
  std::mutex mutex;
  std::vector<std::string> methods;
};

TEST(StreamableHttpTransport, ServerStreamIsReopenedFromItsLastEvent) {
  FakeHttpServer server;
  const auto init = json::dump(Json{{"jsonrpc", "2.0"}, {"id", 0}, {"result", {{"protocolVersion", "2025-06-18"}}}});
  server.enqueue("/mcp", with_headers(ScriptedResponse::json(200, init), {{"Mcp-Session-Id", "S"}}));
  server.enqueue("/mcp", ScriptedResponse::sse_raw({{0ms, stream_note("41", "first/thing")}}));
  server.enqueue("/mcp", ScriptedResponse::sse_raw({{0ms, stream_note("42", "second/thing")}}));
  server.on("/mcp", ScriptedResponse::text(405, "text/plain", ""));  // then no stream any more
  HttpSession s(server.url("/mcp"));
  NotificationLog log(*s.session);
  ASSERT_TRUE(s.session->request("initialize", Json::object(), 5s));
  s.transport->open_server_stream();
  ASSERT_TRUE(server.wait_for_requests(4, 5s));
  ASSERT_TRUE(eventually([&] { return log.seen().size() >= 2; }, 10s));
  EXPECT_EQ(log.seen(), (std::vector<std::string>{"first/thing", "second/thing"}));
  const auto requests = server.requests();
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].header("last-event-id"), std::nullopt);
  EXPECT_EQ(requests[2].header("last-event-id"), "41");
  EXPECT_EQ(requests[3].header("last-event-id"), "42");
  EXPECT_EQ(requests[3].header("mcp-protocol-version"), "2025-06-18");
}

// Answering the server's ping may wait on the server taking the answer: the
// server's stream is read on meanwhile, and what it says next arrives.
TEST(StreamableHttpTransport, APingWhoseAnswerTheServerHoldsHoldsUpNoMessage) {
  FakeHttpServer server;
  const auto init = json::dump(Json{{"jsonrpc", "2.0"}, {"id", 0}, {"result", {{"protocolVersion", "2025-06-18"}}}});
  server.enqueue("/mcp", with_headers(ScriptedResponse::json(200, init), {{"Mcp-Session-Id", "S"}}));
  auto stream = ScriptedResponse::sse_raw(
      {{0ms, testing::sse_data(json::dump(Json{{"jsonrpc", "2.0"}, {"id", 9}, {"method", "ping"}}))},
       {0ms, stream_note("1", "after/ping")}});
  stream.stall_after_pieces = true;
  server.enqueue("/mcp", stream);
  auto held = ScriptedResponse::text(202, "text/plain", "");
  held.delay_before_headers = 10s;
  server.on("/mcp", held);
  HttpSession s(server.url("/mcp"));
  NotificationLog log(*s.session);
  ASSERT_TRUE(s.session->request("initialize", Json::object(), 5s));
  s.transport->open_server_stream();
  EXPECT_TRUE(eventually([&] { return !log.seen().empty(); }, 5s)) << "the stream waited on the ping's answer";
  ASSERT_TRUE(server.wait_for_requests(3, 5s));
  EXPECT_EQ(server.requests()[2].body, R"({"id":9,"jsonrpc":"2.0","result":{}})");
}

// A server's stream that goes silent without closing is dropped at the stall
// limit and opened again from its last event; the messages keep coming.
TEST(StreamableHttpTransport, ASilentServerStreamIsReopenedAtTheStallLimit) {
  FakeHttpServer server;
  const auto init = json::dump(Json{{"jsonrpc", "2.0"}, {"id", 0}, {"result", {{"protocolVersion", "2025-06-18"}}}});
  server.enqueue("/mcp", with_headers(ScriptedResponse::json(200, init), {{"Mcp-Session-Id", "S"}}));
  auto silent = ScriptedResponse::sse_raw({{0ms, stream_note("41", "first/thing")}});
  silent.stall_after_pieces = true;
  server.enqueue("/mcp", silent);
  server.enqueue("/mcp", ScriptedResponse::sse_raw({{0ms, stream_note("42", "second/thing")}}));
  server.on("/mcp", ScriptedResponse::text(405, "text/plain", ""));
  HttpSession s(server.url("/mcp"));
  s.transport->set_server_stream_stall(300ms);
  NotificationLog log(*s.session);
  ASSERT_TRUE(s.session->request("initialize", Json::object(), 5s));
  s.transport->open_server_stream();
  ASSERT_TRUE(server.wait_for_requests(3, 5s)) << "the silent stream was never given up";
  ASSERT_TRUE(server.wait_for_requests(4, 5s));
  ASSERT_TRUE(eventually([&] { return log.seen().size() >= 2; }, 10s));
  EXPECT_EQ(log.seen(), (std::vector<std::string>{"first/thing", "second/thing"}));
  EXPECT_TRUE(server.wait_for_disconnect(5s));
  const auto requests = server.requests();
  EXPECT_EQ(requests[2].method, "GET");
  EXPECT_EQ(requests[2].header("last-event-id"), "41");
}

// The server's own stream refused for an expired token is opened again with
// a renewed one, as a request would be: the server's messages keep coming.
TEST(StreamableHttpTransport, ServerStreamRefusedForItsTokenIsOpenedWithARenewedOne) {
  FakeHttpServer server;
  const auto init = json::dump(Json{{"jsonrpc", "2.0"}, {"id", 0}, {"result", {{"protocolVersion", "2025-06-18"}}}});
  server.enqueue("/mcp", with_headers(ScriptedResponse::json(200, init), {{"Mcp-Session-Id", "S"}}));
  server.enqueue("/mcp", with_headers(ScriptedResponse::text(401, "text/plain", ""), {{"WWW-Authenticate", "Bearer"}}));
  server.enqueue("/mcp", ScriptedResponse::sse_raw({{0ms, testing::sse_data(json::dump(
                                                             Json{{"jsonrpc", "2.0"}, {"method", "fresh/thing"}}))}}));
  server.on("/mcp", ScriptedResponse::text(405, "text/plain", ""));
  auto transport = std::make_shared<StreamableHttpTransport>(server.url("/mcp"), net::HttpHeaders{}, "tok-1");
  transport->set_token_refresher(
      [](const framework::CancellationToken&) -> std::expected<std::string, std::string> { return "tok-2"; });
  std::weak_ptr<StreamableHttpTransport> weak = transport;
  auto session = std::make_shared<JsonRpcSession>([weak](const std::string& text) -> std::expected<void, std::string> {
    if (auto t = weak.lock()) return t->send(text);
    return std::unexpected("gone");
  });
  transport->attach(session);
  std::mutex mutex;
  std::vector<std::string> methods;
  session->on_notification([&](const std::string& method, const Json&) {
    std::lock_guard lock(mutex);
    methods.push_back(method);
  });
  ASSERT_TRUE(session->request("initialize", Json::object(), 5s));
  transport->open_server_stream();
  ASSERT_TRUE(server.wait_for_requests(4, 5s));
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(mutex);
        return !methods.empty();
      },
      10s));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(methods, std::vector<std::string>{"fresh/thing"});
  }
  const auto requests = server.requests();
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(requests[2].method, "GET");
  EXPECT_EQ(requests[2].header("authorization"), "Bearer tok-2");
  transport->close();
}

ScriptedResponse refused_token() {
  return with_headers(ScriptedResponse::text(401, "text/plain", ""), {{"WWW-Authenticate", "Bearer"}});
}

// A sign-in server that starts its answer to the token request and never finishes it.
ScriptedResponse held_token_answer() {
  auto held = ScriptedResponse::json(200, "");
  held.pieces = std::vector<testing::BodyPiece>{{0ms, "{"}};
  held.stall_after_pieces = true;
  return held;
}

// Server "o" signed in: access token "tok-1", refresh token "r-1".
void store_renewable_credentials() {
  StoredCredentials stored;
  stored.client_id = "client";
  stored.token_response = OAuthToken{"tok-1", "r-1", std::nullopt, std::nullopt, std::nullopt};
  ASSERT_TRUE(save_oauth_credentials("o", stored));
}

// Renews the transport's token with the credentials stored for server "o",
// as the connection layer does: at the fake's /token (it has no sign-in
// metadata, so the default endpoints are used).
void renew_with_stored_credentials(StreamableHttpTransport& transport, const std::string& url) {
  store_renewable_credentials();
  transport.set_token_refresher([url](const framework::CancellationToken& cancel) {
    return refresh_stored_oauth_token("o", url, cancel);
  });
}

std::size_t requests_to(const FakeHttpServer& server, std::string_view path,
                        std::optional<std::string> bearer = std::nullopt) {
  const auto requests = server.requests();
  return std::count_if(requests.begin(), requests.end(), [&](const auto& r) {
    return r.path == path && (!bearer || r.header("authorization") == "Bearer " + *bearer);
  });
}

std::vector<std::future<std::expected<Json, RpcFailure>>> two_calls_at_once(HttpSession& s) {
  std::vector<std::future<std::expected<Json, RpcFailure>>> calls;
  for (int i = 0; i < 2; ++i)
    calls.push_back(std::async(std::launch::async, [&s] { return s.session->request("tools/call", Json::object(), 60s); }));
  return calls;
}

// Requests refused for their token while the sign-in server holds the
// renewal: closing the transport aborts the token request, and every one of
// them ends at once with its refusal, far inside the sign-in server's 30 s.
TEST(StreamableHttpTransport, CloseAbortsARenewalTheSignInServerHolds) {
  mcp::testing_support::FileSecrets secrets;
  FakeHttpServer server;
  server.on("/mcp", refused_token());
  server.on("/token", held_token_answer());
  HttpSession s(server.url("/mcp"), "tok-1");
  renew_with_stored_credentials(*s.transport, server.url("/mcp"));
  auto calls = two_calls_at_once(s);
  ASSERT_TRUE(eventually([&] { return requests_to(server, "/mcp") == 2 && requests_to(server, "/token") >= 1; }, 10s));

  const auto started = std::chrono::steady_clock::now();
  s.transport->close();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  for (auto& call : calls) {
    ASSERT_EQ(call.wait_for(10s), std::future_status::ready) << "a request still waits on the renewal";
    const auto answer = call.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, RpcFailure::Kind::Send);
    EXPECT_EQ(answer.error().http_status, 401);
  }
  EXPECT_TRUE(server.wait_for_disconnect(10s)) << "the token request is still on the wire";
  EXPECT_EQ(requests_to(server, "/token"), 1u);
}

// Requests refused at once share one renewal: one token request, each is
// sent again with the new token, and the new tokens are stored.
TEST(StreamableHttpTransport, RequestsRefusedAtOnceShareOneRenewal) {
  mcp::testing_support::FileSecrets secrets;
  FakeHttpServer server;
  server.check_requests([](const testing::RecordedRequest& r) -> std::optional<ScriptedResponse> {
    if (r.path != "/mcp" || r.header("authorization") != "Bearer tok-2") return std::nullopt;
    return ScriptedResponse::json(200, tool_result(r.json_body()["id"].get<int>()));
  });
  server.on("/mcp", refused_token());
  auto issued = ScriptedResponse::json(200, "");
  issued.pieces = std::vector<testing::BodyPiece>{
      {0ms, R"({"access_token":"tok-2","token_type":"Bearer","refresh_token":"r-2","expires_in":3600})"}};
  // Held until both requests were refused: the later one meets the renewal on the wire.
  issued.before_piece = [&server](std::size_t) {
    (void)eventually([&] { return requests_to(server, "/mcp", "tok-1") == 2; }, 10s);
  };
  server.on("/token", issued);
  HttpSession s(server.url("/mcp"), "tok-1");
  renew_with_stored_credentials(*s.transport, server.url("/mcp"));
  for (auto& call : two_calls_at_once(s)) {
    ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
    const auto answer = call.get();
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ((*answer)["content"][0]["text"], "hi");
  }
  EXPECT_EQ(requests_to(server, "/token"), 1u);
  EXPECT_EQ(requests_to(server, "/mcp", "tok-1"), 2u);
  EXPECT_EQ(requests_to(server, "/mcp", "tok-2"), 2u);
  auto stored = load_oauth_credentials("o");
  ASSERT_TRUE(stored && *stored && (*stored)->token_response);
  EXPECT_EQ((*stored)->token_response->access_token, "tok-2");
  EXPECT_EQ((*stored)->token_response->refresh_token, "r-2");
}

// Connecting a server of the HTTP types through the plugin.
TEST(StreamableHttpClient, TracedStreamsPrintEachItemOnStandardError) {
  FakeHttpServer server;
  // 199 ASCII bytes and then a two-byte character across the 200-byte cut.
  const std::string data = std::string(199, 'a') + "\xc3\xa9" + "tail";
  server.on("/mcp", ScriptedResponse::sse_raw({{0ms, "event: note\nid: 41\ndata: " + data + "\n\n"}}));
  McpStreamableHttpClient client{net::HttpClient()};
  auto drain = [](McpEventStream& stream) {
    while (stream.next().type == McpEventStream::Item::Type::Event) {
    }
  };
  struct Case {
    const char* verbose_at_open;
    const char* verbose_when_read;
    bool printed;
  };
  for (const Case& c : {Case{"1", "1", true}, Case{"0", "1", false}}) {
    SCOPED_TRACE(c.verbose_at_open);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    std::unique_ptr<McpEventStream> stream;
    {
      testing::ScopedEnv verbose("ZARVO_MCP_VERBOSE_HTTP", c.verbose_at_open);
      auto opened = client.get_stream(server.url("/mcp"), "S", std::nullopt, std::nullopt, {});
      ASSERT_TRUE(opened);
      stream = std::move(*opened);
    }
    {
      testing::ScopedEnv verbose("ZARVO_MCP_VERBOSE_HTTP", c.verbose_when_read);
      drain(*stream);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("[MCP DEBUG] GET SSE event #1 (sid=S): event=Some(\"note\") id=Some(\"41\")\n") != std::string::npos,
              c.printed) << err;
    EXPECT_EQ(err.find("[MCP DEBUG] GET SSE data: " + std::string(199, 'a') + "\n") != std::string::npos, c.printed) << err;
  }

  // An answer's stream without a session is printed whatever the switch says.
  server.on("/mcp", ScriptedResponse::sse({"{}"}));
  testing::ScopedEnv quiet("ZARVO_MCP_VERBOSE_HTTP", "0");
  ::testing::internal::CaptureStderr();
  auto posted = client.post_message(server.url("/mcp"), kNote, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(posted && posted->type == PostOutcome::Type::Stream);
  drain(*posted->stream);
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[MCP DEBUG] POST SSE (no-sid) event #1: event=Some(\"message\") id=None\n"), std::string::npos) << err;
}

class HttpConnect : public PluginFixture {
 protected:
  void add_http_server(const std::string& id, const std::string& url, Json headers = Json::array()) {
    call_ok("add_mcp_server", Json{{"server", {{"id", id}, {"name", "web"}, {"type", "streamable-http"}, {"url", url},
                                               {"headers", headers}, {"enabled", true}, {"connected", false}, {"version", ""}}}});
  }
  std::optional<Json> wait_settled(const std::string& id, std::size_t from) {
    return wait_event("mcp_server_state", [&](const Json& p) { return p["server_id"] == id && !p["connecting"].get<bool>(); }, from);
  }
  static std::string initialize_answer() {
    return json::dump(Json{{"jsonrpc", "2.0"}, {"id", 0},
                           {"result", {{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()},
                                       {"serverInfo", {{"name", "web"}, {"version", "9"}}}}}});
  }
  static std::string tools_answer(int id) {
    return json::dump(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"tools", Json::array({{{"name", "echo"}}})}}}});
  }
};

TEST_F(HttpConnect, DroppedInitializeIsRetriedOnce) {
  FakeHttpServer server;
  server.enqueue("/mcp", ScriptedResponse::sse_raw({{0ms, ": bye\n\n"}}));  // closes before the answer
  server.enqueue("/mcp", with_headers(ScriptedResponse::json(200, initialize_answer()), {{"Mcp-Session-Id", "S"}}));
  server.enqueue("/mcp", ScriptedResponse::text(202, "text/plain", ""));
  // The tools listing (the server-stream GET may meet it too: a JSON body
  // read as events holds none, and that stream just ends).
  server.on("/mcp", ScriptedResponse::json(200, tools_answer(1)));
  add_http_server("w", server.url("/mcp"), Json::array({{{"key", "X-Team"}, {"value", "blue"}}, {{"key", "X-Bad"}, {"value", "a\nb"}}}));
  const auto from = event_count();
  call_ok("connect_server", Json{{"serverId", "w"}});
  auto state = wait_settled("w", from);
  ASSERT_TRUE(state);
  auto requests = server.requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0].json_body()["method"], "initialize");
  EXPECT_EQ(requests[1].json_body()["method"], "initialize");
  EXPECT_EQ(requests[1].header("x-team"), "blue");
  EXPECT_EQ(requests[1].header("x-bad"), std::nullopt);
  EXPECT_EQ(requests[1].header("user-agent"), "zarvo-mcp/0.0.0");
  EXPECT_EQ(requests[2].json_body()["method"], "notifications/initialized");
  EXPECT_EQ(requests[2].header("mcp-session-id"), "S");
  EXPECT_TRUE((*state)["connected"].get<bool>()) << state->dump();
  EXPECT_EQ((*state)["tool_count"], 1);

  // Disconnecting ends the session at the server.
  call_ok("disconnect_server", Json{{"serverId", "w"}});
  requests = server.requests();
  auto ended = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.method == "DELETE"; });
  ASSERT_NE(ended, requests.end());
  EXPECT_EQ(ended->header("mcp-session-id"), "S");
}

// A loopback listener that reads each request and closes the connection
// without a word, as a server that drops connections does.
class SilentCloser {
 public:
  SilentCloser() {
    fd_ = listen_on_loopback(8, port_);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        ++accepted_;
        char buffer[4096];
        pollfd c{client, POLLIN, 0};
        if (::poll(&c, 1, 1000) > 0) (void)::recv(client, buffer, sizeof buffer, 0);
        ::close(client);
      }
    });
  }
  ~SilentCloser() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST_F(HttpConnect, InitializeOnAConnectionClosedWithoutAnAnswerIsRetriedOnce) {
  SilentCloser server;
  add_http_server("w", server.url());
  const auto from = event_count();
  call_ok("connect_server", Json{{"serverId", "w"}});
  auto gone = wait_event("mcp_event_server_disconnected", [](const Json& p) { return p["server_id"] == "w"; }, from);
  ASSERT_TRUE(gone);
  EXPECT_EQ((*gone)["error_report"]["operation"], "http_initialize_retry") << gone->dump();
  EXPECT_EQ(server.accepted(), 2);
}

TEST_F(HttpConnect, ChallengeAtConnectAsksForSignIn) {
  FakeHttpServer server;
  // "took 1401 ms" must not read as a status: only the answer's own counts.
  server.on("/mcp", with_headers(ScriptedResponse::text(401, "text/plain", "took 1401 ms"), {{"WWW-Authenticate", "Bearer"}}));
  add_http_server("w", server.url("/mcp"));
  const auto from = event_count();
  call_ok("connect_server", Json{{"serverId", "w"}});
  auto auth = wait_event("mcp_event_auth_required", [](const Json& p) { return p["server_id"] == "w"; }, from);
  ASSERT_TRUE(auth);
  EXPECT_EQ((*auth)["error_report"]["kind"], "auth_required");
  EXPECT_EQ((*auth)["error_report"]["http_status"], 401);
  EXPECT_EQ((*auth)["error_report"]["operation"], "http_initialize");
  auto state = wait_settled("w", from);
  ASSERT_TRUE(state);
  EXPECT_FALSE((*state)["connected"].get<bool>());
}

TEST_F(HttpConnect, ServerErrorAtConnectIsNoSignIn) {
  FakeHttpServer server;
  server.on("/mcp", ScriptedResponse::text(500, "text/plain", "took 1401 ms"));
  add_http_server("w", server.url("/mcp"));
  const auto from = event_count();
  call_ok("connect_server", Json{{"serverId", "w"}});
  auto gone = wait_event("mcp_event_server_disconnected", [](const Json& p) { return p["server_id"] == "w"; }, from);
  ASSERT_TRUE(gone);
  EXPECT_EQ((*gone)["error_report"]["kind"], "server_error");
  EXPECT_EQ((*gone)["error_report"]["http_status"], 500);
  EXPECT_EQ((*gone)["error_report"]["requires_reauth"], false);
  // One post: a failure that is not a dropped connection is not retried.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(HttpConnect, DisconnectEndsAnAttemptStillConnecting) {
  FakeHttpServer server;
  auto stalled = ScriptedResponse::sse_raw({{0ms, ": thinking\n\n"}});
  stalled.stall_after_pieces = true;  // initialize is never answered
  server.on("/mcp", stalled);
  add_http_server("w", server.url("/mcp"));
  call_ok("connect_server", Json{{"serverId", "w"}});
  ASSERT_TRUE(server.wait_for_requests(1, 5s));
  const auto at = std::chrono::steady_clock::now();
  call_ok("disconnect_server", Json{{"serverId", "w"}});
  EXPECT_TRUE(server.wait_for_disconnect(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - at, 2s);
  auto states = call_ok("get_server_states", Json::object());
  EXPECT_FALSE(states["w"]["connecting"].get<bool>());
  EXPECT_FALSE(states["w"]["connected"].get<bool>());
}

TEST_F(HttpConnect, ChallengeOnAToolCallAsksForSignIn) {
  FakeHttpServer server;
  server.enqueue("/mcp", with_headers(ScriptedResponse::json(200, initialize_answer()), {{"Mcp-Session-Id", "S"}}));
  server.enqueue("/mcp", ScriptedResponse::text(202, "text/plain", ""));
  server.on("/mcp", ScriptedResponse::json(200, tools_answer(1)));
  add_http_server("w", server.url("/mcp"));
  const auto from = event_count();
  call_ok("connect_server", Json{{"serverId", "w"}});
  auto state = wait_settled("w", from);
  ASSERT_TRUE(state && (*state)["connected"].get<bool>());
  ASSERT_TRUE(server.wait_for_requests(4, 5s));  // initialize, initialized, tools/list and the server stream
  server.on("/mcp", with_headers(ScriptedResponse::text(401, "text/plain", ""), {{"WWW-Authenticate", "Bearer"}}));
  auto result = call_ok("call_tool", Json{{"serverId", "w"}, {"toolName", "echo"}, {"callId", "c"}});
  EXPECT_EQ(result["isError"], true);
  // The code follows the failure's kind: a refused token is no network failure.
  EXPECT_EQ(result["structuredContent"]["code"], "unauthorized") << result.dump();
  EXPECT_EQ(result["structuredContent"]["_msg"], "Authorization required for \"echo\". Please sign in and try again.");
  auto auth = wait_event("mcp_event_auth_required", [](const Json& p) { return p["server_id"] == "w"; }, from);
  ASSERT_TRUE(auth);
  EXPECT_EQ((*auth)["error_report"]["http_status"], 401);
  EXPECT_EQ((*auth)["error_report"]["tool_name"], "echo");
  EXPECT_EQ((*auth)["error_report"]["operation"], "tools/call");
}

// A tool that reports a refused token asks for a sign-in as a refused request
// does; any other reported error does not. Both stay the tool's own result.
TEST_F(HttpConnect, AToolReportingARefusedTokenAsksForSignIn) {
  FakeHttpServer server;
  server.enqueue("/mcp", with_headers(ScriptedResponse::json(200, initialize_answer()), {{"Mcp-Session-Id", "S"}}));
  server.enqueue("/mcp", ScriptedResponse::text(202, "text/plain", ""));
  server.on("/mcp", ScriptedResponse::json(200, tools_answer(1)));
  add_http_server("w", server.url("/mcp"));
  auto from = event_count();
  call_ok("connect_server", Json{{"serverId", "w"}});
  auto state = wait_settled("w", from);
  ASSERT_TRUE(state && (*state)["connected"].get<bool>());
  ASSERT_TRUE(server.wait_for_requests(4, 5s));
  std::string reported;
  // Each call is answered under its own id with the text of the case.
  server.check_requests([&reported](const testing::RecordedRequest& request) -> std::optional<ScriptedResponse> {
    const auto body = request.json_body();
    if (!body.is_object() || body.value("method", "") != "tools/call") return std::nullopt;
    const Json result = {{"isError", true}, {"content", Json::array({{{"type", "text"}, {"text", reported}}})}};
    return ScriptedResponse::json(200, json::dump(Json{{"jsonrpc", "2.0"}, {"id", body["id"]}, {"result", result}}));
  });
  const std::pair<const char*, bool> cases[] = {{"upstream said: invalid_token", true}, {"disk full", false}};
  for (const auto& [text, asks] : cases) {
    SCOPED_TRACE(text);
    reported = text;
    from = event_count();
    auto result = call_ok("call_tool", Json{{"serverId", "w"}, {"toolName", "echo"}, {"callId", asks ? "c1" : "c2"}});
    EXPECT_EQ(result["isError"], true) << result.dump();
    EXPECT_EQ(result["content"][0]["text"], text) << result.dump();
    auto auth = wait_event("mcp_event_auth_required", [](const Json& p) { return p["server_id"] == "w"; }, from,
                           asks ? 5000ms : 500ms);
    ASSERT_EQ(auth.has_value(), asks);
    if (asks) {
      EXPECT_EQ((*auth)["error_report"]["kind"], "invalid_credentials") << auth->dump();
      EXPECT_EQ((*auth)["error_report"]["tool_name"], "echo");
      EXPECT_EQ((*auth)["error_report"]["operation"], "tools/call");
      EXPECT_EQ((*auth)["error_report"]["request_id"], "c1");
    }
  }
}

// A sign-in refused at connect: the server's in-memory sign-in is dropped, and
// its stored credentials too when the grant itself was refused.
TEST_F(HttpConnect, ARefusedSignInAtConnectDropsItsStateAndARefusedGrantItsCredentials) {
  mcp::testing_support::FileSecrets secrets;
  auto challenge = [](const char* value) {
    return with_headers(ScriptedResponse::text(401, "text/plain", ""), {{"WWW-Authenticate", value}});
  };
  struct Case {
    const char* name;
    ScriptedResponse answer;
    bool asks;
    bool credentials_kept;
  };
  const Case cases[] = {
      {"invalid token", challenge(R"(Bearer error="invalid_token")"), true, true},
      {"invalid grant", challenge(R"(Bearer error="invalid_grant")"), true, false},
      {"server error", ScriptedResponse::text(500, "text/plain", "no"), false, true},
  };
  auto registry = app_.handle().state().get<MCPServerState>();
  ASSERT_TRUE(registry);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.on("/mcp", c.answer);
    call_ok("add_mcp_server", Json{{"server", {{"id", "o"}, {"name", "web"}, {"type", "streamable-http"}, {"url", server.url("/mcp")},
                                               {"use_oauth", true}, {"enabled", true}, {"connected", false}, {"version", ""}}}});
    StoredCredentials stored;
    stored.client_id = "client";
    stored.token_response = OAuthToken{"tok-1", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    ASSERT_TRUE(save_oauth_credentials("o", stored));
    const auto from = event_count();
    (void)call("connect_server", Json{{"serverId", "o"}});
    auto state = wait_settled("o", from);
    ASSERT_TRUE(state);
    EXPECT_FALSE((*state)["connected"].get<bool>());
    EXPECT_EQ(wait_event("mcp_event_auth_required", [](const Json& p) { return p["server_id"] == "o"; }, from,
                         c.asks ? 5000ms : 300ms).has_value(),
              c.asks);
    {
      // Restored from the stored credentials at connect; gone once the sign-in was refused.
      std::lock_guard lock(registry->oauth_states_mutex);
      EXPECT_EQ(registry->oauth_states.contains("o"), !c.asks);
    }
    auto now = load_oauth_credentials("o");
    ASSERT_TRUE(now);
    EXPECT_EQ(now->has_value(), c.credentials_kept);
    call_ok("remove_mcp_server", Json{{"serverId", "o"}});
  }
}

TEST_F(HttpConnect, OAuthServerSendsItsStoredToken) {
  mcp::testing_support::FileSecrets secrets;
  dev_logger::ScopedDevLog log;
  FakeHttpServer server;
  server.enqueue("/mcp", with_headers(ScriptedResponse::json(200, initialize_answer()), {{"Mcp-Session-Id", "S"}}));
  server.enqueue("/mcp", ScriptedResponse::text(202, "text/plain", ""));
  server.on("/mcp", ScriptedResponse::json(200, tools_answer(1)));
  for (const char* id : {"signed", "unsigned"})
    call_ok("add_mcp_server", Json{{"server", {{"id", id}, {"name", "web"}, {"type", "streamable-http"}, {"url", server.url("/mcp")},
                                               {"use_oauth", true}, {"enabled", true}, {"connected", false}, {"version", ""}}}});
  StoredCredentials stored;
  stored.client_id = "client";
  stored.token_response = OAuthToken{"tok-1", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  ASSERT_TRUE(save_oauth_credentials("signed", stored));

  auto from = event_count();
  call_ok("connect_server", Json{{"serverId", "signed"}});
  auto state = wait_settled("signed", from);
  ASSERT_TRUE(state);
  EXPECT_TRUE((*state)["connected"].get<bool>()) << state->dump();
  // Sign-in discovery may come first; the first message carries the token.
  auto requests = server.requests();
  auto post = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.method == "POST"; });
  ASSERT_NE(post, requests.end());
  EXPECT_EQ(post->header("authorization"), "Bearer tok-1");

  // Without stored credentials the connect is refused before anything is
  // sent, and the page is asked to sign in.
  const auto sent = server.request_count();
  from = event_count();
  auto refused = call("connect_server", Json{{"serverId", "unsigned"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Authorization is required for this MCP server.");
  auto auth = wait_event("mcp_event_auth_required", [](const Json& p) { return p["server_id"] == "unsigned"; }, from);
  ASSERT_TRUE(auth);
  EXPECT_EQ((*auth)["error_report"]["kind"], "auth_required");
  EXPECT_EQ((*auth)["reason"],
            "OAuth authentication required: No valid credentials available for server. Please complete the OAuth flow first.");
  auto states = call_ok("get_server_states", Json::object());
  EXPECT_FALSE(states["unsigned"]["connected"].get<bool>());
  EXPECT_FALSE(states["unsigned"]["connecting"].get<bool>());
  EXPECT_EQ(states["unsigned"]["error"], "Authorization is required for this MCP server.");
  EXPECT_LE(server.request_count(), sent + 1);  // at most the signed server's own stream

  // Each connect tells in the developer log how it found the sign-in.
  const std::vector<std::string> steps = {
      "[MCP] signed | Connecting | OAuth enabled, checking in-memory auth state",
      "[MCP] signed | Connecting | No in-memory OAuth state, attempting credential restoration",
      "[MCP] signed | Connecting | Found valid stored credentials",
      "[MCP] signed | Connected | Successfully restored OAuth state",
      "[MCP] signed | Connecting | OAuth validation: has_state=true, state_type=Authorized, has_creds=true",
      "[MCP] unsigned | Connecting | OAuth enabled, checking in-memory auth state",
      "[MCP] unsigned | Connecting | No in-memory OAuth state, attempting credential restoration",
      "[MCP] unsigned | Connecting | No stored credentials found",
      "[MCP] unsigned | Connecting | OAuth validation: has_state=false, state_type=NoState, has_creds=false",
  };
  const auto titles = log.titles();
  auto at = titles.begin();
  for (const auto& step : steps) {
    at = std::find(at, titles.end(), step);
    ASSERT_NE(at, titles.end()) << "missing, or out of order: " << step;
  }
}

TEST_F(HttpConnect, ARefusedTokenIsRefreshedOnceAndStored) {
  mcp::testing_support::FileSecrets secrets;
  struct Case {
    const char* name;
    std::optional<std::string> refresh_token;
    int token_status;
    bool connects;
  };
  const Case cases[] = {
      {"renewed", "r-1", 200, true},
      {"refresh refused", "r-1", 400, false},
      {"no refresh token", std::nullopt, 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    const auto challenge = with_headers(ScriptedResponse::text(401, "text/plain", ""), {{"WWW-Authenticate", "Bearer"}});
    server.enqueue("/mcp", challenge);
    server.enqueue("/mcp", with_headers(ScriptedResponse::json(200, initialize_answer()), {{"Mcp-Session-Id", "S"}}));
    server.enqueue("/mcp", ScriptedResponse::text(202, "text/plain", ""));
    server.on("/mcp", ScriptedResponse::json(200, tools_answer(1)));
    server.on("/token", ScriptedResponse::json(c.token_status, c.token_status == 200
        ? R"({"access_token":"tok-2","token_type":"Bearer","refresh_token":"r-2","expires_in":3600})"
        : R"({"error":"invalid_grant"})"));
    call_ok("add_mcp_server", Json{{"server", {{"id", "o"}, {"name", "web"}, {"type", "streamable-http"}, {"url", server.url("/mcp")},
                                               {"use_oauth", true}, {"enabled", true}, {"connected", false}, {"version", ""}}}});
    StoredCredentials stored;
    stored.client_id = "client";
    stored.token_response = OAuthToken{"tok-1", c.refresh_token, std::nullopt, std::nullopt, std::nullopt};
    ASSERT_TRUE(save_oauth_credentials("o", stored));

    const auto from = event_count();
    (void)call("connect_server", Json{{"serverId", "o"}});
    auto state = wait_settled("o", from);
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["connected"].get<bool>(), c.connects) << state->dump();
    std::vector<std::string> bearers;
    std::size_t token_requests = 0;
    for (const auto& request : server.requests()) {
      if (request.path == "/mcp" && request.method == "POST") bearers.push_back(request.header("authorization").value_or(""));
      if (request.path == "/token") {
        ++token_requests;
        EXPECT_NE(request.body.find("grant_type=refresh_token"), std::string::npos) << request.body;
        EXPECT_NE(request.body.find("refresh_token=r-1"), std::string::npos) << request.body;
      }
    }
    ASSERT_FALSE(bearers.empty());
    EXPECT_EQ(bearers[0], "Bearer tok-1");
    EXPECT_EQ(token_requests, c.refresh_token ? 1u : 0u);
    auto now = load_oauth_credentials("o");
    ASSERT_TRUE(now && *now && (*now)->token_response);
    if (c.connects) {
      // Retried once with the new token, which is kept with the rotated refresh token.
      ASSERT_GE(bearers.size(), 2u);
      for (std::size_t i = 1; i < bearers.size(); ++i) EXPECT_EQ(bearers[i], "Bearer tok-2");
      EXPECT_EQ((*now)->token_response->access_token, "tok-2");
      EXPECT_EQ((*now)->token_response->refresh_token, "r-2");
    } else {
      EXPECT_EQ((*now)->token_response->access_token, "tok-1");
      EXPECT_TRUE(wait_event("mcp_event_auth_required", [](const Json& p) { return p["server_id"] == "o"; }, from));
    }
    call_ok("remove_mcp_server", Json{{"serverId", "o"}});
  }
}

// Disconnecting a server whose refused token is being renewed ends at once:
// the token request the sign-in server holds is aborted.
TEST_F(HttpConnect, DisconnectAbortsARenewalTheSignInServerHolds) {
  mcp::testing_support::FileSecrets secrets;
  FakeHttpServer server;
  server.on("/mcp", refused_token());
  server.on("/token", held_token_answer());
  call_ok("add_mcp_server", Json{{"server", {{"id", "o"}, {"name", "web"}, {"type", "streamable-http"}, {"url", server.url("/mcp")},
                                             {"use_oauth", true}, {"enabled", true}, {"connected", false}, {"version", ""}}}});
  store_renewable_credentials();
  call_ok("connect_server", Json{{"serverId", "o"}});
  ASSERT_TRUE(eventually([&] { return requests_to(server, "/token") >= 1; }, 10s));

  const auto at = std::chrono::steady_clock::now();
  call_ok("disconnect_server", Json{{"serverId", "o"}});
  EXPECT_LT(std::chrono::steady_clock::now() - at, 10s);
  EXPECT_TRUE(server.wait_for_disconnect(10s)) << "the token request is still on the wire";
  auto states = call_ok("get_server_states", Json::object());
  EXPECT_FALSE(states["o"]["connecting"].get<bool>());
  EXPECT_FALSE(states["o"]["connected"].get<bool>());
}

}  // namespace
}  // namespace zarvo::mcp
