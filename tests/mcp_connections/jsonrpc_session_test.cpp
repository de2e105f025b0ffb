#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "mcp/jsonrpc_session.h"

namespace zarvo::mcp {
namespace {

using json::Json;
using namespace std::chrono_literals;

// A session whose sent messages are collected; the test plays the peer.
struct Loop {
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<Json> sent;
  std::shared_ptr<JsonRpcSession> session = std::make_shared<JsonRpcSession>([this](const std::string& text) {
    {
      std::lock_guard lock(mutex);
      sent.push_back(*json::parse(text));
    }
    wake.notify_all();
    return std::expected<void, std::string>{};
  });
  Json wait_sent(std::size_t n) {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(wake.wait_for(lock, 5s, [&] { return sent.size() >= n; }));
    return sent.size() >= n ? sent[n - 1] : Json();
  }
};

TEST(JsonRpcSession, AnswersMatchTheirRequestsById) {
  Loop loop;
  auto first = std::async(std::launch::async, [&] { return loop.session->request("a", nullptr, 5s); });
  auto a = loop.wait_sent(1);
  auto second = std::async(std::launch::async, [&] { return loop.session->request("b", Json{{"x", 1}}, 5s); });
  auto b = loop.wait_sent(2);
  EXPECT_EQ(b["params"]["x"], 1);
  // Answered out of order; a string id of the same digits is not ours.
  loop.session->receive(json::dump(Json{{"jsonrpc", "2.0"}, {"id", std::to_string(b["id"].get<int>())}, {"result", 0}}));
  loop.session->receive(json::dump(Json{{"jsonrpc", "2.0"}, {"id", b["id"]}, {"result", "B"}}));
  loop.session->receive(json::dump(Json{{"jsonrpc", "2.0"}, {"id", a["id"]}, {"error", {{"code", -32601}, {"message", "nope"}}}}));
  auto second_result = second.get();
  ASSERT_TRUE(second_result);
  EXPECT_EQ(*second_result, "B");
  auto first_result = first.get();
  ASSERT_FALSE(first_result);
  EXPECT_EQ(first_result.error().kind, RpcFailure::Kind::Remote);
  EXPECT_EQ(first_result.error().code, -32601);
}

// A server whose text holds bytes that are not UTF-8 still answers: the
// request gets its answer, those bytes read as replacement characters.
TEST(JsonRpcSession, AnAnswerWithBytesThatAreNotUtf8StillAnswersItsRequest) {
  Loop loop;
  auto call = std::async(std::launch::async, [&] { return loop.session->request("tools/call", nullptr, 5s); });
  auto sent = loop.wait_sent(1);
  loop.session->receive(R"({"jsonrpc":"2.0","id":)" + std::to_string(sent["id"].get<int>()) +
                        R"(,"result":{"text":"a)" "\xC3" "( " "\xFF" R"("}})");
  auto result = call.get();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ((*result)["text"], "a\uFFFD( \uFFFD");
}

TEST(JsonRpcSession, PeerRequestsAreAnsweredAndNotificationsDelivered) {
  Loop loop;
  std::string notified;
  loop.session->on_notification([&](const std::string& method, const Json&) { notified = method; });
  loop.session->receive(R"({"jsonrpc":"2.0","id":"p1","method":"ping"})");
  EXPECT_EQ(loop.wait_sent(1), (Json{{"jsonrpc", "2.0"}, {"id", "p1"}, {"result", Json::object()}}));
  loop.session->receive(R"({"jsonrpc":"2.0","id":7,"method":"sampling/createMessage","params":{}})");
  EXPECT_EQ(loop.wait_sent(2)["error"]["code"], -32601);
  loop.session->receive(R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
  EXPECT_EQ(notified, "notifications/tools/list_changed");
  loop.session->receive("not json");  // ignored, nothing answered
  loop.session->receive(R"([1,2])");
  EXPECT_EQ(loop.sent.size(), 2u);
}

TEST(JsonRpcSession, CloseTimeoutAndCancelEndWaitingRequests) {
  Loop loop;
  auto timed = loop.session->request("slow", nullptr, 50ms);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().kind, RpcFailure::Kind::Timeout);
  EXPECT_EQ(loop.wait_sent(2)["method"], "notifications/cancelled");

  auto cancelled = std::async(std::launch::async, [&] { return loop.session->request("c", nullptr, 10s); });
  auto sent = loop.wait_sent(3);
  loop.session->cancel(sent["id"].get<std::int64_t>(), "user");
  auto c = cancelled.get();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, RpcFailure::Kind::Cancelled);
  EXPECT_EQ(loop.wait_sent(4)["params"]["requestId"], sent["id"]);

  std::string closed_reason;
  loop.session->on_closed([&](const std::string& reason) { closed_reason = reason; });
  auto waiting = std::async(std::launch::async, [&] { return loop.session->request("d", nullptr, 10s); });
  loop.wait_sent(5);
  const auto start = std::chrono::steady_clock::now();
  loop.session->closed("server exited");
  auto d = waiting.get();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, RpcFailure::Kind::Closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(closed_reason, "server exited");
  auto after = loop.session->request("e", nullptr, 10s);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, RpcFailure::Kind::Closed);
}

// A message nested past the reader's depth is still read far enough to be
// answered: our waiting request fails at once, the peer's request gets an
// error, a notification is dropped.
TEST(JsonRpcSession, AMessageNestedTooDeepIsAnsweredNotIgnored) {
  Loop loop;
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  bool notified = false;
  loop.session->on_notification([&](const std::string&, const Json&) { notified = true; });
  auto waiting = std::async(std::launch::async, [&] { return loop.session->request("tools/call", nullptr, 30s); });
  const auto id = loop.wait_sent(1)["id"].get<std::int64_t>();
  const auto start = std::chrono::steady_clock::now();
  loop.session->receive(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{"content":)" + deep + "}}");
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  auto failed = waiting.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, RpcFailure::Kind::Malformed);
  EXPECT_EQ(failed.error().message, "The server's answer nests deeper than 127 levels, the most the client reads");

  loop.session->receive(R"({"jsonrpc":"2.0","id":"r1","method":"roots/list","params":)" + deep + "}");
  const Json answer = loop.wait_sent(2);
  EXPECT_EQ(answer["id"], "r1");
  EXPECT_EQ(answer["error"]["code"], -32600);
  loop.session->receive(R"({"jsonrpc":"2.0","method":"notifications/message","params":)" + deep + "}");
  EXPECT_FALSE(notified);
  EXPECT_EQ(loop.sent.size(), 2u);
}

