#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "framework/held_wakes.h"
#include "net/http_client.h"
#include "net/sse_reader.h"
#include "support/fake_http_server.h"
#include "support/loopback_port.h"

namespace zarvo::net {
namespace {

using testing::BodyPiece;
using testing::FakeHttpServer;
using testing::RefusingLoopbackPort;
using testing::ScriptedResponse;
using namespace std::chrono_literals;

TEST(HttpClient, PostsJsonAndReadsStatusHeadersAndBody) {
  FakeHttpServer server;
  auto answer = ScriptedResponse::json(418, R"({"ok":false})");
  answer.headers.push_back({"X-Trace", "t1"});
  server.enqueue("/echo", answer);
  HttpClient client;
  HttpRequest request{"POST", server.url("/echo"), {{"Content-Type", "application/json"}, {"X-Key", "v"}}, R"({"a":1})"};
  auto response = client.send(request);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 418);
  EXPECT_EQ(response->body, R"({"ok":false})");
  EXPECT_EQ(response->header("x-trace"), "t1");
  auto recorded = server.last_request();
  EXPECT_EQ(recorded.method, "POST");
  EXPECT_EQ(recorded.body, R"({"a":1})");
  EXPECT_EQ(recorded.header("x-key"), "v");
}

TEST(HttpClient, RefusesHeadersThatWouldSplitTheRequestBeforeSending) {
  FakeHttpServer server;
  server.on("/h", ScriptedResponse::json(200, "{}"));
  struct Case {
    HttpHeader header;
    const char* error;  // null when the header is sent
  };
  const Case cases[] = {
      {{"Authorization", "Bearer k\r\nX-Injected: yes"}, "invalid value for HTTP header `Authorization`"},
      {{"x-api-key", "k\n"}, "invalid value for HTTP header `x-api-key`"},
      {{"X-A", std::string("a\0b", 3)}, "invalid value for HTTP header `X-A`"},
      {{"X-A", "a\x1b"}, "invalid value for HTTP header `X-A`"},
      {{"X-A\r\nX-B", "v"}, "invalid HTTP header name"},
      {{"X-A: b", "v"}, "invalid HTTP header name"},
      {{"", "v"}, "invalid HTTP header name"},
      {{"X(A)", "v"}, "invalid HTTP header name"},
      {{"X-\xc3\xa9", "v"}, "invalid HTTP header name"},
      {{"X-Tab", "a\tb"}, nullptr},
  };
  for (const auto& c : cases) {
    HttpRequest request{"POST", server.url("/h"), {{"Content-Type", "application/json"}, c.header}, "{}"};
    auto sent = HttpClient().send(request);
    if (!c.error) {
      EXPECT_TRUE(sent) << c.header.name;
      continue;
    }
    ASSERT_FALSE(sent) << c.header.name;
    EXPECT_EQ(sent.error().kind, HttpErrorKind::Builder);
    EXPECT_TRUE(sent.error().message.starts_with(c.error)) << sent.error().message;
    EXPECT_EQ(sent.error().message.find("Bearer"), std::string::npos);  // the value is not echoed
  }
  EXPECT_EQ(server.request_count(), 1u);  // only the valid header went out
}

// A refused answer is read for the cause it names, and no further: past
// `max_error_body_bytes` its body is cut and the transfer closed, whatever the
// client's bound on a body (a server could otherwise have us hold a gigabyte
// of error, or turn its refusal into a body-size failure). A success is still
// held to the client's bound.
TEST(HttpClient, ARefusedAnswersBodyIsCutAtTheErrorBound) {
  const std::string huge = R"({"error":{"message":"boom"}})" + std::string(5 * max_error_body_bytes, 'x');
  struct Case {
    int status;
    std::size_t client_bound;
    std::optional<std::size_t> body_size;  // none: fails past the client's bound
  };
  const Case cases[] = {
      {500, 0, max_error_body_bytes},
      {500, 2 * max_error_body_bytes, max_error_body_bytes},
      {404, max_error_body_bytes / 2, max_error_body_bytes / 2},
      {200, 2 * max_error_body_bytes, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeHttpServer server;
    server.on("/big", ScriptedResponse::json(c.status, huge));
    HttpClientOptions options;
    options.max_body_bytes = c.client_bound;
    auto response = HttpClient(options).send(HttpRequest{"POST", server.url("/big"), {}, "{}"});
    if (!c.body_size) {
      ASSERT_FALSE(response) << c.status;
      EXPECT_TRUE(response.error().past_size_bound) << c.status;
      continue;
    }
    ASSERT_TRUE(response) << c.status << ": " << response.error().message;
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body.size(), *c.body_size) << c.status;
    EXPECT_TRUE(huge.starts_with(response->body)) << c.status;
  }
}

// A body that arrives faster than it is read: the stream hands it over whole
// and in order, never holding much more than its buffer limit at once.
TEST(HttpClient, FastBodyIsHandedOverWholeInBoundedPieces) {
  FakeHttpServer server;
  std::string body;
  std::vector<BodyPiece> pieces;
  for (int i = 0; i < 48; ++i) {
    std::string piece(65536, static_cast<char>('a' + i % 26));
    body += piece;
    pieces.push_back({std::chrono::milliseconds(0), std::move(piece)});
  }
  server.enqueue("/big", ScriptedResponse::sse_raw(std::move(pieces)));
  HttpClient client;
  auto stream = client.open(HttpRequest{"GET", server.url("/big"), {}, ""});
  ASSERT_TRUE(stream) << stream.error().message;
  std::string received;
  std::size_t largest = 0;
  for (;;) {
    auto chunk = stream->next();
    ASSERT_TRUE(chunk) << chunk.error().message;
    if (chunk->read != HttpStream::Read::Data) break;
    largest = std::max(largest, chunk->data.size());
    received += chunk->data;
    std::this_thread::sleep_for(1ms);  // a slow reader, so that the server runs ahead
  }
  EXPECT_EQ(received.size(), body.size());
  EXPECT_TRUE(received == body);
  EXPECT_LE(largest, std::size_t(512 * 1024));
}

// A direct consumer that takes part of what it is offered: what it takes and
// what `next` hands out, in the order each arrives, is the body in order,
// including when the transfer had to pause and resumes behind a piece
// handed out.
TEST(HttpClient, DirectConsumerKeepsTheBodyInOrder) {
  FakeHttpServer server;
  std::string body;
  std::vector<BodyPiece> pieces;
  for (int i = 0; i < 48; ++i) {
    std::string piece;
    while (piece.size() < 65536) piece += fmt::format("{:08}", body.size() + piece.size());
    body += piece;
    pieces.push_back({0ms, std::move(piece)});
  }
  server.enqueue("/big", ScriptedResponse::sse_raw(std::move(pieces)));
  auto stream = HttpClient().open(HttpRequest{"GET", server.url("/big"), {}, ""});
  ASSERT_TRUE(stream) << stream.error().message;
  std::string received;
  stream->set_direct_consumer([&](std::string_view bytes) {
    received += bytes.substr(0, bytes.size() / 2);
    return bytes.size() / 2;
  });
  for (;;) {
    auto chunk = stream->next();
    ASSERT_TRUE(chunk) << chunk.error().message;
    if (chunk->read != HttpStream::Read::Data) break;
    received += chunk->data;
    std::this_thread::sleep_for(1ms);  // the server runs ahead, so the transfer pauses
  }
  EXPECT_EQ(received.size(), body.size());
  EXPECT_TRUE(received == body);
}

TEST(HttpClient, SendsMultipartForms) {
  FakeHttpServer server;
  server.on("/upload", ScriptedResponse::json(200, "{}"));
  HttpRequest request;
  request.url = server.url("/upload");
  request.multipart = std::vector<MultipartField>{{"model", "m1", std::nullopt, std::nullopt},
                                                  {"file", "RIFF....", "a.wav", "audio/wav"}};
  auto response = HttpClient().send(request);
  ASSERT_TRUE(response) << response.error().message;
  auto body = server.last_request().body;
  EXPECT_NE(body.find("[part file filename=a.wav type=audio/wav]RIFF...."), std::string::npos) << body;
  EXPECT_NE(server.last_request().header("content-type")->find("multipart/form-data"), std::string::npos);
}

TEST(HttpClient, ReusesTheConnectionForConsecutiveCalls) {
  FakeHttpServer server(/*keep_alive=*/true);
  server.on("/r", ScriptedResponse::json(200, "{}"));
  HttpClient client;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.send(HttpRequest{"POST", server.url("/r"), {}, "{}"}));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].remote_port, requests[1].remote_port);
  EXPECT_EQ(requests[1].remote_port, requests[2].remote_port);
}

