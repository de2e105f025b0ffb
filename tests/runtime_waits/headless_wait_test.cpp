// Waits end to end, through a real `zarvo --headless` process: the page's
// commands and the wait projections it is sent.
#include <gtest/gtest.h>

#include "database/app_database.h"
#include "database/sqlite.h"
#include "json/json.h"
#include "runtime/store/runtime_schema.h"
#include "support/bridge_process.h"
#include "support/temp_dir.h"

namespace zarvo::runtime::scheduler::testing {
namespace {

using json::Json;
using zarvo::testing::BridgeProcess;

// GoogleTest builds a new fixture object for each test, so a test has its own home directory and
// its own process.
class HeadlessWaits : public ::testing::Test {
 protected:
  // Wraps the input as the page does and returns the "ok" member. A refused command records a
  // failure but does not stop the test; the caller then gets a null Json.
  Json ok(const std::string& cmd, const Json& input) {
    auto answer = zarvo.call(cmd, Json{{"input", input}});
    EXPECT_TRUE(answer.contains("ok")) << cmd << ": " << answer.dump();
    return answer.value("ok", Json());
  }
  // Runs waiting in a thread, written into the database the process opened.
  void waiting_runs(const std::vector<std::string>& ids) {
    // This call names the database file and the schema; the connection opened below is given no
    // path, so the order matters.
    auto opened = database::open_app_db(home.path() / "data" / "app.zarvo.desktop", &store::create_runtime_schema);
    // A failed ASSERT leaves this helper only. The calling test goes on.
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    auto db = database::open_app_db_connection();
    ASSERT_TRUE(db.has_value()) << db.error().text();
    for (const auto& id : ids) {
      // Binding ?1 twice makes the run its own root.
      auto done = db->execute(
          "INSERT INTO runs (id, root_run_id, conversation_id, thread_id, target_kind, config_snapshot_json, status, "
          "task, created_at, updated_at) VALUES (?1, ?1, 't-e2e', 't-e2e', 'assistant', '{}', 'waiting', 'task', "
          "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')",
          id);
      ASSERT_TRUE(done.has_value()) << done.error().text();
    }
  }
  // The next projection of the wait whose status is `status`.
  bool projection_with_status(const std::string& wait, const std::string& status) {
    // The status is sought with its quotes, so it matches a complete JSON string and not part of a
    // longer word. The wait id in the event name keeps projections of other waits out.
    return zarvo
        .wait_event_where("runtime-wait-projection:" + wait,
                          [&](const Json& payload) { return payload.dump().find("\"" + status + "\"") != std::string::npos; })
        .has_value();
  }

  // Declared before the process: members are built in this order and destroyed in reverse, so the
  // directory exists when the process starts and outlasts it.
  zarvo::testing::TempDir home;
  BridgeProcess zarvo{home.path()};
};

TEST_F(HeadlessWaits, WaitIsCreatedResolvedAndCancelledWithProjections) {
  // The process answers a command before the test opens its database, and with no waits stored it
  // expires 0.
  EXPECT_EQ(ok("runtime_expire_pending_waits", Json::object())["expiredCount"], 0);
  waiting_runs({"run-approve", "run-dismiss"});

  auto created = ok("runtime_create_wait", Json{{"runId", "run-approve"},
                                                {"kind", "tool_approval"},
                                                {"targetKind", "user"},
                                                {"requestPayload", {{"tool", "delete_file"}}}});
  std::string wait = created.value("waitId", "");
  // Later steps build event names and inputs from this id, so an empty one ends the test.
  ASSERT_FALSE(wait.empty());
  EXPECT_TRUE(projection_with_status(wait, "pending"));
  auto resolved = ok("runtime_resolve_wait", Json{{"waitId", wait}, {"action", "approve"}});
  EXPECT_EQ(resolved["status"], "resolved");
  EXPECT_TRUE(resolved.value("resumedJobId", "").starts_with("job_"));
  EXPECT_TRUE(projection_with_status(wait, "resolved"));
  // Uses call rather than ok, because here the error member is the expected answer.
  auto again = zarvo.call("runtime_resolve_wait", Json{{"input", {{"waitId", wait}, {"action", "approve"}}}});
  EXPECT_EQ(again.value("error", ""), "wait " + wait + " is not pending; current status is resolved");

  // A separate run is used, since resolving the first wait gave run-approve a job to resume it.
  auto second = ok("runtime_create_wait", Json{{"runId", "run-dismiss"},
                                               {"kind", "human_reply"},
                                               {"targetKind", "user"},
                                               {"requestPayload", nullptr}});
  std::string dismissed = second.value("waitId", "");
  auto cancelled = ok("runtime_cancel_wait", Json{{"waitId", dismissed}, {"reason", "Not now"}});
  // Cancelling the wait ends its run too, not just the wait.
  EXPECT_EQ(cancelled["runStatus"], "cancelled");
  EXPECT_TRUE(projection_with_status(dismissed, "cancelled"));
}

}  // namespace
}  // namespace zarvo::runtime::scheduler::testing
