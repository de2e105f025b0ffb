#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "dev_log_test_support.h"
#include "dev_logger/dev_log_entry.h"
#include "dev_logger/dev_log_queries.h"
#include "framework/app_handle.h"
#include "framework/application.h"
#include "framework/held_wakes.h"
#include "json/json.h"

namespace zarvo::dev_logger {
namespace {

namespace fs = std::filesystem;

DevLogEntry entry_titled(std::string title) {
  return new_dev_log_entry_owned(DevLogLevel::Info, DevLogCategory::Storage, std::move(title), dev_log_elapsed_ms());
}

bool digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

TEST(DevLogEntry, NewEntryHasIdUtcMillisTimestampAndNullMetadata) {
  auto entry = new_dev_log_entry(DevLogLevel::Warn, DevLogCategory::Network, "t", 7);
  ASSERT_EQ(entry.id.size(), 36u);
  EXPECT_EQ(entry.id[14], '4');
  const auto& ts = entry.timestamp;  // 2026-12-16T14:03:22.123Z
  ASSERT_EQ(ts.size(), 24u) << ts;
  EXPECT_TRUE(digits(ts.substr(0, 4)) && ts[4] == '-' && ts[10] == 'T' && ts[19] == '.' && digits(ts.substr(20, 3)) &&
              ts[23] == 'Z')
      << ts;
  EXPECT_TRUE(entry.metadata.is_null());
  EXPECT_NE(new_dev_log_entry(DevLogLevel::Warn, DevLogCategory::Network, "t", 7).id, entry.id);
}

TEST(DevLogEntry, JsonFormHasDeclaredKeyOrderAndOmitsEmptyFields) {
  auto entry = new_dev_log_entry(DevLogLevel::Warn, DevLogCategory::Storage, "T", 5);
  entry.id = "x";
  entry.timestamp = "t";
  EXPECT_EQ(
      dev_log_entry_json(entry),
      R"({"id":"x","timestamp":"t","elapsed_ms":5,"level":"warn","category":"storage","title":"T","metadata":null})");
  entry.conversation_id = "c";
  entry.message_id = "m";
  entry.agent_id = "a";
  entry.parent_id = "p";
  entry.metadata = json::Json{{"z", 1}, {"a", {{"y", true}, {"b", nullptr}}}};
  entry.payload = "body";
  entry.duration_ms = 9;
  EXPECT_EQ(dev_log_entry_json(entry),
            R"({"id":"x","timestamp":"t","elapsed_ms":5,"level":"warn","category":"storage","conversation_id":"c",)"
            R"("message_id":"m","agent_id":"a","parent_id":"p","title":"T","metadata":{"a":{"b":null,"y":true},"z":1},)"
            R"("payload":"body","duration_ms":9})");
  EXPECT_EQ(dev_log_entry_json(entry, false),
            R"({"id":"x","timestamp":"t","elapsed_ms":5,"level":"warn","category":"storage","conversation_id":"c",)"
            R"("message_id":"m","agent_id":"a","parent_id":"p","title":"T","metadata":{"a":{"b":null,"y":true},"z":1},)"
            R"("duration_ms":9})");
}

TEST(DevLogEntry, LevelsAndCategoriesReadOnlyExactLowerCaseTexts) {
  EXPECT_EQ(parse_dev_log_level("warn"), DevLogLevel::Warn);
  EXPECT_EQ(parse_dev_log_category("delegation"), DevLogCategory::Delegation);
  for (auto text : {"Warn", "warning", " warn", "WARN", ""}) EXPECT_FALSE(parse_dev_log_level(text)) << text;
  for (auto text : {"Provider", "ui", "provider "}) EXPECT_FALSE(parse_dev_log_category(text)) << text;
}

TEST(DevLogStore, PushWithoutLogIsDiscarded) {
  install_dev_logger(nullptr);
  auto entry = entry_titled("lost");
  std::string id = entry.id;
  push_dev_log_entry(std::move(entry));
  EXPECT_FALSE(find_dev_log_entry(id));
  EXPECT_FALSE(dev_log_stats());
  EXPECT_FALSE(dev_log_file_path());
  clear_dev_logs();  // nothing to clear, no failure
}

TEST(DevLogStore, EntryReachesFileListenerAndBufferInOrder) {
  ScopedDevLog log(true);
  auto first = entry_titled("first");
  first.payload = "secret body";
  push_dev_log_entry(std::move(first));
  push_dev_log_entry(entry_titled("second"));

  auto lines = file_lines(log.session_file());
  ASSERT_EQ(lines.size(), 2u);
  auto entries = log.entries();
  ASSERT_EQ(entries.size(), 2u);
  ASSERT_EQ(log.events().size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(lines[i], dev_log_entry_json(*entries[i]));
    EXPECT_EQ(log.events()[i], dev_log_entry_json(*entries[i], false));
  }
  EXPECT_NE(lines[0].find(R"("payload":"secret body")"), std::string::npos);
  EXPECT_EQ(log.events()[0].find("payload"), std::string::npos);
}

// A provider address with credentials of its own: neither its user info nor
// its secret parameters reach the buffer, the page's event, the session file
// or an export, whether in the title, the payload or the metadata.
TEST(DevLogStore, CredentialsInsideUrlsReachNoCopyOfTheEntry) {
  ScopedDevLog log(true);
  const std::string url = "http://alice:Pw0rd@host/v1?api-key=qtok7&sig=s1gn&v=2";
  const std::string masked = "http://[REDACTED]@host/v1?api-key=[REDACTED]&sig=[REDACTED]&v=2";
  auto entry = entry_titled("[REQUEST] custom " + url);
  entry.payload = R"({"url":")" + url + "\"}";
  entry.metadata = json::Json{{"endpoint", url}};
  push_dev_log_entry(std::move(entry));
  auto exported = export_dev_logs(log.dir() / "export.json", std::nullopt);
  ASSERT_TRUE(exported) << exported.error();