TEST(HttpClient, ClassifiesConnectFailuresAndTimeouts) {
  RefusingLoopbackPort closed;
  auto refused =
      HttpClient().send(HttpRequest{"POST", "http://127.0.0.1:" + std::to_string(closed.port()) + "/x", {}, ""});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::Connect);
  EXPECT_EQ(refused.error().cause, "connection refused");

  FakeHttpServer server;
  auto slow = ScriptedResponse::json(200, "{}");
  slow.delay_before_headers = 2s;
  server.on("/slow", slow);
  HttpClient client(HttpClientOptions{1000ms, 200ms});
  auto timed_out = client.send(HttpRequest{"POST", server.url("/slow"), {}, ""});
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, HttpErrorKind::Timeout);
}

// A cancel aborts a transfer that is waiting on a silent server (the server
// never sends more, so only the cancel can end the wait). How fast is the
// streaming benchmark's business: a bound here fails on a loaded machine.
TEST(HttpClient, CancellationAbortsAStalledTransfer) {
  FakeHttpServer server;
  auto stalled = ScriptedResponse::sse_raw({{0ms, "data: one\n\n"}});
  stalled.stall_after_pieces = true;
  server.on("/stall", stalled);
  framework::CancellationToken token;
  SseReader reader(HttpClient(), HttpRequest{"POST", server.url("/stall"), {}, "{}"}, token);
  ASSERT_EQ(reader.next().type, SseItem::Type::Open);
  ASSERT_EQ(reader.next().type, SseItem::Type::Message);
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);  // lets the reader block on the silent server first
    token.cancel();
  });
  auto item = reader.next();
  canceller.join();
  ASSERT_EQ(item.type, SseItem::Type::Error);
  EXPECT_EQ(item.error.kind, SseErrorKind::Transport);
  ASSERT_TRUE(item.error.transport);
  EXPECT_EQ(item.error.transport->kind, HttpErrorKind::Cancelled);
  EXPECT_EQ(reader.next().type, SseItem::Type::End);
}

