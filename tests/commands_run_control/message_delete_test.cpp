// Deleting turns, replies and single messages of a native thread: what goes,
// what stays, and what the projection rules refuse.
#include "run_control_fixture.h"
#include "situations.h"

namespace zarvo::commands::runtime::run_control::testing {
namespace {

// Sends delete requests against seeded threads and then reads the tables to see what is left. A
// target names a single item, a run's reply or a whole turn, and the answer lists the deleted run
// and item ids. The helpers read the remaining ids in sorted order, so the expected strings do not
// depend on insertion order. Refusals are checked the same way, since they must leave the rows in
// place.
class MessageDelete : public RunControlTest {
 protected:
  std::string remove(const std::string& kind, const std::string& id, const std::string& thread = "t1") {
    return answer("runtime_delete_message", Json{{"threadId", thread}, {"target", {{"kind", kind}, {"id", id}}}});
  }
  std::string items() { return text("SELECT group_concat(id, ' ') FROM (SELECT id FROM output_items ORDER BY id)"); }
  std::string runs() { return text("SELECT group_concat(id, ' ') FROM (SELECT id FROM runs ORDER BY id)"); }
};

// Thread A (user), B, C (user), D: the thread must still start with the user
// and alternate afterwards.
TEST_F(MessageDelete, EachTargetKindDeletesItsShareOfTheThread) {
  struct Case {
    const char* kind;
    const char* id;
    const char* answer;
    const char* runs_left;
    const char* items_left;
  };
  // The seeded order is u1, a1, u2, a2. Removing a1 alone would put u1 next to u2, so both ways of
  // naming that reply are refused, while a2 is last and can go. Kind "run" removes the reply and
  // keeps the run, whereas "turn" removes the run with its items. Naming the user message u1 as a
  // single item also takes the whole turn, as its reply cannot stay without it.
  const Case cases[] = {
      {"output_item", "a1", "error: Deleting this message would leave adjacent messages with the same role.", "r1 r2",
       "a1 a2 u1 u2"},
      {"run", "r1", "error: Deleting this message would leave adjacent messages with the same role.", "r1 r2",
       "a1 a2 u1 u2"},
      {"output_item", "a2",
       R"({"conversationId":"t1","threadId":"t1","deletedRunIds":[],"deletedOutputItemIds":["a2"]})", "r1 r2",
       "a1 u1 u2"},
      {"run", "r2", R"({"conversationId":"t1","threadId":"t1","deletedRunIds":[],"deletedOutputItemIds":["a2"]})",
       "r1 r2", "a1 u1 u2"},
      {"turn", "r1", R"({"conversationId":"t1","threadId":"t1","deletedRunIds":["r1"],"deletedOutputItemIds":["u1","a1"]})",
       "r2", "a2 u2"},
      {"output_item", "u1",
       R"({"conversationId":"t1","threadId":"t1","deletedRunIds":["r1"],"deletedOutputItemIds":["u1","a1"]})", "r2",
       "a2 u2"},
      {"turn", "r9", "error: The selected message is no longer available.", "r1 r2", "a1 a2 u1 u2"},
  };
  for (const auto& c : cases) {
    // Starts again from a fresh fixture, as earlier cases have deleted rows.
    SetUp();
    seed_two_turns();
    EXPECT_EQ(remove(c.kind, c.id), c.answer) << c.kind << " " << c.id;
    EXPECT_EQ(runs(), c.runs_left) << c.kind << " " << c.id;
    EXPECT_EQ(items(), c.items_left) << c.kind << " " << c.id;
  }
}

// Alternation cannot be broken once nothing is left, so the last turn may go. Its events must go
// with it.
TEST_F(MessageDelete, DeletingTheOnlyTurnLeavesAnEmptyThreadAndMovesTheConversation) {
  conversation("t1", "Talk");
  run(RunSeed{.id = "r1", .thread = "t1", .initiating_message = "u1", .created = 1, .completed = 4});
  item("u1", "r1", "user", Json::array({Json{{"type", "text"}, {"text", "A"}}}), 1, 1);
  item("a1", "r1", "assistant", "B", 2, 2);
  event("r1", "run.completed", Json::object(), 4);
  EXPECT_EQ(remove("turn", "r1"),
            R"({"conversationId":"t1","threadId":"t1","deletedRunIds":["r1"],"deletedOutputItemIds":["u1","a1"]})");
  EXPECT_EQ(text("SELECT (SELECT COUNT(*) FROM runs) + (SELECT COUNT(*) FROM runtime_events)"), "0");
  // The deletion must give the conversation a new update time, one that differs from at(0).
  EXPECT_NE(text("SELECT updated_at FROM conversations WHERE uuid = 't1'"), at(0));
}

TEST_F(MessageDelete, AReplyDeletionResetsAFailedRunAndKeepsItsCompletionTime) {
  seed_two_turns();
  // Fills both the error and the result, so that the check can see both being cleared.
  exec("UPDATE runs SET status = 'failed', error_json = '{\"code\":\"x\"}', result_json = '{}' WHERE id = 'r2'");
  EXPECT_EQ(remove("run", "r2"),
            R"({"conversationId":"t1","threadId":"t1","deletedRunIds":[],"deletedOutputItemIds":["a2"]})");
  // IFNULL is needed because a single NULL would blank the whole joined string. The run keeps
  // at(8) as its completion time, falls back to its user message u2 as latest item, and stands at
  // version 2.
  EXPECT_EQ(text("SELECT status || ' ' || IFNULL(error_json, '-') || ' ' || IFNULL(result_json, '-') || ' ' || "
                 "completed_at || ' ' || latest_output_item_id || ' ' || version FROM runs WHERE id = 'r2'"),
            "completed - - " + at(8) + " u2 2");
}

// A manual resume shows as the user's "Continue." between two answers of one
// run; it belongs to the answer it led to and goes with it.
TEST_F(MessageDelete, ASingleMessageTakesTheManualResumeMarkerRecordedJustBeforeIt) {
  seed_two_turns();
  // The new answers are placed at times 8 and 10, which leaves 7 and 9 free for the events around
  // a3.
  item("a3", "r2", "assistant", Json::array({Json{{"type", "text"}, {"text", "E"}}}), 8, 3);
  item("a4", "r2", "assistant", Json::array({Json{{"type", "text"}, {"text", "F"}}}), 10, 4);
  event("r2", "run.queued", Json{{"reason", "manual_resume"}}, 7);  // before the previous item a3: stays
  event("r2", "run.queued", Json{{"reason", "manual_resume"}}, 9);  // between a3 and a4: goes with a4
  event("r2", "run.queued", Json{{"reason", "retry"}}, 69);         // another reason: stays
  // The seeded event id is made of type and number, so another run.queued event at 9 would clash
  // with the one above. It is inserted as 69 and then moved to time 9, where the reason alone
  // tells it from the marker that goes.
  exec("UPDATE runtime_events SET created_at = '" + at(9) + "' WHERE id = 'evt-run.queued-69'");
  EXPECT_EQ(remove("output_item", "a4"),
            R"({"conversationId":"t1","threadId":"t1","deletedRunIds":[],"deletedOutputItemIds":["a4"]})");
  // Ids sort as text, so 69 comes before 7.
  EXPECT_EQ(text("SELECT group_concat(id, ' ') FROM (SELECT id FROM runtime_events ORDER BY id)"),
            "evt-run.queued-69 evt-run.queued-7");
  // The run now ends on a3, the answer before the deleted one.
  EXPECT_EQ(text("SELECT latest_output_item_id || ' ' || status || ' ' || version FROM runs WHERE id = 'r2'"),
            "a3 completed 2");
}

// Summaries and observations describe history that is no longer there.
TEST_F(MessageDelete, AnyDeletionDropsTheThreadsCompressionMemory) {
  seed_compression(*this);
  // One deleted reply is enough to drop the memory records of the whole thread.
  EXPECT_EQ(remove("output_item", "a5", "t-comp"),
            R"({"conversationId":"t-comp","threadId":"t-comp","deletedRunIds":[],"deletedOutputItemIds":["a5"]})");
  EXPECT_EQ(text("SELECT COUNT(*) FROM compression_memory_records WHERE thread_id = 't-comp'"), "0");
  EXPECT_EQ(text("SELECT latest_output_item_id FROM runs WHERE id = 'r5'"), "u5");
}

// A child run still at work under a finished parent: deleting the parent's
// turn would pull its rows from under its worker.
TEST_F(MessageDelete, ALiveDescendantRunRefusesTheDeletion) {
  seed_two_turns();
  // The child lives in a thread of its own and is tied to r2 by its parent and root ids alone, so
  // looking at thread t1 would not reveal it.
  run(RunSeed{.id = "ch1", .thread = "t-child", .status = "running", .parent = "r2", .root = "r2", .created = 7});
  run(RunSeed{.id = "ch2", .thread = "t-child", .parent = "r1", .root = "r1", .created = 3});
  EXPECT_EQ(remove("turn", "r2"), "error: cannot delete run r2 while its descendant run ch1 is running");
  // Removing just the reply is refused too, even though the run r2 itself would stay.
  EXPECT_EQ(remove("run", "r2"), "error: cannot delete run r2 while its descendant run ch1 is running");
  EXPECT_EQ(runs(), "ch1 ch2 r1 r2");
  // A finished descendant goes with its ancestor.
  EXPECT_EQ(remove("turn", "r1"),
            R"({"conversationId":"t1","threadId":"t1","deletedRunIds":["r1","ch2"],"deletedOutputItemIds":["u1","a1"]})");
  // Run ch2 was removed through its parent link although it belongs to another thread. The refused
  // pair r2 and ch1 is still there.
  EXPECT_EQ(runs(), "ch1 r2");
}

// Goes through the refusals from the outside in: blank or malformed input, then the rules on what
// the page shows, then the status of the run.
TEST_F(MessageDelete, RefusalsOfTheRulesAndTheInput) {
  seed_two_turns("running");
  seed_mixed(*this);
  // Errors from reading the input carry this prefix; blank ids and broken rules are reported
  // without it.
  const std::string reader = "invalid args `input` for command `runtime_delete_message`: ";
  struct Case {
    const char* r2_status;
    Json input;
    std::string error;
  };
  const Case cases[] = {
      {"running", Json{{"threadId", " "}, {"target", {{"kind", "turn"}, {"id", "r1"}}}}, "threadId must not be empty"},
      {"running", Json{{"threadId", "t1"}, {"target", {{"kind", "turn"}, {"id", " "}}}},
       "target.id must not be empty"},
      {"running", Json{{"threadId", "t1"}, {"target", {{"kind", "message"}, {"id", "r1"}}}},
       reader + "unknown variant `message`, expected one of `output_item`, `run`, `turn`"},
      {"running", Json{{"threadId", "t1"}, {"target", Json::array({"turn"})}},
       reader + "invalid length 1, expected struct BranchThreadTarget with 2 elements"},
      {"running", Json{{"threadId", "t-mixed"}, {"target", {{"kind", "turn"}, {"id", "r6"}}}},
       "Messages in mixed or legacy threads cannot be deleted yet."},
      // The page shows the running run's rows as streaming.
      {"running", Json{{"threadId", "t1"}, {"target", {{"kind", "turn"}, {"id", "r2"}}}},
       "Messages from an active run cannot be deleted."},
      {"running", Json{{"threadId", "t1"}, {"target", {{"kind", "output_item"}, {"id", "a2"}}}},
       "Messages from an active run cannot be deleted."},
      // A stopping run passes the page's rules and is refused by its status.
      {"cancelling", Json{{"threadId", "t1"}, {"target", {{"kind", "turn"}, {"id", "r2"}}}},
       "cannot delete turn for run r2 while it is cancelling"},
      {"cancelling", Json{{"threadId", "t1"}, {"target", {{"kind", "run"}, {"id", "r2"}}}},
       "cannot delete message for run r2 while it is cancelling"},
      {"cancelling", Json{{"threadId", "t1"}, {"target", {{"kind", "output_item"}, {"id", "a2"}}}},
       "cannot delete message a2 while run r2 is cancelling"},
  };
  for (const auto& c : cases) {
    // The cases share one seed and only the status of r2 is rewritten. This works because a
    // refusal changes nothing, so a case that succeeds would upset the ones after it.
    exec(std::string("UPDATE runs SET status = '") + c.r2_status + "' WHERE id = 'r2'");
    EXPECT_EQ(answer("runtime_delete_message", c.input), "error: " + c.error) << c.input.dump();
  }
  // After all the refusals, the two items of each run are still stored.
  EXPECT_EQ(text("SELECT COUNT(*) FROM output_items WHERE run_id IN ('r1', 'r2')"), "4");
}

}  // namespace
}  // namespace zarvo::commands::runtime::run_control::testing
