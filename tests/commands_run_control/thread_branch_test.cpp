// Branching a thread: which part of the transcript is copied, how the new
// conversation and runs look, the continuation, and the refusals.
#include "commands/runtime/run_control/thread_branch.h"
#include "run_control_fixture.h"

namespace zarvo::commands::runtime::run_control::testing {
namespace {

// Calls the search directly on records built in memory, so the stored order of runs is simply the
// order of the vector.
TEST(PrecedingUserTurn, WalksBackToTheNearestRunStartedByAUserMessage) {
  namespace store = zarvo::runtime::store;
  auto run = [](const char* id, std::optional<std::string> initiating) {
    store::RunRecord r;
    r.id = id;
    r.initiating_message_id = std::move(initiating);
    return r;
  };
  auto item = [](const char* id, const char* type, std::optional<std::string> role) {
    store::OutputItemRecord i;
    i.id = id;
    i.type = type;
    i.role = std::move(role);
    return i;
  };
  // Only r1 is started by a user message. r2 names no message, r3 names an assistant's, r4 names
  // an item with the user role but another type, and r5 names an item that is not in the list.
  const std::vector<store::RunRecord> runs{run("r1", "u1"), run("r2", std::nullopt), run("r3", "a3"),
                                           run("r4", "c4"), run("r5", "gone")};
  const std::vector<store::OutputItemRecord> items{item("u1", "message", "user"), item("a3", "message", "assistant"),
                                                   item("c4", "function_call", "user")};
  struct Case {
    const char* run;
    std::optional<std::string> found;
  };
  // From r5 the walk passes r4, r3 and r2 before it finds u1. r9 is not among the runs, so there
  // is no place to start from and the answer is empty.
  for (const Case& c : std::initializer_list<Case>{{"r1", "u1"}, {"r2", "u1"}, {"r3", "u1"}, {"r5", "u1"},
                                                   {"r9", std::nullopt}}) {
    EXPECT_EQ(find_preceding_user_turn(runs, items, c.run), c.found) << c.run;
  }
  // With no items, none of the initiating ids can be looked up, not even the u1 of r1, so the walk
  // runs out.
  EXPECT_EQ(find_preceding_user_turn(runs, {}, "r5"), std::nullopt);
}

class ThreadBranch : public RunControlTest {
 protected:
  // A refusal comes back as a JSON string and a success as an object, which is why callers check
  // is_object() before they read fields.
  Json branch(const std::string& action, const std::string& kind, const std::string& id,
              std::optional<bool> auto_continue = std::nullopt, const std::string& thread = "t1") {
    Json input{{"threadId", thread}, {"action", action}, {"target", {{"kind", kind}, {"id", id}}}};
    // The key is left out when no value is given, so that the command's own default applies.
    if (auto_continue) input["autoContinue"] = *auto_continue;
    auto got = answer("runtime_branch_thread", input);
    if (got.starts_with("error: ")) return got;
    return *json::parse(got);
  }
  // "role:text" of the new thread's messages in order, one run per group.
  std::string transcript(const std::string& thread) {
    // The rows are sorted in subselects, before group_concat joins them. Counting completed runs
    // alone keeps the pending run of a continuation out of the text, so a regenerated branch shows
    // just what was copied.
    return text("SELECT group_concat(run_task || '=' || items, ' | ') FROM (SELECT r.task AS run_task, "
                "(SELECT group_concat(role || ':' || json_extract(content_json, '$[0].text'), ',') FROM "
                "(SELECT * FROM output_items o WHERE o.run_id = r.id ORDER BY sequence)) AS items FROM runs r "
                "WHERE r.thread_id = '" + thread + "' AND r.status = 'completed' ORDER BY r.created_at, r.id)");
  }
};

TEST_F(ThreadBranch, WhatEachTargetCopies) {
  struct Case {
    const char* action;
    const char* kind;
    const char* id;
    const char* copied;
  };
  // Splitting at a run keeps the transcript through the end of that run. Splitting at a user item
  // keeps the item and drops what follows it, here the answer D. Regenerating r2 also keeps its
  // user turn without the answer, so that a new one can be made.
  const Case cases[] = {
      {"split", "run", "r2", "task of r1=user:A,assistant:B | task of r2=user:C,assistant:D"},
      {"split", "run", "r1", "task of r1=user:A,assistant:B"},
      {"split", "output_item", "u2", "task of r1=user:A,assistant:B | task of r2=user:C"},
      {"regenerate", "run", "r2", "task of r1=user:A,assistant:B | task of r2=user:C"},
  };
  for (const auto& c : cases) {
    // The seed uses fixed ids, so the rows of the previous case must be gone before it runs again.
    SetUp();
    seed_two_turns();
    auto got = branch(c.action, c.kind, c.id);
    ASSERT_TRUE(got.is_object()) << got;
    const std::string thread = got["threadId"];
    // The new conversation and its thread share one id, and the queries below rely on that.
    EXPECT_EQ(got["conversationId"], thread);
    EXPECT_EQ(got["sourceThreadId"], "t1");
    EXPECT_EQ(transcript(thread), c.copied) << c.action << " " << c.id;
    EXPECT_EQ(text("SELECT name || ' ' || parent_uuid || ' ' || assistant_uuid FROM conversations WHERE uuid = '" +
                   thread + "'"),
              "Branch of Talk t1 asst-1");
    // Copies start afresh: new ids, their first message as initiator, no run history.
    EXPECT_EQ(text("SELECT COUNT(*) FROM runs WHERE thread_id = '" + thread +
                   "' AND status = 'completed' AND (id IN ('r1', 'r2') OR root_run_id <> id OR turn_count <> 0 "
                   "OR completed_at IS NOT NULL OR initiating_message_id IS NULL OR initiating_message_id IN ('u1', 'u2') "
                   "OR latest_output_item_id IS NULL)"),
              "0");
    // Branching copies and does not move: the source still has both of its full turns.
    EXPECT_EQ(transcript("t1"), "task of r1=user:A,assistant:B | task of r2=user:C,assistant:D");
  }
}

TEST_F(ThreadBranch, OnlyRegenerateAndAutoContinueStartANewRun) {
  seed_two_turns();
  auto split = branch("split", "run", "r2", false);
  EXPECT_EQ(split["runId"], nullptr);
  EXPECT_EQ(split["jobId"], nullptr);
  EXPECT_EQ(split["continuationError"], nullptr);
  // Either reason is enough alone. A split continues when the flag is true, and a regenerate
  // continues even when the flag is false.
  for (auto [action, auto_continue] : {std::pair{"split", true}, std::pair{"regenerate", false}}) {
    auto got = branch(action, "run", "r2", auto_continue);
    ASSERT_TRUE(got["runId"].is_string()) << got;
    const std::string run = got["runId"], job = got["jobId"], thread = got["threadId"];
    EXPECT_EQ(got["continuationError"], nullptr);
    // The continuation takes over the task of the run that was branched, but it belongs to the new
    // thread and conversation.
    EXPECT_EQ(text("SELECT status || ' ' || task || ' ' || thread_id || ' ' || conversation_id FROM runs WHERE id = '" +
                   run + "'"),
              "pending task of r2 " + thread + " " + thread);
    EXPECT_EQ(text("SELECT status FROM jobs WHERE id = '" + job + "'"), "queued");
  }
}

// The copy stands once committed; a continuation that fails is reported
// beside it, not instead of it.
TEST_F(ThreadBranch, AFailedContinuationIsReportedAndTheBranchKept) {
  seed_two_turns();
  // Refusing the job insert makes the continuation fail at a point where the copy is already
  // stored.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON jobs BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto got = branch("regenerate", "run", "r2");
  ASSERT_TRUE(got.is_object()) << got;
  EXPECT_EQ(got["continuationError"], "failed to create runtime job: refused");
  EXPECT_EQ(got["runId"], nullptr);
  EXPECT_EQ(got["jobId"], nullptr);
  EXPECT_EQ(transcript(got["threadId"]), "task of r1=user:A,assistant:B | task of r2=user:C");
  // The continuation's run must not outlive the refused job, or it would stay pending with nothing
  // to carry it out.
  EXPECT_EQ(text("SELECT COUNT(*) FROM runs WHERE status = 'pending'"), "0");
}

TEST_F(ThreadBranch, ABlankTaskContinuesAsContinueConversation) {
  seed_two_turns();
  // Two spaces stand for a task that is not empty but has nothing to show.
  exec("UPDATE runs SET task = '  ' WHERE id = 'r2'");
  auto got = branch("split", "run", "r2", true);
  EXPECT_EQ(text("SELECT task FROM runs WHERE id = '" + got["runId"].get<std::string>() + "'"), "Continue conversation");
}

TEST_F(ThreadBranch, WithoutASourceConversationTheRunNamesAndOwnsTheBranch) {
  // No conversation row is seeded for t1. The branch therefore takes its name from the run's task
  // and its assistant from the run's agent, with no parent and no resources.
  run(RunSeed{.id = "r1", .thread = "t1", .initiating_message = "u1", .created = 1, .completed = 2, .agent = "ag-7"});
  item("u1", "r1", "user", "A", 1, 1);
  auto got = branch("split", "run", "r1");
  // IFNULL is needed because joining a null column with || would turn the whole line into null.
  EXPECT_EQ(text("SELECT name || '|' || IFNULL(parent_uuid, '-') || '|' || assistant_uuid || '|' || "
                 "IFNULL(active_resources, '-') FROM conversations WHERE uuid = '" + got["threadId"].get<std::string>() + "'"),
            "Branch of task of r1|-|ag-7|-");
}

TEST_F(ThreadBranch, CopiedRunsKeepOnlyTheFamilyThatWasCopied) {
  seed_two_turns();
  exec("UPDATE conversations SET active_resources = '[\"doc\"]' WHERE uuid = 't1'");
  // r3, a child of r2 in the same thread, and r4 whose parent r9 lies outside.
  run(RunSeed{.id = "r9", .thread = "elsewhere", .created = 0});
  // The parent and root of r3 are copied with it, so its links must lead to the copies. The parent
  // of r4 is in another thread, so its copy loses the parent and becomes its own root.
  run(RunSeed{.id = "r3", .thread = "t1", .parent = "r2", .root = "r1", .created = 9});
  item("x3", "r3", "assistant", "E", 9, 1);
  run(RunSeed{.id = "r4", .thread = "t1", .parent = "r9", .root = "r9", .created = 11});
  item("x4", "r4", "assistant", "F", 11, 1);
  // A tool call beside the message of r4, to show that items other than messages are not carried
  // into the branch.
  exec("INSERT INTO output_items (id, run_id, sequence, type, call_id, name, created_at) "
       "VALUES ('call4', 'r4', 2, 'function_call', 'c', 'tool', '" + at(12) + "')");
  auto got = branch("split", "run", "r4");
  const std::string thread = got["threadId"];
  EXPECT_EQ(text("SELECT active_resources FROM conversations WHERE uuid = '" + thread + "'"), "[\"doc\"]");
  // Each run reads as task, parent's task and root's task. The plain join on the root drops a run
  // whose root id leads nowhere, so a dangling root would show as a missing entry.
  EXPECT_EQ(text("SELECT group_concat(line, ' ') FROM (SELECT c.task || ':' || IFNULL(p.task, '-') || ':' || "
                 "root.task AS line FROM runs c LEFT JOIN runs p ON p.id = c.parent_run_id JOIN runs root ON "
                 "root.id = c.root_run_id WHERE c.thread_id = '" + thread + "' ORDER BY c.created_at)"),
            "task of r1:-:task of r1 task of r2:-:task of r2 task of r3:task of r2:task of r1 task of r4:-:task of r4");
  EXPECT_EQ(text("SELECT COUNT(*) FROM output_items o JOIN runs r ON r.id = o.run_id WHERE r.thread_id = '" + thread +
                 "' AND o.type <> 'message'"),
            "0");
}

TEST_F(ThreadBranch, RefusalsLeaveNothingBehind) {
  seed_two_turns();
  run(RunSeed{.id = "r5", .thread = "t1", .status = "running", .created = 20});
  // The sole run of t2 is started by an assistant message, so regenerating it finds no user turn
  // to go back to.
  run(RunSeed{.id = "r6", .thread = "t2", .initiating_message = "a6", .created = 21});
  item("a6", "r6", "assistant", "Z", 21, 1);
  run(RunSeed{.id = "r7", .thread = "t1", .created = 22});
  // r7 has an ordinary status, so it gets past the check that stops r5 and fails on its target
  // kind instead.
  exec("UPDATE runs SET target_kind = 'robot' WHERE id = 'r7'");
  struct Case {
    const char* action;
    const char* kind;
    const char* id;
    const char* thread;
    const char* error;
  };
  // The order of checks shows in the two "merge" rows: the running r5 is refused for its state
  // before the action is looked at, while r1 gets as far as the unsupported action. "Split" shows
  // that action names are matched with their case.
  const Case cases[] = {
      {"split", "turn", "r1", "t1", "Turn targets are only supported for message deletion."},
      {"regenerate", "output_item", "u1", "t1", "Output-item branching only supports split"},
      {"split", "output_item", "a1", "t1", "Output item 'a1' is not a user row"},
      {"split", "output_item", "nope", "t1", "failed to load output item nope: Query returned no rows"},
      {"split", "output_item", "u1", "t2", "Output item 'u1' does not belong to thread 't2'"},
      {"split", "run", "r1", "t2", "Run 'r1' does not belong to thread 't2'"},
      {"merge", "run", "r5", "t1", "Run 'r5' is not branchable"},
      {"merge", "run", "r1", "t1", "unsupported branch action: merge"},
      {"Split", "run", "r1", "t1", "unsupported branch action: Split"},
      {"regenerate", "run", "r6", "t2", "Run 'r6' cannot regenerate without a preceding user turn"},
      {"regenerate", "run", "r7", "t1", "unsupported runtime target kind: robot"},
      {"split", "run", "r1", " ", "threadId must not be empty"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(branch(c.action, c.kind, c.id, std::nullopt, c.thread), std::string("error: ") + c.error) << c.error;
  }
  // The one conversation left is the seeded "Talk". The r7 case matters most here, since its fault
  // lies in the stored run and not in the request.
  EXPECT_EQ(text("SELECT COUNT(*) FROM conversations"), "1");
}

}  // namespace
}  // namespace zarvo::commands::runtime::run_control::testing
