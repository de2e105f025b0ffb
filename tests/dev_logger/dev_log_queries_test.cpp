#include "dev_logger/dev_log_queries.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

#include "dev_log_test_support.h"
#include "dev_logger/dev_log_writers.h"
#include "dev_logger/logging_commands.h"
#include "json/json.h"
#include "support/planted_pipe.h"

namespace zarvo::dev_logger {
namespace {

using json::Json;

void push(DevLogLevel level, DevLogCategory category, std::string title, std::optional<std::string> conversation = {},
          std::optional<std::string> payload = {}) {
  auto e = new_dev_log_entry_owned(level, category, std::move(title), dev_log_elapsed_ms());
  e.conversation_id = std::move(conversation);
  e.payload = std::move(payload);
  push_dev_log_entry(std::move(e));
}

std::vector<std::string> titles(const std::vector<SharedDevLogEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e->title);
  return out;
}

LogQueryParams read_params(std::string_view text) {
  auto parsed = json::parse(text);
  auto params = json::read<LogQueryParams>(*parsed);
  if (!params) throw std::runtime_error(params.error());
  return *params;
}

std::vector<std::string> run(std::string_view query_json) {
  return titles(query_dev_logs(parse_log_query(read_params(query_json))));
}

class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    push(DevLogLevel::Info, DevLogCategory::Provider, "Request Alpha", "c1", "needle in payload");
    push(DevLogLevel::Error, DevLogCategory::Mcp, "MCP failure", "c2");
    push(DevLogLevel::Debug, DevLogCategory::Provider, "response ALPHA", std::nullopt);
    push(DevLogLevel::Warn, DevLogCategory::Storage, "Ärger beim Speichern", "c1");
  }
  ScopedDevLog log_;
};

TEST_F(QueryTest, FiltersCombine) {
  struct Case {
    const char* query;
    std::vector<std::string> expected;
  };
  std::vector<Case> cases = {
      {"{}", {"Request Alpha", "MCP failure", "response ALPHA", "Ärger beim Speichern"}},
      {R"({"categories":["provider"]})", {"Request Alpha", "response ALPHA"}},
      {R"({"categories":["Provider"]})", {}},
      {R"({"categories":["ui"]})", {}},
      {R"({"categories":[]})", {}},
      {R"({"categories":["provider","ui"]})", {"Request Alpha", "response ALPHA"}},
      {R"({"levels":["error","warn"]})", {"MCP failure", "Ärger beim Speichern"}},
      {R"({"levels":["warning"]})", {}},
      {R"({"conversation_id":"c1"})", {"Request Alpha", "Ärger beim Speichern"}},
      {R"({"conversation_id":""})", {}},
      {R"({"search":"alpha"})", {"Request Alpha", "response ALPHA"}},
      {R"({"search":"äRGER"})", {"Ärger beim Speichern"}},
      {R"({"search":"needle"})", {}},
      {R"({"search":""})", {"Request Alpha", "MCP failure", "response ALPHA", "Ärger beim Speichern"}},
      {R"({"categories":["provider"],"search":"alpha","conversation_id":"c1"})", {"Request Alpha"}},
      {R"({"limit":0})", {}},
      {R"({"offset":1,"limit":2})", {"MCP failure", "response ALPHA"}},
      {R"({"offset":4})", {}},
      {R"({"categories":["provider"],"offset":1})", {"response ALPHA"}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.query), c.expected) << c.query;
}

TEST_F(QueryTest, DefaultPageIsTheOldest1000) {
  for (int i = 0; i < 1500; ++i) push(DevLogLevel::Info, DevLogCategory::Network, "n" + std::to_string(i));
  auto page = run("{}");
  ASSERT_EQ(page.size(), 1000u);
  EXPECT_EQ(page.front(), "Request Alpha");
  EXPECT_EQ(run(R"({"offset":1000,"limit":5000})").size(), 504u);
}

TEST_F(QueryTest, FindById) {
  auto all = log_.entries();
  auto found = find_dev_log_entry(all[2]->id);
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)->title, "response ALPHA");
  EXPECT_FALSE(find_dev_log_entry("missing"));
  clear_dev_logs();
  EXPECT_FALSE(find_dev_log_entry(all[2]->id));
}