TEST(SseReader, ReportsEachFailureKind) {
  struct Case {
    const char* name;
    ScriptedResponse response;
    SseErrorKind kind;
  };
  // A data line that never ends, past the reader's bound on an event.
  std::vector<BodyPiece> endless{{0ms, "data: "}};
  for (std::size_t sent = 0; sent <= SseParser::default_max_event_bytes; sent += 1 << 20)
    endless.push_back({0ms, std::string(1 << 20, 'x')});
  std::vector<Case> cases = {
      {"endless event", ScriptedResponse::sse_raw(std::move(endless)), SseErrorKind::Parser},
      {"status", ScriptedResponse::json(503, R"({"error":"down"})"), SseErrorKind::InvalidStatusCode},
      {"content type", ScriptedResponse::json(200, R"({"choices":[]})"), SseErrorKind::InvalidContentType},
      {"utf8", ScriptedResponse::sse_raw({{0ms, "data: \xFF\n\n"}}), SseErrorKind::InvalidUtf8},
      {"end", ScriptedResponse::sse({"a"}), SseErrorKind::StreamEnded},
  };
  for (auto& c : cases) {
    FakeHttpServer server;
    server.on("/s", c.response);
    SseReader reader(HttpClient(), HttpRequest{"POST", server.url("/s"), {}, "{}"});
    SseItem item;
    do item = reader.next();
    while (item.type == SseItem::Type::Open || item.type == SseItem::Type::Message);
    ASSERT_EQ(item.type, SseItem::Type::Error) << c.name;
    EXPECT_EQ(item.error.kind, c.kind) << c.name;
    if (c.kind == SseErrorKind::InvalidStatusCode) {
      EXPECT_EQ(item.error.status, 503);
      EXPECT_EQ(item.error.url, server.url("/s"));
      EXPECT_EQ(item.error.body, R"({"error":"down"})");
    }
    EXPECT_EQ(reader.next().type, SseItem::Type::End) << c.name;
  }
}

