#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "framework/bridge.h"
#include "framework/held_wakes.h"
#include "framework/single_instance.h"
#include "support/temp_dir.h"
#include "util/file_access.h"

namespace zarvo::framework {
namespace {

TEST(BridgeLines, ParsesRequestsAndExplainsBadOnes) {
  struct Case {
    std::string line;
    const char* error;  // null when the line is a valid request
    const char* id;
  };
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const Case cases[] = {
      {R"({"id":1,"cmd":"is_dev"})", nullptr, "1"},
      {R"({"id":"x","cmd":"a","args":null,"window":"other"})", nullptr, "\"x\""},
      {R"(not json)", "invalid JSON", "null"},
      {R"([1,2])", "a request must be a JSON object", "null"},
      {R"({"id":{"k":1}})", "missing \"cmd\"", R"({"k":1})"},
      {R"({"id":2,"cmd":5})", "\"cmd\" must be a string", "2"},
      {R"({"id":3,"cmd":"a","args":[1]})", "\"args\" must be a JSON object", "3"},
      {R"({"id":4,"cmd":"a","window":1})", "\"window\" must be a string", "4"},
      // Nesting past the reader's limit: the id cannot be read, an argument
      // is that argument's error (the rest of the line still gives the id).
      {R"({"cmd":"a","id":)" + deep + "}", "invalid JSON: recursion limit exceeded at line 1 column 143", "null"},
      {R"({"id":5,"args":{"text":)" + deep + R"(},"cmd":"count_tokens"})",
       "invalid args `text` for command `count_tokens`: recursion limit exceeded at line 1 column 149", "5"},
      {R"({"id":6,"cmd":"a","window":)" + deep + "}", "invalid JSON: recursion limit exceeded", "6"},
  };
  for (const auto& c : cases) {
    json::Json id;
    auto request = parse_bridge_line(c.line, id);
    EXPECT_EQ(json::dump(id), c.id) << c.line.substr(0, 40);
    if (c.error) {
      ASSERT_FALSE(request) << c.line;
      EXPECT_TRUE(request.error().starts_with(c.error)) << request.error();
    } else {
      ASSERT_TRUE(request) << request.error();
    }
  }
  json::Json id;
  auto defaulted = parse_bridge_line(R"({"cmd":"a"})", id);
  ASSERT_TRUE(defaulted);
  EXPECT_EQ(defaulted->call.window, "main");
  EXPECT_TRUE(defaulted->call.args.is_object());
}

TEST(BridgeLines, AnswersAndEventsAreSingleJsonLines) {
  EXPECT_EQ(bridge_answer(json::Json("a"), RawJson{R"({"k":[1]})"}), R"({"id":"a","ok":{"k":[1]}})");
  EXPECT_EQ(bridge_answer(json::Json(nullptr), std::unexpected(std::string("bad \"x\"\nline"))),
            R"({"id":null,"error":"bad \"x\"\nline"})");
  EXPECT_EQ(bridge_event("dev-log", R"({"a":1})"), R"({"event":"dev-log","payload":{"a":1}})");
}

// Lets the main window call `commands` and `quit`, which the bridge calls at
// the end of input.
void allow_with_quit(Application& app, std::initializer_list<const char*> commands) {
  for (const char* command : commands) {
    app.acl().define(command);
    app.acl().grant("main", command);
  }
  app.acl().define("quit");
  app.acl().grant("main", "quit");
  app.router().route("quit", CommandKind::Sync, [](Invocation& call) {
    call.app->exit(0);
    return ok_null();
  });
}

// The lines one call of the writer got, without their line feeds.
std::vector<std::string> lines_of(std::span<const std::string_view> pieces) {
  std::string text;
  for (auto piece : pieces) text += piece;
  EXPECT_TRUE(text.ends_with('\n')) << "a line without its line feed";
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    auto end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The lines a bridge writes, sorted, for `input` written to it in pieces of
// `piece_sizes` bytes in turn (all at once when none) and then closed, as
// the app runs to the quit at the end of input.
std::vector<std::string> served_lines(Application& app, const std::string& input,
                                      std::vector<std::size_t> piece_sizes = {},
                                      std::size_t max_line_bytes = MAX_BRIDGE_LINE_BYTES) {
  std::mutex mutex;
  std::vector<std::string> lines;
  Bridge bridge(
      app,
      [&](std::span<const std::string_view> pieces) {
        auto written = lines_of(pieces);
        std::lock_guard lock(mutex);
        lines.insert(lines.end(), written.begin(), written.end());
        return true;
      },
      max_line_bytes);
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  bridge.start(fds[0]);
  if (piece_sizes.empty()) piece_sizes.push_back(input.size());
  std::thread writer([&] {
    for (std::size_t at = 0, k = 0; at < input.size(); ++k) {
      const std::size_t size = std::min(piece_sizes[k % piece_sizes.size()], input.size() - at);
      ssize_t n = ::write(fds[1], input.data() + at, size);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  EXPECT_EQ(app.run({}), 0);
  writer.join();
  EXPECT_TRUE(bridge.finish_output());
  ::close(fds[0]);
  std::lock_guard lock(mutex);
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(Bridge, ServesSyncAndAsyncCommandsThenQuitsAtEndOfInput) {
  Application app(AppConfig{"test.bridge", "T", "0"}, 2, 2);
  allow_with_quit(app, {"echo", "later"});
  app.router().route("echo", CommandKind::Sync, [](Invocation& call) { return ok_json(call.args); });
  app.router().route("later", CommandKind::Async, [](Invocation& call) {
    call.app->emit("tick", "1");
    return ok_value(std::string("late"));
  });
  const std::string lines_in =
      "{\"id\":1,\"cmd\":\"echo\",\"args\":{\"b\":1,\"a\":2}}\n"
      "{\"id\":2,\"cmd\":\"later\"}\n"
      "{\"id\":3,\"cmd\":\"echo\",\"window\":\"other\"}";  // the last line has no line end
  const auto lines = served_lines(app, lines_in);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"event":"tick","payload":1})",
                       R"({"id":1,"ok":{"a":2,"b":1}})",
                       R"({"id":2,"ok":"late"})",
                       R"({"id":3,"error":"Command echo not allowed by ACL"})",
                   }));
}

// An answer of megabytes goes out behind its prefix without being copied
// into it: the line is still the one `bridge_answer` makes, whatever the id.
TEST(Bridge, ALargeAnswerIsTheSameLineAsASmallOneWouldBe) {
  Application app(AppConfig{"test.bridge", "T", "0"}, 2, 2);
  allow_with_quit(app, {"big"});
  const std::string html = "<p class=\"x\">" + std::string(BRIDGE_BORROWED_PAYLOAD_BYTES, 'h') + "</p>";
  app.router().route("big", CommandKind::Async, [&](Invocation&) { return ok_value(html); });
  const auto lines = served_lines(app, "{\"id\":\"a\\\"b\",\"cmd\":\"big\"}\n{\"id\":[2],\"cmd\":\"big\"}\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], bridge_answer(json::Json("a\"b"), ok_value(html)));
  EXPECT_EQ(lines[1], bridge_answer(json::Json::array({2}), ok_value(html)));
  auto parsed = json::parse(lines[0]);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["ok"], html);
}