TEST_F(QueryTest, StatsCountByCategoryAndLevel) {
  auto stats = dev_log_stats();
  ASSERT_TRUE(stats);
  json::JsonWriter w;
  write_stats_json(w, *stats);
  auto parsed = json::parse(w.str());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(json::dump((*parsed)["entries_by_category"]), R"({"mcp":1,"provider":2,"storage":1})");
  EXPECT_EQ(json::dump((*parsed)["entries_by_level"]), R"({"debug":1,"error":1,"info":1,"warn":1})");
  EXPECT_EQ((*parsed)["total_entries"], 4);
  EXPECT_EQ((*parsed)["buffer_used"], 4);
  EXPECT_EQ((*parsed)["buffer_capacity"], 50000);
  // Keys in their fixed order.
  EXPECT_TRUE(w.str().starts_with(R"({"total_entries":4,"entries_by_category":)")) << w.str();
  auto order = w.str().find("\"session_start\"") < w.str().find("\"session_duration_ms\"") &&
               w.str().find("\"session_duration_ms\"") < w.str().find("\"buffer_capacity\"");
  EXPECT_TRUE(order) << w.str();
}

TEST(PromptCacheStats, CountsMeasuredEligibleAndPerProvider) {
  ScopedDevLog log;
  Json ineligible = {{"cache_eligible", false}};
  dev_log_cache_metrics("openai", "m", 1000, 250, {}, {}, "c1");
  dev_log_cache_metrics("openai", "m", 1000, 0, {}, {}, "c1");
  dev_log_cache_metrics("anthropic", "m", 400, 100, {}, {}, "c2", std::nullopt, &ineligible);
  dev_log_cache_metrics("openai", "m", 0, 500, {}, {}, "c1");  // not measured
  // Written by hand: no provider, cached tokens as a float (counts 0).
  auto odd = new_dev_log_entry(DevLogLevel::Info, DevLogCategory::Provider, "odd", 0);
  odd.metadata = Json{{"metric_type", "prompt_cache"}, {"tokens_input", 10}, {"tokens_cached", 5.0}};
  push_dev_log_entry(std::move(odd));
  auto negative = new_dev_log_entry(DevLogLevel::Info, DevLogCategory::Provider, "neg", 0);
  negative.metadata = Json{{"metric_type", "prompt_cache"}, {"provider", "zeta"}, {"tokens_input", -5}};
  push_dev_log_entry(std::move(negative));
  push(DevLogLevel::Info, DevLogCategory::Provider, "not a metric");

  json::JsonWriter w;
  write_prompt_cache_json(w, prompt_cache_stats(std::nullopt));
  EXPECT_EQ(w.str(),
            R"({"requests":6,"requests_measured":4,"requests_hit":2,"request_hit_rate":0.5,"requests_eligible":3,)"
            R"("requests_hit_eligible":1,"eligible_request_hit_rate":0.3333333333333333,"tokens_input":2410,)"
            R"("tokens_cached":350,"cache_hit_rate":0.14522821576763487,"tokens_input_eligible":2010,)"
            R"("tokens_cached_eligible":250,"eligible_cache_hit_rate":0.12437810945273632,"by_provider":[)"
            R"({"provider":"anthropic","requests":1,"requests_measured":1,"requests_hit":1,"request_hit_rate":1.0,)"
            R"("requests_eligible":0,"requests_hit_eligible":0,"eligible_request_hit_rate":0.0,"tokens_input":400,)"
            R"("tokens_cached":100,"cache_hit_rate":0.25,"tokens_input_eligible":0,"tokens_cached_eligible":0,)"
            R"("eligible_cache_hit_rate":0.0},)"
            R"({"provider":"openai","requests":3,"requests_measured":2,"requests_hit":1,"request_hit_rate":0.5,)"
            R"("requests_eligible":2,"requests_hit_eligible":1,"eligible_request_hit_rate":0.5,"tokens_input":2000,)"
            R"("tokens_cached":250,"cache_hit_rate":0.125,"tokens_input_eligible":2000,"tokens_cached_eligible":250,)"
            R"("eligible_cache_hit_rate":0.125},)"
            R"({"provider":"unknown","requests":1,"requests_measured":1,"requests_hit":0,"request_hit_rate":0.0,)"
            R"("requests_eligible":1,"requests_hit_eligible":0,"eligible_request_hit_rate":0.0,"tokens_input":10,)"
            R"("tokens_cached":0,"cache_hit_rate":0.0,"tokens_input_eligible":10,"tokens_cached_eligible":0,)"
            R"("eligible_cache_hit_rate":0.0},)"
            R"({"provider":"zeta","requests":1,"requests_measured":0,"requests_hit":0,"request_hit_rate":0.0,)"
            R"("requests_eligible":0,"requests_hit_eligible":0,"eligible_request_hit_rate":0.0,"tokens_input":0,)"
            R"("tokens_cached":0,"cache_hit_rate":0.0,"tokens_input_eligible":0,"tokens_cached_eligible":0,)"
            R"("eligible_cache_hit_rate":0.0}]})");

  auto c2 = prompt_cache_stats("c2");
  EXPECT_EQ(c2.totals.requests, 1u);
  ASSERT_EQ(c2.by_provider.size(), 1u);
  EXPECT_EQ(c2.by_provider[0].provider, "anthropic");
  install_dev_logger(nullptr);
  auto none = prompt_cache_stats(std::nullopt);
  EXPECT_EQ(none.totals.requests, 0u);
  EXPECT_TRUE(none.by_provider.empty());
}