  auto entries = log.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]->title, "[REQUEST] custom " + masked);
  ASSERT_TRUE(entries[0]->payload);
  EXPECT_EQ(*entries[0]->payload, R"({"url":")" + masked + "\"}");
  EXPECT_EQ(entries[0]->metadata, (json::Json{{"endpoint", masked}}));
  std::vector<std::string> copies = file_lines(log.session_file());
  copies.insert(copies.end(), log.events().begin(), log.events().end());
  copies.push_back(testing::read_file(log.dir() / "export.json"));
  ASSERT_EQ(copies.size(), 3u);
  for (const auto& copy : copies) {
    EXPECT_NE(copy.find(masked), std::string::npos) << copy;
    for (const char* secret : {"Pw0rd", "alice", "qtok7", "s1gn"}) EXPECT_EQ(copy.find(secret), std::string::npos) << copy;
  }
}

TEST(DevLogStore, PayloadIsCutAtTheByteLimitOnACharacterBoundary) {
  ScopedDevLog log(true);
  const std::string suffix101 = "... [truncated, 102401 bytes total]";
  struct Cut {
    std::string payload;
    std::string expected;
  };
  std::vector<Cut> cases = {
      {std::string(102400, 'a'), std::string(102400, 'a')},
      {std::string(102401, 'a'), std::string(102400, 'a') + suffix101},
      // "é" takes bytes 102400 and 102401 (1-based): it is dropped whole.
      {std::string(102399, 'a') + "\xc3\xa9", std::string(102399, 'a') + suffix101},
  };
  for (const auto& c : cases) {
    auto entry = entry_titled("big");
    entry.payload = c.payload;
    push_dev_log_entry(std::move(entry));
    EXPECT_EQ(log.last().payload, c.expected);
  }
  auto lines = file_lines(log.session_file());
  ASSERT_EQ(lines.size(), 3u);
  auto parsed = json::parse(lines[1]);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["payload"], cases[1].expected);
}

