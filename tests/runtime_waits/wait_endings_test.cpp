// Waits that end without an answer: the user's cancellation, expiry passes,
// and a thread deletion that takes away what other runs waited on.
#include <fmt/format.h>

#include "runtime/scheduler/runtime_frame.h"
#include "runtime/scheduler/wait_operations.h"
#include "runtime/store/runs.h"
#include "wait_fixture.h"

namespace zarvo::runtime::scheduler::testing {
namespace {

constexpr const char* kPast = "2020-01-01T00:00:00+00:00";

// The worker of a running run learns of the end through its token, and its
// attempt and job are closed in the same commit: a finalize that comes late
// finds no claim to finish.
TEST_F(WaitTest, EndingAWaitStopsTheRunningAttempt) {
  struct Case {
    const char* command;
    Json input;
    std::string run_status;
    std::string attempt_status;
  };
  const std::vector<Case> cases = {
      {"runtime_cancel_wait", Json{{"waitId", "w1"}}, "cancelled", "cancelled"},
      {"runtime_expire_pending_waits", Json::object(), "failed", "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    SetUp();
    run("r1", "running");
    running_attempt("r1", "job-1", "att-1");
    pending_wait("w1", "r1", "tool_approval", kPast);
    pending_wait("w2", "r1", "human_reply");
    tool("tool-1", "r1", "running");
    auto token = attempt_tokens().get_or_create("att-1");
    ok(c.command, c.input);
    EXPECT_TRUE(token.is_cancelled());
    attempt_tokens().remove("att-1");
    EXPECT_EQ(text("SELECT status FROM runs WHERE id = 'r1'"), c.run_status);
    EXPECT_EQ(text("SELECT status FROM run_attempts WHERE id = 'att-1'"), c.attempt_status);
    EXPECT_EQ(text("SELECT status FROM jobs WHERE id = 'job-1'"), "cancelled");
    EXPECT_EQ(text("SELECT status FROM tool_executions"), "cancelled");
    EXPECT_EQ(text("SELECT status FROM run_waits WHERE id = 'w2'"), "cancelled");
    EXPECT_EQ(text("SELECT status FROM run_dependencies WHERE dependency_id = 'w2'"), "resolved");
    EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_events WHERE aggregate_id = 'att-1'"), 1);
    TearDown();
  }
  SetUp();
}

// A wait whose expiry cannot be written is a failed pass, never an answer
// that lists only the waits that did expire, as if the failed one were not
// due. The pass stops there; the wait's back-off lets the next pass reach the
// waits behind it.
TEST_F(WaitTest, ExpiryPassThatCannotExpireAWaitFailsAndTheNextGetsPastIt) {
  run("r-bad", "waiting");
  run("r-a", "waiting");
  run("r-b", "completed");
  pending_wait("w-bad", "r-bad", "tool_approval", "2019-01-01T00:00:00+00:00");
  pending_wait("w-a1", "r-a", "tool_approval", "2020-01-01T00:00:00+00:00");
  pending_wait("w-a2", "r-a", "tool_approval", "2020-02-01T00:00:00+00:00");
  pending_wait("w-b", "r-b", "child_run", "2020-03-01T00:00:00+00:00");
  pending_wait("w-later", "r-b", "tool_approval", "2999-01-01T00:00:00+00:00");
  exec("CREATE TRIGGER refuse_bad BEFORE UPDATE ON run_waits WHEN OLD.id = 'w-bad' "
       "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");

  const std::string failed = error("runtime_expire_pending_waits", Json{{"limit", nullptr}});
  EXPECT_NE(failed.find("disk says no"), std::string::npos) << failed;
  EXPECT_EQ(text("SELECT group_concat(id || ':' || status, ',') FROM (SELECT id, status FROM run_waits ORDER BY id)"),
            "w-a1:pending,w-a2:pending,w-b:pending,w-bad:pending,w-later:pending")
      << "the waits behind the failed one are left for the next pass";

  // The failing wait is in back-off: the next pass gets past it to the
  // others, and leaves it alone even once it could succeed.
  exec("DROP TRIGGER refuse_bad");
  ok("runtime_expire_pending_waits", Json::object());
  EXPECT_EQ(last_text_, R"({"expiredCount":2,"expiredWaitIds":["w-a1","w-b"],"failedRunIds":["r-a"]})");
  EXPECT_EQ(text("SELECT status FROM run_waits WHERE id = 'w-bad'"), "pending");
  EXPECT_EQ(text("SELECT status || ' ' || resolution_payload_json FROM run_waits WHERE id = 'w-a2'"),
            R"(cancelled {"code":"run_failed_due_wait_expired","message":"Run failed because a blocking wait expired.",)"
            R"("waitId":"w-a1"})");
  EXPECT_EQ(text("SELECT error_json FROM runs WHERE id = 'r-a'"),
            R"({"code":"wait_expired","message":"Blocking wait expired.","waitId":"w-a1","waitKind":"tool_approval"})");
  EXPECT_EQ(text("SELECT status FROM runs WHERE id = 'r-b'"), "completed");
  EXPECT_EQ(text("SELECT status FROM run_waits WHERE id = 'w-later'"), "cancelled");
}

TEST_F(WaitTest, ExpiryBatchSizeTable) {
  struct Row {
    Json limit;
    std::int64_t expired;
  };
  const std::vector<Row> rows = {{nullptr, 50}, {0, 1}, {-5, 1}, {3, 3}, {1000, 500}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.limit.dump());
    SetUp();
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 501) "
         "INSERT INTO runs (id, root_run_id, conversation_id, thread_id, target_kind, config_snapshot_json, status, "
         "task, created_at, updated_at) SELECT 'r' || i, 'r' || i, 'conv', 't1', 'assistant', '{}', 'waiting', 't', "
         "'2020-01-01T00:00:00+00:00', '2020-01-01T00:00:00+00:00' FROM n;"
         "INSERT INTO run_waits (id, run_id, kind, status, target_kind, request_payload_json, expires_at, created_at) "
         "SELECT 'w' || id, id, 'tool_approval', 'pending', 'user', '{}', '2020-01-01T00:00:00+00:00', "
         "'2020-01-01T00:00:00+00:00' FROM runs;"
         "INSERT INTO runs (id, root_run_id, conversation_id, thread_id, target_kind, config_snapshot_json, status, "
         "task, created_at, updated_at) VALUES ('rn', 'rn', 'conv', 't1', 'assistant', '{}', 'waiting', 't', "
         "'2020-01-01T00:00:00+00:00', '2020-01-01T00:00:00+00:00');"
         "INSERT INTO run_waits (id, run_id, kind, status, target_kind, request_payload_json, created_at) "
         "VALUES ('w-never', 'rn', 'tool_approval', 'pending', 'user', '{}', '2000-01-01T00:00:00+00:00')");
    auto expired = ok("runtime_expire_pending_waits", Json{{"limit", row.limit}});
    EXPECT_EQ(expired["expiredCount"], row.expired);
    EXPECT_EQ(count("SELECT COUNT(*) FROM run_waits WHERE status = 'expired'"), row.expired);
    EXPECT_EQ(text("SELECT status FROM run_waits WHERE id = 'w-never'"), "pending");
    TearDown();
  }
  SetUp();
}