TEST(ExportDevLogs, WritesEveryMatchingEntryPrettyPrinted) {
  ScopedDevLog log;
  for (int i = 0; i < 1500; ++i) push(DevLogLevel::Info, DevLogCategory::Network, "n" + std::to_string(i));
  push(DevLogLevel::Info, DevLogCategory::Mcp, "m", std::nullopt, "body");
  auto path = log.dir() / "export.json";

  auto all = export_dev_logs(path, std::nullopt);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(*all, 1501u);
  auto parsed = json::parse(testing::read_file(path));
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 1501u);
  EXPECT_EQ((*parsed)[1500]["payload"], "body");

  auto mcp = export_dev_logs(path, std::vector<std::string>{"mcp"});
  ASSERT_TRUE(mcp);
  EXPECT_EQ(*mcp, 1u);
  auto entry = *log.entries().back();
  std::string expected = "[\n  {\n    \"id\": \"" + entry.id + "\",\n    \"timestamp\": \"" + entry.timestamp +
                         "\",\n    \"elapsed_ms\": " + std::to_string(entry.elapsed_ms) +
                         ",\n    \"level\": \"info\",\n    \"category\": \"mcp\",\n    \"title\": \"m\",\n"
                         "    \"metadata\": null,\n    \"payload\": \"body\"\n  }\n]";
  EXPECT_EQ(testing::read_file(path), expected);

  auto none = export_dev_logs(path, std::vector<std::string>{"unknown"});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(testing::read_file(path), "[]");

  auto failed = export_dev_logs(log.dir() / "missing" / "x.json", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to write logs to file: ")) << failed.error();
  EXPECT_FALSE(std::filesystem::exists(log.dir() / "missing"));
}