TEST(DevLogStore, RingKeepsTheNewest50000WhileTheFileKeepsAll) {
  ScopedDevLog log(true);
  push_dev_log_entry(entry_titled("start"));
  for (int i = 0; i < 50000; ++i) push_dev_log_entry(entry_titled("e" + std::to_string(i)));
  auto entries = log.entries();
  ASSERT_EQ(entries.size(), DEV_LOG_BUFFER_CAPACITY);
  EXPECT_EQ(entries.front()->title, "e0");
  EXPECT_EQ(entries.back()->title, "e49999");
  EXPECT_EQ(file_lines(log.session_file()).size(), 50001u);
  push_dev_log_entry(entry_titled("one more"));
  EXPECT_EQ(log.entries().front()->title, "e1");
  auto stats = dev_log_stats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->buffer_used, 50000u);
  EXPECT_EQ(stats->total_entries, 50000u);
}

TEST(DevLogStore, ClearEmptiesBufferAndFileAndLogGoesOn) {
  ScopedDevLog log(true);
  push_dev_log_entry(entry_titled("before"));
  clear_dev_logs();
  EXPECT_TRUE(log.entries().empty());
  EXPECT_EQ(testing::read_file(log.session_file()), "");
  push_dev_log_entry(entry_titled("after"));
  auto lines = file_lines(log.session_file());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("title":"after")"), std::string::npos);
  ASSERT_EQ(log.entries().size(), 1u);
}

// A thread holding its wakes (a stream handing over a read's events): its
// flush wakes the writer instead of waiting forever, and a clear that comes in
// the same batch as the entries before it still leaves the file empty.
TEST(DevLogStore, UnderHeldWakesAFlushWakesTheWriterAndAClearInTheBatchEmptiesTheFile) {
  ScopedDevLog log(true);
  framework::HeldWakes hold;
  push_dev_log_entry(entry_titled("a"));
  push_dev_log_entry(entry_titled("b"));
  clear_dev_logs();
  push_dev_log_entry(entry_titled("after"));
  auto lines = file_lines(log.session_file());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("title":"after")"), std::string::npos);
  EXPECT_EQ(log.events().size(), 3u);
  EXPECT_EQ(log.titles(), std::vector<std::string>{"after"});
}

// An entry whose wake another thread still holds: a flush wakes the writer
// itself rather than wait for that hold to end.
TEST(DevLogStore, AFlushDoesNotWaitForAnotherThreadsHeldWake) {
  ScopedDevLog log(true);
  std::promise<void> pushed, let_go;
  std::thread holder([&] {
    framework::HeldWakes hold;
    push_dev_log_entry(entry_titled("held"));
    pushed.set_value();
    let_go.get_future().wait();
  });
  pushed.get_future().wait();
  auto flushed = std::async(std::launch::async, [] { flush_dev_log(); });
  const bool done = flushed.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  let_go.set_value();
  holder.join();
  flushed.wait();
  ASSERT_TRUE(done) << "the flush waited behind another thread's held wake";
  EXPECT_EQ(file_lines(log.session_file()).size(), 1u);
}

