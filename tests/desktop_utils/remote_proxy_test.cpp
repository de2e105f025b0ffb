/*
 * Checks how a remote request turns into a result, page events and error texts, against HTTP
 * servers run inside the test. The RemoteRequest tests call send_remote_request directly through
 * Proxy, whose sink records the events, and tighten the limits where a stall or a size cap is
 * tested. The RemoteRequestCommand tests dispatch through an application instead, which brings in
 * its workers, the share per origin and shutdown. Cancelling goes through a process-wide registry
 * keyed by conversation id, so a cancel must name the id its request was sent with.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "commands/agent/providers/cancellation_registry.h"
#include "commands/remote/remote_proxy.h"
#include "framework/application.h"
#include "support/app_dispatch.h"
#include "support/crowded_json.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace zarvo::commands::remote {
namespace {

using json::Json;
using testing::BodyPiece;
using testing::FakeHttpServer;
using testing::ScriptedResponse;
using namespace std::chrono_literals;

// The sink is handed a view and a reference, so an event is kept as owned copies that outlive the
// call.
struct Seen {
  std::string event;
  Json content;
};

// Calls the proxy, keeping every event it sends.
struct Proxy {
  // Events pile up over successive sends, so a test that looks at event 0 uses a new Proxy or
  // clears the list first.
  std::vector<Seen> events;
  std::mutex mutex;
  std::expected<Json, std::string> send(RemoteRequest request, const RemoteRequestLimits& limits = {}) {
    RemoteEventSink sink = [this](std::string_view event, const Json& content) {
      // The lock is for tests that watch the list from another thread while a request runs, as the
      // stream cancel test does. Once send has returned, the tests read it without locking.
      std::lock_guard lock(mutex);
      events.push_back({std::string(event), content});
    };
    return send_remote_request(request, sink, limits);
  }
};

// Method, headers, and stream keep their defaults, and the payload goes out as the seven bytes
// {"q":1}, which later checks of body and length rely on.
RemoteRequest post(std::string url, std::string conversation = "conv-1") {
  RemoteRequest r;
  r.url = std::move(url);
  r.payload = Json{{"q", 1}};
  r.conversation_id = std::move(conversation);
  return r;
}

TEST(RemoteRequest, UnsuccessfulStatusesGiveTheirTextOrTheBodysOwnError) {
  FakeHttpServer server;
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  const std::string url = server.url("/hook");
  // The texts for 401, 403, 404, 429, 502, 503 and 504 leave the body out, while 500 and a status
  // without a text of its own, such as 418, quote it. An "error" string in the 404 body replaces
  // the whole message; in the last row "error" is an object, so the standard text stays and the
  // body is quoted as it came.
  const Case cases[] = {
      {401, "nope", "Authentication failed. Please check your credentials (401)"},
      {403, "nope", "Access forbidden. You don't have permission to access this resource (403)"},
      {404, "nope", "The requested resource was not found (404). Are you sure the URL is correct? " + url},
      {429, "nope", "Too many requests. Please try again later (429)"},
      {500, "boom", "Server error (500). Details: boom"},
      {502, "nope", "Bad gateway. The server received an invalid response (502)"},
      {503, "nope", "Service unavailable. The server is temporarily down (503)"},
      {504, "nope", "Gateway timeout. The server took too long to respond (504)"},
      {418, "teapot", "Remote error 418 occurred. Details: teapot"},
      {404, R"({"error":"no such scenario"})", "no such scenario"},
      {500, R"({"error":{"message":"nested"}})", R"(Server error (500). Details: {"error":{"message":"nested"}})"},
  };
  for (const auto& c : cases) {
    server.enqueue("/hook", ScriptedResponse::text(c.status, "text/plain", c.body));
    Proxy proxy;
    auto result = proxy.send(post(url));
    ASSERT_FALSE(result) << c.status;
    EXPECT_EQ(result.error(), c.expected);
    ASSERT_EQ(proxy.events.size(), 1u);
    EXPECT_EQ(proxy.events[0].event, "remote-error");
    // The details carry the raw body for each status, even where the message leaves it out.
    EXPECT_EQ(proxy.events[0].content, (Json{{"conversationId", "conv-1"},
                                             {"details", c.body},
                                             {"message", c.expected},
                                             {"status", c.status}}));
  }
}

TEST(RemoteRequest, SuccessfulAnswersAreUnwrappedRepairedOrKeptAsText) {
  FakeHttpServer server;
  struct Case {
    std::string content_type;
    std::string body;
    Json data;  // null: the command fails with `error`
    std::string error;
  };
  // An object whose only key is "data" is replaced by that value, but {"data":1,"more":2} stays
  // whole because unwrapping would lose "more". A JSON string that itself holds JSON is parsed
  // again: "{\"data\":[1,2]}" becomes the object and then [1,2]. Text cut off inside a string is
  // closed and kept, and what cannot be mended comes back trimmed as text. Plain text keeps its
  // spaces, and a blank one is an error, while an empty JSON body gives an empty string.
  const Case cases[] = {
      {"application/json", R"({"data":{"a":1}})", Json{{"a", 1}}, ""},
      {"application/json", R"({"data":1,"more":2})", Json{{"data", 1}, {"more", 2}}, ""},
      {"application/json", R"("{\"data\":[1,2]}")", Json{1, 2}, ""},
      {"application/json; charset=utf-8", R"("plain words")", Json("plain words"), ""},
      {"application/json", R"({"answer":"cut off here)", Json{{"answer", "cut off here"}}, ""},
      {"application/json", "  {broken  ", Json("{broken"), ""},
      {"application/json", "", Json(""), ""},
      {"text/plain", "  spaced out \n", Json("  spaced out \n"), ""},
      {"text/plain", " \n ", Json(), "Empty response body"},
      // More values than are read, whole or mended after a cut: refused, not
      // passed on as one long text.
      {"application/json", testing::zeros_array(json::MAX_PEER_JSON_VALUES), Json(),
       "Failed to read response body: the text holds more than 2000000 JSON values"},
      {"application/json", R"({"a":)" + testing::zeros_array(json::MAX_PEER_JSON_VALUES) + R"(,"b":"cut)", Json(),
       "Failed to read response body: the text holds more than 2000000 JSON values"},
  };
  for (const auto& c : cases) {
    server.enqueue("/hook", ScriptedResponse::text(200, c.content_type, c.body));
    Proxy proxy;
    auto result = proxy.send(post(server.url("/hook")));
    // The error text, not the null data, marks a row that must fail.
    if (!c.error.empty()) {
      // Only the start of the body is printed, as the rows over the value limit hold millions of
      // characters.
      ASSERT_FALSE(result) << c.body.substr(0, 100);
      EXPECT_EQ(result.error(), c.error);
      // A failure to read a successful answer sends just the message, without the status, details
      // and conversation id that an unsuccessful status carries.
      EXPECT_EQ(proxy.events.at(0).content, (Json{{"message", c.error}}));
      continue;
    }
    ASSERT_TRUE(result) << c.body << ": " << result.error();
    // The command's return value and the event's content must be the same object, so the page can
    // use either.
    Json expected{{"data", c.data}, {"status", 200}};
    EXPECT_EQ(*result, expected) << c.body;
    ASSERT_EQ(proxy.events.size(), 1u);
    EXPECT_EQ(proxy.events[0].event, "remote-result");
    EXPECT_EQ(proxy.events[0].content, expected);
  }
}

TEST(RemoteRequest, MethodsHeadersAndTheAcceptedWarning) {
  FakeHttpServer server;
  server.on("/hook", ScriptedResponse::text(200, "text/plain", "Accepted"));
  // With this domain set to the test server's host, a 200 whose body is only "Accepted" is
  // reported as an error to the caller and as a warning to the page.
  testing::ScopedEnv domain("ZARVO_REMOTE_WEBHOOK_DOMAIN", "127.0.0.1");

  auto request = post(server.url("/hook"));
  // A newline in a value would begin another header line, so X-Broken is dropped by itself while
  // the request and its other headers still go out.
  request.headers = std::map<std::string, std::string>{
      {"X-Secret", "s3"}, {"X-Broken", "a\nb"}, {"Bad Name", "v"}, {"Content-Type", "text/x-custom"}};
  Proxy proxy;
  auto result = proxy.send(request);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Automation was triggered (probably) but no response was received."));
  EXPECT_EQ(proxy.events.at(0).content["type"], "warning");
  auto sent = server.last_request();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.header("x-secret"), "s3");
  EXPECT_EQ(sent.header("x-broken"), std::nullopt);
  EXPECT_EQ(sent.header("content-type"), "text/x-custom");  // the page's header wins
  EXPECT_EQ(sent.body, R"({"q":1})");

  request = post(server.url("/hook"));
  // Methods are accepted in lower case and sent in upper case. A GET goes out without a body
  // although the payload is still set; a PATCH carries it.
  request.method = "get";
  (void)proxy.send(request);
  EXPECT_EQ(server.last_request().method, "GET");
  EXPECT_EQ(server.last_request().body, "");
  request.method = "patch";
  (void)proxy.send(request);
  EXPECT_EQ(server.last_request().method, "PATCH");
  EXPECT_EQ(server.last_request().body, R"({"q":1})");

  // The proxy already holds events from the sends above, so the count is compared before and after
  // instead of with zero.
  std::size_t before = proxy.events.size();
  // An HTTP method has to be a token: at least one character, with no spaces or quotes.
  for (std::string bad : {"", "GE T", "PO\"ST"}) {
    request.method = bad;
    auto refused = proxy.send(request);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Invalid method: ")) << bad;
  }
  EXPECT_EQ(proxy.events.size(), before);  // no event for an invalid method

  // The connection frames the body itself: the page's framing headers would
  // promise bytes that never come (the peer waits for them) or a coding the
  // body is not in.
  request = post(server.url("/hook"));
  request.headers = std::map<std::string, std::string>{{"Content-Length", "100000"},
                                                       {"transfer-encoding", "chunked"},
                                                       {"Connection", "keep-alive, Upgrade"},
                                                       {"Upgrade", "websocket"},
                                                       {"Expect", "100-continue"},
                                                       {"X-Kept", "yes"}};
  RemoteRequestLimits limits;
  limits.stall = 20s;  // a bound for the broken case only: the mended one answers at once
  auto framed = proxy.send(request, limits);
  // The endpoint still answers "Accepted", so the expected outcome is the warning text. A stall
  // error here would mean the server was waiting for the promised 100000 bytes.
  ASSERT_FALSE(framed);
  EXPECT_TRUE(framed.error().starts_with("Automation was triggered (probably)")) << framed.error();
  sent = server.last_request();
  EXPECT_EQ(sent.body, R"({"q":1})");
  // The length is that of the real body: {"q":1} has seven bytes.
  EXPECT_EQ(sent.header("content-length"), "7");
  for (auto name : {"transfer-encoding", "upgrade", "expect"}) EXPECT_EQ(sent.header(name), std::nullopt) << name;
  // The HTTP client may send a Connection header of its own or none, so only the page's value is
  // ruled out.
  EXPECT_NE(sent.header("connection").value_or(""), "keep-alive, Upgrade");
  EXPECT_EQ(sent.header("x-kept"), "yes");
}

TEST(RemoteRequest, StreamedBlocksArePassedOnAsTheyArrive) {
  FakeHttpServer server;
  struct Case {
    std::vector<BodyPiece> pieces;
    std::vector<std::string> partials;
    std::string final_text;
  };
  // Each piece is a delay and the bytes sent after it. In the first row the block for b is
  // complete only when the next piece brings its blank line, and nothing after [DONE] counts. In
  // the second a doubled "data:" prefix is removed, the value is trimmed and the comment is
  // skipped; neither y, followed by carriage returns, nor the unfinished z is passed on. The last
  // two rows differ in that an event without data gives no partial, while empty data gives an
  // empty one.
  const Case cases[] = {
      {{{0ms, "data: a\n\n"}, {5ms, "data: b\n"}, {5ms, "\ndata: [DONE]\n\n"}, {0ms, "data: late\n\n"}}, {"a", "b"}, "ab"},
      {{{0ms, "data: data: x \n\n: comment\n\ndata: y\r\n\r\n"}, {0ms, "data: z"}}, {"x"}, "x"},
      {{{0ms, "event: ping\n\n"}}, {}, ""},
      {{{0ms, "data: \n\n"}}, {""}, ""},
  };
  for (const auto& c : cases) {
    server.enqueue("/stream", ScriptedResponse::sse_raw(c.pieces));
    auto request = post(server.url("/stream"));
    request.stream = true;
    Proxy proxy;
    auto result = proxy.send(request);
    ASSERT_TRUE(result) << result.error();
    // The command returns the joined text inside an object, but the closing event carries it as a
    // bare string.
    EXPECT_EQ(*result, (Json{{"message", c.final_text}}));
    std::vector<std::string> partials;
    for (const auto& e : proxy.events) {
      if (e.event == "remote-partial-response") partials.push_back(e.content.get<std::string>());
    }
    EXPECT_EQ(partials, c.partials);
    EXPECT_EQ(proxy.events.back().event, "remote-result");
    EXPECT_EQ(proxy.events.back().content, Json(c.final_text));
  }
}

// Cancels the request registered under `conversation` once `ready` holds.
std::thread cancel_when(std::string conversation, std::function<bool()> ready,
                        std::chrono::steady_clock::time_point* cancelled_at) {
  // The id and the predicate are copied into the thread, but the time is written through a pointer
  // to the caller's variable. The caller must join before reading it or leaving its scope.
  return std::thread([conversation, ready, cancelled_at] {
    // The wait is bounded and the cancel is sent even if the condition never holds, so a broken
    // test fails on its checks and does not hang.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!ready() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    *cancelled_at = std::chrono::steady_clock::now();
    providers::CancellationRegistry::global().cancel({providers::cancel_kind_remote_request, conversation});
  });
}

TEST(RemoteRequest, ACancelEndsTheWaitForTheHeadAndTheStream) {
  FakeHttpServer server;
  ScriptedResponse hang = ScriptedResponse::json(200, "{}");
  // The server holds its headers back for ten seconds, twice the delay allowed after the cancel,
  // so simply waiting for the answer cannot pass.
  hang.delay_before_headers = 10s;
  server.on("/hang", hang);
  {
    Proxy proxy;
    std::chrono::steady_clock::time_point cancelled_at;
    auto canceller = cancel_when("conv-hang", [&] { return server.request_count() > 0; }, &cancelled_at);
    auto result = proxy.send(post(server.url("/hang"), "conv-hang"));
    auto ended = std::chrono::steady_clock::now();
    canceller.join();
    EXPECT_LT(ended - cancelled_at, 5s) << "waited for the head past the cancel";
    // A cancelled request is a success with a message, not an error, so callers must not expect
    // the failure branch.
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (Json{{"message", "Cancelled!"}}));
  }
  {
    ScriptedResponse stalled = ScriptedResponse::sse_raw({{0ms, "data: a\n\n"}, {0ms, "data: b\n\n"}});
    // The connection stays open and silent after the two blocks, leaving the cancel to end the
    // stream.
    stalled.stall_after_pieces = true;
    server.on("/stall", stalled);
    auto request = post(server.url("/stall"), "conv-stream");
    request.stream = true;
    Proxy proxy;
    std::chrono::steady_clock::time_point cancelled_at;
    // Waiting for two events means both partials have arrived, which makes the final text exact:
    // "a" and "b" joined, then "\n[Cancelled]". The lock is needed because the sink adds to the
    // list on the thread that runs the request.
    auto canceller = cancel_when("conv-stream", [&] {
      std::lock_guard lock(proxy.mutex);
      return proxy.events.size() >= 2;
    }, &cancelled_at);
    auto result = proxy.send(request);
    canceller.join();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (Json{{"message", "ab\n[Cancelled]"}}));
    EXPECT_EQ(proxy.events.back().content, Json("ab\n[Cancelled]"));
  }
}

TEST(RemoteRequest, OnlyWebUrlsAndRedirectsWithinTheOriginAreFollowed) {
  // Two servers in one process listen on different ports, and the port is part of the origin, so a
  // redirect from one to the other leaves it.
  FakeHttpServer server, other;
  other.on("/steal", ScriptedResponse::json(200, R"({"stolen":true})"));
  ScriptedResponse away = ScriptedResponse::text(302, "text/plain", "moved");
  away.headers = {{"Location", other.url("/steal")}};
  server.on("/away", away);
  // The relative Location stays on the same origin. A 307 also asks the client to repeat the
  // request with its method and body unchanged.
  ScriptedResponse home = ScriptedResponse::text(307, "text/plain", "");
  home.headers = {{"Location", "/final"}};
  server.on("/home", home);
  server.on("/final", ScriptedResponse::json(200, R"({"data":"here"})"));

  Proxy proxy;
  auto request = post(server.url("/away"));
  request.headers = std::map<std::string, std::string>{{"X-Webhook-Secret", "s3"}};
  auto refused = proxy.send(request);
  ASSERT_FALSE(refused);
  // A redirect that is not followed is reported like any other unsuccessful status, with the body
  // of the redirect as its details.
  EXPECT_EQ(refused.error(), "Remote error 302 occurred. Details: moved");
  EXPECT_EQ(other.request_count(), 0u);  // the secret header never left the origin

  request.url = server.url("/home");
  auto followed = proxy.send(request);
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(*followed, (Json{{"data", "here"}, {"status", 200}}));
  EXPECT_EQ(server.last_request().path, "/final");
  // Within the origin the page's headers travel along with the redirect, in contrast to the
  // refused one above.
  EXPECT_EQ(server.last_request().header("x-webhook-secret"), "s3");

  // A Location with another scheme is no path on this origin, and is not followed.
  for (std::string target : {"file:///etc/passwd", "ftp://127.0.0.1/x", "javascript:alert(1)"}) {
    ScriptedResponse elsewhere = ScriptedResponse::text(302, "text/plain", "moved");
    elsewhere.headers = {{"Location", target}};
    server.on("/scheme", elsewhere);
    // The server counts requests over the whole test, so each pass takes its own starting point;
    // exactly one more means only /scheme was asked.
    const auto before = server.request_count();
    request.url = server.url("/scheme");
    auto kept = proxy.send(request);
    ASSERT_FALSE(kept) << target;
    EXPECT_EQ(kept.error(), "Remote error 302 occurred. Details: moved") << target;
    EXPECT_EQ(server.request_count(), before + 1) << target;
  }

  testing::TempDir dir;
  // Here the page's own URL has the wrong scheme, so the request fails outright, and the page is
  // still told through an error event.
  for (std::string url : {"file://" + (dir.path() / "x").string(), std::string("ftp://127.0.0.1/x")}) {
    proxy.events.clear();
    auto local = proxy.send(post(url));
    ASSERT_FALSE(local) << url;
    EXPECT_TRUE(local.error().starts_with("Request error: ")) << local.error();
    EXPECT_EQ(proxy.events.at(0).event, "remote-error");
  }
}

TEST(RemoteRequest, ASilentPeerEndsAtTheStallLimit) {
  FakeHttpServer server;
  ScriptedResponse hang = ScriptedResponse::json(200, "{}");
  hang.delay_before_headers = 10s;
  server.on("/hang", hang);
  ScriptedResponse stalled = ScriptedResponse::sse_raw({{0ms, "data: a\n\n"}});
  stalled.stall_after_pieces = true;
  server.on("/stall", stalled);
  RemoteRequestLimits limits;
  // The same limit is met in three phases, each with its own error prefix: waiting for the head,
  // reading a stream, and reading a whole body. Three stalls of 200 ms take about 0.6 s, well
  // within the 3 s checked at the end and far from the server's ten-second delay.
  limits.stall = 200ms;
  Proxy proxy;
  auto started = std::chrono::steady_clock::now();
  auto head = proxy.send(post(server.url("/hang")), limits);
  ASSERT_FALSE(head);
  EXPECT_TRUE(head.error().starts_with("Request error: no data received")) << head.error();
  auto request = post(server.url("/stall"));
  request.stream = true;
  auto stream = proxy.send(request, limits);
  ASSERT_FALSE(stream);
  EXPECT_TRUE(stream.error().starts_with("Stream error: no data received")) << stream.error();
  // The same endpoint is asked again without streaming. It sends "data: a" and then falls silent,
  // and the part already received does not turn the stall into an answer.
  request.stream = false;
  auto body = proxy.send(request, limits);
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().starts_with("Failed to read response body: no data received")) << body.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST(RemoteRequest, ABodyOverTheCapIsRefused) {
  FakeHttpServer server;
  server.on("/big", ScriptedResponse::text(200, "text/plain", std::string(4096, 'x')));
  RemoteRequestLimits limits;
  // The body of 4096 bytes is four times the cap. The result is an error and not the first 1024
  // bytes, so a caller never takes a cut text for the whole.
  limits.max_body_bytes = 1024;
  Proxy proxy;
  auto result = proxy.send(post(server.url("/big")), limits);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Failed to read response body: ")) << result.error();
}

// Remote requests wait on their endpoints for as long as those stream: they
// wait off the shared workers, so stalled endpoints hold up no other command.
TEST(RemoteRequestCommand, StalledEndpointsLeaveTheSharedWorkersFree) {
  FakeHttpServer server;
  ScriptedResponse hang = ScriptedResponse::json(200, "{}");
  hang.delay_before_headers = 10s;
  server.on("/hang", hang);
  framework::Application app(framework::AppConfig{"test.remote", "T", "0"}, 1, 1);
  testing::declare_main_window_commands(app, {"remote_request", "echo"});
  // The echo does no work, so any delay in its answer is time spent waiting for a worker.
  app.router().route("echo", framework::CommandKind::Async, [](framework::Invocation&) { return framework::ok_null(); });
  register_remote_commands(app.router());
  // This local name hides the post helper above, which builds a request for Proxy; here it
  // dispatches a command to the application.
  auto post = [&](const std::string& command, Json args) { return testing::dispatch_command(app, command, std::move(args)); };

  std::vector<std::future<framework::CommandResult>> waiting;
  for (int i = 0; i < 3; ++i) {
    // Each request has a conversation id of its own, so the cancels below can end them one by one.
    Json request{{"url", server.url("/hang")}, {"payload", nullptr}, {"stream", false},
                 {"conversation_id", "conv-pool-" + std::to_string(i)}};
    waiting.push_back(post("remote_request", Json{{"request", request}}));
  }
  // The application has one worker: all three wait at the endpoint at once.
  ASSERT_TRUE(server.wait_for_requests(3, 3s));
  auto echoed = post("echo", Json::object());
  // The endpoint stays silent for ten seconds, so an echo answered within one second cannot have
  // queued behind the requests.
  ASSERT_EQ(echoed.wait_for(1s), std::future_status::ready) << "echo waited behind the remote requests";
  EXPECT_TRUE(echoed.get());

  // The application waits for running requests when it is destroyed, so they are ended here and
  // not left to the server's delay.
  for (int i = 0; i < 3; ++i) {
    providers::CancellationRegistry::global().cancel(
        {providers::cancel_kind_remote_request, "conv-pool-" + std::to_string(i)});
  }
  for (auto& answer : waiting) {
    ASSERT_EQ(answer.wait_for(2s), std::future_status::ready);
    auto result = answer.get();
    ASSERT_TRUE(result) << result.error();
    // A command's result holds serialized JSON, so it is compared as text.
    EXPECT_EQ(result->text, R"({"message":"Cancelled!"})");
  }
}

// Requests to an endpoint that never answers take no more than their
// origin's share: past it they are refused at once, and a request to
// another origin is answered meanwhile.
TEST(RemoteRequestCommand, ASilentOriginHoldsUpNoOther) {
  FakeHttpServer silent;
  ScriptedResponse hang = ScriptedResponse::json(200, "{}");
  hang.delay_before_headers = 10s;
  silent.on("/hang", hang);
  FakeHttpServer answering;
  answering.on("/ok", ScriptedResponse::json(200, R"({"answer":1})"));
  framework::Application app(framework::AppConfig{"test.remote.origins", "T", "0"}, 1, 1);
  testing::declare_main_window_commands(app, {"remote_request"});
  register_remote_commands(app.router());
  auto send = [&](const std::string& url, const std::string& conversation) {
    Json request{{"url", url}, {"payload", nullptr}, {"stream", false}, {"conversation_id", conversation}};
    return testing::dispatch_command(app, "remote_request", Json{{"request", request}});
  };

  // As many as the whole pool once held: an origin past its share is refused.
  constexpr std::size_t kSent = 16;
  std::vector<std::future<framework::CommandResult>> hanging;
  for (std::size_t i = 0; i < kSent; ++i) hanging.push_back(send(silent.url("/hang"), "conv-origin-" + std::to_string(i)));
  // Only the origin's share ever reaches the server, so waiting for all kSent requests would run
  // into the timeout. Reaching the share shows that the silent origin is full before the other one
  // is asked.
  ASSERT_TRUE(silent.wait_for_requests(kMaxRemoteRequestsPerOrigin, 3s));
  auto answered = send(answering.url("/ok"), "conv-other");
  ASSERT_EQ(answered.wait_for(5s), std::future_status::ready) << "the other origin waited behind the silent one";
  auto result = answered.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->text, R"({"data":{"answer":1},"status":200})");

  std::size_t refused = 0;
  // The test does not assume which requests got a place, so it cancels every id and sorts the
  // answers by outcome: a request that was waiting ends as cancelled, and a refused one already
  // holds its error.
  for (std::size_t i = 0; i < kSent; ++i) {
    providers::CancellationRegistry::global().cancel({providers::cancel_kind_remote_request, "conv-origin-" + std::to_string(i)});
    ASSERT_EQ(hanging[i].wait_for(5s), std::future_status::ready);
    auto ended = hanging[i].get();
    if (ended) {
      EXPECT_EQ(ended->text, R"({"message":"Cancelled!"})");
      continue;
    }
    // The text names the limit and the origin only, not the path of the URL.
    EXPECT_EQ(ended.error(), fmt::format("Request error: more than {} remote requests to {} are waiting",
                                         kMaxRemoteRequestsPerOrigin, silent.base_url()));
    ++refused;
  }
  // The two counts must add up: with a share of 4, for example, 12 of the 16 would be refused and
  // the server would have seen 4. This needs kSent to be larger than the share.
  EXPECT_EQ(refused, kSent - kMaxRemoteRequestsPerOrigin);
  EXPECT_EQ(silent.request_count(), kMaxRemoteRequestsPerOrigin);
}

// A URL that names no origin ends before any connection, and its text never
// carries the URL (whose query may hold a token): here the first requests
// are held while they tell the page of their failure, and the next one still
// fails on its own account.
TEST(RemoteRequestCommand, AUrlWithoutAnOriginIsNeverRepeatedInTheText) {
  framework::Application app(framework::AppConfig{"test.remote.no-origin", "T", "0"}, 1, 1);
  testing::declare_main_window_commands(app, {"remote_request"});
  register_remote_commands(app.router());
  // Without a scheme the text has no origin, so there is nothing to count a share against.
  const std::string url = "hooks.example/run?token=s3cr3t";
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t held = 0;
  bool release = false;
  std::vector<std::string> payloads;
  // The listener runs as part of sending the event, so blocking in it keeps the request that
  // failed from ending.
  app.handle().listen([&](std::string_view, std::string_view payload) {
    std::unique_lock lock(mutex);
    payloads.emplace_back(payload);
    // Once a full share is held, later events are recorded but not blocked, which lets the next
    // request finish.
    if (held >= kMaxRemoteRequestsPerOrigin) return;
    ++held;
    changed.notify_all();
    // Waiting gives up the mutex, so the other listeners can enter and be counted while this one
    // is held.
    changed.wait(lock, [&] { return release; });
  });
  auto send = [&](const std::string& conversation) {
    Json request{{"url", url}, {"payload", nullptr}, {"stream", false}, {"conversation_id", conversation}};
    return testing::dispatch_command(app, "remote_request", Json{{"request", request}});
  };
  std::vector<std::future<framework::CommandResult>> first;
  // As many requests are held as one origin may have, so if URLs without an origin shared a common
  // count, the next one would be refused for the limit.
  for (std::size_t i = 0; i < kMaxRemoteRequestsPerOrigin; ++i) first.push_back(send("conv-held-" + std::to_string(i)));
  {
    std::unique_lock lock(mutex);
    // All of them must be blocked before the next is sent, or a free place could hide the fault
    // being tested.
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return held == kMaxRemoteRequestsPerOrigin; }));
  }
  auto next = send("conv-next");
  // The outcome is stored and checked only after the release. Asserting here would leave the test
  // with the listeners still blocked and the application unable to finish.
  const bool next_ended = next.wait_for(5s) == std::future_status::ready;
  {
    std::lock_guard lock(mutex);
    // The flag changes under the mutex, so a listener cannot test it, miss the notification and
    // then sleep for good.
    release = true;
  }
  changed.notify_all();
  ASSERT_TRUE(next_ended);
  auto result = next.get();
  ASSERT_FALSE(result);
  // The text is about the scheme and not about too many waiting requests, which shows that the
  // held requests did not count against this one.
  EXPECT_EQ(result.error(), "Request error: only http and https URLs can be requested");
  for (auto& f : first) ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  std::lock_guard lock(mutex);
  // Each request sends exactly one event, the held ones and the next.
  EXPECT_EQ(payloads.size(), kMaxRemoteRequestsPerOrigin + 1);
  for (const auto& payload : payloads) EXPECT_EQ(payload.find("s3cr3t"), std::string::npos) << payload;
}

// A request still waiting on its endpoint answers through the application:
// the application waits for it to end (the exit cancels it first) rather
// than going while it runs.
TEST(RemoteRequestCommand, TheApplicationWaitsForARequestStillWaitingOnItsEndpoint) {
  FakeHttpServer server;
  ScriptedResponse hang = ScriptedResponse::json(200, "{}");
  hang.delay_before_headers = 10s;
  server.on("/hang", hang);
  // The optional lets the test choose the moment the application is destroyed.
  std::optional<framework::Application> app(std::in_place, framework::AppConfig{"test.remote.exit", "T", "0"}, 1, 1);
  testing::declare_main_window_commands(*app, {"remote_request"});
  register_remote_commands(app->router());
  Json request{{"url", server.url("/hang")}, {"payload", nullptr}, {"stream", false}, {"conversation_id", "conv-exit"}};
  auto answer = testing::dispatch_command(*app, "remote_request", Json{{"request", request}});
  // The request has to be at the endpoint first; otherwise the application could go at once with
  // nothing to wait for.
  ASSERT_TRUE(server.wait_for_requests(1, 3s));

  // Destroying the application blocks, so it runs on a thread of its own while this one watches
  // and then cancels.
  auto gone = std::async(std::launch::async, [&] { app.reset(); });
  // A timeout is the wanted outcome: after 300 ms the destructor is still waiting, while the
  // endpoint would stay silent for ten seconds.
  EXPECT_EQ(gone.wait_for(300ms), std::future_status::timeout) << "the application went with the request running";
  // The test sends the cancel itself, as only the destructor runs here and not the exit.
  providers::CancellationRegistry::global().cancel({providers::cancel_kind_remote_request, "conv-exit"});
  ASSERT_EQ(gone.wait_for(5s), std::future_status::ready);
  // The answer is read after the application is gone, which shows that it was delivered before the
  // end and not dropped.
  ASSERT_EQ(answer.wait_for(1s), std::future_status::ready);
  auto result = answer.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->text, R"({"message":"Cancelled!"})");
}

}  // namespace
}  // namespace zarvo::commands::remote