// A message of more values than the reader builds is still answered: the
// waiting request fails at once even when the peer puts its id after the
// values and a crowd of other members.
TEST(JsonRpcSession, AMessageOfTooManyValuesIsAnsweredWhereverItsIdStands) {
  Loop loop;
  auto waiting = std::async(std::launch::async, [&] { return loop.session->request("tools/call", nullptr, 30s); });
  const auto id = loop.wait_sent(1)["id"].get<std::int64_t>();
  std::string text = R"({"jsonrpc":"2.0","result":{"content":[)";
  for (std::size_t i = 0; i <= kMaxPeerMessageValues; ++i) text += i ? ",0" : "0";
  text += "]}";
  for (int i = 0; i < 100; ++i) text += ",\"pad" + std::to_string(i) + "\":" + std::to_string(i);
  text += ",\"id\":" + std::to_string(id) + "}";
  loop.session->receive(text);
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  auto failed = waiting.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, RpcFailure::Kind::TooLarge);
  EXPECT_EQ(failed.error().message, "The server's answer holds more than 1000000 JSON values, the most the client reads");
}

// A peer that floods us with requests: a bounded number is handled at once,
// a bounded number waits, the rest is answered as overloaded at once (or,
// past the answers the session holds to send, dropped and told so), and
// everything taken in is still answered once the handlers are free.
TEST(JsonRpcSession, ABurstOfPeerRequestsIsBoundedAndTheRestAnsweredOverloaded) {
  Loop loop;
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool open = false;
  std::atomic<int> running{0};
  std::atomic<int> most_running{0};
  loop.session->on_request([&](const std::string&, const Json&, const Json&) -> RpcAnswer {
    const int now = ++running;
    for (int seen = most_running.load(); now > seen && !most_running.compare_exchange_weak(seen, now);) {
    }
    std::unique_lock lock(gate_mutex);
    gate.wait(lock, [&] { return open; });
    --running;
    return Json::object();
  });
  std::size_t dropped = 0;  // told on the reader, this thread
  loop.session->on_answer_sent([&](const std::string&, const Json&, const std::expected<void, std::string>& sent) {
    if (sent) return;
    EXPECT_EQ(sent.error(), kOwnAnswersFullText);
    ++dropped;
  });
  constexpr int kBurst = 5000;
  for (int i = 0; i < kBurst; ++i)
    loop.session->receive(json::dump(Json{{"jsonrpc", "2.0"}, {"id", i}, {"method", "roots/list"}}));
  const int taken = static_cast<int>(kPeerRequestThreads + kPeerRequestQueue);
  // Every request beyond what is taken in is answered without waiting on
  // the handlers, or dropped.
  ASSERT_LE(dropped, static_cast<std::size_t>(kBurst - taken));
  const std::size_t refused = kBurst - taken - dropped;
  EXPECT_GE(refused, 1u);
  loop.wait_sent(refused);
  {
    std::lock_guard lock(loop.mutex);
    ASSERT_EQ(loop.sent.size(), refused);
    for (const auto& answer : loop.sent) {
      EXPECT_EQ(answer["error"]["code"], kOverloadedCode);
      EXPECT_EQ(answer["error"]["message"], kOverloadedMessage);
    }
  }
  EXPECT_LE(most_running.load(), static_cast<int>(kPeerRequestThreads));
  {
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate.notify_all();
  loop.wait_sent(refused + taken);
  std::lock_guard lock(loop.mutex);
  EXPECT_EQ(loop.sent.size(), refused + taken);
  std::size_t results = 0;
  for (const auto& answer : loop.sent) results += answer.contains("result");
  EXPECT_EQ(results, static_cast<std::size_t>(taken));
}

// The server's pings are answered while every worker for its other requests
// waits (on the user, say): a ping held behind them would make the server
// take a live client for a dead one.
TEST(JsonRpcSession, APingIsAnsweredWhileEveryRequestWorkerWaits) {
  Loop loop;
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool open = false;
  std::atomic<int> running{0};
  loop.session->on_request([&](const std::string&, const Json&, const Json&) -> RpcAnswer {
    ++running;
    std::unique_lock lock(gate_mutex);
    gate.wait(lock, [&] { return open; });
    return Json::object();
  });
  for (std::size_t i = 0; i < kPeerRequestThreads + 1; ++i)
    loop.session->receive(json::dump(Json{{"jsonrpc", "2.0"}, {"id", i}, {"method", "sampling/createMessage"}}));
  loop.session->receive(R"({"jsonrpc":"2.0","id":"p1","method":"ping"})");
  const Json pong = loop.wait_sent(1);
  EXPECT_EQ(pong["id"], "p1");
  EXPECT_EQ(pong["result"], Json::object());
  {
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate.notify_all();
  loop.wait_sent(kPeerRequestThreads + 2);
  EXPECT_EQ(running.load(), static_cast<int>(kPeerRequestThreads + 1));
}

// A peer that takes our answers to its requests only once it is let go (a
// server that holds the POSTs carrying them); our requests and
// notifications reach it at once.
struct HeldAnswers {
  std::mutex mutex;
  std::condition_variable wake;
  bool let_go = false;
  std::vector<Json> sent;
  std::shared_ptr<JsonRpcSession> session = std::make_shared<JsonRpcSession>([this](const std::string& text) {
    Json message = *json::parse(text);
    std::unique_lock lock(mutex);
    if (!message.contains("method")) wake.wait_for(lock, 30s, [&] { return let_go; });
    sent.push_back(std::move(message));
    wake.notify_all();
    return std::expected<void, std::string>{};
  });
  void release() {
    {
      std::lock_guard lock(mutex);
      let_go = true;
    }
    wake.notify_all();
  }
  bool wait_sent(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    return wake.wait_for(lock, limit, [&] { return sent.size() >= n; });
  }
  std::vector<Json> seen() {
    std::lock_guard lock(mutex);
    return sent;
  }
};

// The answers the session gives the peer itself (a refusal) may wait on the
// peer taking them: the reader goes on meanwhile, and the answer to our own
// request that comes next completes it.
TEST(JsonRpcSession, AnAnswerTheSessionGivesItselfHoldsUpNoAnswerToOurRequest) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Case {
    const char* name;
    std::string request;  // id "x"
    std::int64_t code;
    bool workers_busy;  // every worker and queue place for the peer's requests taken first
  };
  const Case cases[] = {
      {"a method without a handler", R"({"jsonrpc":"2.0","id":"x","method":"made/up"})", -32601, false},
      {"a request nested too deep", R"({"jsonrpc":"2.0","id":"x","method":"roots/list","params":)" + deep + "}", -32600, false},
      {"a request past those taken in", R"({"jsonrpc":"2.0","id":"x","method":"roots/list"})", kOverloadedCode, true},
  };
  const std::size_t taken = kPeerRequestThreads + kPeerRequestQueue;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldAnswers peer;
    std::mutex gate_mutex;
    std::condition_variable gate;
    bool open = false;
    std::size_t running = 0;
    if (c.workers_busy)
      peer.session->on_request([&](const std::string&, const Json&, const Json&) -> RpcAnswer {
        std::unique_lock lock(gate_mutex);
        ++running;
        gate.notify_all();
        gate.wait_for(lock, 30s, [&] { return open; });
        return Json::object();
      });
    auto call = std::async(std::launch::async, [&] { return peer.session->request("tools/call", nullptr, 20s); });
    ASSERT_TRUE(peer.wait_sent(1));
    const Json id = peer.seen()[0]["id"];
    const auto peer_request = [&](std::size_t i) {
      peer.session->receive(json::dump(Json{{"jsonrpc", "2.0"}, {"id", i}, {"method", "roots/list"}}));
    };
    auto reader = std::async(std::launch::async, [&] {
      if (c.workers_busy) {
        // Every worker at work first: the queue then takes exactly its own length.
        for (std::size_t i = 0; i < kPeerRequestThreads; ++i) peer_request(i);
        {
          std::unique_lock lock(gate_mutex);
          gate.wait_for(lock, 10s, [&] { return running == kPeerRequestThreads; });
        }
        for (std::size_t i = kPeerRequestThreads; i < taken; ++i) peer_request(i);
      }
      peer.session->receive(c.request);
      peer.session->receive(json::dump(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", "ours"}}));
    });
    const bool completed = call.wait_for(5s) == std::future_status::ready;
    EXPECT_TRUE(completed) << "the reader waits on the peer taking the answer";
    EXPECT_EQ(peer.seen().size(), 1u) << "an answer reached the peer before it was let go";
    peer.release();
    {
      std::lock_guard lock(gate_mutex);
      open = true;
    }
    gate.notify_all();
    auto result = call.get();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, "ours");
    reader.get();
    // Every request of the peer is answered once it takes the answers.
    ASSERT_TRUE(peer.wait_sent(1 + (c.workers_busy ? taken : 0) + 1));
    const auto sent = peer.seen();
    const auto refusal = std::find_if(sent.begin(), sent.end(), [](const Json& m) { return m.value("id", Json()) == "x"; });
    ASSERT_NE(refusal, sent.end());
    ASSERT_TRUE(refusal->contains("error")) << refusal->dump();
    EXPECT_EQ((*refusal)["error"]["code"], c.code);
  }
}

}  // namespace
}  // namespace zarvo::mcp