// Whole entries and bare titles (short, and past the room kept inline) from
// several threads: one order in the ring, the file and the events, each
// thread's own order kept, and a title's entry made as a whole one is.
TEST(DevLogStore, ConcurrentPushesKeepOneOrderEverywhere) {
  ScopedDevLog log(true);
  const std::string long_tail(DevLogger::Intake::INLINE_TITLE, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &long_tail] {
      for (int i = 0; i < 500; ++i) {
        std::string title = std::to_string(t) + ":" + std::to_string(i);
        if (t % 3 == 0) push_dev_log_entry(entry_titled(std::move(title)));
        else if (t % 3 == 1) push_dev_log(DevLogLevel::Debug, DevLogCategory::Provider, title + " sk-" + long_tail);
        else push_dev_log(DevLogLevel::Debug, DevLogCategory::Provider, title);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto entries = log.entries();
  auto lines = file_lines(log.session_file());
  ASSERT_EQ(entries.size(), 4000u);
  ASSERT_EQ(lines.size(), 4000u);
  ASSERT_EQ(log.events().size(), 4000u);
  std::map<int, int> next;  // per thread, pushes keep their own order
  for (std::size_t i = 0; i < entries.size(); ++i) {
    ASSERT_EQ(lines[i], dev_log_entry_json(*entries[i]));
    ASSERT_EQ(log.events()[i], dev_log_entry_json(*entries[i], false));
    auto colon = entries[i]->title.find(':');
    int t = std::stoi(entries[i]->title.substr(0, colon));
    EXPECT_EQ(std::stoi(entries[i]->title.substr(colon + 1)), next[t]++);
    const auto& e = *entries[i];
    if (t % 3 == 0) continue;
    // As new_dev_log_entry makes it, and redacted as any entry.
    const auto made = new_dev_log_entry(DevLogLevel::Debug, DevLogCategory::Provider, "", 0);
    EXPECT_EQ(e.id.size(), made.id.size());
    EXPECT_EQ(e.timestamp.size(), made.timestamp.size());
    EXPECT_EQ(e.timestamp.substr(0, 4), made.timestamp.substr(0, 4));
    EXPECT_NE(e.id, i > 0 ? entries[i - 1]->id : std::string());
    EXPECT_EQ(e.level, DevLogLevel::Debug);
    EXPECT_EQ(e.category, DevLogCategory::Provider);
    EXPECT_LE(e.elapsed_ms, dev_log_elapsed_ms());
    if (t % 3 == 1) {
      EXPECT_TRUE(e.title.ends_with(" sk-...xxxx")) << e.title;
    }
  }
}

TEST(DevLogStore, OpeningASessionDeletesOnlyEarlierSessionFiles) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "logs" / "session-folder.jsonl");
  for (auto name : {"session-2020-01-01_00-00-00.jsonl", "notes.txt", "session-x.json", "old.jsonl"}) {
    std::ofstream(dir.path() / "logs" / name) << "x";
  }
  auto logger = new_dev_logger();
  ASSERT_TRUE(open_session_file(*logger, dir.path()));
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path() / "logs")) names.insert(e.path().filename().string());
  std::string session = logger->session_file_path()->filename().string();
  EXPECT_EQ(names,
            (std::set<std::string>{"session-folder.jsonl", "notes.txt", "session-x.json", "old.jsonl", session}));
  // session-YYYY-MM-DD_HH-MM-SS.jsonl
  ASSERT_EQ(session.size(), 33u);
  EXPECT_TRUE(session.starts_with("session-") && session.ends_with(".jsonl") && session[18] == '_');
}

// Names in a folder, sorted, with each file's content.
std::map<std::string, std::string> folder_files(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename().string()] = testing::read_file(e.path());
  return out;
}

// A link planted where the logs folder goes (by code run in the sandbox,
// say) points outside the data folder: the session neither deletes the
// session files there nor writes its entries there.
TEST(DevLogStore, ALinkInPlaceOfTheLogsFolderIsNotFollowed) {
  testing::TempDir dir;
  testing::TempDir outside;
  std::ofstream(outside.path() / "session-2020-01-01_00-00-00.jsonl") << "someone else's";
  fs::create_directory_symlink(outside.path(), dir.path() / "logs");
  auto logger = new_dev_logger();
  auto opened = open_session_file(*logger, dir.path());
  EXPECT_EQ(opened ? std::string("opened") : opened.error(), "Failed to create logs dir: Too many levels of symbolic links");
  EXPECT_EQ(folder_files(outside.path()),
            (std::map<std::string, std::string>{{"session-2020-01-01_00-00-00.jsonl", "someone else's"}}));
}

