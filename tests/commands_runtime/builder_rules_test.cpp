/*
 * Checks the rules that turn attempts, run states, waits, message rows and compression events into
 * what a thread's page is given, using values built in memory and no database. Small builders make
 * records that are easy to tell apart, and tables of cases lead each rule through its ties, limits
 * and unknown inputs. Where JSON is compared as text, the order of fields and the presence of
 * nulls are part of the expectation. The version tests also touch a process-wide table keyed by
 * thread id, so they use ids of their own and expect counting to start at 1.
 */
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "commands/runtime/compression_projection.h"
#include "commands/runtime/message_row_projection.h"
#include "commands/runtime/projection_version.h"
#include "commands/runtime/run_summary_projection.h"
#include "commands/runtime/usage_projection.h"
#include "commands/runtime/wait_projection.h"
#include "util/siphash.h"
#include "util/time.h"

namespace zarvo::commands::runtime {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Gives all six counters the same number, so a single integer describes the whole record and a
// counter left out of a sum makes the comparison fail.
TokenUsageProjection usage(std::int64_t n) { return {n, n, n, n, n, n}; }

// The last call defaults to 1 in each counter, which is enough for a latest call to be reported.
// Tests that want none pass 0 or less.
AttemptUsage attempt(std::string id, std::string started, std::optional<std::string> finished, std::int64_t n,
                     std::int64_t last = 1) {
  return AttemptUsage{std::move(id), std::move(started), std::move(finished), usage(n), usage(last)};
}

TEST(UsageRules, RunUsage) {
  // No attempts means no projection at all, not one filled with zeros.
  EXPECT_FALSE(build_run_usage_projection({}));

  // Unfinished attempts still count towards the totals, 2 + 3 = 5, and towards the attempt count.
  // Without a finish time, none of them can be the latest.
  std::vector<AttemptUsage> unfinished = {attempt("a1", "s1", std::nullopt, 2), attempt("a2", "s2", std::nullopt, 3)};
  EXPECT_EQ(json::write_text(build_run_usage_projection(unfinished)),
            R"({"totals":{"inputTokens":5,"outputTokens":5,"uncachedInputTokens":5,"cacheCreationTokens":5,"cacheReadTokens":5,"cachedTokens":5},"attemptCount":2,"latestFinishedAt":null,"latestAttempt":null,"latestCall":null})");

  struct Case {
    const char* what;
    std::vector<AttemptUsage> attempts;
    std::int64_t latest_counter;  // the latest attempt's counters, all equal
  };
  // Candidates are compared by finish time, then start time, then id, and on a complete tie the
  // later one in the list wins. The times are compared as text, so "f1" beats its own prefix "f".
  // The counters, 1 or 2, tell which attempt was picked.
  const Case cases[] = {
      {"greatest finish time", {attempt("a1", "s", "f2", 1), attempt("a2", "s", "f1", 2)}, 1},
      {"equal finish: later start", {attempt("a1", "s2", "f", 1), attempt("a2", "s1", "f", 2)}, 1},
      {"equal start too: greater id", {attempt("b", "s", "f", 1), attempt("a", "s", "f", 2)}, 1},
      {"complete tie: later in list", {attempt("a", "s", "f", 1), attempt("a", "s", "f", 2)}, 2},
      {"prefix sorts first", {attempt("a", "s", "f1", 1), attempt("a", "s", "f", 2)}, 1},
      {"unfinished attempts are not candidates", {attempt("a", "s", "f", 1), attempt("b", "z", std::nullopt, 2)}, 1},
  };
  for (const auto& c : cases) {
    auto run = build_run_usage_projection(c.attempts);
    ASSERT_TRUE(run && run->latest_attempt) << c.what;
    EXPECT_EQ(*run->latest_attempt, usage(c.latest_counter)) << c.what;
  }

  // Last-call counters all zero or below: no latestCall, but a latestAttempt.
  auto quiet = build_run_usage_projection(std::vector{attempt("a", "s", "f", 4, 0)});
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->latest_attempt);
  EXPECT_FALSE(quiet->latest_call);
  // One positive counter among negative ones is enough for the last call to be reported.
  auto one_positive = attempt("a", "s", "f", 4, -1);
  one_positive.last_call.cached_tokens = 1;
  EXPECT_TRUE(build_run_usage_projection(std::vector{one_positive})->latest_call);

