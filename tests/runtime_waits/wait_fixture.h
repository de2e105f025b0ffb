#pragma once
// A fresh runtime database and the application's router: the wait and
// tool-execution commands are called as the page calls them, and the rows
// they leave are read back with SQL.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json/json.h"
#include "support/runtime_app_fixture.h"

namespace zarvo::runtime::scheduler::testing {

using json::Json;

class WaitTest : public zarvo::testing::RuntimeAppTest {
 public:
  // The command's answer: its JSON result, or its error text.
  struct Answer {
    std::optional<Json> result;
    std::string error;
  };
  Answer call(const std::string& command, const Json& input);
  // The text of the last result, keys in the order the command wrote them.
  std::string last_text_;
  // The result; fails the test on an error.
  Json ok(const std::string& command, const Json& input);
  // The error; fails the test on a result.
  std::string error(const std::string& command, const Json& input);

  std::int64_t count(const std::string& sql);
  std::string text(const std::string& sql);  // "NULL" for a null value
  void exec(const std::string& sql);

  // A run row in `status`; thread "t1" unless given (an empty text: none).
  void run(const std::string& id, const std::string& status, const std::string& thread = "t1",
           const std::optional<std::string>& parent = std::nullopt, const std::string& root = "");
  // A claimed job and a running attempt of the run, the run's latest.
  void running_attempt(const std::string& run_id, const std::string& job_id, const std::string& attempt_id);
  // A pending wait written directly (as the runtime's own executor does).
  void pending_wait(const std::string& id, const std::string& run_id, const std::string& kind = "tool_approval",
                    const std::string& expires_at = "", const std::string& target_kind = "user",
                    const std::string& target_run_id = "", const std::string& request = "{}");
  // A tool execution row in `status`.
  void tool(const std::string& id, const std::string& run_id, const std::string& status,
            const std::string& started_at = "2026-01-01T00:00:00+00:00");
};

}  // namespace zarvo::runtime::scheduler::testing