TEST(Bridge, OverlongLinesAreRefusedAndSkippedToTheirEnd) {
  Application app(AppConfig{"test.bridge", "T", "0"}, 2, 2);
  allow_with_quit(app, {"echo"});
  app.router().route("echo", CommandKind::Sync, [](Invocation& call) { return ok_json(call.args); });
  // One line longer than a read (its end comes in a later read), one longer
  // than the bound within a read, and good lines around them.
  const std::string in = "{\"id\":1,\"cmd\":\"echo\",\"window\":\"main\",\"args\":{\"a\":1}}\n" +
                         std::string(300 * 1024, 'x') + "\n" + "{\"id\":2,\"cmd\":\"echo\",\"window\":\"main\"}\n" +
                         std::string(300, 'y') + "\n" + "{\"id\":3,\"cmd\":\"echo\",\"window\":\"main\"}";
  const auto lines = served_lines(app, in, {}, 200);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"id":1,"ok":{"a":1}})",
                       R"({"id":2,"ok":{}})",
                       R"({"id":3,"ok":{}})",
                       R"({"id":null,"error":"input line longer than 200 bytes"})",
                       R"({"id":null,"error":"input line longer than 200 bytes"})",
                   }));
}

// Lines of every length, written in pieces of odd sizes so that their ends
// fall anywhere in a read: each is read whole, once.
TEST(Bridge, LinesSplitAcrossReadsAreEachReadWhole) {
  Application app(AppConfig{"test.bridge", "T", "0"}, 2, 2);
  allow_with_quit(app, {"echo"});
  app.router().route("echo", CommandKind::Sync, [](Invocation& call) { return ok_json(call.args); });
  std::string in;
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < 12; ++i) {
    const std::string text((i * 37'003) % 200'000, static_cast<char>('a' + i));
    in += fmt::format(R"({{"id":{},"cmd":"echo","args":{{"t":"{}"}}}})", i, text) + "\n";
    expected.push_back(fmt::format(R"({{"id":{},"ok":{{"t":"{}"}}}})", i, text));
  }
  const auto lines = served_lines(app, in, {1, 65'535, 7'001, 65'537, 130'000, 3});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
}