// Deleting a thread cancels other threads' waits on its runs; a run that
// waited on nothing else would stand still for ever, so it is queued again.
TEST_F(WaitTest, DeletingAThreadReleasesRunsThatWaitedOnIt) {
  exec("INSERT INTO conversations (uuid, name, assistant_uuid, created_at, updated_at, is_favorite, "
       "exclude_from_history) VALUES ('t-child', 'c', 'a', '2026-01-01T00:00:00+00:00', "
       "'2026-01-01T00:00:00+00:00', 0, 0)");
  run("child", "running", "t-child");
  run("alone", "waiting", "t1");
  run("busy", "waiting", "t1");
  pending_wait("w-alone", "alone", "child_run", "", "run", "child");
  pending_wait("w-busy", "busy", "child_run", "", "run", "child");
  pending_wait("w-other", "busy", "tool_approval");

  ok("runtime_delete_thread", Json{{"threadId", "t-child"}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM runs WHERE id = 'child'"), 0);
  EXPECT_EQ(text("SELECT status FROM run_waits WHERE id = 'w-alone'"), "cancelled");
  EXPECT_EQ(text("SELECT status FROM runs WHERE id = 'alone'"), "pending");
  EXPECT_EQ(text("SELECT kind || ' ' || status || ' ' || reason_json FROM jobs WHERE run_id = 'alone'"),
            R"(resume_wait queued {"kind":"wait_target_deleted","waitId":"w-alone"})");
  EXPECT_EQ(text("SELECT status FROM runs WHERE id = 'busy'"), "waiting");
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE run_id = 'busy'"), 0);
  auto events = take_events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                          [](const std::string& e) { return e.starts_with("runtime-wait-projection:w-alone "); }))
      << ::testing::PrintToString(events);
}

