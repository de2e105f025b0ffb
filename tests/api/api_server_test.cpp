// The local HTTP API end to end: a real `zarvo --headless` configured through
// its commands, a libcurl (or raw socket) client, and chats answered by the
// loopback OpenAI-compatible fake.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "../runtime_headless/runtime_headless_fixture.h"
#include "database/sqlite_connection.h"
#include "http_probe.h"
#include "support/loopback_port.h"

namespace zarvo::testing {
namespace {

using json::Json;
using namespace std::chrono_literals;

// The tests drive one running process from several sides: bridge commands configure the server,
// HTTP requests exercise it, and the fake model's queue, the database and files on disk show what
// the runtime did. The fixture prepares the environment, an assistant and a port, but the server
// starts out disabled, so a test enables it through set_config before its first request. Answers
// are enqueued on the fake before the chat that uses them and are taken in that order. The count
// of active threads on the status route tells the tests when a chat has begun or ended.
constexpr const char* KEY = "test-key-0123";
// The model id as an assistant stores it. The request that reaches the fake names the model as
// plain "fake-model", which the compression test checks.
constexpr const char* FAKE_ASSISTANT_MODEL = "custom-connection-local-model-fake-model";

// Fixture for one process, one data directory and one API port per test. Its helpers return raw
// command answers and replies instead of asserting, so the tests can check refusals as easily as
// successes.
class ApiServer : public RuntimeHeadlessTest {
 protected:
  ApiServer() {
    auto config = home_.path() / "config";
    std::filesystem::create_directories(config);
    auto key_file = home_.path() / "secret.key";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the mode is changed. The file stays in place for the whole test, so a second launch can read
    // back the API key the first one stored.
    std::ofstream(key_file, std::ios::binary) << std::string(32, '\x5a');
    ::chmod(key_file.c_str(), 0600);
    // Filled in the constructor because googletest runs it before SetUp: the variables are already
    // there when the base set-up runs.
    extra_env_ = {{"XDG_CONFIG_HOME", config.string()},
                  {"ZARVO_SECRET_BACKEND", "file"},
                  {"ZARVO_SECRET_KEY_FILE", key_file.string()}};
  }

  void SetUp() override {
    RuntimeHeadlessTest::SetUp();
    // Chats look for this file while the server is running, not only at launch:
    // WithoutAssistantsTheChatFailsBothWays removes it after the server has started and the next
    // chat fails.
    write_assistants();
    // Chosen once per test, so that restarts and relaunches have to bind the same port again.
    port_ = free_loopback_port();
  }

  void write_assistants() {
    Json assistant{{"uuid", "zarvo"}, {"name", "Zarvo"}, {"model", FAKE_ASSISTANT_MODEL}, {"prompt", "Be terse."}};
    std::ofstream(data_dir() / "assistants.json") << Json{{"state", {{"zarvo", assistant}}}}.dump();
  }

