#pragma once
// Runs started through a real `zarvo --headless` against a loopback
// OpenAI-compatible server, configured as the user's custom connection.
// Scripts the model's answers (with the replies of fake_model_replies.h),
// starts interactions, follows the thread's and the run's projection channels
// and reads the runtime tables afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "support/bridge_process.h"
#include "support/fake_http_server.h"
#include "support/fake_model_replies.h"
#include "support/temp_dir.h"

namespace zarvo::testing {

inline constexpr const char* FAKE_MODEL_PATH = "/v1/chat/completions";
inline constexpr const char* FAKE_CONNECTION_KEY = "Bearer local-connection-key";

// A function tool as a run configuration stores it, taking an object whose
// fields are `properties`; with `server_id`, a tool of that (untrusted) server.
json::Json function_tool(const std::string& name, const std::string& description, const json::Json& properties,
                         const std::optional<std::string>& server_id = std::nullopt);
// A chat-completion request whose history holds an assistant tool call
// without its tool message is refused with 400, as the real services do.
std::optional<ScriptedResponse> refuse_unanswered_tool_calls(const RecordedRequest& request);
// True when the JSON text of `value` contains `text`.
bool mentions(const json::Json& value, const std::string& text);

class RuntimeHeadlessTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // After a failure, prints what the process and its database show, so a
  // failure seen once under load can be read without running it again.
  void TearDown() override;

  std::filesystem::path data_dir() const;
  // (Re)starts the bridge on the same data folder.
  void start_zarvo();
  BridgeProcess& zarvo() { return *zarvo_; }

  // The stored configuration of a run of the fake connection; `tools` are
  // tool definitions as the run configuration stores them.
  json::Json config_snapshot(const json::Json& tools = json::Json::array()) const;
  // Follows the thread's projection channel, then starts an interaction;
  // answers the run id.
  std::string start_interaction(const std::string& thread_id, const std::string& text,
                                const json::Json& snapshot);
  // The payload of the first run projection event of `run_id` in `status`.
  std::optional<json::Json> wait_run_status(const std::string& run_id, const std::string& status,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Every thread projection payload seen so far for `thread_id`, in order.
  std::vector<json::Json> thread_projections(const std::string& thread_id) const;
  // Whether a thread projection of `thread_id` shows `text`, waiting up to 5 s
  // for one: a run's views follow its commits on their own, so the one that
  // shows it may still be on its way when the run reads completed.
  bool projected(const std::string& thread_id, const std::string& text);

  // A read of the application database (the process may be running).
  std::string query_text(const std::string& sql) const;
  std::int64_t query_count(const std::string& sql) const;
  // A write to the application database (the process may be running).
  void execute(const std::string& sql) const;
  // True once `count_sql` counts at least `at_least` rows, polling until `timeout`.
  bool eventually(const std::string& count_sql, std::chrono::milliseconds timeout = std::chrono::seconds(20),
                  std::int64_t at_least = 1) const;
  // Answers the wait of `run_id` with `action`; returns the bridge's reply.
  json::Json resolve_wait(const std::string& run_id, const std::string& action);

  FakeHttpServer server_;
  TempDir home_;
  // Set before SetUp, on top of the bridge's own settings.
  std::map<std::string, std::string> extra_env_;
  std::unique_ptr<BridgeProcess> zarvo_;
};

}  // namespace zarvo::testing
