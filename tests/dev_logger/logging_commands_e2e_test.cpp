// The log commands and the start-up entries through a real `zarvo --headless`.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "json/json.h"
#include "support/bridge_process.h"
#include "support/temp_dir.h"

namespace zarvo::dev_logger {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::BridgeProcess;

std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::string text = testing::read_file(path);
  for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

std::vector<Json> dev_log_events(BridgeProcess& zarvo) {
  std::vector<Json> out;
  for (const auto& e : zarvo.events()) {
    if (e["event"] == "dev-log") out.push_back(e["payload"]);
  }
  return out;
}

std::vector<fs::path> session_files(const fs::path& logs) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(logs)) out.push_back(e.path());
  return out;
}

TEST(LoggingE2E, StartWritesTheFirstEntriesToFileAndPage) {
  testing::TempDir home;
  BridgeProcess zarvo(home.path());
  auto path_answer = zarvo.call("dev_get_log_file_path");
  ASSERT_TRUE(path_answer["ok"].is_string()) << path_answer;
  fs::path path = path_answer["ok"].get<std::string>();
  EXPECT_EQ(path.parent_path().filename(), "logs");
  EXPECT_TRUE(path.string().starts_with((home.path() / "data").string())) << path;

  auto events = dev_log_events(zarvo);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0]["title"], "Developer logger initialized");
  EXPECT_EQ(json::dump(events[0]["metadata"]), R"({"buffer_capacity":50000,"event_type":"app_start"})");
  EXPECT_EQ(events[1]["title"], "Zarvo app started");
  EXPECT_EQ(events[1]["level"], "info");
  EXPECT_EQ(events[1]["category"], "system");
  EXPECT_EQ(json::dump(events[1]["metadata"]),
            R"({"app_version":"0.0.0","event_type":"app_start","platform":"linux"})");

  auto lines = lines_of(path);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(json::parse(lines[0]).value(), events[0]);
  EXPECT_EQ(json::parse(lines[1]).value(), events[1]);
  // The category logger writes nothing, not even folders, into the working folder.
  EXPECT_FALSE(fs::exists(home.path() / ".cursor"));
}

TEST(LoggingE2E, PageEntriesQueriesStatsExportAndClear) {
  testing::TempDir home;
  BridgeProcess zarvo(home.path());
  auto one = zarvo.call("dev_log_from_frontend", {{"params",
                                                   {{"level", "WARN"},
                                                    {"category", "ui"},
                                                    {"title", "from page"},
                                                    {"payload", std::string(102401, 'p')},
                                                    {"conversationId", "c1"}}}});
  ASSERT_TRUE(one["ok"].is_string()) << one;
  std::string id = one["ok"];
  auto entry = zarvo.call("dev_get_log_entry", {{"id", id}})["ok"];
  EXPECT_EQ(entry["level"], "info");
  EXPECT_EQ(entry["category"], "system");
  EXPECT_EQ(entry["conversation_id"], "c1");
  EXPECT_EQ(entry["payload"], std::string(102400, 'p') + "... [truncated, 102401 bytes total]");
  // The log's writer sends the live event from its own thread: it may come
  // after the answer, and after other entries.
  auto live = zarvo.wait_event_where("dev-log", [&](const Json& payload) { return payload["id"] == id; });
  ASSERT_TRUE(live);
  EXPECT_FALSE((*live)["payload"].contains("payload"));

  auto batch =
      zarvo.call("dev_log_batch_from_frontend",
                 {{"logs", Json::array({Json::array({"error", "mcp", "batch 1"}),
                                        {{"level", "debug"}, {"category", "provider"}, {"title", "Batch 2"}},
                                        {{"level", "info"}, {"category", "storage"}, {"title", "batch 3"}}})}});
  ASSERT_EQ(batch["ok"].size(), 3u) << batch;
  auto found = zarvo.call("dev_get_logs", {{"query", {{"search", "BATCH"}}}})["ok"];
  ASSERT_EQ(found.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(found[i]["id"], batch["ok"][i]);
  EXPECT_EQ(zarvo.call("dev_get_logs", {{"query", {{"categories", {"mcp"}}, {"levels", {"error"}}}}})["ok"].size(), 1u);
  EXPECT_EQ(zarvo.call("dev_get_logs", {{"query", nullptr}})["ok"].size(), 6u);

  auto stats = zarvo.call("dev_get_log_stats")["ok"];
  EXPECT_EQ(stats["total_entries"], 6);
  EXPECT_EQ(stats["entries_by_category"]["system"], 3);
  auto cache = zarvo.call("dev_get_prompt_cache_stats", {{"conversationId", "c1"}})["ok"];
  EXPECT_EQ(cache["requests"], 0);
  EXPECT_EQ(cache["by_provider"], Json::array());

  auto exported = zarvo.call("dev_export_logs",
                             {{"path", (home.path() / "export.json").string()}, {"categories", {"provider", "mcp"}}});
  EXPECT_EQ(exported["ok"], 2) << exported;
  auto written = json::parse(testing::read_file(home.path() / "export.json"));
  ASSERT_TRUE(written);
  EXPECT_EQ((*written)[0]["title"], "batch 1");
  auto failed = zarvo.call("dev_export_logs", {{"path", (home.path() / "no" / "x.json").string()}});
  ASSERT_TRUE(failed["error"].is_string()) << failed;
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("Failed to write logs to file: ")) << failed;

  fs::path path = zarvo.call("dev_get_log_file_path")["ok"].get<std::string>();
  EXPECT_EQ(lines_of(path).size(), 6u);
  EXPECT_EQ(zarvo.call("dev_clear_logs")["ok"], nullptr);
  EXPECT_EQ(zarvo.call("dev_get_logs")["ok"], Json::array());
  EXPECT_EQ(testing::read_file(path), "");
  EXPECT_EQ(zarvo.call("dev_get_log_entry", {{"id", id}})["ok"], nullptr);
}