  // Sums saturate at both ends.
  auto big = build_run_usage_projection(std::vector{attempt("a", "s", "f", kMax - 1), attempt("b", "s", "f", 5)});
  EXPECT_EQ(big->totals, usage(kMax));
  // The same at the lower end: minimum + 1 - 5 stops at the minimum.
  auto small = build_run_usage_projection(
      std::vector{attempt("a", "s", "f", std::numeric_limits<std::int64_t>::min() + 1), attempt("b", "s", "f", -5)});
  EXPECT_EQ(small->totals, usage(std::numeric_limits<std::int64_t>::min()));
}

TEST(UsageRules, ThreadUsage) {
  const std::vector<AttemptUsage> none;
  const std::vector<AttemptUsage> unfinished = {attempt("a", "s", std::nullopt, 1)};
  // A run without attempts adds nothing, so a thread made up of such runs has no usage projection.
  EXPECT_FALSE(build_thread_usage_projection(std::vector<ThreadUsageRun>{{"r1", nullptr, none}}));

  // Both unfinished attempts are in the totals, 1 + 1 = 2, yet latestRunAttemptCount is 0, because
  // it describes a selected run and none was selected.
  auto idle = build_thread_usage_projection(
      std::vector<ThreadUsageRun>{{"r1", nullptr, unfinished}, {"r2", nullptr, unfinished}});
  EXPECT_EQ(json::write_text(idle),
            R"({"totals":{"inputTokens":2,"outputTokens":2,"uncachedInputTokens":2,"cacheCreationTokens":2,"cacheReadTokens":2,"cachedTokens":2},"latestCompletedRunId":null,"latestCompletedAt":null,"latestCompleted":null,"latestAttemptRunId":null,"latestRunModelId":null,"latestAttemptAt":null,"latestAttempt":null,"latestCall":null,"latestRunTotals":null,"latestRunAttemptCount":0})");

  // "model" is a number here and is passed over. "modelId" is the first string, and its
  // surrounding spaces and newline are trimmed to give "gpt-x".
  const json::Json snapshot1 = json::Json::parse(R"({"model":5,"modelId":"  gpt-x \n","model_id":"other"})");
  const json::Json snapshot2 = json::Json::parse(R"({"model":"m2"})");
  // The finished attempt of r1 has a last call of zeros, so the thread reports no latest call even
  // though r1 is the run selected.
  const std::vector<AttemptUsage> first = {attempt("a", "s", "2026-01-01T00:00:05Z", 1, 0),
                                           attempt("b", "s", std::nullopt, 1)};
  const std::vector<AttemptUsage> same_time = {attempt("c", "s", "2026-01-01T00:00:05Z", 7)};
  const std::vector<AttemptUsage> earlier = {attempt("d", "s", "2026-01-01T00:00:01Z", 9)};
  // r1 and r2 finish in the same second, r3 finishes earlier with larger counters, and r4 has no
  // attempts. Selection therefore has to go by time and list order, not by size.
  auto thread = build_thread_usage_projection(std::vector<ThreadUsageRun>{
      {"r1", &snapshot1, first}, {"r2", &snapshot2, same_time}, {"r3", nullptr, earlier}, {"r4", nullptr, none}});
  ASSERT_TRUE(thread);
  // Equal finish times: the run met first stays selected.
  EXPECT_EQ(thread->latest_completed_run_id, "r1");
  EXPECT_EQ(thread->latest_attempt_run_id, "r1");
  EXPECT_EQ(thread->latest_completed_at, "2026-01-01T00:00:05Z");
  EXPECT_EQ(thread->latest_attempt_at, thread->latest_completed_at);
  // The figure for the run covers its unfinished attempt as well, 1 + 1 = 2, while the latest
  // attempt is the finished one alone, with 1.
  EXPECT_EQ(thread->latest_completed, usage(2));
  EXPECT_EQ(thread->latest_run_totals, thread->latest_completed);
  EXPECT_EQ(thread->latest_attempt, usage(1));
  EXPECT_FALSE(thread->latest_call);
  EXPECT_EQ(thread->latest_run_attempt_count, 2);
  EXPECT_EQ(thread->latest_run_model_id, "gpt-x");
  // The totals take in each run and not just the selected one: 2 from r1, 7 from r2 and 9 from r3.
  EXPECT_EQ(thread->totals, usage(2 + 7 + 9));
}