// The change is committed before the projections go out: a failing emitter
// is logged and the operation still answers with its result.
TEST_F(WaitTest, ProjectionFailureAfterCommitStillAnswers) {
  run("r1", "running");
  std::vector<std::string> calls;
  ProjectionEmitters failing;
  failing.thread = [&](const std::string& id) -> OpResult<void> {
    calls.push_back("thread " + id);
    return std::unexpected(std::string("page gone"));
  };
  failing.run_and_ancestors = [&](const std::string& id) -> OpResult<void> {
    calls.push_back("run " + id);
    return {};
  };
  CreateWaitInput input;
  input.run_id = "r1";
  input.kind = "human_reply";
  input.target_kind = "user";
  auto created = create_wait(input, projection_sink(failing));
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_EQ(calls, std::vector<std::string>{"thread t1"});
  EXPECT_EQ(text("SELECT status FROM runs WHERE id = 'r1'"), "waiting");
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_waits WHERE id = '" + created->wait_id + "'"), 1);
}

// A child run's parent hears how it ended, and calls still running in their
// servers are stopped; both after the commit.
TEST_F(WaitTest, EndedChildRunIsHandedToItsParent) {
  std::vector<std::string> handed;
  std::vector<std::string> stopped;
  set_child_outcome_handler([&](const store::RunRecord& run, std::string_view status, std::string_view text,
                                const Json& payload) -> OpResult<void> {
    handed.push_back(fmt::format("{} {} {} {}", run.id, status, text, payload.dump()));
    return {};
  });
  set_downstream_canceller([&](const std::vector<DownstreamCall>& calls) {
    for (const auto& call : calls) stopped.push_back(call.domain + " " + call.call_id + " " + call.tool_name);
  });
  run("parent", "waiting", "t1");
  run("child-e", "waiting", "t2", "parent", "parent");
  run("child-c", "waiting", "t3", "parent", "parent");
  pending_wait("w-e", "child-e", "human_reply", kPast);
  exec("UPDATE run_waits SET description = 'No answer in time' WHERE id = 'w-e'");
  pending_wait("w-c", "child-c", "human_reply");
  tool("t-mcp", "child-c", "waiting");
  tool("t-local", "child-c", "running");
  exec("UPDATE tool_executions SET domain = 'mcp', external_call_id = 'ext-9', tool_name = 'srv.search' "
       "WHERE id = 't-mcp'");

  ok("runtime_expire_pending_waits", Json::object());
  ok("runtime_cancel_wait", Json{{"waitId", "w-c"}, {"reason", "Stop"}});
  set_child_outcome_handler({});
  set_downstream_canceller({});
  EXPECT_EQ(handed, (std::vector<std::string>{
                        R"(child-e failed No answer in time {"code":"wait_expired","message":"No answer in time",)"
                        R"("waitId":"w-e","waitKind":"human_reply"})",
                        R"(child-c cancelled Stop {"code":"wait_cancelled","message":"Stop","waitId":"w-c"})"}));
  EXPECT_EQ(stopped, std::vector<std::string>{"mcp ext-9 srv.search"});
}

}  // namespace
}  // namespace zarvo::runtime::scheduler::testing