// A stream whose events each pass the event bound but whose whole body runs
// past the client's body bound fails as a body error once past it, whether
// its bytes come as many small events or as a long line the transfer hands
// straight to the parser; a stream under the bound ends as usual.
TEST(SseReader, AStreamPastTheClientsBodyBoundFails) {
  constexpr std::size_t bound = 64 * 1024;
  std::string small_events;
  while (small_events.size() < 3 * bound) small_events += "data: " + std::string(90, 's') + "\n\n";
  std::vector<BodyPiece> long_lines;
  for (int i = 0; i < 12; ++i) long_lines.push_back({0ms, "data: " + std::string(30000, 'l') + "\n\n"});
  struct Case {
    const char* name;
    ScriptedResponse response;
    bool past;
  };
  std::vector<Case> cases = {
      {"small events", ScriptedResponse::sse_raw({{0ms, small_events}}), true},
      {"long lines", ScriptedResponse::sse_raw(std::move(long_lines)), true},
      {"under the bound", ScriptedResponse::sse_raw({{0ms, small_events.substr(0, bound - 1000)}}), false},
  };
  for (auto& c : cases) {
    FakeHttpServer server;
    server.on("/s", c.response);
    HttpClientOptions options;
    options.max_body_bytes = bound;
    SseReader reader(HttpClient(options), HttpRequest{"POST", server.url("/s"), {}, "{}"});
    std::size_t data_bytes = 0;
    SseItem item;
    do {
      item = reader.next();
      if (item.type == SseItem::Type::Message) data_bytes += item.message.data.size();
    } while (item.type == SseItem::Type::Open || item.type == SseItem::Type::Message);
    ASSERT_EQ(item.type, SseItem::Type::Error) << c.name;
    EXPECT_LE(data_bytes, bound) << c.name;
    if (!c.past) {
      EXPECT_EQ(item.error.kind, SseErrorKind::StreamEnded) << c.name;
      continue;
    }
    EXPECT_EQ(item.error.kind, SseErrorKind::Transport) << c.name;
    ASSERT_TRUE(item.error.transport) << c.name;
    EXPECT_EQ(item.error.transport->kind, HttpErrorKind::Body) << c.name;
    EXPECT_EQ(item.error.transport->message, "the response body exceeds 65536 bytes") << c.name;
    EXPECT_EQ(reader.next().type, SseItem::Type::End) << c.name;
  }
}

// Pieces far larger than an event, with every kind of line end and long lines
// that span pieces: the same events as a parser fed byte by byte, in order,
// and a bad line after them still fails.
TEST(SseReader, LargePiecesGiveTheSameEventsAsSmallOnes) {
  std::string stream;
  const std::string long_line(40000, 'y');
  for (int i = 0; i < 3000; ++i) {
    const char* end = i % 3 == 0 ? "\r\n" : i % 3 == 1 ? "\n" : "\r";
    stream += "data: " + std::to_string(i) + "\xC3\xA9" + end + (i % 500 == 0 ? "data: " + long_line + end : "");
    stream += end;
  }
  SseParser bytewise;
  for (char c : stream) bytewise.feed(std::string_view(&c, 1));
  std::vector<std::string> expected;
  for (SseMessage m; bytewise.take(m);) expected.push_back(m.data);
  ASSERT_EQ(expected.size(), 3000u);

  FakeHttpServer server;
  server.on("/big", ScriptedResponse::sse_raw({{0ms, stream + "data: \xC3\x28\n\n"}}));
  SseReader reader(HttpClient(), HttpRequest{"POST", server.url("/big"), {}, "{}"});
  ASSERT_EQ(reader.next().type, SseItem::Type::Open);
  std::vector<std::string> received;
  SseItem item;
  while ((item = reader.next()).type == SseItem::Type::Message) received.push_back(item.message.data);
  EXPECT_TRUE(received == expected) << received.size() << " events";
  ASSERT_EQ(item.type, SseItem::Type::Error);
  EXPECT_EQ(item.error.kind, SseErrorKind::InvalidUtf8);
}

// Long data lines whose pieces arrive one by one (so the transfer hands them
// straight to the open line): a character, a CR LF and a value's leading
// space cut between pieces, and a bad byte at the start of a piece, give the
// events and the failure of the whole stream parsed at once.
TEST(SseReader, LongLinesArrivingPieceByPieceKeepTheirEventsAndFailure) {
  const std::string a(70000, 'a'), b(70000, 'b'), c(100000, 'c'), d(70000, 'd');
  const std::vector<std::string> pieces = {"data: ok\n\ndata: " + a + "\xC3",
                                           "\xA9" + b + "\r",
                                           "\n\r\ndata:",
                                           " " + c,
                                           "ccccc\n\ndata: " + d,
                                           "\xFF\n\ndata: never\n\n"};
  std::vector<BodyPiece> body;
  for (const auto& piece : pieces) body.push_back({20ms, piece});
  FakeHttpServer server;
  server.on("/long", ScriptedResponse::sse_raw(std::move(body)));
  SseReader reader(HttpClient(), HttpRequest{"POST", server.url("/long"), {}, "{}"});
  ASSERT_EQ(reader.next().type, SseItem::Type::Open);
  std::vector<std::string> received;
  SseItem item;
  while ((item = reader.next()).type == SseItem::Type::Message) received.push_back(item.message.data);
  EXPECT_TRUE(received == (std::vector<std::string>{"ok", a + "\xC3\xA9" + b, c + "ccccc"}))
      << received.size() << " events";
  ASSERT_EQ(item.type, SseItem::Type::Error);
  EXPECT_EQ(item.error.kind, SseErrorKind::InvalidUtf8);
}