TEST(ExportDevLogs, RefusesPathsThatPointTheWriteElsewhere) {
  namespace fs = std::filesystem;
  ScopedDevLog log;
  push(DevLogLevel::Info, DevLogCategory::Mcp, "m");
  const fs::path data = log.dir() / "data";
  fs::create_directories(data / "db");
  std::ofstream(log.dir() / "victim") << "keep";
  fs::create_symlink(log.dir() / "victim", log.dir() / "link.json");
  fs::create_directory_symlink(data, log.dir() / "into-data");
  struct Case {
    fs::path path;
    const char* error;
  };
  const Case cases[] = {
      {"relative.json", "Failed to write logs to file: the path must be absolute"},
      {log.dir() / "link.json", "Failed to write logs to file: Too many levels of symbolic links"},
      {data / "db" / "app.db", "Failed to write logs to file: the path lies inside the application data folder"},
      {log.dir() / "into-data" / "x.json",
       "Failed to write logs to file: the path lies inside the application data folder"},
  };
  for (const auto& c : cases) {
    auto refused = export_dev_logs(c.path, std::nullopt, data);
    ASSERT_FALSE(refused) << c.path;
    EXPECT_EQ(refused.error(), c.error) << c.path;
  }
  EXPECT_EQ(testing::read_file(log.dir() / "victim"), "keep");
  EXPECT_FALSE(fs::exists(data / "db" / "app.db"));

  // An existing file readable by others is rewritten for its owner only.
  const fs::path out = log.dir() / "export.json";
  std::ofstream(out) << "old";
  fs::permissions(out, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(export_dev_logs(out, std::nullopt, data));
  EXPECT_EQ(fs::status(out).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// A pipe or a device at the path is not written to, nor made its owner's:
// the export neither waits for a reader nor changes a device everyone uses.
TEST(ExportDevLogs, WritesOnlyARegularFile) {
  namespace fs = std::filesystem;
  ScopedDevLog log;
  push(DevLogLevel::Info, DevLogCategory::Mcp, "m");
  const fs::path pipe = log.dir() / "pipe.json";
  ASSERT_TRUE(testing::plant_pipe(pipe));
  auto exported = std::async(std::launch::async, [&] { return export_dev_logs(pipe, std::nullopt, {}); });
  const bool in_time = exported.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  int reader = -1;
  if (!in_time) reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // lets a stuck export go
  auto refused = exported.get();
  if (reader >= 0) ::close(reader);
  ASSERT_TRUE(in_time) << "the export waited for the pipe's reader";
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Failed to write logs to file: ")) << refused.error();

  // A device node of the test's own, like /dev/null, when the machine lets
  // one be made.
  const fs::path device = log.dir() / "null-device";
  if (::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) return;
  ::chmod(device.c_str(), 0666);
  auto written = export_dev_logs(device, std::nullopt, {});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Failed to write logs to file: the path is not a regular file");
  EXPECT_EQ(fs::status(device).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write |
                fs::perms::others_read | fs::perms::others_write);
}

TEST(FrontendLog, LevelAndCategoryFallBackAndFieldsAreKept) {
  ScopedDevLog log(true);
  struct Case {
    const char* level;
    const char* category;
    DevLogLevel expected_level;
    DevLogCategory expected_category;
  };
  std::vector<Case> cases = {
      {"warn", "delegation", DevLogLevel::Warn, DevLogCategory::Delegation},
      {"WARN", "ui", DevLogLevel::Info, DevLogCategory::System},
      {"warning", "Storage", DevLogLevel::Info, DevLogCategory::System},
      {"debug", "network", DevLogLevel::Debug, DevLogCategory::Network},
  };
  for (const auto& c : cases) {
    FrontendLogParams p;
    p.level = c.level;
    p.category = c.category;
    p.title = "from page";
    std::string id = log_from_frontend(p);
    auto e = log.last();
    EXPECT_EQ(e.id, id);
    EXPECT_EQ(e.level, c.expected_level) << c.level;
    EXPECT_EQ(e.category, c.expected_category) << c.category;
    EXPECT_TRUE(e.metadata.is_null());
  }
  auto read = json::read<FrontendLogParams>(*json::parse(
      R"({"level":"error","category":"mcp","title":"T sk-0123456789abcdefghijk","payload":"sk-abcdefghijklmnopqrstuvwxyz",)"
      R"("metadata":{"b":1,"a":[true,{"apiKey":"short1","note":"Bearer abc.def"}],"password":"hunter2","config_key":"theme","author":"ann"},)"
      R"("conversationId":"c","messageId":"m","durationMs":12})"));
  ASSERT_TRUE(read) << read.error();
  log_from_frontend(*read);
  auto e = log.last();
  // Secrets are masked where the entry enters the log: title, payload, metadata.
  EXPECT_EQ(e.title, "T sk-...hijk");
  EXPECT_EQ(json::dump(e.metadata),
            R"({"a":[true,{"apiKey":"[REDACTED]","note":"Bearer [REDACTED]"}],"author":"ann","b":1,"config_key":"theme",)"
            R"("password":"[REDACTED]"})");
  EXPECT_EQ(e.payload, "sk-...wxyz");
  std::string file = testing::read_file(log.session_file());
  for (const char* secret : {"abcdefghijklmnop", "0123456789abcdef", "short1", "abc.def", "hunter2"}) {
    EXPECT_EQ(file.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(e.conversation_id, "c");
  EXPECT_EQ(e.message_id, "m");
  EXPECT_EQ(e.duration_ms, 12u);
}

TEST(FrontendLog, ParamsRecordErrors) {
  struct Case {
    const char* json;
    const char* error;  // empty: accepted
  };
  std::vector<Case> cases = {
      {R"({"level":"info","category":"mcp"})", "missing field `title`"},
      {R"({"level":"info","category":"mcp","title":"t","durationMs":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"level":"info","category":"mcp","title":"t","metadata":[1]})", "invalid type: sequence, expected a map"},
      {R"(["info","mcp","t"])", ""},
      {R"(["info","mcp","t",null,"payload"])", ""},
      {R"(["info","mcp"])", "invalid length 2, expected struct FrontendLogParams with 8 elements"},
      {R"(["info","mcp","t",null,null,null,null,null,1])", "invalid length 9, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto read = json::read<FrontendLogParams>(*json::parse(c.json));
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(read) << c.json << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.json;
      EXPECT_EQ(read.error(), c.error) << c.json;
    }
  }
}

}  // namespace
}  // namespace zarvo::dev_logger