TEST(UsageRules, ModelIdFromSnapshot) {
  struct Case {
    const char* snapshot;
    std::optional<std::string> model;
  };
  // The keys are tried in the order "model", "modelId", "model_id", and values that are not
  // strings are skipped. The first string found decides and is trimmed, and a blank one gives no
  // model. Snapshots that are not objects give none either.
  const Case cases[] = {
      {R"({"model":" m "})", "m"},
      {R"({"model":1,"modelId":2,"model_id":"x"})", "x"},
      {R"({"model":"   "})", std::nullopt},
      {R"({"model":"  ","modelId":"y"})", std::nullopt},  // the first string wins, even blank
      {R"({"models":"x"})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(latest_run_model_id(json::Json::parse(c.snapshot)), c.model) << c.snapshot;
}

TEST(RunRules, StatusAndPhase) {
  struct Case {
    const char* stored;
    bool unfinished_tool;
    bool pending_wait;
    const char* status;
    const char* phase;
  };
  // Status and phase can differ: a cancelling run still has the status "running" but already the
  // phase "cancelled", and a completed run with a pending wait has the phase "waiting". An
  // unfinished tool changes the phase of a running run, but not that of a cancelling one. An
  // unknown stored status falls back to "queued" for both.
  const Case cases[] = {
      {"pending", false, false, "queued", "queued"},
      {"queued", false, false, "queued", "queued"},
      {"running", false, false, "running", "generating"},
      {"running", true, false, "running", "executing_tools"},
      {"cancelling", true, false, "running", "cancelled"},
      {"waiting", false, false, "waiting", "waiting"},
      {"paused", false, false, "paused", "paused"},
      {"completed", false, true, "completed", "waiting"},
      {"completed", false, false, "completed", "completed"},
      {"failed", false, false, "failed", "failed"},
      {"cancelled", false, false, "cancelled", "cancelled"},
      {"mystery", true, false, "queued", "queued"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::enum_name(run_projection_status(c.stored)), c.status) << c.stored;
    EXPECT_EQ(json::enum_name(run_projection_phase(c.stored, c.unfinished_tool, c.pending_wait)), c.phase)
        << c.stored << " tool=" << c.unfinished_tool << " wait=" << c.pending_wait;
  }
  // One entry that has not ended, here "waiting", makes the whole list unfinished, whatever stands
  // beside it.
  const std::string_view done[] = {"completed", "failed", "cancelled"};
  const std::string_view busy[] = {"completed", "waiting"};
  EXPECT_FALSE(has_unfinished_tool_execution(done));
  EXPECT_TRUE(has_unfinished_tool_execution(busy));
}

TEST(WaitRules, ActionsByKind) {
  // The flag says whether the wait has a target to open. It makes a difference for a child run,
  // which has no button without one.
  auto text = [](WaitKind kind, bool target) { return json::write_text(build_wait_actions(kind, target)); };
  const std::string approvals =
      R"([{"id":"approve","label":"Approve","action":"approve","style":"primary","payloadSchema":null},{"id":"reject","label":"Reject","action":"reject","style":"danger","payloadSchema":null}])";
  EXPECT_EQ(text(WaitKind::ToolApproval, false), approvals);
  EXPECT_EQ(text(WaitKind::MemoryApproval, true), approvals);
  EXPECT_EQ(text(WaitKind::HumanReply, false),
            R"([{"id":"reply","label":"Reply","action":"reply","style":"primary","payloadSchema":{"type":"object"}}])");
  EXPECT_EQ(text(WaitKind::ChildRun, true),
            R"([{"id":"open_child","label":"Open Child","action":"open_child","style":"secondary","payloadSchema":null}])");
  EXPECT_EQ(text(WaitKind::ChildRun, false), "[]");
  EXPECT_EQ(text(WaitKind::Unsupported, true), "[]");

  // Stored names must match exactly, so a capital letter already makes the kind unsupported.
  EXPECT_EQ(wait_kind_from_stored("human_reply"), WaitKind::HumanReply);
  EXPECT_EQ(wait_kind_from_stored("Human_reply"), WaitKind::Unsupported);
  EXPECT_EQ(wait_status_from_stored("expired"), WaitStatus::Expired);
  // An unknown status is read as still pending, so the wait is not taken for settled.
  EXPECT_EQ(wait_status_from_stored("gone"), WaitStatus::Pending);
  // Without a stored title, the raw kind is put into the text, even one that has no rule of its
  // own.
  EXPECT_EQ(wait_title(std::nullopt, "custom_kind"), "Waiting: custom_kind");
  EXPECT_EQ(wait_title(std::string("Approve the write?"), "tool_approval"), "Approve the write?");
  EXPECT_EQ(wait_message(std::nullopt), "Run is waiting for external input.");
}

UiMessageRowProjection msg(std::string id, std::string role, std::optional<std::string> run_id,
                           std::string status = "complete") {
  UiMessageRowProjection r;
  // The id is copied here before the next line moves it away. In the other order the message id
  // would be taken from a moved-from string.
  r.message_id = id;
  r.id = std::move(id);
  r.role = std::move(role);
  r.run_id = std::move(run_id);
  r.status = std::move(status);
  return r;
}

// Gives one entry for each row, "kind:id" or "-" for no delete action, so that a single comparison
// covers the whole list including the gaps.
std::vector<std::string> delete_targets(const std::vector<UiMessageRowProjection>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    if (!r.actions || !r.actions->del) {
      out.push_back("-");
    } else {
      out.push_back(std::string(json::enum_name(r.actions->del->target.kind)) + ":" + r.actions->del->target.id);
    }
  }
  return out;
}

TEST(RowActionRules, DeleteKeepsTurnsAlternating) {
  // user (run A), assistant (A), user (run B), assistant (B).
  std::vector<UiMessageRowProjection> rows = {msg("u1", "user", "A"), msg("o1", "assistant", "A"),
                                              msg("u2", "user", "B"), msg("o2", "assistant", "B")};
  // A branch action is set beforehand, so the test can tell whether assigning the delete action
  // adds to the row's actions or replaces them.
  rows[1].actions.emplace().branch = UiMessageRowBranchAction{{UiMessageRowActionTargetKind::Run, "A"}, false};
  assign_delete_actions(rows);
  // Removing the answer of run A alone would put u1 right next to u2, so its row offers to delete
  // the whole turn. The answer of run B comes last, and without it the rows still alternate, so
  // its row offers just the run. User rows are offered their own item.
  EXPECT_EQ(delete_targets(rows),
            (std::vector<std::string>{"output_item:u1", "turn:A", "output_item:u2", "run:B"}));
  // An existing branch action stays beside the delete action.
  EXPECT_TRUE(rows[1].actions->branch);

  // Rows still in flight and legacy rows get none; a user row without a
  // message id gets none.
  std::vector<UiMessageRowProjection> busy = {msg("u1", "user", "A"), msg("o1", "assistant", "A", "streaming"),
                                              msg("u2", "user", "B", "queued"), msg("o2", "assistant", "B", "waiting"),
                                              msg("u3", "user", std::nullopt), msg("o3", "assistant", "C", "stopping")};
  // u3 is complete and has a message id, so the legacy source alone denies it the action.
  busy[4].source = ThreadSummarySource::Legacy;
  busy.push_back(msg("u4", "user", std::nullopt));
  busy.back().message_id.reset();
  assign_delete_actions(busy);
  EXPECT_EQ(delete_targets(busy), (std::vector<std::string>{"output_item:u1", "-", "-", "-", "-", "-", "-"}));
  for (const auto& r : busy) {
    if (!r.actions) continue;
    EXPECT_FALSE(r.actions->branch);  // created with branch and regenerate absent
    EXPECT_FALSE(r.actions->regenerate);
  }

  // With no rows there is no order to break, so a target that matches nothing is accepted.
  EXPECT_TRUE(delete_keeps_turns_alternating({}, {UiMessageRowActionTargetKind::Run, "x"}));
  // Deleting the only user row leaves an assistant row first.
  std::vector<UiMessageRowProjection> lone = {msg("u1", "user", std::nullopt), msg("o1", "assistant", std::nullopt)};
  EXPECT_FALSE(delete_keeps_turns_alternating(lone, {UiMessageRowActionTargetKind::OutputItem, "u1"}));
  // Removing the answer leaves the user row alone, which is still a valid start of a conversation.
  EXPECT_TRUE(delete_keeps_turns_alternating(lone, {UiMessageRowActionTargetKind::OutputItem, "o1"}));
}

TEST(CompressionRules, ThresholdsVersionAndStatus) {
  // The thresholds are 30 and 60 percent of the given number, rounded down but never below 1. So
  // 10 gives 3 and 6, while 1 would give 0 and is raised to 1. For 128001, 60 percent is 76800.6,
  // which becomes 76800.
  EXPECT_EQ(next_observation_token_threshold(10), 3);
  EXPECT_EQ(next_reflection_token_threshold(10), 6);
  EXPECT_EQ(next_observation_token_threshold(1), 1);
  EXPECT_EQ(next_reflection_token_threshold(1), 1);
  EXPECT_EQ(next_observation_token_threshold(200000), 60000);
  EXPECT_EQ(next_reflection_token_threshold(128001), 76800);
  // A negative number is also raised to 1, so the result stays usable as a threshold.
  EXPECT_EQ(next_observation_token_threshold(-50), 1);
  // Multiplying kMax by 6 does not fit in 64 bits, so the expected value is worked out in 128
  // bits. The rule itself must not overflow either.
  EXPECT_EQ(next_reflection_token_threshold(kMax), static_cast<std::int64_t>(static_cast<__int128>(kMax) * 6 / 10));
  // A missing number gives a missing threshold, not the minimum of 1.
  EXPECT_FALSE(next_observation_token_threshold(std::nullopt));
  EXPECT_FALSE(next_reflection_token_threshold(std::nullopt));

  // The version is the timestamp in milliseconds since 1970. Finer digits are cut off, so .123456
  // ends in 123, and the offset is applied, so 20:32:36.1+02:00 is the same moment as 18:32:36.1
  // in UTC.
  EXPECT_EQ(compression_summary_version("1970-01-01T00:00:01Z"), 1000);
  EXPECT_EQ(compression_summary_version("2026-12-17T18:32:36.123456+00:00"), 1797532356123);
  EXPECT_EQ(compression_summary_version("2026-12-17T20:32:36.1+02:00"), 1797532356100);
  // Text that cannot be read gives 0. That covers a day that does not exist, 30 February, and a
  // space where the "T" belongs.
  EXPECT_EQ(compression_summary_version("yesterday"), 0);
  EXPECT_EQ(compression_summary_version("2026-02-30T00:00:00Z"), 0);
  EXPECT_EQ(compression_summary_version("2026-12-17 18:32:36Z"), 0);
  // Half a second before 1970 gives -500, so a version may be negative.
  EXPECT_EQ(compression_summary_version("1969-12-31T23:59:59.5Z"), -500);

  ContextCompressionActivityProjection idle, failed;
  idle.status = "idle";
  failed.status = "failed";
  // A failed activity outranks an existing summary. Otherwise the presence of the second argument
  // decides between "compressed" and "idle".
  EXPECT_EQ(compression_summary_status(failed, 3), "failed");
  EXPECT_EQ(compression_summary_status(idle, 3), "compressed");
  EXPECT_EQ(compression_summary_status(idle, std::nullopt), "idle");
  EXPECT_EQ(compression_summary_status(std::nullopt, std::nullopt), "idle");
}

TEST(CompressionRules, ActivityTable) {
  // The current time is passed in, so the ages below are exact and the limit can be tested to the
  // second.
  const std::int64_t now = util::parse_rfc3339_millis("2026-01-01T00:10:00Z").value();
  const std::string at = "2026-01-01T00:09:00Z";      // 60 s back
  const std::string stale = "2026-01-01T00:07:59Z";   // 121 s back
  const std::string edge = "2026-01-01T00:08:00Z";    // exactly 120 s back
  const json::Json scope = json::Json::parse(R"({"scopeKind":"thread","scopeRef":"t1"})");
  const json::Json skipped = json::Json::parse(R"({"scopeKind":"thread","scopeRef":"t1","skipped":true})");
  const json::Json failed = json::Json::parse(R"({"scopeKind":"thread","scopeRef":"t1","error":"quota"})");
  struct Case {
    std::string type;
    std::string time;
    const json::Json* payload;
    std::string expected;
  };
  // The times and the error go in as finished JSON, either a quoted string or the word null, which
  // is why the quoted forms are prepared below.
  auto row = [](std::string status, std::string label, std::string started, std::string completed,
                std::string error = "null") {
    return R"({"status":")" + status + R"(","label":")" + label + R"(","startedAt":)" + started +
           R"(,"completedAt":)" + completed + R"(,"error":)" + error + "}";
  };
  const std::string q_at = "\"" + at + "\"", q_stale = "\"" + stale + "\"", q_edge = "\"" + edge + "\"";
  // A start that is up to and including 120 seconds old counts as still at work; at 121 seconds it
  // is reported as interrupted, with the event's own time as the end. A start whose time cannot be
  // read has no age and stays at work. The skipped mark turns a completed compaction or
  // observation into "idle", but a completed reflection ignores it. A failure without an error
  // text leaves the error null.
  const Case cases[] = {
      {"context.compaction.started", at, &scope, row("compressing", "Compacting", q_at, "null")},
      {"memory.observation.started", at, &scope, row("compressing", "Observing", q_at, "null")},
      {"memory.reflection.started", edge, &scope, row("compressing", "Reflecting", q_edge, "null")},
      {"memory.reflection.started", "unreadable", &scope,
       row("compressing", "Reflecting", R"("unreadable")", "null")},
      {"context.compaction.started", stale, &scope, row("failed", "Compaction interrupted", "null", q_stale)},
      {"memory.observation.started", stale, &scope, row("failed", "Observation interrupted", "null", q_stale)},
      {"memory.reflection.started", stale, &scope, row("failed", "Reflection interrupted", "null", q_stale)},
      {"context.compaction.completed", at, &scope, row("compressed", "Compressed", "null", q_at)},
      {"context.compaction.completed", at, &skipped, row("idle", "No compaction savings", "null", q_at)},
      {"memory.observation.completed", at, &scope, row("compressed", "Observed", "null", q_at)},
      {"memory.observation.completed", at, &skipped, row("idle", "No observations", "null", q_at)},
      {"memory.reflection.completed", at, &skipped, row("compressed", "Reflected", "null", q_at)},
      {"context.compaction.failed", at, &failed, row("failed", "Compaction failed", "null", q_at, R"("quota")")},
      {"memory.observation.failed", at, &scope, row("failed", "Observation failed", "null", q_at)},
      {"memory.reflection.failed", at, &scope, row("failed", "Reflection failed", "null", q_at)},
  };
  for (const auto& c : cases) {
    const CompressionEvent event{c.type, c.time, c.payload};
    EXPECT_EQ(json::write_text(compression_activity_for_thread({&event, 1}, "t1", now)), c.expected)
        << c.type << " at " << c.time;
  }

  // Events of other scopes or kinds are passed over; with none left, idle.
  const json::Json other_thread = json::Json::parse(R"({"scopeKind":"thread","scopeRef":"t2"})");
  const json::Json run_local = json::Json::parse(R"({"scopeKind":"run_local","scopeRef":"t1"})");
  // The order of the list matters: the first event that fits decides, so the completed reflection
  // hides the older failure after it. Its age of 121 seconds does no harm, because the limit
  // applies to starts.
  const std::vector<CompressionEvent> newest_first = {
      {"memory.observation.failed", at, &other_thread},
      {"memory.observation.failed", at, &run_local},
      {"run.created", at, &scope},
      {"memory.reflection.completed", stale, &scope},
      {"memory.observation.failed", stale, &scope},
  };
  EXPECT_EQ(compression_activity_for_thread(newest_first, "t1", now).label, "Reflected");
  // The span covers the first three events, none of which belongs to this thread's compression.
  EXPECT_EQ(json::write_text(compression_activity_for_thread({newest_first.data(), 3}, "t1", now)),
            R"({"status":"idle","label":null,"startedAt":null,"completedAt":null,"error":null})");
}

// Builds the same content on each call, so a test can change one field and put any difference in
// the fingerprint down to that field.
ThreadProjection sample_projection() {
  ThreadProjection p;
  p.id = "thread:t1";
  p.kind = "thread_projection";
  p.thread_id = p.conversation_id = "t1";
  p.status = ThreadProjectionStatus::Updating;
  p.updated_at = "u1";
  p.rows = {msg("u1", "user", "A"), msg("o1", "assistant", "A")};
  p.rows[1].blocks = {json::Json::parse(R"({"type":"text","text":"hi"})")};
  RunProjectionSummary run;
  run.run_id = "A";
  run.status = RunProjectionStatus::Running;
  p.active_runs = {run};
  return p;
}

TEST(VersionRules, FingerprintCoversContentOnly) {
  const auto base = thread_projection_fingerprint(sample_projection());
  EXPECT_EQ(thread_projection_fingerprint(sample_projection()), base);

  // Fields outside the fingerprint keep it.
  auto outside = sample_projection();
  outside.updated_at = "u2";
  outside.conversation_id = "c9";
  outside.source = ThreadProjectionSource::Mixed;
  outside.warnings = std::vector<std::string>{"w"};
  outside.version = 99;
  EXPECT_EQ(thread_projection_fingerprint(outside), base);

  // Any content change moves it.
  std::vector<ThreadProjection> changed(6, sample_projection());
  changed[0].rows[1].updated_at = "later";
  changed[1].rows[1].blocks[0]["text"] = "hi!";
  changed[2].active_runs[0].phase = RunProjectionPhase::ExecutingTools;
  changed[3].status = ThreadProjectionStatus::Ready;
  changed[4].usage = ThreadUsageProjection{};
  changed[5].pending_waits.push_back(WaitProjection{});
  for (std::size_t i = 0; i < changed.size(); ++i) {
    EXPECT_NE(thread_projection_fingerprint(changed[i]), base) << i;
  }
  // Lengths frame the texts: moving a character between two fields counts.
  auto a = sample_projection(), b = sample_projection();
  // Joined without lengths, both pairs would read "ABC", from "AB" + "C" and from "A" + "BC", and
  // the fingerprints would be equal.
  a.active_runs[0].run_id = "AB";
  a.active_runs[0].pending_wait_id = "C";
  b.active_runs[0].run_id = "A";
  b.active_runs[0].pending_wait_id = "BC";
  EXPECT_NE(thread_projection_fingerprint(a), thread_projection_fingerprint(b));
}

// A run summary or a wait the page shows differently must move the version,
// whatever field changed: the retry state of an active run, the title,
// actions or payload of a pending wait.
TEST(VersionRules, FingerprintCoversWholeRunSummariesAndWaits) {
  auto with_wait = sample_projection();
  WaitProjection wait;
  wait.id = "wait:w1";
  wait.title = "Approve?";
  with_wait.pending_waits = {wait};
  const auto base = thread_projection_fingerprint(with_wait);

  // Again one change for each copy. The first merely goes from no retry state to a default one,
  // which the page could already show differently.
  std::vector<ThreadProjection> changed(5, with_wait);
  changed[0].active_runs[0].retry = RunRetryProjection{};
  changed[1].active_runs[0].updated_at = "later";
  changed[2].active_runs[0].child_run_ids = {"child"};
  changed[3].pending_waits[0].title = "Approve now?";
  changed[4].pending_waits[0].payload = json::Json::parse(R"({"tool":"x"})");
  for (std::size_t i = 0; i < changed.size(); ++i) {
    EXPECT_NE(thread_projection_fingerprint(changed[i]), base) << i;
  }
}

// The command's writer stamps the version while writing: its text must be the
// projection's own text, and its version the one the fingerprint of the
// built projection gives, or the two paths would move each other's versions.
TEST(VersionRules, StampedWriterMatchesWriteAndFingerprint) {
  auto full = sample_projection();
  full.pending_waits = {WaitProjection{}};
  full.usage = ThreadUsageProjection{};
  full.compression = ContextCompressionSummaryProjection{};
  // The quote inside the warning makes the writer escape it, so the two texts also have to agree
  // on escaping.
  full.warnings = std::vector<std::string>{"w\"1"};
  full.source = ThreadProjectionSource::Mixed;
  // The projection without rows and active runs covers empty lists, where separators and lengths
  // are easily written differently.
  auto bare = sample_projection();
  bare.rows.clear();
  bare.active_runs.clear();
  int n = 0;
  for (const auto& projection : {sample_projection(), full, bare}) {
    auto stamped = projection;
    // Versions are kept in the process-wide table, so each projection needs a thread id not used
    // before in order to start at 1.
    stamped.thread_id = "stamp-test-" + std::to_string(n++);
    auto copy = stamped;
    json::JsonWriter out;
    write_stamped_thread_projection(out, stamped);
    EXPECT_EQ(stamped.version, 1);
    // The copy was taken before stamping and still has its old version, which would make the texts
    // differ for no reason of interest.
    copy.version = stamped.version;
    EXPECT_EQ(out.str(), json::write_text(copy));
    // Asking again with a fingerprint worked out separately must find the stored one. If the
    // stamped path had hashed anything differently, this would answer 2.
    EXPECT_EQ(next_thread_projection_version(copy.thread_id, thread_projection_fingerprint(copy)), 1);
    // Changed content moves the version on the stamped path too.
    copy.rows.push_back(copy.rows.empty() ? UiMessageRowProjection{} : copy.rows.front());
    json::JsonWriter again;
    write_stamped_thread_projection(again, copy);
    EXPECT_EQ(copy.version, 2);
  }
}

TEST(VersionRules, VersionsMoveOnlyWithTheFingerprint) {
  ThreadProjectionVersions versions;
  EXPECT_EQ(versions.next_version("t1", 10), 1);
  EXPECT_EQ(versions.next_version("t1", 10), 1);
  EXPECT_EQ(versions.next_version("t1", 11), 2);
  // The table remembers just the latest fingerprint of a thread, so 10 after 11 is new again and
  // moves the version to 3.
  EXPECT_EQ(versions.next_version("t1", 10), 3);  // back to old content is still a change
  EXPECT_EQ(versions.next_version("t2", 10), 1);  // one entry per thread

  // Concurrent builds of one thread with distinct content get distinct,
  // consecutive versions.
  ThreadProjectionVersions shared;
  std::vector<std::thread> workers;
  std::vector<std::int64_t> got(8);
  for (int i = 0; i < 8; ++i) {
    // Each worker writes to its own slot, so the vector needs no lock. The index is captured by
    // value, because the loop changes it while the threads run.
    workers.emplace_back([&, i] { got[i] = shared.next_version("t", 100 + i); });
  }
  for (auto& w : workers) w.join();
  // Which worker gets which version depends on scheduling. Once sorted, the list shows whether a
  // version was given twice or left out.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));

  // The process-wide table answers the same way.
  EXPECT_EQ(next_thread_projection_version("versions-test-thread", 1), 1);
  EXPECT_EQ(next_thread_projection_version("versions-test-thread", 1), 1);
}

TEST(VersionRules, SipHash13Vectors) {
  // Reference values of SipHash-1-3 with a zero key.
  util::SipHasher13 abc;
  abc.write("abc");
  EXPECT_EQ(abc.finish(), 13851880170939887858ull);
  util::SipHasher13 split;  // fed in pieces across word boundaries
  // The pieces are 8, 14 and 12 bytes long, while the hash works on words of 8 bytes. The first
  // fills a word exactly, the second ends inside one, and the third has to complete it before
  // going on.
  split.write("hello wo");
  split.write("rld, this is l");
  split.write("onger than 8");
  EXPECT_EQ(split.finish(), 18104234253043041871ull);
}

}  // namespace
}  // namespace zarvo::commands::runtime