// A bad byte handed straight to an open line is reported at once, though the
// server then sends nothing more.
TEST(SseReader, ABadByteInAnOpenLineIsReportedThoughTheServerStalls) {
  FakeHttpServer server;
  auto stalled = ScriptedResponse::sse_raw({{0ms, "data: ok\n\ndata: x"}, {50ms, "\xFF" + std::string(100, 'y')}});
  stalled.stall_after_pieces = true;
  server.on("/stalled", stalled);
  SseReader reader(HttpClient(), HttpRequest{"POST", server.url("/stalled"), {}, "{}"});
  ASSERT_EQ(reader.next().type, SseItem::Type::Open);
  ASSERT_EQ(reader.next().type, SseItem::Type::Message);
  const auto& item = reader.next(std::chrono::steady_clock::now() + 3s);
  ASSERT_EQ(item.type, SseItem::Type::Error);
  EXPECT_EQ(item.error.kind, SseErrorKind::InvalidUtf8);
}

TEST(SseReader, WaitDeadlineLeavesTheStreamAlive) {
  FakeHttpServer server;
  server.on("/late", ScriptedResponse::sse_raw({{0ms, ": hi\n\n"}, {300ms, "data: late\n\n"}}));
  SseReader reader(HttpClient(), HttpRequest{"POST", server.url("/late"), {}, "{}"});
  ASSERT_EQ(reader.next().type, SseItem::Type::Open);
  EXPECT_EQ(reader.next(std::chrono::steady_clock::now() + 50ms).type, SseItem::Type::Pending);
  auto item = reader.next();
  ASSERT_EQ(item.type, SseItem::Type::Message);
  EXPECT_EQ(item.message.data, "late");
}

// A caller holding its writers' wakes over the events of a read: the reader
// lets them go before it waits on the network for the next piece, not when
// the hold ends (the page would see nothing of a slow stream until its end).
TEST(SseReader, LetsHeldWakesGoBeforeWaitingOnTheNetwork) {
  FakeHttpServer server;
  auto cv = std::make_shared<std::condition_variable>();
  std::mutex mutex;
  bool ready = false;
  bool woken = false;
  std::condition_variable woken_cv;
  std::optional<bool> woken_before_c;
  // The server holds "c" until the waiter has woken: a reader that kept the
  // wake until the hold ends would see "c" only after the server gave up.
  auto slow = ScriptedResponse::sse_raw({{0ms, "data: a\n\ndata: b\n\n"}, {0ms, "data: c\n\n"}});
  slow.before_piece = [&](std::size_t piece) {
    if (piece != 1) return;
    std::unique_lock lock(mutex);
    woken_before_c = woken_cv.wait_for(lock, 10s, [&] { return woken; });
  };
  server.on("/slow", slow);
  bool waiting = false;
  std::thread waiter([&] {
    std::unique_lock lock(mutex);
    waiting = true;
    woken_cv.notify_all();
    cv->wait(lock, [&] { return ready; });
    woken = true;
    woken_cv.notify_all();
  });
  {
    framework::HeldWakes hold;
    SseReader reader(HttpClient(), HttpRequest{"POST", server.url("/slow"), {}, "{}"});
    EXPECT_EQ(reader.next().type, SseItem::Type::Open);
    EXPECT_EQ(reader.next().message.data, "a");
    {
      // Holding the lock again means the waiter let it go inside its wait:
      // only the wake can end that wait now.
      std::unique_lock lock(mutex);
      EXPECT_TRUE(woken_cv.wait_for(lock, 10s, [&] { return waiting; }));
      ready = true;
    }
    framework::wake_one(cv);
    EXPECT_EQ(reader.next().message.data, "b");
    EXPECT_EQ(reader.next().message.data, "c");
  }
  waiter.join();
  std::lock_guard lock(mutex);
  EXPECT_EQ(woken_before_c, std::optional<bool>(true)) << "the held wake went out only after the stream's next piece";
}

// Registered codes have their phrase; codes outside the registry (529, a
// vendor's overload code) have none rather than a made-up one.
TEST(HttpClient, StatusTextsFollowTheRegistry) {
  const std::pair<int, const char*> cases[] = {
      {200, "200 OK"},
      {404, "404 Not Found"},
      {412, "412 Precondition Failed"},
      {425, "425 Too Early"},
      {431, "431 Request Header Fields Too Large"},
      {451, "451 Unavailable For Legal Reasons"},
      {505, "505 HTTP Version Not Supported"},
      {511, "511 Network Authentication Required"},
      {529, "529 <unknown status code>"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(status_with_reason(status), text);
}

}  // namespace
}  // namespace zarvo::net
