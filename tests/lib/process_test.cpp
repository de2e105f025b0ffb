#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "framework/bridge.h"
#include "lib/app_run.h"
#include "lib/app_setup.h"
#include "support/bridge_process.h"
#include "support/temp_dir.h"

namespace zarvo {
namespace {

using json::Json;
using testing::BridgeProcess;
using testing::TempDir;

TEST(HeadlessBridge, AnswersCommandsAndGoesOnAfterBadLines) {
  TempDir home;
  BridgeProcess zarvo(home.path());
  EXPECT_EQ(zarvo.call("is_dev"), Json::parse(R"({"id":1,"ok":false})"));
  zarvo.send_line("this is not json");
  auto bad = zarvo.next_answer();
  ASSERT_TRUE(bad);
  auto bad_answer = *bad;
  EXPECT_TRUE(bad_answer["id"].is_null());
  EXPECT_TRUE(bad_answer["error"].get<std::string>().starts_with("invalid JSON"));
  zarvo.send_line(R"({"id":"no-cmd"})");
  EXPECT_EQ(zarvo.next_answer(), Json::parse(R"({"id":"no-cmd","error":"missing \"cmd\""})"));
  EXPECT_EQ(zarvo.call("encode_base64", {{"data", {104, 105}}})["ok"], "aGk=");
  zarvo.send_line(R"({"id":9,"cmd":"is_dev","window":"other"})");
  EXPECT_EQ((*zarvo.next_answer())["error"], "Command is_dev not allowed by ACL");
  // Half an emoji, as a page writes a string cut inside one, is still answered.
  zarvo.send_line(
      R"({"id":12,"cmd":"render_markdown","args":{"input":{"markdownText":"half \ud83d","darkMode":false}}})");
  auto half = zarvo.next_answer();
  ASSERT_TRUE(half);
  EXPECT_EQ((*half)["id"], 12) << half->dump();
  EXPECT_EQ((*half)["ok"], "<p>half \xEF\xBF\xBD</p>\n") << half->dump();
  // The database folder exists once start-up has run.
  EXPECT_TRUE(std::filesystem::exists(home.path() / "data" / ZARVO_APP_IDENTIFIER / "db"));

  EXPECT_EQ(zarvo.call("quit")["ok"], nullptr);
  EXPECT_EQ(zarvo.wait_exit(), 0);
}

TEST(HeadlessBridge, EndOfInputQuitsWithStatusZero) {
  TempDir home;
  BridgeProcess zarvo(home.path());
  zarvo.send_line(R"({"id":1,"cmd":"is_dev"})");
  zarvo.close_input();
  EXPECT_EQ(zarvo.next_answer(), Json::parse(R"({"id":1,"ok":false})"));
  EXPECT_EQ(zarvo.wait_exit(), 0);
}

// A finished long answer is a few lines of a megabyte and more: zarvo's end
// of the pipe holds one whole, so its sender need not wait on every read the
// driver makes.
TEST(HeadlessBridge, ThePipeToTheDriverHoldsAMegabyteLine) {
  int cap = 0;
  std::ifstream("/proc/sys/fs/pipe-max-size") >> cap;
  if (cap < (1 << 20)) GTEST_SKIP() << "the system caps pipes at " << cap << " bytes";
  TempDir home;
  BridgeProcess zarvo(home.path());
  // Answered: start-up, which sizes the pipe before it reads a line, is over.
  EXPECT_EQ(zarvo.call("is_dev")["ok"], false);
  EXPECT_GE(zarvo.output_pipe_bytes(), 1 << 20);
  EXPECT_EQ(zarvo.call("quit")["ok"], nullptr);
  EXPECT_EQ(zarvo.wait_exit(), 0);
}

// Output floods while the driver stops reading (its end kept open) or closes
// its end: commands sent after the flood still run, and end of input still
// quits, within the bridge's output grace.
TEST(HeadlessBridge, AConsumerThatStopsReadingHoldsNothingUp) {
  for (bool close_it : {false, true}) {
    SCOPED_TRACE(close_it ? "closed its end" : "stopped reading");
    TempDir home;
    BridgeProcess zarvo(home.path());
    // From the start: zarvo's first lines already meet the closed end.
    zarvo.stop_reading_output(close_it);
    // Each entry is a "dev-log" event and an id in the answer: megabytes of
    // output, far more than a pipe holds.
    Json logs = Json::array();
    for (int i = 0; i < 2000; ++i) logs.push_back(Json::array({"info", "ui", "flood " + std::string(500, 'f')}));
    zarvo.send_line(json::dump(Json{{"id", 1}, {"cmd", "dev_log_batch_from_frontend"}, {"args", {{"logs", logs}}}}));
    const auto exported = home.path() / "export.json";
    zarvo.send_line(json::dump(Json{{"id", 2}, {"cmd", "dev_export_logs"}, {"args", {{"path", exported.string()}}}}));
    for (int i = 0; i < 1000 && !std::filesystem::exists(exported); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(std::filesystem::exists(exported));
    zarvo.close_input();
    EXPECT_EQ(zarvo.wait_exit(framework::BRIDGE_OUTPUT_GRACE + std::chrono::seconds(3)), 0) << zarvo.stderr_text();
    auto written = json::parse(testing::read_file(exported));
    if (!written) {
      ADD_FAILURE() << "no export";
      continue;
    }
    auto floods = std::count_if(written->begin(), written->end(), [](const Json& entry) {
      return entry["title"].get<std::string>().starts_with("flood");
    });
    EXPECT_EQ(floods, 2000);
  }
}

TEST(HeadlessBridge, UnusableDataFolderStopsStartUpWithStatus101) {
  TempDir home;
  // The data folder's parent is a file, so the database folder cannot be made.
  std::filesystem::create_directories(home.path() / "data");
  std::ofstream(home.path() / "data" / ZARVO_APP_IDENTIFIER) << "not a folder";
  std::string err;
  EXPECT_EQ(testing::run_zarvo(home.path(), {}, std::chrono::seconds(20), &err), 101);
  EXPECT_NE(err.find("Failed to initialize memories database: \""), std::string::npos) << err;
}

// A standard stream the caller closed is a failure to say, not a number for
// the next file opened to take: with standard input closed, the program read
// whatever it opened first as its input and waited on it for ever.
TEST(HeadlessBridge, AClosedStandardStreamEndsStartUpAsAFailure) {
  struct Case {
    const char* name;
    const char* redirect;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"input", "<&-", framework::BRIDGE_INPUT_FAILED_EXIT_CODE, "standard input is closed"},
      {"output", "</dev/null >&-", 101, "standard output is closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const auto err = home.path() / "stderr.txt";
    const auto command = fmt::format(
        "cd '{0}' && XDG_DATA_HOME='{0}/data' XDG_RUNTIME_DIR='{0}' timeout 20 '{1}' --headless {2} 2>'{3}'",
        home.path().string(), std::filesystem::absolute(testing::zarvo_binary()).string(), c.redirect, err.string());
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    std::ifstream in(err);
    const std::string said((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
  }
}

TEST(SecondLaunch, HandsItsDeepLinkToTheRunningInstanceAndExitsZero) {
  TempDir home;
  BridgeProcess first(home.path());
  ASSERT_EQ(first.call("is_dev")["ok"], false);
  std::string err;
  EXPECT_EQ(testing::run_zarvo(home.path(), {"zarvo://chat/42"}, std::chrono::seconds(20), &err), 0) << err;
  EXPECT_NE(err.find("zarvo: another instance runs on the data folder "), std::string::npos) << err;
  EXPECT_NE(err.find("; handed this launch over to it\n"), std::string::npos) << err;
  auto event = first.wait_event("deep-link://new-url");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["payload"], Json::parse(R"(["zarvo://chat/42"])"));
  // The first instance is still serving.
  EXPECT_EQ(first.call("is_dev")["ok"], false);
  EXPECT_NE(first.stderr_text().find("a new app instance was opened with ["), std::string::npos);
  first.close_input();
  EXPECT_EQ(first.wait_exit(), 0);
}

// A second bridge on the same data and runtime folders serves nothing: its
// caller hears so on standard error and from its status, and the first
// instance goes on serving.
TEST(SecondLaunch, ABridgeWithNothingToHandOverSaysSoAndFails) {
  TempDir home;
  BridgeProcess first(home.path());
  ASSERT_EQ(first.call("is_dev")["ok"], false);
  std::string err;
  EXPECT_EQ(testing::run_zarvo(home.path(), {}, std::chrono::seconds(20), &err), lib::kSecondInstanceExitCode) << err;
  EXPECT_NE(err.find("; handed this launch over to it, and serves no bridge here\n"), std::string::npos) << err;
  EXPECT_EQ(first.call("is_dev")["ok"], false);
  first.close_input();
  EXPECT_EQ(first.wait_exit(), 0);
}

TEST(HeadlessBridge, DeepLinkOnTheFirstLaunchReachesThePage) {
  TempDir home;
  BridgeProcess zarvo(home.path(), {"zarvo://settings"});
  auto event = zarvo.wait_event("deep-link://new-url");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["payload"], Json::parse(R"(["zarvo://settings"])"));
}

TEST(SecondLaunch, ConsoleLineQuotesTheArguments) {
  EXPECT_EQ(lib::second_instance_line({"zarvo", "a \"b\"\\"}),
            R"(a new app instance was opened with ["zarvo", "a \"b\"\\"] and the deep link event was already triggered)");
}

}  // namespace
}  // namespace zarvo

namespace zarvo {
namespace {

TEST(HeadlessBridge, DeepOrRepeatedArgumentsAreAnsweredNotFatal) {
  TempDir home;
  BridgeProcess zarvo(home.path());
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  zarvo.send_line(R"({"cmd":"is_dev","id":)" + deep + "}");
  auto answer = zarvo.next_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["id"], nullptr);
  EXPECT_EQ((*answer)["error"], "invalid JSON: recursion limit exceeded at line 1 column 148");

  struct Case {
    std::string line;
    std::string error;
  };
  const Case cases[] = {
      {R"({"id":1,"cmd":"count_tokens","args":{"text":)" + deep + R"(,"model":"gpt-4o"}})",
       "invalid args `text` for command `count_tokens`: recursion limit exceeded at line 1 column 170"},
      {R"({"id":2,"cmd":"dev_log_from_frontend","args":{"params":{"level":"info","category":"c","title":"t",)"
       R"("metadata":)" + deep + "}}}",
       "invalid args `params` for command `dev_log_from_frontend`: recursion limit exceeded at line 1 column 234"},
      {R"({"id":3,"cmd":"encode_base64","args":{"data":[1],"data":[2]}})",
       "invalid args `data` for command `encode_base64`: duplicate field `data`"},
  };
  for (const auto& c : cases) {
    zarvo.send_line(c.line);
    auto reply = zarvo.next_answer();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["error"], c.error) << c.line.substr(0, 60);
  }
  EXPECT_EQ(zarvo.call("is_dev")["ok"], false);
  EXPECT_EQ(zarvo.call("quit")["ok"], nullptr);
  EXPECT_EQ(zarvo.wait_exit(), 0);
}

TEST(HeadlessBridge, TheDataFolderAndItsFilesAreTheOwnersAlone) {
  namespace fs = std::filesystem;
  TempDir home;
  BridgeProcess zarvo(home.path());
  auto log_path = zarvo.call("dev_get_log_file_path")["ok"];
  ASSERT_TRUE(log_path.is_string());
  EXPECT_EQ(zarvo.call("quit")["ok"], nullptr);
  EXPECT_EQ(zarvo.wait_exit(), 0);
  const fs::path data = home.path() / "data" / ZARVO_APP_IDENTIFIER;
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  const auto owner_rw = fs::perms::owner_read | fs::perms::owner_write;
  EXPECT_EQ(mode(data), fs::perms::owner_all);
  EXPECT_EQ(mode(data / "db" / "app.db"), owner_rw);
  if (fs::exists(data / "db" / "app.db-wal")) {
    EXPECT_EQ(mode(data / "db" / "app.db-wal"), owner_rw);
  }
  EXPECT_EQ(mode(log_path.get<std::string>()), owner_rw);
}

}  // namespace
}  // namespace zarvo