TEST(Bridge, CallsReadWhilePluginsSetUpWaitForTheSetupHook) {
  Application app(AppConfig{"test.bridge", "T", "0"}, 1, 1);
  app.acl().define("probe");
  app.acl().grant("main", "probe");
  bool set_up = false;  // loop thread only
  app.router().route("probe", CommandKind::Sync, [&](Invocation&) { return ok_value(set_up); });
  Plugin slow;
  slow.name = "slow";
  // The line below is read and posted to the loop while this runs.
  slow.setup = [](AppHandle&) { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
  app.add_plugin(std::move(slow));
  app.set_setup([&](AppHandle&) { set_up = true; });

  std::mutex mutex;
  std::vector<std::string> lines;
  Bridge bridge(app, [&](std::span<const std::string_view> pieces) {
    auto written = lines_of(pieces);
    std::lock_guard lock(mutex);
    lines.insert(lines.end(), written.begin(), written.end());
    return true;
  });
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  std::string line = "{\"id\":1,\"cmd\":\"probe\"}\n";
  ASSERT_EQ(::write(input[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(input[1]);
  bridge.start(input[0]);
  EXPECT_EQ(app.run({}), 0);
  EXPECT_TRUE(bridge.finish_output());
  std::lock_guard lock(mutex);
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"id":1,"ok":true})"}));
  ::close(input[0]);
}

TEST(Bridge, ALargeEventsPayloadIsWrittenFromTheEmittersBytesNotCopied) {
  Application app(AppConfig{"test.bridge", "T", "0"}, 1, 1);
  std::mutex mutex;
  std::vector<std::string> lines;
  bool payload_is_the_emitters = false;
  const std::string payload = R"({"audioData":[)" + std::string(BRIDGE_BORROWED_PAYLOAD_BYTES, '7') + "]}";
  Bridge bridge(app, [&](std::span<const std::string_view> pieces) {
    std::lock_guard lock(mutex);
    for (auto piece : pieces) payload_is_the_emitters |= piece.data() == payload.data();
    for (auto& line : lines_of(pieces)) lines.push_back(line);
    return true;
  });
  ASSERT_TRUE(app.handle().emit("transcription_result", payload));
  ASSERT_TRUE(app.handle().emit("tick", ""));
  ASSERT_TRUE(bridge.finish_output());
  std::lock_guard lock(mutex);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(payload_is_the_emitters);
  EXPECT_EQ(lines[0], bridge_event("transcription_result", payload));
  EXPECT_EQ(lines[1], R"({"event":"tick","payload":null})");
}

TEST(Bridge, GoingAwayStopsAReaderWhoseInputStaysOpen) {
  Application app(AppConfig{"test.bridge", "T", "0"}, 1, 1);
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  auto bridge = std::make_unique<Bridge>(app, [](std::span<const std::string_view>) { return true; });
  bridge->start(input[0]);
  // The writer end stays open, as a stalled client's would: destroying the
  // bridge must still end its reader, which would otherwise post to a loop
  // that is gone.
  auto destroyed = std::async(std::launch::async, [&] { bridge.reset(); });
  EXPECT_EQ(destroyed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ::close(input[1]);
  destroyed.wait();
  ::close(input[0]);
}

// Input that cannot be read is not its end: the program still quits, but
// says it failed, rather than exit as a page that closed its input would.
TEST(Bridge, InputThatCannotBeReadEndsTheProgramAsAFailure) {
  Application app(AppConfig{"test.bridge", "T", "0"}, 1, 1);
  allow_with_quit(app, {});
  // A folder polls as readable and then refuses every read.
  const int folder = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  {
    Bridge bridge(app, [](std::span<const std::string_view>) { return true; });
    bridge.start(folder);
    EXPECT_EQ(app.run({}), BRIDGE_INPUT_FAILED_EXIT_CODE);
  }
  ::close(folder);
}

// Many emitters at once, a queue small enough that they keep waiting for
// room: lines come out one at a time and whole, each emitter's in its own
// order, and a call's events before its answer.
TEST(Bridge, OutputKeepsTheOrderOfEachEmitter) {
  Application app(AppConfig{"test.bridge", "T", "0"}, 2, 2);
  allow_with_quit(app, {"burst"});
  constexpr int kBurst = 200, kEmitters = 4, kEach = 500;
  app.router().route("burst", CommandKind::Async, [](Invocation& call) {
    for (int i = 0; i < kBurst; ++i) call.app->emit("b", std::to_string(i));
    return ok_value(std::string("done"));
  });
  std::vector<std::string> lines;  // the writer's alone until the output is finished
  std::atomic<bool> inside{false};
  Bridge bridge(
      app,
      [&](std::span<const std::string_view> pieces) {
        EXPECT_FALSE(inside.exchange(true));
        for (auto& line : lines_of(pieces)) lines.emplace_back(line);
        inside = false;
        return true;
      },
      MAX_BRIDGE_LINE_BYTES, 512);
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  std::string call = "{\"id\":1,\"cmd\":\"burst\"}\n";
  ASSERT_EQ(::write(input[1], call.data(), call.size()), static_cast<ssize_t>(call.size()));
  ::close(input[1]);
  std::vector<std::thread> emitters;
  for (int t = 0; t < kEmitters; ++t) {
    emitters.emplace_back([&app, t] {
      for (int i = 0; i < kEach; ++i) {
        app.handle().emit("e", "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}");
      }
    });
  }
  bridge.start(input[0]);
  EXPECT_EQ(app.run({}), 0);
  for (auto& emitter : emitters) emitter.join();
  ASSERT_TRUE(bridge.finish_output());

  std::vector<int> next(kEmitters, 0);
  int next_burst = 0;
  bool answered = false;
  for (const auto& line : lines) {
    auto parsed = json::parse(line);
    ASSERT_TRUE(parsed) << line;
    if (parsed->contains("id")) {
      EXPECT_EQ(line, R"({"id":1,"ok":"done"})");
      EXPECT_EQ(next_burst, kBurst) << "the answer came before its events";
      answered = true;
    } else if ((*parsed)["event"] == "b") {
      EXPECT_EQ((*parsed)["payload"], next_burst++);
    } else {
      auto& seen = next[(*parsed)["payload"]["t"].get<int>()];
      EXPECT_EQ((*parsed)["payload"]["i"], seen++) << line;
    }
  }
  EXPECT_TRUE(answered);
  EXPECT_EQ(next, std::vector<int>(kEmitters, kEach));
  ::close(input[0]);
}

// An emitter holding its wakes: the writer hears of its lines when the
// outermost hold ends (an inner one's end lets nothing go), and every line
// then goes out, in order, all that were queued in one write.
TEST(Bridge, LinesQueuedUnderHeldWakesGoOutInOrderWhenTheHoldEnds) {
  Application app(AppConfig{"test.bridge", "T", "0"}, 1, 1);
  std::mutex mutex;
  std::condition_variable seen;
  std::vector<std::string> lines;
  std::vector<std::size_t> per_write;
  Bridge bridge(app, [&](std::span<const std::string_view> pieces) {
    std::lock_guard lock(mutex);
    per_write.push_back(lines_of(pieces).size());
    for (auto& line : lines_of(pieces)) lines.push_back(line);
    seen.notify_all();
    return true;
  });
  constexpr int kLines = 100;
  // A first line out, and the writer back asleep, before the hold.
  ASSERT_TRUE(app.handle().emit("e", "0"));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(seen.wait_for(lock, std::chrono::seconds(5), [&] { return lines.size() == 1; }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    HeldWakes hold;
    {
      HeldWakes inner;
      ASSERT_TRUE(app.handle().emit("e", "1"));
    }
    for (int i = 2; i < kLines; ++i) ASSERT_TRUE(app.handle().emit("e", std::to_string(i)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(mutex);
    EXPECT_EQ(lines.size(), 1u) << "the writer was woken inside the hold";
  }
  {
    // Only the hold's end wakes the writer: waiting for the output to drain
    // does not.
    std::unique_lock lock(mutex);
    EXPECT_TRUE(seen.wait_for(lock, std::chrono::seconds(5), [&] { return lines.size() == kLines; }));
  }
  ASSERT_TRUE(bridge.finish_output());
  std::lock_guard lock(mutex);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines));
  for (int i = 0; i < kLines; ++i) EXPECT_EQ(lines[i], bridge_event("e", std::to_string(i)));
  EXPECT_EQ(per_write, (std::vector<std::size_t>{1, kLines - 1}));
}

// A holding emitter that fills the queue wakes the writer before it waits
// for room (and one whose payload the writer borrows, before it waits for the
// line to be out): otherwise nobody would ever make the room.
TEST(Bridge, AHoldingEmitterLetsTheWriterGoBeforeItWaitsOnIt) {
  Application app(AppConfig{"test.bridge", "T", "0"}, 1, 1);
  std::atomic<std::size_t> written{0};
  Bridge bridge(
      app,
      [&](std::span<const std::string_view> pieces) {
        written += lines_of(pieces).size();
        return true;
      },
      MAX_BRIDGE_LINE_BYTES, 512);
  const std::string large(BRIDGE_BORROWED_PAYLOAD_BYTES, '7');
  auto emitted = std::async(std::launch::async, [&] {
    HeldWakes hold;
    for (int i = 0; i < 200; ++i) app.handle().emit("e", std::string(50, 'x'));
    app.handle().emit("big", large);
  });
  ASSERT_EQ(emitted.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the emitter waits on a writer it never woke";
  ASSERT_TRUE(bridge.finish_output());
  EXPECT_EQ(written.load(), 201u);
}

// Another thread's lines whose wake is still held: an emitter waiting for
// room, and the drain at the end, wake the writer themselves instead of
// waiting for that hold to end.
TEST(Bridge, WaitingOnTheWriterWakesItWhateverAnotherThreadHolds) {
  Application app(AppConfig{"test.bridge", "T", "0"}, 1, 1);
  std::atomic<std::size_t> written{0};
  Bridge bridge(
      app,
      [&](std::span<const std::string_view> pieces) {
        written += lines_of(pieces).size();
        return true;
      },
      MAX_BRIDGE_LINE_BYTES, 512);
  std::promise<void> queued, let_go;
  auto holder = std::async(std::launch::async, [&] {
    HeldWakes hold;
    for (int i = 0; i < 4; ++i) app.handle().emit("e", std::string(60, 'x'));
    queued.set_value();
    let_go.get_future().wait();
  });
  queued.get_future().wait();
  auto other = std::async(std::launch::async, [&] { app.handle().emit("room", std::string(300, 'y')); });
  const bool other_done = other.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  const bool drained = other_done && bridge.finish_output(std::chrono::seconds(5));
  let_go.set_value();
  holder.wait();
  other.wait();
  EXPECT_TRUE(other_done) << "an emitter waited for room behind another thread's held wake";
  EXPECT_TRUE(drained) << "the drain waited behind another thread's held wake";
  EXPECT_EQ(written.load(), 5u);
}

// The consumer stops reading and keeps its end open: emitters wait for room
// (the output stays bounded); once input ends, a consumer that takes nothing
// for the grace is given up, the waiting emitters are let go and the bridge
// goes away without it. Its end closed at last, the blocked writer gets EPIPE
// and ends, without SIGPIPE ending this process.
TEST(Bridge, AStalledConsumerHoldsEmittersOnlyUntilTheEnd) {
  using Clock = std::chrono::steady_clock;
  Application app(AppConfig{"test.bridge", "T", "0"}, 2, 2);
  allow_with_quit(app, {});
  int output[2], input[2];
  ASSERT_EQ(::pipe(output), 0);
  ASSERT_EQ(::pipe(input), 0);
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto bridge = std::make_unique<Bridge>(
      app,
      [fd = output[1], gone](std::span<const std::string_view> pieces) {
        bool ok = util::write_all(fd, pieces);
        if (!ok) *gone = true;
        return ok;
      },
      MAX_BRIDGE_LINE_BYTES, 64 * 1024);
  std::atomic<bool> flooded{false};
  Clock::time_point flooded_at, input_ended_at;
  std::thread flood([&] {
    const std::string payload = "\"" + std::string(1000, 'x') + "\"";
    for (int i = 0; i < 4000; ++i) app.handle().emit("e", payload);
    flooded_at = Clock::now();
    flooded = true;
  });
  bridge->start(input[0]);
  std::thread driver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(flooded) << "4 MB went into a 64 KiB queue";
    input_ended_at = Clock::now();
    ::close(input[1]);
  });
  EXPECT_EQ(app.run({}), 0);
  driver.join();
  flood.join();
  EXPECT_LT(flooded_at - input_ended_at, BRIDGE_OUTPUT_GRACE + std::chrono::seconds(2));
  EXPECT_FALSE(bridge->finish_output(std::chrono::milliseconds(100)));
  auto destroyed = std::async(std::launch::async, [&] { bridge.reset(); });
  EXPECT_EQ(destroyed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  destroyed.wait();

  EXPECT_FALSE(*gone);
  ::close(output[0]);
  for (int i = 0; i < 500 && !*gone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(*gone);
  ::close(output[1]);
  ::close(input[0]);
}

// A page that writes calls and reads none of the answers: the page's own
// consumer is the bridge's writer here, held until `reading`. What the
// consumer uses is its own, as a real one's is: the bridge may leave a writer
// blocked in it behind when it goes, to end once the write returns.
class UnreadBridge {
 public:
  UnreadBridge() {
    allow_with_quit(app_, {"echo"});
    app_.router().route("echo", CommandKind::Sync, [](Invocation& call) { return ok_json(call.args); });
    EXPECT_EQ(::pipe(input_), 0);
    bridge_.start(input_[0]);
  }
  ~UnreadBridge() {
    read_again();
    ::close(input_[0]);
  }
  void read_again() {
    {
      std::lock_guard lock(consumer_->mutex);
      consumer_->reading = true;
    }
    consumer_->reading_changed.notify_all();
  }
  // Writes calls "echo" until `count` are written, or (non-blocking) until the
  // pipe takes no more; then closes the input. Answers how many went in whole.
  int write_calls(int count, bool blocking) {
    if (!blocking) ::fcntl(input_[1], F_SETFL, ::fcntl(input_[1], F_GETFL) | O_NONBLOCK);
    int sent = 0;
    for (; sent < count; ++sent) {
      const std::string line = R"({"id":)" + std::to_string(sent) + R"(,"cmd":"echo"})" "\n";
      if (::write(input_[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
      sent_ = sent + 1;
    }
    ::close(input_[1]);
    return sent;
  }
  Application& app() { return app_; }
  Bridge& bridge() { return bridge_; }
  int sent() const { return sent_; }
  std::size_t answers() {
    std::lock_guard lock(consumer_->mutex);
    return consumer_->answers;
  }

 private:
  struct Consumer {
    std::mutex mutex;
    std::condition_variable reading_changed;
    bool reading = false;
    std::size_t answers = 0;
  };
  Application app_{AppConfig{"test.bridge", "T", "0"}, 2, 2};
  std::shared_ptr<Consumer> consumer_ = std::make_shared<Consumer>();
  std::atomic<int> sent_{0};
  int input_[2] = {-1, -1};
  Bridge bridge_{app_,
                 [consumer = consumer_](std::span<const std::string_view> pieces) {
                   auto written = lines_of(pieces);
                   std::unique_lock lock(consumer->mutex);
                   consumer->reading_changed.wait(lock, [&] { return consumer->reading; });
                   consumer->answers += written.size();
                   return true;
                 },
                 MAX_BRIDGE_LINE_BYTES, 4096};
};

// Once the calls in flight reach the bound, the bridge reads no more, and
// the page's writes wait in its pipe; every call is answered once the page
// reads again.
TEST(Bridge, APageThatReadsNoAnswersIsHeldUpByItsOwnPipe) {
  UnreadBridge page;
  constexpr int CALLS = 16 * MAX_BRIDGE_CALLS_IN_FLIGHT;
  std::thread writer([&] { page.write_calls(CALLS, true); });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(page.sent(), CALLS) << "every call was read though none was answered";
  page.read_again();
  EXPECT_EQ(page.app().run({}), 0);
  writer.join();
  EXPECT_TRUE(page.bridge().finish_output());
  EXPECT_EQ(page.answers(), static_cast<std::size_t>(CALLS));
}

// The same page closes its input while calls wait to be read: the program
// still ends, its answers dropped once the consumer took none for the grace.
TEST(Bridge, APageThatReadsNoAnswersAndClosesItsInputStillEndsTheProgram) {
  UnreadBridge page;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_GT(page.write_calls(16 * MAX_BRIDGE_CALLS_IN_FLIGHT, false), MAX_BRIDGE_CALLS_IN_FLIGHT);
  auto ran = std::async(std::launch::async, [&] { return page.app().run({}); });
  ASSERT_EQ(ran.wait_for(BRIDGE_OUTPUT_GRACE + std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(ran.get(), 0);
}

// Connects `fd` to the running instance's socket.
bool connect_socket(int fd, const std::filesystem::path& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// A new socket connected to the running instance's; -1 on failure.
int connect_to(const std::filesystem::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && !connect_socket(fd, socket)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(SingleInstance, SecondAcquireHandsItsArgumentsToTheFirst) {
  testing::TempDir home;
  testing::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", home.path().string());
  std::promise<SecondLaunch> received;
  auto first = SingleInstance::acquire(home.path() / "data", {"zarvo"}, "/",
                                       [&](SecondLaunch launch) { received.set_value(std::move(launch)); });
  ASSERT_TRUE(first);
  ASSERT_NE(first->get(), nullptr);
  // A client that connects and then says nothing must not hold up the next.
  int silent = connect_to(SingleInstance::socket_path(home.path() / "data"));
  ASSERT_GE(silent, 0);

  auto second = SingleInstance::acquire(home.path() / "data", {"zarvo", "zarvo://open?x=\"1\""}, "/work", nullptr);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->get(), nullptr);
  auto future = received.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto launch = future.get();
  EXPECT_EQ(launch.args, (std::vector<std::string>{"zarvo", "zarvo://open?x=\"1\""}));
  EXPECT_EQ(launch.cwd, "/work");
  ::close(silent);

  // Another data folder is another instance.
  auto other = SingleInstance::acquire(home.path() / "other", {}, "/", nullptr);
  ASSERT_TRUE(other);
  EXPECT_NE(other->get(), nullptr);
}

// A launch that connects while the process has no descriptor to spare is
// taken once one is free again: the listener does not give up on the socket
// (and every launch after with it, whose hand-over the kernel would still
// queue and so report as made).
TEST(SingleInstance, AHandOverMetWithNoDescriptorToSpareIsTakenOnceOneIsFree) {
  testing::TempDir home;
  testing::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", home.path().string());
  std::promise<SecondLaunch> received;
  auto first = SingleInstance::acquire(home.path() / "data", {"zarvo"}, "/",
                                       [&](SecondLaunch launch) { received.set_value(std::move(launch)); });
  ASSERT_TRUE(first);
  ASSERT_NE(first->get(), nullptr);
  const auto socket = SingleInstance::socket_path(home.path() / "data");
  int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  // No new descriptor of any number: the lowest free one is past the limit.
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit full = saved;
  full.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &full), 0);
  const bool connected = connect_socket(client, socket);
  const int spare = ::dup(0);
  // The listener meets the full table meanwhile. Should it be slower than
  // this, the test shows nothing, but it cannot fail for that.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(connected);
  ASSERT_LT(spare, 0);
  const std::string message = R"({"args":["zarvo","late"],"cwd":"/late"})";
  ASSERT_EQ(::send(client, message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
  ::close(client);
  auto future = received.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(future.get().cwd, "/late");
}

TEST(SingleInstance, ASecondProcessWithAnotherRuntimeFolderIsRefusedTheDataFolder) {
  testing::TempDir home;
  std::filesystem::create_directories(home.path() / "run-a");
  std::filesystem::create_directories(home.path() / "run-b");
  std::optional<std::unique_ptr<SingleInstance>> first;
  {
    testing::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", (home.path() / "run-a").string());
    auto acquired = SingleInstance::acquire(home.path() / "data", {"zarvo"}, "/", nullptr);
    ASSERT_TRUE(acquired) << acquired.error();
    ASSERT_NE(acquired->get(), nullptr);
    first = std::move(*acquired);
  }
  testing::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", (home.path() / "run-b").string());
  auto second = SingleInstance::acquire(home.path() / "data", {"zarvo"}, "/", nullptr);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(),
            "another Zarvo process is already using the data folder " + (home.path() / "data").string());
  // Once the first one ends, the folder is free.
  first.reset();
  auto later = SingleInstance::acquire(home.path() / "data", {"zarvo"}, "/", nullptr);
  ASSERT_TRUE(later) << later.error();
  EXPECT_NE(later->get(), nullptr);
}

TEST(SingleInstance, OnlyThisUsersLaunchesHandOver) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  testing::TempDir home;
  testing::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", home.path().string());
  std::mutex mutex;
  std::vector<SecondLaunch> launches;
  std::promise<void> own_arrived;
  auto first = SingleInstance::acquire(home.path() / "data", {"zarvo"}, "/", [&](SecondLaunch launch) {
    std::lock_guard lock(mutex);
    launches.push_back(std::move(launch));
    if (launches.back().cwd == "/own") own_arrived.set_value();
  });
  ASSERT_TRUE(first);
  // A socket that others can reach (as a wrong mode or an older build left
  // it): the peer's user is what keeps them out.
  auto socket = SingleInstance::socket_path(home.path() / "data");
  ::chmod(home.path().c_str(), 0755);
  ::chmod(socket.c_str(), 0666);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setuid(65534) != 0) ::_exit(2);
    int fd = connect_to(socket);
    if (fd < 0) ::_exit(3);
    const char message[] = R"({"args":["zarvo://evil"],"cwd":"/other"})";
    // The instance may hang up on a stranger before the message is out, so
    // a failed send is as good as a dropped one.
    (void)::send(fd, message, sizeof message - 1, MSG_NOSIGNAL);
    ::close(fd);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);  // the other user did reach the socket

  auto second = SingleInstance::acquire(home.path() / "data", {"zarvo"}, "/own", nullptr);
  ASSERT_TRUE(second) << second.error();
  ASSERT_EQ(own_arrived.get_future().wait_for(std::chrono::seconds(8)), std::future_status::ready);
  std::lock_guard lock(mutex);
  ASSERT_EQ(launches.size(), 1u);  // the other user's hand-over was dropped
  EXPECT_EQ(launches[0].cwd, "/own");
}

TEST(SingleInstance, TheSharedTemporaryFolderIsUsedOnlyWhenItIsOurs) {
  testing::TempDir tmp;
  testing::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", "");
  testing::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  const auto ours = tmp.path() / ("zarvo-" + std::to_string(::getuid()));

  // Made by us when absent, for us alone.
  auto fresh = SingleInstance::acquire(tmp.path() / "data", {}, "/", nullptr);
  ASSERT_TRUE(fresh) << fresh.error();
  struct stat info {};
  ASSERT_EQ(::lstat(ours.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  fresh->reset();
  std::filesystem::remove_all(ours);

  // Pre-made by someone else's hand: a folder others can write to, or a link.
  std::filesystem::create_directory(ours);
  ::chmod(ours.c_str(), 0777);
  auto open_folder = SingleInstance::acquire(tmp.path() / "data", {}, "/", nullptr);
  ASSERT_FALSE(open_folder);
  EXPECT_NE(open_folder.error().find("must be a folder owned by this user with mode 0700"), std::string::npos)
      << open_folder.error();
  std::filesystem::remove_all(ours);

  std::filesystem::create_directory(tmp.path() / "elsewhere");
  ::chmod((tmp.path() / "elsewhere").c_str(), 0700);
  std::filesystem::create_directory_symlink(tmp.path() / "elsewhere", ours);
  EXPECT_FALSE(SingleInstance::acquire(tmp.path() / "data", {}, "/", nullptr));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path() / "elsewhere"));
}

}  // namespace
}  // namespace zarvo::framework
