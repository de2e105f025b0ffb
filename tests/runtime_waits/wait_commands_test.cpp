// The wait commands through the router: refusals, the life of a wait and the
// run statuses each command accepts.
#include <fmt/format.h>

#include "util/time.h"
#include "wait_fixture.h"

namespace zarvo::runtime::scheduler::testing {
namespace {

// A create input that is accepted when the run exists and can wait. Tests override the one field
// they are about, so a refusal can be put down to that field.
Json create_input(const std::string& run_id, const std::string& kind = "tool_approval") {
  return Json{{"runId", run_id}, {"kind", kind}, {"targetKind", "user"}, {"requestPayload", {{"tool", "rm"}}}};
}

// Runs the refusals one after another on the same database and counts the rows at the end, so a
// partial write by one of them shows up there.
TEST_F(WaitTest, RefusalsNameTheFaultAndWriteNothing) {
  // r-wait can take a wait, so a case that uses it fails because of its other fields. The other
  // runs are refused for their own state.
  run("r-wait", "waiting");
  run("r-done", "completed");
  run("r-stop", "cancelling");
  run("r-cancelled", "cancelled");
  run("r-nothread", "running", "");
  // Takes the base by value, so the change stays in the copy that is returned.
  auto with = [](Json base, const std::string& key, Json value) {
    base[key] = std::move(value);
    return base;
  };
  struct Case {
    const char* command;
    Json input;
    std::string expected;  // the whole error, or its beginning when it ends in "…"
  };
  // The second case has a blank runId and a bogus kind and reports the runId, so that check comes
  // first. Kinds are compared exactly: a leading space or a capital is enough to be refused, and
  // the message repeats the kind as given. The ghost targetRunId is refused by the create step
  // itself, so the row counts below also show that this step leaves nothing behind. An input array
  // must have the full number of elements for create and resolve: 9 of 10 and 2 of 3 are refused.
  std::vector<Case> cases = {
      {"runtime_create_wait", create_input("   "), "runId must not be empty"},
      {"runtime_create_wait", create_input("", "bogus"), "runId must not be empty"},
      {"runtime_create_wait", create_input("r-wait", " human_reply"),
       "unsupported wait kind  human_reply; runtime-owned kinds are tool_approval, memory_approval, human_reply, "
       "child_run"},
      {"runtime_create_wait", create_input("r-wait", "Human_reply"),
       "unsupported wait kind Human_reply; runtime-owned kinds are tool_approval, memory_approval, human_reply, "
       "child_run"},
      {"runtime_create_wait", with(create_input("r-wait"), "targetKind", " "), "targetKind must not be empty"},
      {"runtime_create_wait", create_input("r-done"),
       "run r-done is terminal and cannot enter waiting from status completed"},
      {"runtime_create_wait", create_input("r-stop"), "run r-stop is being cancelled and cannot enter waiting"},
      {"runtime_create_wait", create_input("r-nothread"), "run r-nothread has no thread_id"},
      {"runtime_create_wait", create_input("nope"), "failed to load runtime run nope: …"},
      {"runtime_create_wait", with(create_input("r-wait"), "targetRunId", "ghost"), "failed to create runtime wait: …"},
      {"runtime_create_wait", with(create_input("r-wait"), "expiresAt", "tomorrow"),
       "expiresAt must be an RFC 3339 date-time with an offset; got tomorrow"},
      {"runtime_create_wait", with(create_input("r-wait"), "expiresAt", "2030-01-01T00:00:00"),
       "expiresAt must be an RFC 3339 date-time with an offset; got 2030-01-01T00:00:00"},
      {"runtime_create_wait", Json{{"runId", "r-wait"}, {"kind", "tool_approval"}, {"targetKind", "user"}},
       "invalid args `input` for command `runtime_create_wait`: missing field `requestPayload`"},
      {"runtime_create_wait", Json::array({"r-wait", "tool_approval", nullptr, "user", nullptr, nullptr, 1, nullptr,
                                           nullptr}),
       "invalid args `input` for command `runtime_create_wait`: invalid length 9, expected struct CreateWaitInput "
       "with 10 elements"},
      {"runtime_create_wait", Json("r-wait"), "invalid args `input` for command `runtime_create_wait`: …"},
      {"runtime_resolve_wait", Json{{"waitId", "  "}, {"action", "approve"}}, "waitId must not be empty"},
      {"runtime_resolve_wait", Json{{"waitId", "w"}, {"action", ""}}, "action must not be empty"},
      {"runtime_resolve_wait", Json{{"waitId", "ghost"}, {"action", "approve"}}, "failed to load runtime wait: …"},
      {"runtime_resolve_wait", Json::array({"w", "approve"}),
       "invalid args `input` for command `runtime_resolve_wait`: invalid length 2, expected struct ResolveWaitInput "
       "with 3 elements"},
      {"runtime_submit_wait_reply", Json{{"waitId", "w"}, {"text", " \n"}}, "text must not be empty"},
      {"runtime_submit_wait_reply", Json{{"waitId", ""}, {"text", "hi"}}, "waitId must not be empty"},
      {"runtime_cancel_wait", Json{{"waitId", " "}}, "waitId must not be empty"},
      {"runtime_cancel_wait", Json{{"waitId", "ghost"}}, "failed to load runtime wait ghost: …"},
      {"runtime_expire_pending_waits", Json{{"limit", "ten"}},
       "invalid args `input` for command `runtime_expire_pending_waits`: …"},
  };
  for (const auto& c : cases) {
    auto got = error(c.command, c.input);
    // A view, so that the marker can be cut off without copying the string; the case it points
    // into outlives the loop body.
    std::string_view expected = c.expected;
    if (expected.ends_with("…")) {
      // The marker is one character but several bytes in UTF-8, so its length is taken from the
      // literal and not written as 1.
      expected.remove_suffix(std::string_view("…").size());
      EXPECT_TRUE(got.starts_with(expected)) << c.command << " " << c.input.dump() << "\n got: " << got;
    } else {
      EXPECT_EQ(got, expected) << c.command << " " << c.input.dump();
    }
  }
  // Covers the three tables a successful create writes to.
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_waits"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_dependencies"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_events"), 0);
  // A refused create must leave a run that is being cancelled as it was, or the cancellation would
  // be lost.
  EXPECT_EQ(text("SELECT status FROM runs WHERE id = 'r-stop'"), "cancelling");
}

// Follows one wait from creation to its answer, checking the rows and events of both steps, and
// then answers it again.
TEST_F(WaitTest, CreatedWaitIsResolvedOnceAndResumesItsRun) {
  run("r1", "running");
  auto created = ok("runtime_create_wait", Json{{"runId", "r1"},
                                                {"kind", "tool_approval"},
                                                {"description", "Delete the file?"},
                                                {"targetKind", "user"},
                                                {"requestPayload", {{"b", 1}, {"a", 2}}},
                                                {"callId", "call-9"}});
  std::string wait = created["waitId"];
  EXPECT_TRUE(wait.starts_with("wait_"));
  // The raw text is compared, so a change in member order fails here too.
  EXPECT_EQ(last_text_, fmt::format(R"({{"waitId":"{}","runId":"r1","status":"pending"}})", wait));
  EXPECT_EQ(text("SELECT status FROM runs WHERE id = 'r1'"), "waiting");
  // The payload is stored with its keys sorted, so b before a in the input comes back as a before
  // b.
  EXPECT_EQ(text("SELECT request_payload_json FROM run_waits"), R"({"a":2,"b":1})");
  // The dependency is found by the wait's own id, so the two rows must carry the same one. It also
  // takes over the callId.
  EXPECT_EQ(text("SELECT call_id || ' ' || relation || ' ' || status FROM run_dependencies WHERE dependency_id = '" +
                 wait + "'"),
            "call-9 blocking_wait pending");
  // The wait is announced before the run's change of status. The wait.created event describes the
  // question but leaves out the request payload, and a target run that was not given appears as
  // null.
  EXPECT_EQ(text("SELECT group_concat(type || ' ' || payload_json, '|') FROM (SELECT type, payload_json FROM runtime_events "
                 "ORDER BY event_no)"),
            fmt::format(R"(wait.created {{"description":"Delete the file?","kind":"tool_approval","runId":"r1",)"
                        R"("targetKind":"user","targetRunId":null}}|run.waiting {{"status":"waiting","waitId":"{}"}})",
                        wait));

  // Sent as an array: wait id, action and payload, in that order.
  auto resolved = ok("runtime_resolve_wait", Json::array({wait, "approve", {{"scope", "once"}}}));
  std::string job = resolved["resumedJobId"];
  EXPECT_EQ(last_text_,
            fmt::format(R"({{"waitId":"{}","runId":"r1","status":"resolved","resumedJobId":"{}"}})", wait, job));
  // The action and its payload are stored together, so the row alone tells how the wait was
  // answered.
  EXPECT_EQ(text("SELECT status || ' ' || resolution_payload_json FROM run_waits"),
            R"(resolved {"action":"approve","payload":{"scope":"once"}})");
  // The dependency has to be closed with the wait, in the same command.
  EXPECT_EQ(text("SELECT status FROM run_dependencies"), "resolved");
  // The run becomes pending and not running, since the queued job has yet to be picked up.
  EXPECT_EQ(text("SELECT status FROM runs WHERE id = 'r1'"), "pending");
  // The job carries the answer, so whoever runs it need not read the wait again. Its dedupe key
  // comes from the wait: for wait w it is resume_wait:w. In the expected text {0} repeats the wait
  // id, and doubled braces stand for single ones.
  EXPECT_EQ(text("SELECT kind || ' ' || status || ' ' || priority || ' ' || dedupe_key || ' ' || payload_json || ' ' "
                 "|| reason_json FROM jobs"),
            fmt::format(R"(resume_wait queued 90 resume_wait:{0} {{"action":"approve","payload":{{"scope":"once"}},)"
                        R"("waitId":"{0}"}} {{"kind":"wait_resolved","waitId":"{0}"}})",
                        wait));
  // The full log after both commands, oldest first: the wait is resolved before the run is queued,
  // and the run before its job.
  EXPECT_EQ(text("SELECT group_concat(type, ' ') FROM (SELECT type FROM runtime_events ORDER BY event_no)"),
            "wait.created run.waiting wait.resolved run.queued job.queued");

  // The second answer is judged by the stored status and refused, even though it is the same word
  // as the first.
  EXPECT_EQ(error("runtime_resolve_wait", Json{{"waitId", wait}, {"action", "approve"}}),
            fmt::format("wait {} is not pending; current status is resolved", wait));
  // A second job would run the approved tool twice.
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs"), 1);
}

// A run carries one job at a time. A wait is refused while a job of the run
// is open (its live attempt would go on beside the resumed one), and an
// answered wait queues the run only once nothing else holds it: neither
// another of its waits nor an open job.
TEST_F(WaitTest, AnsweredWaitQueuesItsRunOnlyWhenNothingElseHoldsIt) {
  // Two ways for a job to be open: live has a claimed job with a running attempt, and queued has a
  // job that no attempt has taken up yet.
  run("live", "running");
  running_attempt("live", "j-live", "a-live");
  run("queued", "pending");
  exec("INSERT INTO jobs (id, run_id, root_job_id, kind, status, available_at, payload_json, created_at, updated_at) "
       "VALUES ('j-q', 'queued', 'j-q', 'start_interaction', 'queued', '2026-01-01T00:00:00+00:00', '{}', "
       "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
  // The refusal names the job and its status, so the two cases give different messages: j-live is
  // claimed, j-q is queued.
  EXPECT_EQ(error("runtime_create_wait", create_input("live")),
            "run live cannot enter waiting while its job j-live is claimed");
  EXPECT_EQ(error("runtime_create_wait", create_input("queued")),
            "run queued cannot enter waiting while its job j-q is queued");
  // A wait taken through a tool execution must meet the same guard as one created directly, with
  // the same message.
  tool("tool-live", "live", "running");
  EXPECT_EQ(error("runtime_wait_tool_execution",
                  Json{{"toolExecutionId", "tool-live"}, {"kind", "human_reply"}, {"targetKind", "user"},
                       {"requestPayload", nullptr}}),
            "run live cannot enter waiting while its job j-live is claimed");
  // Three refusals so far, and no wait row from them.
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_waits"), 0);
  EXPECT_EQ(text("SELECT status FROM runs WHERE id = 'live'"), "running");

  // Two waits: the first answer leaves the run waiting on the second.
  run("two", "waiting");
  // Both waits are written straight into the database, so the test starts with the run already
  // held twice.
  pending_wait("w1", "two");
  pending_wait("w2", "two", "human_reply");
  ok("runtime_resolve_wait", Json{{"waitId", "w1"}, {"action", "approve"}});
  // With w2 still open no job is made, and the answer says so with an explicit null.
  EXPECT_EQ(last_text_, R"({"waitId":"w1","runId":"two","status":"resolved","resumedJobId":null})");
  EXPECT_EQ(text("SELECT status FROM runs WHERE id = 'two'"), "waiting");
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE run_id = 'two'"), 0);
  // Neither run.queued nor job.queued follows, in contrast to the answer to a run's last wait.
  EXPECT_EQ(text("SELECT group_concat(type, ' ') FROM (SELECT type FROM runtime_events WHERE run_id = 'two' "
                 "ORDER BY event_no)"),
            "wait.resolved");
  // Nothing else holds the run now, so this answer queues it and returns the id of the new job.
  // The action is free text here: "reply" is accepted because w2 is a human_reply wait.
  auto last = ok("runtime_resolve_wait", Json{{"waitId", "w2"}, {"action", "reply"}});
  EXPECT_EQ(text("SELECT status FROM runs WHERE id = 'two'"), "pending");
  EXPECT_EQ(text("SELECT id || ' ' || status FROM jobs WHERE run_id = 'two'"),
            last["resumedJobId"].get<std::string>() + " queued");

  // A wait answered while a job of its run is open (written as the runtime's
  // own steps write it) queues no second job.
  run("busy", "waiting");
  pending_wait("w3", "busy");
  running_attempt("busy", "j-busy", "a-busy");
  ok("runtime_resolve_wait", Json{{"waitId", "w3"}, {"action", "approve"}});
  // Joining the ids and statuses shows a second job if there is one, which a lookup by id would
  // miss.
  EXPECT_EQ(text("SELECT group_concat(id || ' ' || status) FROM jobs WHERE run_id = 'busy'"), "j-busy claimed");
  // The answer is kept even though it queued nothing.
  EXPECT_EQ(text("SELECT status FROM run_waits WHERE id = 'w3'"), "resolved");
}

// An approval runs a tool: only the two exact words decide it, and any other
// word leaves the wait pending.
TEST_F(WaitTest, ApprovalWaitsTakeOnlyApproveOrReject) {
  run("r1", "running");
  std::string wait = ok("runtime_create_wait", create_input("r1"))["waitId"];
  // The same wait serves the five words, which works because each refusal leaves it pending.
  // "approve " shows that the word is not trimmed, and "Approve" that its case counts.
  for (const char* word : {"Approve", "Reject", "deny", "approve ", "yes"}) {
    EXPECT_EQ(error("runtime_resolve_wait", Json{{"waitId", wait}, {"action", word}}),
              fmt::format("unsupported action {} for approval wait {}; expected \"approve\" or \"reject\"", word,
                          wait));
  }
  EXPECT_EQ(text("SELECT status FROM run_waits"), "pending");
  // A rejection resolves the wait too; what differs is the stored action. The payload was left out
  // and is stored as null.
  ok("runtime_resolve_wait", Json{{"waitId", wait}, {"action", "reject"}});
  EXPECT_EQ(text("SELECT status || ' ' || resolution_payload_json FROM run_waits"),
            R"(resolved {"action":"reject","payload":null})");
}

// What each command does to a run in each status. Resolving or answering a
// wait never brings back a run that ended or that the user is cancelling.
TEST_F(WaitTest, RunStatusTable) {
  // A row is a starting status and what becomes of four runs that begin in it: c gets a new wait,
  // r has its wait resolved, x has it cancelled, and e has it expired.
  struct Row {
    std::string status;
    std::string after_create;   // run status, or "refused"
    std::string after_resolve;  // run status, or "refused"
    std::string cancel_status;  // runStatus answered by the cancel
    std::string after_expiry;
    bool expiry_fails_run;
  };
  // A run in "cancelling" is refused a new wait and a resume, yet a cancel or an expiry still
  // brings it to an end. The three ended statuses stay as they are throughout: for a completed run
  // the cancel answers "completed", not "cancelled".
  const std::vector<Row> rows = {
      {"pending", "waiting", "pending", "cancelled", "failed", true},
      {"running", "waiting", "pending", "cancelled", "failed", true},
      {"waiting", "waiting", "pending", "cancelled", "failed", true},
      {"paused", "waiting", "pending", "cancelled", "failed", true},
      {"cancelling", "refused", "refused", "cancelled", "failed", true},
      {"completed", "refused", "refused", "completed", "completed", false},
      {"failed", "refused", "refused", "failed", "failed", false},
      {"cancelled", "refused", "refused", "cancelled", "cancelled", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    // The rows reuse the same run and wait ids, so each starts from a new SetUp and ends with
    // TearDown; without that, ids from the row before would collide.
    SetUp();
    run("c", row.status);
    auto created = call("runtime_create_wait", create_input("c"));
    // A refused create has no result, which is turned into the word used in the table so that both
    // outcomes are compared in one line.
    EXPECT_EQ(created.result ? text("SELECT status FROM runs WHERE id = 'c'") : "refused", row.after_create);

    run("r", row.status);
    // The wait is written directly, because the create command would refuse it for half of the
    // statuses.
    pending_wait("w-r", "r");
    auto resolved = call("runtime_resolve_wait", Json{{"waitId", "w-r"}, {"action", "approve"}});
    if (row.after_resolve == "refused") {
      EXPECT_EQ(resolved.error, fmt::format("wait w-r cannot resume run r: the run is {}", row.status));
      // A refused answer must not use up the wait: it stays pending and the run keeps its status.
      EXPECT_EQ(text("SELECT status FROM run_waits WHERE id = 'w-r'"), "pending");
      EXPECT_EQ(text("SELECT status FROM runs WHERE id = 'r'"), row.status);
    } else {
      EXPECT_EQ(text("SELECT status FROM runs WHERE id = 'r'"), row.after_resolve);
    }
    // One resume job if the answer was accepted, none if it was refused.
    EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE run_id = 'r'"), row.after_resolve == "refused" ? 0 : 1);

    run("x", row.status);
    pending_wait("w-x", "x");
    // The array holds just the wait id. Unlike resolve, cancel accepts an array without its last
    // field.
    auto cancelled = ok("runtime_cancel_wait", Json::array({"w-x"}));
    EXPECT_EQ(last_text_, fmt::format(R"({{"waitId":"w-x","runId":"x","status":"cancelled","runStatus":"{}"}})",
                                            row.cancel_status));
    // With no reason given, a default message is stored. A reason that is given but empty is kept
    // as it is, as ProjectionsReachThePage checks.
    EXPECT_EQ(text("SELECT resolution_payload_json FROM run_waits WHERE id = 'w-x'"),
              R"({"code":"wait_cancelled","message":"Wait cancelled by user.","waitId":"w-x"})");

    run("e", row.status);
    // The expiry lies in the past, so the wait is due at once.
    pending_wait("w-e", "e", "human_reply", "2020-01-01T00:00:00+00:00");
    auto expired = ok("runtime_expire_pending_waits", Json::object());
    // Waits of runs c and r may still be pending at this point, but they were given no expiry, so
    // w-e is the sole one listed.
    EXPECT_EQ(expired["expiredWaitIds"], Json::array({"w-e"}));
    // The wait of an ended run expires like the others, but the run is not reported as failed,
    // because its status did not change.
    EXPECT_EQ(expired["failedRunIds"], row.expiry_fails_run ? Json::array({"e"}) : Json::array());
    EXPECT_EQ(text("SELECT status FROM runs WHERE id = 'e'"), row.after_expiry);
    EXPECT_EQ(text("SELECT status FROM run_waits WHERE id = 'w-e'"), "expired");
    TearDown();
  }
  // The last row has torn the fixture down, so it is set up once more for the TearDown that
  // GoogleTest calls after the test body.
  SetUp();
}

// Sends nine faulty approvals to one wait and then a good one, which can succeed because the
// faulty ones leave the wait pending.
TEST_F(WaitTest, FileChangeReviewApprovalMustMatchItsWait) {
  run("r1", "waiting");
  // This approvalType is what turns on the payload checks; other approval waits are resolved
  // without a payload. The request names no tool and no arguments, so the empty reviewedInput
  // below is accepted.
  auto request = R"({"approvalType":"file_change_review"})";
  pending_wait("w1", "r1", "tool_approval", "", "user", "", request);
  // The payload's toolCallId is compared with this column, so it must be set.
  exec("UPDATE run_waits SET call_id = 'call-1' WHERE id = 'w1'");
  // The toolCallId carries a "tool_interaction:" prefix before the wait's call id, and still
  // matches call-1.
  Json good{{"approvalType", "file_change_review"},
            {"waitId", "w1"},
            {"toolCallId", "tool_interaction:call-1"},
            {"reviewedInput", Json::object()},
            {"mode", "mixed"}};
  // Copies the good payload and changes one field, so each case has a single fault.
  auto with = [&](const std::string& key, Json value) {
    Json payload = good;
    payload[key] = std::move(value);
    return payload;
  };
  struct Case {
    Json payload;
    std::string expected;
  };
  // Null and an array are both refused for not being an object. A value of the wrong type is
  // reported as missing, as with the number 5 for toolCallId, while a string that does not match
  // gets its own message. The mode is compared with its case, so "Mixed" fails where "mixed"
  // passes.
  std::vector<Case> cases = {
      {nullptr, "file change reviews require a reviewed approval payload"},
      {Json::array(), "file change reviews require a reviewed approval payload"},
      {with("approvalType", "other"), "file change review approval has the wrong approvalType"},
      {with("waitId", "w2"), "file change review approval does not match this wait"},
      {with("toolCallId", 5), "file change review approval is missing toolCallId"},
      {with("toolCallId", "call-2"), "file change review approval does not match its tool execution"},
      {with("reviewedInput", "x"), "file change review approval is missing reviewedInput"},
      {with("mode", nullptr), "file change review approval is missing mode"},
      {with("mode", "Mixed"), "unsupported file change review mode 'Mixed'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error("runtime_resolve_wait", Json{{"waitId", "w1"}, {"action", "approve"}, {"payload", c.payload}}),
              c.expected)
        << c.payload.dump();
  }
  EXPECT_EQ(text("SELECT status FROM run_waits"), "pending");
  ok("runtime_resolve_wait", Json{{"waitId", "w1"}, {"action", "approve"}, {"payload", good}});
  EXPECT_EQ(text("SELECT status FROM run_waits"), "resolved");
}

// A review that changes which file is written, or turns a delete into a
// write (or a write into a delete), is refused by the answer itself: the
// wait stays open and the run never resumes to fail on it.
TEST_F(WaitTest, FileChangeReviewThatChangesTheChangeIsRefusedWhileTheWaitIsOpen) {
  // The tool and arguments as they were requested, and the input as the reviewer sends it back.
  struct Case {
    const char* tool;
    Json args;
    Json reviewed;
    std::string expected;  // empty: accepted
  };
  // Whether the request is a delete can be told from the tool's name: in the second case its
  // arguments carry no operation. A reviewed input counts as a delete when it has that operation,
  // so dropping it from a delete, or adding it to a write, is a conversion. The path must stay the
  // same, while the content may differ: the last case changes "x" to "y" and is accepted.
  const std::vector<Case> cases = {
      {"zarvo_fs_delete", {{"path", "a.md"}, {"operation", "delete"}}, {{"path", "a.md"}},
       "delete reviews cannot be converted to updates by approval payload"},
      // A wait stored before its arguments were shown as the tool runs them.
      {"zarvo_fs_delete", {{"path", "a.md"}}, {{"path", "a.md"}, {"content", "x"}},
       "delete reviews cannot be converted to updates by approval payload"},
      {"zarvo_fs_write", {{"path", "a.md"}, {"content", "x"}}, {{"path", "a.md"}, {"operation", "delete"}},
       "non-delete reviews cannot be converted to deletes by approval payload"},
      {"zarvo_fs_write", {{"path", "a.md"}, {"content", "x"}}, {{"path", "b.md"}, {"content", "x"}},
       "reviewed file input path does not match original tool input"},
      {"zarvo_fs_delete", {{"path", "a.md"}, {"operation", "delete"}}, {{"path", "a.md"}, {"operation", "delete"}}, ""},
      {"zarvo_fs_write", {{"path", "a.md"}, {"content", "x"}}, {{"path", "a.md"}, {"content", "y"}}, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reviewed.dump());
    // A run and a wait of its own for each case, since an accepted answer closes the wait: case 1
    // uses r1 and w-r1.
    const std::string run_id = fmt::format("r{}", ++n);
    const std::string wait_id = "w-" + run_id;
    run(run_id, "waiting");
    // Here the request names the tool and its arguments, which is what the reviewed input is held
    // against.
    const Json request{{"approvalType", "file_change_review"}, {"toolName", c.tool}, {"args", c.args}};
    pending_wait(wait_id, run_id, "tool_approval", "", "user", "", request.dump());
    exec("UPDATE run_waits SET call_id = 'call-1' WHERE id = '" + wait_id + "'");
    // The call id is given without the prefix used in the test above; both forms match.
    const Json payload{{"approvalType", "file_change_review"},
                       {"waitId", wait_id},
                       {"toolCallId", "call-1"},
                       {"reviewedInput", c.reviewed},
                       {"mode", "mixed"}};
    const Json input{{"waitId", wait_id}, {"action", "approve"}, {"payload", payload}};
    if (c.expected.empty()) {
      ok("runtime_resolve_wait", input);
      EXPECT_EQ(text("SELECT status FROM run_waits WHERE id = '" + wait_id + "'"), "resolved");
    } else {
      EXPECT_EQ(error("runtime_resolve_wait", input), c.expected);
      // The reviewer can still send a correct answer to this wait.
      EXPECT_EQ(text("SELECT status FROM run_waits WHERE id = '" + wait_id + "'"), "pending");
    }
  }
}

// Checks where the text of a reply is stored and which run it resumes; the two differ when a child
// has asked its parent.
TEST_F(WaitTest, RepliesGoToTheWaitingRunOrToTheAskedParent) {
  run("parent", "running", "t1");
  // The child has its own thread and hangs below parent. It holds two waits, one aimed at the user
  // and one at the parent run.
  run("child", "waiting", "t2", "parent", "parent");
  pending_wait("w-user", "child", "human_reply");
  pending_wait("w-parent", "child", "human_reply", "", "run", "parent");
  run("other", "running", "t3");
  pending_wait("w-approval", "other", "tool_approval");
  // Run other is not related to parent, so its wait is aimed at a run outside its own family and
  // must be refused.
  pending_wait("w-outside", "other", "human_reply", "", "run", "parent");

  EXPECT_EQ(error("runtime_submit_wait_reply", Json{{"waitId", "w-approval"}, {"text", "yes"}}),
            "wait w-approval is kind tool_approval; only human_reply waits accept composer replies");
  EXPECT_EQ(error("runtime_submit_wait_reply", Json{{"waitId", "w-outside"}, {"text", "yes"}}),
            "wait w-outside target run parent is outside run other lineage");

  // As an array: wait id, text, content and client token. The text is trimmed before it is stored.
  auto user = ok("runtime_submit_wait_reply", Json::array({"w-user", "  Use the blue one  ", nullptr, "tok-1"}));
  EXPECT_EQ(user["runId"], "child");
  std::string item = user["userOutputItemId"];
  EXPECT_EQ(text("SELECT run_id || ' ' || role || ' ' || output_text FROM output_items WHERE id = '" + item + "'"),
            "child user Use the blue one");
  // With no content given, a single text block is built from the trimmed text. It is marked as a
  // wait reply and as excluded from the provider.
  EXPECT_EQ(text("SELECT content_json FROM output_items WHERE id = '" + item + "'"),
            R"([{"providerExclude":true,"text":"Use the blue one","type":"text","waitReply":true}])");
  // The client token is kept with the item, so the reply can be matched to the one that was sent.
  EXPECT_EQ(text("SELECT provider_payload_json FROM output_items WHERE id = '" + item + "'"),
            R"({"clientToken":"tok-1","waitReply":true})");
  EXPECT_EQ(text("SELECT status FROM runs WHERE id = 'child'"), "waiting") << "it still waits on w-parent";
  EXPECT_EQ(user["resumedJobId"], Json()) << last_text_;

  // Given content is used in place of a built block: its objects gain the waitReply mark but not
  // providerExclude, and the bare string "raw" passes through unchanged.
  auto to_parent = ok("runtime_submit_wait_reply",
                      Json{{"waitId", "w-parent"}, {"text", "ok"}, {"contentJson", Json::array({{{"type", "text"}, {"text", "ok"}}, "raw"})}});
  std::string parent_item = to_parent["userOutputItemId"];
  // The answer names the run that was waiting, although the item itself is stored under the
  // parent, as the next check shows.
  EXPECT_EQ(to_parent["runId"], "child");
  EXPECT_EQ(text("SELECT run_id || ' ' || content_json FROM output_items WHERE id = '" + parent_item + "'"),
            R"(parent [{"text":"ok","type":"text","waitReply":true},"raw"])");
  // That was the child's last open wait, so it is now queued, with one job for the two replies.
  EXPECT_EQ(text("SELECT status FROM runs WHERE id = 'child'"), "pending");
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE run_id = 'child'"), 1);
  // The job's reason points to the stored item and to the parent, so the resumed child can be led
  // to a reply that lies in another run.
  EXPECT_EQ(text("SELECT reason_json FROM jobs WHERE dedupe_key = 'resume_wait:w-parent'"),
            fmt::format(R"({{"kind":"human_reply_submitted","parentRunId":"parent","sourceOutputItemId":"{}",)"
                        R"("waitId":"w-parent"}})",
                        parent_item));
  // A reply is subject to the same rule as an answer: once resolved, the wait takes no second one.
  EXPECT_EQ(error("runtime_submit_wait_reply", Json{{"waitId", "w-user"}, {"text", "again"}}),
            "wait w-user is not pending; current status is resolved");
}

// Expiry compares stored times as text: an expiry given in another offset
// must be stored in the runtime's UTC form, or a time that has passed would
// sort after now and never expire.
TEST_F(WaitTest, ExpiryIsStoredInUtcAndExpiresOnTime) {
  run("r1", "waiting");
  auto past = std::chrono::system_clock::now() - std::chrono::hours(1);
  // Nine hours are added and the offset is then changed from UTC to +09:00, so the text names the
  // same instant. If it is 02:00 UTC now, past is 01:00 and local reads 10:00+09:00, which as
  // plain text sorts after 02:00.
  auto local = util::to_rfc3339(past + std::chrono::hours(9));
  // The offset takes up the last six characters of the text.
  local.replace(local.size() - 6, 6, "+09:00");
  auto created = ok("runtime_create_wait", [&] {
    auto input = create_input("r1");
    input["expiresAt"] = local;
    return input;
  }());
  // The stored text is the UTC form of the same instant, back to 01:00 in that example.
  EXPECT_EQ(text("SELECT expires_at FROM run_waits"), util::to_rfc3339(past));
  auto expired = ok("runtime_expire_pending_waits", Json{{"limit", 5}});
  // Listed as expired, so the comparison with the current time came out right.
  EXPECT_EQ(expired["expiredWaitIds"], Json::array({created["waitId"]}));

  run("r2", "waiting");
  ok("runtime_create_wait", [&] {
    auto input = create_input("r2");
    // A negative offset of two and a half hours is added back: 10:00 becomes 12:30 UTC. The
    // fraction is shortened from six digits to three.
    input["expiresAt"] = "2031-06-01T10:00:00.250000-02:30";
    return input;
  }());
  EXPECT_EQ(text("SELECT expires_at FROM run_waits WHERE run_id = 'r2'"), "2031-06-01T12:30:00.250+00:00");
}

// Looks for a projection after the create and again after the cancel, in the events collected for
// the page.
TEST_F(WaitTest, ProjectionsReachThePage) {
  run("r1", "running");
  auto created = ok("runtime_create_wait", create_input("r1"));
  std::string wait = created["waitId"];
  auto events = take_events();
  // Captures events by reference, so after the list is replaced below the same check reads the new
  // one.
  auto has = [&](const std::string& prefix) {
    return std::any_of(events.begin(), events.end(), [&](const std::string& e) { return e.starts_with(prefix); });
  };
  // The space that ends the prefix closes the event name, so a longer id that begins the same way
  // does not match.
  EXPECT_TRUE(has("runtime-wait-projection:" + wait + " ")) << ::testing::PrintToString(events);
  ok("runtime_cancel_wait", Json{{"waitId", wait}, {"reason", ""}});
  events = take_events();
  EXPECT_TRUE(has("runtime-wait-projection:" + wait + " ")) << ::testing::PrintToString(events);
  // An empty reason is stored as an empty message; the default text is for a reason that was left
  // out.
  EXPECT_EQ(text("SELECT resolution_payload_json FROM run_waits"),
            fmt::format(R"({{"code":"wait_cancelled","message":"","waitId":"{}"}})", wait));
}

}  // namespace
}  // namespace zarvo::runtime::scheduler::testing