  // A port of 0 stands for the fixture's own port. A null key leaves "apiKey" out of the
  // arguments, which keeps the stored key, while a key of spaces is sent and removes it. The
  // command's answer comes back unchecked, holding "ok" or "error".
  Json set_config(bool enabled, const Json& key, int port = 0) {
    Json args{{"enabled", enabled}, {"port", port ? port : port_}};
    if (!key.is_null()) args["apiKey"] = key;
    return zarvo().call("api_server_set_config", args);
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Adds no key of its own, so a protected route answers 401 unless the caller passes one. When
  // there is no listener the reply has a non-empty error text instead of a usable status.
  HttpReply get(const std::string& path, std::vector<std::string> headers = {}) {
    return http_call("GET", url(path), headers);
  }
  // The bridge's own event lines are taken meanwhile: the runtime emits to
  // the page and to the API one after the other, and a page that stops
  // reading holds both.
  HttpReply post(const std::string& path, const std::string& body, std::vector<std::string> headers = {}) {
    headers.push_back("Content-Type: application/json");
    headers.push_back(std::string("X-API-Key: ") + KEY);
    // The request runs on another thread so that this one can go on reading the bridge. The lambda
    // borrows the path, headers and body; they stay alive because the function does not return
    // before the future is done.
    auto reply = std::async(std::launch::async, [&] { return http_call("POST", url(path), headers, body); });
    while (reply.wait_for(0ms) != std::future_status::ready) {
      // Reads until no line comes for 5 ms, then looks at the reply again. The lines are dropped,
      // so a test cannot expect to find an event that was emitted during a post.
      while (zarvo().read_line(5ms)) {
      }
    }
    return reply.get();
  }
  std::int64_t active_threads() {
    auto status = get("/api/status");
    auto body = json::parse(status.body);
    // An unreadable body or a missing field gives -1, which matches no count a test waits for, so
    // a server that does not answer is never taken for an idle one.
    return body ? body->value("activeThreads", -1) : -1;
  }
  // Polls the status route until `count` chats are being served.
  bool active_threads_become(std::int64_t count, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The count is read before the clock is looked at, so there is at least one reading however
    // short the timeout is.
    while (active_threads() != count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // Sends `body` to the chat route, waits until the chat is being served and
  // leaves: true once the chat has ended within `timeout`.
  bool chat_then_leave(const std::string& body, std::chrono::milliseconds timeout) {
    // A raw socket is used because the client has to hang up in the middle of the exchange,
    // whereas http_call hands back a finished reply. Content-Length matches the body exactly, so
    // the server has the whole request and can start the chat.
    RawConnection client(port_, "POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                "X-API-Key: " + std::string(KEY) + "\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body);
    // Waiting for 1 first matters: the count is also 0 before the chat begins, and without this
    // step the final wait for 0 could succeed on a chat that had not started. A failed connection
    // returns false as well.
    if (!client.connected() || !active_threads_become(1)) return false;
    client.close();
    return active_threads_become(0, timeout);
  }

  int port_ = 0;
};

// The "data: " payloads of an event stream, parsed.
std::vector<Json> sse_events(const std::string& body) {
  // Searches for the marker wherever it stands, so it also works on raw socket text with the HTTP
  // headers still in front. Keep-alive comments carry no marker and are passed over, and a payload
  // that does not parse is left out without notice.
  std::vector<Json> out;
  std::size_t at = 0;
  while ((at = body.find("data: ", at)) != std::string::npos) {
    auto end = body.find('\n', at);
    // The marker is 6 characters long. For "data: {"a":1}" and a newline at offset 0, end is 13
    // and the payload is the 7 characters from offset 6. If the last line has no newline, end is
    // npos: the rest of the text is taken and the next search finds nothing.
    auto parsed = json::parse(body.substr(at + 6, end - at - 6));
    if (parsed) out.push_back(*parsed);
    at = end;
  }
  return out;
}

// Joins the text deltas in order of arrival and skips other events. Tests compare the joined text
// because where the stream is cut into deltas is not part of what they check.
std::string streamed_text(const std::vector<Json>& events) {
  std::string text;
  for (const auto& e : events) {
    if (e["type"] == "text") text += e["delta"].get<std::string>();
  }
  return text;
}

TEST_F(ApiServer, SettingsCommandsBindInTheCommandAndKeepTheKeyInTheStore) {
  EXPECT_EQ(zarvo().call("api_server_get_config")["ok"], Json::parse(R"({"enabled":false,"port":21137})"));
  EXPECT_EQ(zarvo().call("api_server_is_running")["ok"], false);
  auto first = zarvo().call("api_server_generate_key")["ok"].get<std::string>();
  auto second = zarvo().call("api_server_generate_key")["ok"].get<std::string>();
  EXPECT_EQ(first.size(), 32u);
  EXPECT_NE(first, second);
  // Stopping a server that is not running is no error, whereas starting one that is disabled is.
  EXPECT_EQ(zarvo().call("api_server_stop")["ok"], nullptr);
  EXPECT_EQ(zarvo().call("api_server_start")["error"], "API server is not enabled");

  auto saved = set_config(true, KEY);
  // The answer shows a mask in place of the key, so the page can tell that one is set without
  // receiving it.
  ASSERT_EQ(saved["ok"], Json::parse(R"({"enabled":true,"port":)" + std::to_string(port_) + R"(,"apiKey":"********"})"))
      << saved.dump();
  EXPECT_EQ(zarvo().call("api_server_is_running")["ok"], true);
  std::ifstream file(data_dir() / "api-server.json");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The whole file is compared, layout included. "apiKey" is null here although a key was just
  // set: the file never receives it, and the request below shows that the server has it all the
  // same.
  EXPECT_EQ(text, "{\n  \"enabled\": true,\n  \"port\": " + std::to_string(port_) + ",\n  \"apiKey\": null\n}");
  EXPECT_EQ(get("/api/agents", {std::string("X-API-Key: ") + KEY}).status, 200);

  // A restart binds the same port at once; a key left out stays.
  auto restarted = zarvo().call("api_server_start");
  ASSERT_EQ(restarted["ok"], nullptr) << restarted.dump();
  // The null makes set_config leave the key out; the request that follows still gets in with the
  // old one.
  auto kept = set_config(true, nullptr);
  EXPECT_TRUE(kept.contains("ok")) << kept.dump();
  EXPECT_EQ(get("/api/agents", {std::string("X-API-Key: ") + KEY}).status, 200);

  // The next launch restores the settings and the key, and starts the server.
  start_zarvo();
  // The relaunched process may not be listening yet, so the health route is polled. It needs no
  // key, which keeps the wait for the listener apart from the check of the restored key.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (get("/api/health").status != 200 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(get("/api/agents", {std::string("Authorization: Bearer ") + KEY}).status, 200);
  EXPECT_EQ(zarvo().call("api_server_get_config")["ok"]["apiKey"], "********");

  // A key of spaces removes the key: every protected route refuses.
  EXPECT_TRUE(set_config(true, "   ").contains("ok"));
  // With no key set the field is left out of the answer altogether, neither masked nor null.
  EXPECT_EQ(zarvo().call("api_server_get_config")["ok"].contains("apiKey"), false);
  EXPECT_EQ(get("/api/agents", {std::string("X-API-Key: ") + KEY}).status, 401);

  // Disabled: the listener is closed before the command answers.
  EXPECT_TRUE(set_config(false, nullptr).contains("ok"));
  EXPECT_EQ(zarvo().call("api_server_is_running")["ok"], false);
  // The connection itself has to fail here; an HTTP error status would mean that something still
  // listens.
  EXPECT_FALSE(get("/api/health").error.empty());
}

TEST_F(ApiServer, APortInUseIsTheCommandsErrorAndLeavesTheServerStopped) {
  // Occupies its port for as long as the object lives, so it has to stay in scope until the second
  // attempt at the end of the test.
  RefusingLoopbackPort taken;
  auto answer = set_config(true, KEY, taken.port());
  ASSERT_TRUE(answer.contains("error")) << answer.dump();
  EXPECT_EQ(answer["error"], "Failed to bind API server to 127.0.0.1:" + std::to_string(taken.port()) +
                                 ": Address already in use");
  // Enabled and running are separate states: a failed bind leaves the first true and the second
  // false.
  EXPECT_EQ(zarvo().call("api_server_is_running")["ok"], false);
  // The settings stand (the page shows them); starting again gives the same error.
  EXPECT_EQ(zarvo().call("api_server_get_config")["ok"]["enabled"], true);
  EXPECT_EQ(zarvo().call("api_server_start")["error"], answer["error"]);
}

TEST_F(ApiServer, RoutesKeysCrossOriginAndRejections) {
  ASSERT_TRUE(set_config(true, KEY).contains("ok"));
  const std::string key = std::string("X-API-Key: ") + KEY;
  struct Case {
    std::string method;
    std::string path;
    std::vector<std::string> headers;
    long status;
    std::string body;  // "*": not compared
  };
  const std::string unauthorized = R"({"error":"Invalid or missing API key","code":"UNAUTHORIZED"})";
  // The rows also fix the order of the checks. GET /api/chat without a key is 401 and with one
  // 405, so the key is checked before the method. The Host check covers even the status route,
  // which needs no key, while the health route ignores a wrong key. Header names match in any
  // case, a trailing slash makes another path, and "%20" in a path reaches the handler as a space.
  const Case cases[] = {
      {"GET", "/api/status", {}, 200, R"({"status":"running","version":"0.0.0","activeThreads":0})"},
      {"GET", "/api/health", {"X-API-Key: wrong"}, 200, R"({"ok":true})"},
      {"GET", "/api/agents", {}, 401, unauthorized},
      {"GET", "/api/agents", {"x-api-key: wrong"}, 401, unauthorized},
      {"GET", "/api/agents", {key}, 200, R"({"agents":[]})"},
      {"GET", "/api/snippets", {"authorization: Bearer " + std::string(KEY)}, 200, R"({"snippets":[]})"},
      {"GET", "/api/agents/abc", {key}, 200, R"({"status":"not_implemented","uuid":"abc"})"},
      {"GET", "/api/snippets/s%20one", {key}, 200, R"({"status":"not_implemented","uuid":"s one"})"},
      {"GET", "/api/threads/t-9", {key}, 200, R"({"status":"not_implemented","thread_id":"t-9"})"},
      {"GET", "/api/chat", {}, 401, unauthorized},
      {"GET", "/api/chat", {key}, 405, ""},
      {"DELETE", "/api/status", {}, 405, ""},
      {"GET", "/api/status/", {key}, 404, ""},
      {"GET", "/api/nothing", {}, 404, ""},
      {"GET", "/api/status", {"Host: evil.example:" + std::to_string(port_)}, 403,
       R"({"error":"Host not allowed","code":"FORBIDDEN"})"},
      {"GET", "/api/health", {"Host: localhost:" + std::to_string(port_)}, 200, R"({"ok":true})"},
  };
  for (const auto& c : cases) {
    auto reply = http_call(c.method, url(c.path), c.headers);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path << " " << reply.error;
    EXPECT_EQ(reply.body, c.body) << c.method << " " << c.path;
    // Refusals carry the header too; without it a browser would hide the 401 or 403 from a page of
    // another origin.
    EXPECT_EQ(reply.headers["access-control-allow-origin"], "*") << c.path;
    if (!c.body.empty()) {
      EXPECT_EQ(reply.headers["content-type"], "application/json") << c.path;
    }
  }
  // No key is sent, since browsers send none with a preflight, and the second path is no route at
  // all: a preflight is answered without regard to either.
  for (const std::string path : {"/api/chat", "/not/a/route"}) {
    auto preflight = http_call("OPTIONS", url(path), {"Origin: https://page.example", "Access-Control-Request-Method: POST"});
    EXPECT_EQ(preflight.status, 200) << path;
    EXPECT_EQ(preflight.headers["access-control-allow-origin"], "*");
    EXPECT_EQ(preflight.headers["access-control-allow-methods"], "*");
    EXPECT_EQ(preflight.headers["access-control-allow-headers"], "*");
  }

  // The JSON extractors, in front of the chat and the wait routes.
  struct Body {
    std::string path;
    std::optional<std::string> content_type;
    std::string body;
    long status;
    std::string text;  // the start of the plain-text answer
  };
  // Rows go from the outermost check inwards: 415 for the content type, 400 for text that is no
  // JSON, 422 for JSON of the wrong shape. 4294967296 is 2^32, one more than an unsigned 32-bit
  // number holds. "threadId" and "conversation_id" are two spellings of one field, so giving both
  // is a duplicate. An array is read by position, and its third element is one too many for the
  // wait body.
  const Body bodies[] = {
      {"/api/chat", std::nullopt, R"({"message":"hi"})", 415, "Expected request with `Content-Type: application/json`"},
      {"/api/chat", "text/plain", R"({"message":"hi"})", 415, "Expected request with `Content-Type: application/json`"},
      {"/api/chat", "application/json", "{", 400, "Failed to parse the request body as JSON: "},
      {"/api/chat", "application/json", "{}", 422,
       "Failed to deserialize the JSON body into the target type: missing field `message`"},
      {"/api/chat", "application/json", R"({"message":"hi","stream":null})", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: null"},
      {"/api/chat", "application/json", R"({"message":"hi","max_tokens":-1})", 422,
       "Failed to deserialize the JSON body into the target type: invalid value: integer `-1`"},
      {"/api/chat", "application/json", R"({"message":"hi","maxTokens":4294967296})", 422,
       "Failed to deserialize the JSON body into the target type: invalid value: integer `4294967296`"},
      {"/api/chat", "application/json", R"({"message":"hi","threadId":"a","conversation_id":"b"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `thread_id`"},
      {"/api/waits/w1/resolve", "application/json; charset=utf-8", "{}", 422,
       "Failed to deserialize the JSON body into the target type: missing field `action`"},
      {"/api/waits/w1/resolve", "application/json", R"(["approve", null, 3])", 422,
       "Failed to deserialize the JSON body into the target type: invalid length 3"},
  };
  for (const auto& b : bodies) {
    std::vector<std::string> headers{key};
    if (b.content_type) headers.push_back("Content-Type: " + *b.content_type);
    auto reply = http_call("POST", url(b.path), headers, b.body);
    EXPECT_EQ(reply.status, b.status) << b.body;
    // Only the beginning is compared, because details such as the position in the body may follow.
    EXPECT_TRUE(reply.body.starts_with(b.text)) << b.body << " -> " << reply.body;
    EXPECT_EQ(reply.headers["content-type"], "text/plain; charset=utf-8") << b.body;
  }

  // Waits the runtime refuses come back as 500 with its text.
  auto blank = post("/api/waits/w1/resolve", R"({"action":"  "})");
  // The blank action is a valid string, so it passes the extractor and is refused by the runtime
  // instead: 500 and a JSON error, not 422 and plain text.
  EXPECT_EQ(blank.status, 500);
  EXPECT_EQ(blank.body, R"({"error":"action must not be empty"})");
  // The array form with its second element left out is accepted; the error is about the wait,
  // which shows that the body was read.
  auto unknown = post("/api/waits/no-such-wait/resolve", R"(["approve"])");
  EXPECT_EQ(unknown.status, 500);
  EXPECT_TRUE(unknown.body.starts_with(R"({"error":"failed to load runtime wait: )")) << unknown.body;
}

TEST_F(ApiServer, OversizedRequestsAreRefusedWhereTheyEnter) {
  ASSERT_TRUE(set_config(true, KEY).contains("ok"));
  // post adds a valid key and content type, so only the 9 MiB size is left to object to. If the
  // body were read and parsed, its spaces would give 400 instead of 413.
  auto huge = post("/api/chat", std::string(9 * 1024 * 1024, ' '));
  EXPECT_EQ(huge.status, 413) << huge.error;
  // The 17 KiB header goes to a route that needs no key, so the 431 cannot be mixed up with a
  // refusal for want of one.
  auto headers = http_call("GET", url("/api/status"), {"X-Filler: " + std::string(17 * 1024, 'a')});
  EXPECT_EQ(headers.status, 431) << headers.error;
  EXPECT_EQ(get("/api/health").status, 200) << "the server goes on";
}

TEST_F(ApiServer, ChatsAnswerAsJsonOrAsAnEventStream) {
  ASSERT_TRUE(set_config(true, KEY).contains("ok"));
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Paris is ", "the capital."}, 0ms));
  auto reply = post("/api/chat", R"({"message":"Capital of France?","stream":false})");
  ASSERT_EQ(reply.status, 200) << reply.body << reply.error << zarvo().stderr_text();
  auto answer = Json::parse(reply.body);
  EXPECT_EQ(answer["content"], "Paris is the capital.");
  EXPECT_EQ(answer["status"], "completed");
  // Optional parts are left out of the answer when there is nothing to report; clients must not
  // expect them as null.
  EXPECT_FALSE(answer.contains("toolCalls") || answer.contains("usage") || answer.contains("wait")) << reply.body;
  const std::string thread = answer["threadId"];
  // The chat is no longer counted once its reply has arrived, so no polling is needed here.
  EXPECT_EQ(active_threads(), 0);

  // "stream" defaults to true; the thread route continues the path's thread.
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"It is ", "still ", "Paris."}, 20ms));
  // The body names another thread on purpose: the id in the path has to win, as the "start" event
  // below shows.
  auto streamed = post("/api/threads/" + thread + "/send", R"({"message":"Sure?","thread_id":"elsewhere"})");
  ASSERT_EQ(streamed.status, 200) << streamed.error;
  EXPECT_EQ(streamed.headers["content-type"], "text/event-stream");
  EXPECT_EQ(streamed.headers["cache-control"], "no-cache");
  auto events = sse_events(streamed.body);
  // The least a successful stream holds is start, thread_info, one text and complete.
  ASSERT_GE(events.size(), 4u) << streamed.body;
  EXPECT_EQ(events[0]["type"], "start");
  EXPECT_EQ(events[0]["thread_id"], thread);
  EXPECT_NE(events[0]["message_id"], answer["messageId"]);
  EXPECT_EQ(events[1], Json::parse(R"({"type":"thread_info","thread_id":")" + thread + R"("})"));
  EXPECT_EQ(streamed_text(events), "It is still Paris.") << streamed.body;
  EXPECT_EQ(events.back(), Json::parse(R"({"type":"complete"})"));
  EXPECT_EQ(active_threads(), 0);
  // The second turn carried the first.
  EXPECT_TRUE(mentions(server_.last_request().json_body()["messages"], "Paris is the capital."));

  // A thread that is no stored conversation: a new one, which only
  // "thread_info" names.
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Hello."}, 0ms));
  // "start" repeats the id the client asked for, before the conversation is settled. A client that
  // wants to continue must take the id from "thread_info".
  auto fresh = sse_events(post("/api/chat", R"({"message":"Hi","conversationId":"not-stored"})").body);
  ASSERT_GE(fresh.size(), 3u);
  EXPECT_EQ(fresh[0]["thread_id"], "not-stored");
  EXPECT_EQ(fresh[1]["type"], "thread_info");
  EXPECT_NE(fresh[1]["thread_id"], "not-stored");
  // The unknown id must not fall back to the conversation stored earlier in this test either.
  EXPECT_NE(fresh[1]["thread_id"], thread);
  EXPECT_EQ(fresh.back(), Json::parse(R"({"type":"complete"})"));
}

// The page compresses a thread whose runs the API started with those runs'
// own model and key: their stored configuration holds all that it reads.
TEST_F(ApiServer, AThreadTheApiStartedIsCompressedWithItsRunsModel) {
  ASSERT_TRUE(set_config(true, KEY).contains("ok"));
  std::string thread;
  for (int turn = 1; turn <= 6; ++turn) {
    server_.enqueue(FAKE_MODEL_PATH, streamed_answer({fmt::format("Answer {}.", turn)}, 0ms));
    // The thread is empty only on the first turn, which creates the conversation; the other five
    // continue it. In the format string doubled braces give single ones, so turn 1 sends
    // {"message":"Question 1?","stream":false}.
    auto reply = post(thread.empty() ? std::string("/api/chat") : "/api/threads/" + thread + "/send",
                      fmt::format(R"({{"message":"Question {}?","stream":false}})", turn));
    ASSERT_EQ(reply.status, 200) << reply.body << reply.error << zarvo().stderr_text();
    thread = Json::parse(reply.body)["threadId"];
  }
  // Compression calls the model twice, first for observations and then for the reflection, and the
  // queue hands out answers in order, so these two must not be swapped.
  server_.enqueue(FAKE_MODEL_PATH, whole_answer(R"({"observations":[{"text":"asks numbered questions"}]})"));
  server_.enqueue(FAKE_MODEL_PATH, whole_answer(R"({"reflection":"Asks numbered questions."})"));
  // Taken after the six chats, so the difference below counts the calls of the compression alone.
  const auto before = server_.request_count();
  auto answer = zarvo().call("runtime_trigger_compression", {{"input", {{"threadId", thread}, {"action", "compress"}}}});
  ASSERT_TRUE(answer.contains("ok")) << answer.dump() << zarvo().stderr_text();
  EXPECT_EQ(answer["ok"]["status"], "completed") << answer.dump();
  EXPECT_EQ(answer["ok"]["reflectionGeneration"], 1) << answer.dump();
  ASSERT_EQ(server_.request_count(), before + 2);
  // The call must carry the key of the model's connection, not the key the API clients use.
  EXPECT_EQ(server_.last_request().header("authorization"), FAKE_CONNECTION_KEY);
  EXPECT_EQ(server_.last_request().json_body()["model"], "fake-model");
}

TEST_F(ApiServer, WithoutAssistantsTheChatFailsBothWays) {
  ASSERT_TRUE(set_config(true, KEY).contains("ok"));
  std::filesystem::remove(data_dir() / "assistants.json");
  auto plain = post("/api/chat", R"({"message":"hi","stream":false})");
  EXPECT_EQ(plain.status, 500);
  EXPECT_EQ(plain.body, R"({"error":"No assistants are available for the HTTP API."})");
  auto streamed = post("/api/chat", R"({"message":"hi"})");
  auto events = sse_events(streamed.body);
  // In a stream the failure comes as an "error" event after "start", and that event ends the
  // stream: no "thread_info" and no "complete" follow.
  ASSERT_EQ(events.size(), 2u) << streamed.body;
  EXPECT_EQ(events[0]["type"], "start");
  EXPECT_EQ(events[0]["thread_id"], "");
  EXPECT_EQ(events[1], Json::parse(R"({"type":"error","message":"No assistants are available for the HTTP API.","code":null})"));
  EXPECT_EQ(active_threads(), 0);
}

TEST_F(ApiServer, AToolApprovalIsAnsweredThroughTheWaitRoute) {
  ASSERT_TRUE(set_config(true, KEY).contains("ok"));
  // A linked folder of the assistant's, in documents mode: a write into it
  // asks the user first (the folder is not a trusted one).
  TempDir files;
  std::filesystem::create_directories(files.path() / "notes");
  { std::ofstream(files.path() / "notes" / "todo.md") << "one\ntwo\n"; }
  // The folder has to be linked, indexed and then assigned. "zarvo" in the assignment is the uuid
  // that write_assistants gave the assistant.
  auto linked = zarvo().call("linked_folder_create",
                             {{"id", "n1"}, {"name", "notes"}, {"rootPath", (files.path() / "notes").string()},
                              {"folderType", "custom"}, {"allowWrite", true}, {"extensions", Json::array()},
                              {"ignoreGlobs", Json::array()}, {"maxFileSize", 1000000}});
  ASSERT_TRUE(linked.contains("ok")) << linked.dump();
  ASSERT_TRUE(zarvo().call("linked_folder_index", {{"folderId", "n1"}}).contains("ok"));
  auto assigned =
      zarvo().call("linked_folder_update_assignment", {{"folderId", "n1"}, {"assignedTo", Json::array({"zarvo"})}});
  ASSERT_TRUE(assigned.contains("ok")) << assigned.dump();

  // The runtime applies a reviewed file change: its approval names the call
  // and carries the change as reviewed (here as the model asked).
  auto review = [](const std::string& wait_id, const std::string& call, const Json& change) {
    // The wait id and the call id both have to be those of the pending request. The change is
    // passed on exactly as the model proposed it, which is what the mode says.
    return Json{{"action", "approve"},
                {"payload",
                 {{"approvalType", "file_change_review"},
                  {"waitId", wait_id},
                  {"toolCallId", call},
                  {"reviewedInput", change},
                  {"mode", "all_selected_no_edits"}}}}
        .dump();
  };
  const Json first_change{{"path", "notes/todo.md"}, {"lines", "2"}, {"lineMatch", "two"}, {"content", "2"}};
  // The first answer makes the model ask for the write. The second stays queued while the run
  // waits and is used only after the approval has resumed it.
  server_.enqueue(FAKE_MODEL_PATH, streamed_tool_call("call_w", "zarvo_fs_write", first_change));
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Line two is fixed."}, 0ms));
  auto reply = post("/api/chat", R"({"message":"Fix line two.","docs_mode":true,"stream":false})");
  ASSERT_EQ(reply.status, 200) << reply.body << zarvo().stderr_text();
  auto answer = Json::parse(reply.body);
  // Waiting for an approval is a normal end of the HTTP exchange: the status is 200 and the reply
  // carries what is needed to resolve the wait.
  ASSERT_EQ(answer["status"], "waiting") << reply.body;
  const std::string wait_id = answer["wait"]["waitId"];
  EXPECT_EQ(query_text("SELECT kind FROM run_waits WHERE id = '" + wait_id + "'"), "tool_approval");
  EXPECT_EQ(answer["wait"]["kind"], "tool_approval") << reply.body;
  EXPECT_EQ(answer["wait"]["runId"], query_text("SELECT run_id FROM run_waits WHERE id = '" + wait_id + "'"));
  EXPECT_EQ(answer["wait"]["title"], "Approval required for zarvo_fs_write");
  // A chat that stopped at a wait no longer counts as active, although its run is not finished.
  EXPECT_EQ(active_threads(), 0);
  EXPECT_EQ(read_file(files.path() / "notes" / "todo.md"), "one\ntwo\n") << "nothing written before the approval";

  // The runtime's refusal comes back as it stands, and changes nothing.
  auto bare = post("/api/waits/" + wait_id + "/resolve", R"({"action":"approve","payload":null})");
  EXPECT_EQ(bare.status, 500);
  EXPECT_EQ(bare.body, R"({"error":"file change reviews require a reviewed approval payload"})");
  // The refused attempt must leave the wait pending, or the proper approval that follows would be
  // turned down.
  EXPECT_EQ(query_text("SELECT status FROM run_waits WHERE id = '" + wait_id + "'"), "pending");

  auto resolved = post("/api/waits/" + wait_id + "/resolve", review(wait_id, "call_w", first_change));
  ASSERT_EQ(resolved.status, 200) << resolved.body;
  auto body = Json::parse(resolved.body);
  EXPECT_EQ(body["waitId"], wait_id);
  EXPECT_EQ(body["runId"], answer["wait"]["runId"]);
  EXPECT_EQ(body["status"], "resolved");
  const std::string run_id = body["runId"];
  EXPECT_EQ(body["resumedJobId"],
            query_text("SELECT id FROM jobs WHERE run_id = '" + run_id + "' AND kind = 'resume_wait'"));
  // The resolve route answers once the resume job exists, and the run goes on in the background.
  // The file may therefore be read only after the run is seen to be completed.
  ASSERT_TRUE(eventually("SELECT COUNT(*) FROM runs WHERE id = '" + run_id + "' AND status = 'completed'"))
      << "the run resumed";
  EXPECT_EQ(read_file(files.path() / "notes" / "todo.md"), "one\n2\n") << "the approved write ran";
  // The same approval sent twice is refused because of the wait's status, so a client that repeats
  // its request does not set off a second resume.
  auto again = post("/api/waits/" + wait_id + "/resolve", review(wait_id, "call_w", first_change));
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(again.body, R"({"error":"wait )" + wait_id + R"( is not pending; current status is resolved"})");

  // Streamed, the client sees the call start, whose id names the call in
  // the approval, and the wait; the stream ends there.
  const Json second_change{{"path", "notes/todo.md"}, {"lines", "1"}, {"lineMatch", "one"}, {"content", "1"}};
  server_.enqueue(FAKE_MODEL_PATH, streamed_tool_call("call_x", "zarvo_fs_write", second_change));
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Line one too."}, 0ms));
  auto streamed = post("/api/threads/" + answer["threadId"].get<std::string>() + "/send",
                       R"({"message":"And line one.","docsMode":true})");
  auto events = sse_events(streamed.body);
  ASSERT_GE(events.size(), 4u) << streamed.body;
  // Looked up by type rather than by index, since the number of events in front of it is not
  // fixed.
  auto start = std::find_if(events.begin(), events.end(), [](const Json& e) { return e["type"] == "tool_call_start"; });
  ASSERT_NE(start, events.end()) << streamed.body;
  EXPECT_EQ((*start)["name"], "zarvo_fs_write");
  ASSERT_EQ(events.back()["type"], "wait_required") << streamed.body;
  const Json wait = events.back()["wait"];
  EXPECT_EQ(wait["kind"], "tool_approval");
  EXPECT_EQ(active_threads(), 0);
  // The call id is taken from the stream, as a real client would have to do, and not from the
  // "call_x" given to the fake.
  auto second = post("/api/waits/" + wait["waitId"].get<std::string>() + "/resolve",
                     review(wait["waitId"], (*start)["id"], second_change));
  ASSERT_EQ(second.status, 200) << second.body;
  ASSERT_TRUE(eventually("SELECT COUNT(*) FROM runs WHERE id = '" + wait["runId"].get<std::string>() +
                         "' AND status = 'completed'"));
  EXPECT_EQ(read_file(files.path() / "notes" / "todo.md"), "1\n2\n");
}

TEST_F(ApiServer, AClientLeavingAChatEndsItAtOnce) {
  ASSERT_TRUE(set_config(true, KEY).contains("ok"));
  // A JSON chat waiting for its answer, then a stream between two deltas.
  for (const std::string body : {R"({"message":"Take your time","stream":false})", R"({"message":"Take your time"})"}) {
    // Three pieces with 1.5 s between them take at least 3 s, well over the 1 s allowed below, so
    // the chat cannot pass by simply running to its end.
    server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"slow ", "answer ", "indeed"}, 1500ms));
    EXPECT_TRUE(chat_then_leave(body, 1s)) << "the chat ended when its client left: " << body;
  }
  EXPECT_EQ(get("/api/health").status, 200);
}

// A client that left while its chat was still being prepared has nobody to
// read the answer: no run (and no model call) is started for it.
TEST_F(ApiServer, AChatWhoseClientLeftBeforeItsRunStartedStartsNone) {
  ASSERT_TRUE(set_config(true, KEY).contains("ok"));
  // Held by the test, the database write lock keeps each chat in its
  // preparation (storing its new conversation) while its client leaves.
  auto lock = database::Connection::open((data_dir() / "db" / "app.db").string(), database::open_flags::READ_WRITE);
  ASSERT_TRUE(lock) << lock.error().text();
  // IMMEDIATE takes SQLite's write lock at once; a plain BEGIN would wait for the first write and
  // hold nobody back until then.
  ASSERT_TRUE(lock->exec("BEGIN IMMEDIATE"));
  const std::string bodies[] = {R"({"message":"Never mind","stream":false})", R"({"message":"Never mind"})"};
  for (const auto& body : bodies) {
    // The count has to fall back to 0 while the lock is still held, so the chat ends for its
    // client without waiting for the preparation. No model answer is queued for these chats.
    ASSERT_TRUE(chat_then_leave(body, 10s)) << body;
  }
  // The test wrote nothing in this transaction; ending it only lets the two stored conversations
  // go through.
  ASSERT_TRUE(lock->exec("ROLLBACK"));
  // Both preparations went on past the lock...
  ASSERT_TRUE(eventually("SELECT COUNT(*) FROM conversations", 20s, 2));
  // ...and a chat prepared after them runs its whole turn.
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Still here."}, 0ms));
  auto reply = post("/api/chat", R"({"message":"Are you there?","stream":false})");
  EXPECT_EQ(reply.status, 200) << reply.body << reply.error;
  EXPECT_EQ(query_count("SELECT COUNT(*) FROM runs"), 1) << "only the chat whose client stayed has a run";
  EXPECT_EQ(server_.request_count(), 1u) << "only that chat called the model";
}

TEST_F(ApiServer, AStreamWithNothingToSayForFifteenSecondsSendsAKeepAliveComment) {
  ASSERT_TRUE(set_config(true, KEY).contains("ok"));
  server_.enqueue(FAKE_MODEL_PATH, stalled_answer("Thinking"));
  const std::string body = R"({"message":"Think hard"})";
  RawConnection client(port_, "POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "X-API-Key: " + std::string(KEY) + "\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_TRUE(client.connected());
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (text.find(R"("delta":"Thinking")") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    // read_some returns all that has been received so far, not just the new part, so the result is
    // assigned and not appended.
    text = client.read_some(100ms);
  }
  ASSERT_NE(text.find(R"("delta":"Thinking")"), std::string::npos) << text;
  // Marks the length at which the silence begins; everything past it arrived later.
  const auto quiet_from = text.size();
  // 12 s stay below the fifteen, and the 5 s after them bring the total to 17, enough for one
  // comment but not for a second.
  text = client.read_some(12s);
  EXPECT_EQ(text.substr(quiet_from), "") << "nothing before fifteen seconds of silence";
  text = client.read_some(5s);
  // A line that starts with a colon is a comment in the event-stream format, so clients ignore it
  // while the connection still sees traffic.
  EXPECT_EQ(text.substr(quiet_from), ":\n\n") << "then the comment alone";
  client.close();
  EXPECT_TRUE(active_threads_become(0, 2s));
}

TEST_F(ApiServer, AStalledStreamReaderThatResumesStillGetsTheWholeAnswer) {
  ASSERT_TRUE(set_config(true, KEY).contains("ok"));
  std::vector<std::string> pieces;
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    // Each piece is 2005 bytes, a number such as "[027]" and 2000 times one letter, so the answer
    // comes to 401000 bytes. The number makes a lost, repeated or swapped piece show up in the
    // comparison.
    pieces.push_back(fmt::format("[{:03}]", i) + std::string(2000, 'a' + i % 26));
    expected += pieces.back();
  }
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer(pieces, 2ms));
  const std::string body = R"({"message":"A long one"})";
  // The last argument asks for a receive buffer of only 4096 bytes, so the unread answer soon has
  // no room on the client's side and has to wait at the server's.
  RawConnection client(port_,
                       "POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                       "X-API-Key: " + std::string(KEY) + "\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body,
                       4096);
  ASSERT_TRUE(client.connected());
  // Reads nothing while the model writes its whole answer (the bridge's own
  // event lines are taken meanwhile, so that the page's side never blocks).
  const std::string of_runs = "SELECT COUNT(*) FROM runs WHERE status = 'completed'";
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // Completion is read from the database because the client must not touch its socket yet. A run
  // that hung on its unread stream would never get there, and the check below would fail.
  while (query_count(of_runs) == 0 && std::chrono::steady_clock::now() < deadline) {
    while (zarvo().read_line(20ms)) {
    }
  }
  ASSERT_EQ(query_count(of_runs), 1) << zarvo().stderr_text();
  std::this_thread::sleep_for(500ms);
  // Done before the first read, so that the backlog does not have to pass through the tiny buffer.
  client.widen_receive_buffer();
  // The bridge's own event lines are still taken while the client reads:
  // the runtime emits to the page and to the API one after the other.
  std::string text;
  deadline = std::chrono::steady_clock::now() + 30s;
  while (text.find(R"({"type":"complete"})") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    text = client.read_some(50ms);
    while (zarvo().read_line(5ms)) {
    }
  }
  auto events = sse_events(text);
  ASSERT_FALSE(events.empty()) << text.substr(0, 400);
  EXPECT_EQ(streamed_text(events), expected);
  // The message shows the last 400 characters. The size is compared first because the subtraction
  // is unsigned: for a shorter text it would wrap around and substr would throw.
  EXPECT_EQ(events.back(), Json::parse(R"({"type":"complete"})")) << text.substr(text.size() > 400 ? text.size() - 400 : 0);
}

TEST_F(ApiServer, AChatStillRunningAtTheTimeLimitEndsWithTheTimeOut) {
  // A process gets its environment at launch, so the one already running would not see this value;
  // hence the new start before the server is enabled.
  extra_env_["ZARVO_API_CHAT_TIMEOUT_MS"] = "800";
  start_zarvo();
  ASSERT_TRUE(set_config(true, KEY).contains("ok"));
  // With 1 s between the pieces the answer takes at least 2 s, so the 800 ms limit is reached
  // while the model is still writing.
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"a ", "b ", "c"}, 1000ms));
  auto reply = post("/api/chat", R"({"message":"slow","stream":false})");
  EXPECT_EQ(reply.status, 500);
  // The text is fixed and not worked out from the limit in force, which is why it names minutes
  // here too.
  EXPECT_EQ(reply.body, R"({"error":"request timed out after 5 minutes"})");
  EXPECT_EQ(active_threads(), 0);
  // The limit ends the exchange with the client, not the run, which completes later and therefore
  // has to be polled for.
  EXPECT_TRUE(eventually("SELECT COUNT(*) FROM runs WHERE status = 'completed'", 20s)) << "the run goes on";
}

}  // namespace
}  // namespace zarvo::testing