// The same link swapped in once the session runs: a clear empties the
// session's own file and the log goes on in it.
TEST(DevLogStore, AClearAfterTheLogsFolderIsSwappedForALinkStaysInTheSessionsFolder) {
  ScopedDevLog log(true);
  testing::TempDir outside;
  push_dev_log_entry(entry_titled("before"));
  const fs::path moved = log.dir() / "logs.moved";
  const std::string name = log.session_file().filename().string();
  fs::rename(log.dir() / "logs", moved);
  fs::create_directory_symlink(outside.path(), log.dir() / "logs");
  clear_dev_logs();
  push_dev_log_entry(entry_titled("after"));
  flush_dev_log();
  EXPECT_EQ(folder_files(outside.path()), (std::map<std::string, std::string>{}));
  auto lines = file_lines(moved / name);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("title":"after")"), std::string::npos) << lines[0];
}

TEST(DevLogStore, SessionFileFailuresAreReported) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  auto logger = new_dev_logger();
  auto opened = open_session_file(*logger, dir.path() / "file");
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().starts_with("Failed to create logs dir: ")) << opened.error();
}

TEST(DevLogStore, InitStartsTheSessionWithItsFirstEntryAndEvent) {
  testing::TempDir home;
  testing::ScopedEnv data("XDG_DATA_HOME", home.path().string());
  framework::Application app(framework::AppConfig{"test.devlog", "Zarvo", "0"}, 1, 1);
  std::vector<std::pair<std::string, std::string>> events;
  app.handle().listen([&](std::string_view name, std::string_view payload) {
    events.emplace_back(std::string(name), std::string(payload));
  });
  ASSERT_TRUE(init_dev_logger(app.handle(), false));
  push_dev_log_entry(entry_titled("next"));
  auto path = dev_log_file_path();
  install_dev_logger(nullptr);  // before the application goes away

  ASSERT_TRUE(path);
  EXPECT_EQ(fs::path(*path).parent_path(), home.path() / "test.devlog" / "logs");
  auto lines = file_lines(*path);
  ASSERT_EQ(lines.size(), 2u);
  auto first = json::parse(lines[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["level"], "info");
  EXPECT_EQ((*first)["category"], "system");
  EXPECT_EQ((*first)["title"], "Developer logger initialized");
  EXPECT_EQ(json::dump((*first)["metadata"]), R"({"buffer_capacity":50000,"event_type":"app_start"})");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "dev-log");
  EXPECT_EQ(events[0].second, lines[0]);
}

TEST(DevLogStore, InitFailsWithoutADataFolder) {
  testing::ScopedEnv data("XDG_DATA_HOME", "");
  testing::ScopedEnv home("HOME", "");
  framework::Application app(framework::AppConfig{"test.devlog", "Zarvo", "0"}, 1, 1);
  auto started = init_dev_logger(app.handle(), false);
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("Failed to get app data dir: ")) << started.error();
}

}  // namespace
}  // namespace zarvo::dev_logger

namespace zarvo::dev_logger {
namespace {

TEST(DevLogStore, AStalledListenerDoesNotHoldUpThreadsThatLog) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> heard{0};
  auto logger = new_dev_logger();
  logger->set_listener([&](const DevLogEntry&, std::string_view) {
    released.wait();  // a reader of the event stream that has stopped reading
    ++heard;
  });
  install_dev_logger(std::move(logger));

  auto pushes = std::async(std::launch::async, [] {
    for (int i = 0; i < 3; ++i) push_dev_log_entry(entry_titled("e" + std::to_string(i)));
  });
  bool returned = pushes.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  std::size_t held = 0;
  read_dev_logger([&](const DevLogger* log) { held = log->size(); });
  release.set_value();
  EXPECT_TRUE(returned) << "push waited for the listener";
  EXPECT_EQ(held, 3u);
  flush_dev_log();
  EXPECT_EQ(heard.load(), 3);
  install_dev_logger(nullptr);
}

}  // namespace
}  // namespace zarvo::dev_logger