TEST(LoggingE2E, ArgumentErrorsAndTheCategoryLoggerCommands) {
  testing::TempDir home;
  BridgeProcess zarvo(home.path());
  struct Case {
    const char* command;
    Json args;
    Json expected;  // the answer's "ok", or a string for its "error"
    bool error;
  };
  std::vector<Case> cases = {
      {"dev_get_log_entry", Json::object(),
       "invalid args `id` for command `dev_get_log_entry`: command dev_get_log_entry missing required key id", true},
      {"dev_log_from_frontend",
       {{"params", {{"level", "info"}, {"title", "t"}}}},
       "invalid args `params` for command `dev_log_from_frontend`: missing field `category`",
       true},
      {"dev_log_from_frontend",
       {{"params", {{"level", "info"}, {"category", "mcp"}, {"title", "t"}, {"durationMs", -1}}}},
       "invalid args `params` for command `dev_log_from_frontend`: invalid value: integer `-1`, expected u64",
       true},
      {"dev_get_logs",
       {{"query", {{"limit", -1}}}},
       "invalid args `query` for command `dev_get_logs`: invalid value: integer `-1`, expected u64",
       true},
      {"dev_export_logs", Json::object(),
       "invalid args `path` for command `dev_export_logs`: command dev_export_logs missing required key path", true},
      {"log_to_file",
       {{"level", "warn"}, {"logType", "db"}, {"message", "m"}},
       "invalid args `level` for command `log_to_file`: unknown variant `warn`, expected one of `debug`, `info`, "
       "`warning`, `error`",
       true},
      {"log_to_file",
       {{"level", "warning"}, {"logType", "database"}, {"message", "m"}},
       "invalid args `logType` for command `log_to_file`: unknown variant `database`, expected one of `system`, "
       "`flow`, "
       "`request`, `response`, `db`, `embedding`, `perf`, `error`, `chat`, `image`, `tts`, `mcp`, `mcp-sampling`, "
       "`audio`, `naming`, `memory`, `prompt`",
       true},
      {"log_to_file",
       {{"level", "warning"}, {"logType", "db"}},
       "invalid args `message` for command `log_to_file`: command log_to_file missing required key message",
       true},
      {"log_to_file",
       {{"level", "warning"}, {"logType", "db"}, {"message", "m"}, {"context", nullptr}},
       nullptr,
       false},
      {"flush_logs", Json::object(), nullptr, false},
  };
  for (const auto& c : cases) {
    auto answer = zarvo.call(c.command, c.args);
    if (c.error) {
      EXPECT_EQ(answer["error"], c.expected) << c.command << " " << answer;
    } else {
      ASSERT_TRUE(answer.contains("ok")) << c.command << " " << answer;
      EXPECT_EQ(answer["ok"], c.expected) << c.command;
    }
  }
  EXPECT_FALSE(fs::exists(home.path() / ".cursor"));
  // Nothing of these calls reached the developer log.
  EXPECT_EQ(zarvo.call("dev_get_logs")["ok"].size(), 2u);
}

TEST(LoggingE2E, ARestartKeepsOnlyTheNewSessionFile) {
  testing::TempDir home;
  fs::path first_path;
  {
    BridgeProcess zarvo(home.path());
    first_path = zarvo.call("dev_get_log_file_path")["ok"].get<std::string>();
    zarvo.call("dev_log_from_frontend", {{"params", {{"level", "info"}, {"category", "mcp"}, {"title", "old run"}}}});
    zarvo.close_input();
    ASSERT_TRUE(zarvo.wait_exit());
  }
  std::ofstream(first_path.parent_path() / "notes.txt") << "kept";
  BridgeProcess zarvo(home.path());
  fs::path second_path = zarvo.call("dev_get_log_file_path")["ok"].get<std::string>();
  auto files = session_files(second_path.parent_path());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<fs::path>{first_path.parent_path() / "notes.txt", second_path}));
  auto lines = lines_of(second_path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(json::parse(lines[0]).value()["id"], dev_log_events(zarvo)[0]["id"]);
}

}  // namespace
}  // namespace zarvo::dev_logger
