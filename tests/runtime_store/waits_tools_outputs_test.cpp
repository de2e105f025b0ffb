// Waits and dependencies, tool executions, output items and the journal.
#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

#include "runtime/store/output_items.h"
#include "runtime/store/row_reader.h"
#include "runtime/store/run_attempts.h"
#include "runtime/store/runs.h"
#include "runtime/store/tool_executions.h"
#include "store_fixture.h"

namespace zarvo::runtime::store::testing {
namespace {

// Adds nothing to the fixture; it only gives the wait and dependency tests a suite name of their
// own.
class WaitsTest : public StoreTest {};

// The cancel at at(3) ends the wait, so the resolve at at(4) and the expiry at at(5) find it no
// longer pending. Neither fails: both hand back the stored row, and a caller must read its status
// to learn whether its own change took effect.
TEST_F(WaitsTest, ThePendingGuardDecidesTheFirstEndOnly) {
  make_run("r", "t", "waiting");
  make_wait("w1", "r", "tool_approval", "user");
  ASSERT_TRUE(cancel_pending_waits_for_run(db_, "r", json::Json{{"reason", "cancel"}}, at(3)).has_value());
  ASSERT_OK_AND_ASSIGN(late, resolve_run_wait(db_, "w1", json::Json{{"approved", true}}, at(4)));
  EXPECT_EQ(late.status, "cancelled");
  EXPECT_EQ(late.resolution_payload, (json::Json{{"reason", "cancel"}}));
  // The cancel writes its time to resolved_at too, so the stamp tells when the wait ended,
  // whichever way it ended.
  EXPECT_EQ(late.resolved_at, at(3));
  ASSERT_OK_AND_ASSIGN(not_expired, mark_wait_expired(db_, "w1", json::Json::object(), at(5)));
  EXPECT_EQ(not_expired.status, "cancelled");

  // The request payload is not behind the pending guard: it can be rewritten on a wait that has
  // ended, and the status stays as it was.
  ASSERT_OK_AND_ASSIGN(rewritten, update_wait_request_payload(db_, "w1", json::Json{{"replayed", 1}}));
  EXPECT_EQ(rewritten.request_payload, (json::Json{{"replayed", 1}}));
  EXPECT_EQ(rewritten.status, "cancelled");
  EXPECT_FALSE(get_run_wait(db_, "w_none").has_value());
}

// Cancelling returns the rows that this very call changed, so a caller can emit one event for each
// and a repeat emits none. Resolving dependencies keeps the same rule, seen here through the
// timestamps.
TEST_F(WaitsTest, RepeatedCancelReturnsOnlyWhatItCancelledAndDependenciesResolveOnce) {
  make_run("r", "t", "waiting");
  make_wait("w1", "r", "tool_approval", "user");
  make_wait("w2", "r", "human_reply", "user");
  // Both dependencies hang on the same wait, so that one resolve has to reach more than one row.
  for (const char* dep : {"dep_1", "dep_2"}) {
    NewRunDependency d;
    d.id = dep;
    d.run_id = "r";
    d.dependency_id = "w1";
    d.created_at = at(1);
    ASSERT_OK_AND_ASSIGN(stored, insert_run_dependency(db_, d));
    EXPECT_EQ(stored.status, "pending");
  }
  ASSERT_OK_AND_ASSIGN(first, cancel_pending_waits_for_run(db_, "r", json::Json{{"n", 1}}, at(2)));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].id, "w1");
  ASSERT_OK_AND_ASSIGN(second, cancel_pending_waits_for_run(db_, "r", json::Json{{"n", 2}}, at(3)));
  EXPECT_TRUE(second.empty()) << "no duplicate wait.cancelled events on a repeated cancel";

  // Dependencies are found by what they depend on, not by their own ids: the pair "wait" and "w1"
  // reaches dep_1 and dep_2 in one call.
  ASSERT_TRUE(resolve_run_dependencies(db_, "wait", "w1", json::Json{{"n", 1}}, at(2)).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_dependencies WHERE status = 'resolved' AND resolved_at = '" + at(2) + "'"),
            2);
  // The repeat succeeds but must change no row. A time used nowhere else, at(9), would show up in
  // resolved_at if a resolved dependency were stamped again.
  ASSERT_TRUE(resolve_run_dependencies(db_, "wait", "w1", json::Json{{"n", 2}}, at(9)).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_dependencies WHERE resolved_at = '" + at(9) + "'"), 0);
}

// Sets up three pending waits on two runs. The last argument, false, creates r_conv without a
// thread_id, and w_conv targets the run "child", so each listing below must pick a different
// subset.
TEST_F(WaitsTest, ListingsAndExpiry) {
  make_run("r", "t", "waiting");
  make_run("r_conv", "t", "waiting", std::nullopt, false);
  make_run("child", "t");
  make_wait("w_at_now", "r", "tool_approval", "user");
  make_wait("w_never", "r", "tool_approval", "user");
  make_wait("w_conv", "r_conv", "child_run", "run", "child");
  // The expiry is written straight into the rows. It covers w_conv as well, since the expiry
  // listing looks across runs and does not need a thread.
  ASSERT_TRUE(db_.exec("UPDATE run_waits SET expires_at = '" + at(5) + "' WHERE id IN ('w_at_now', 'w_conv')")
                  .has_value());
  ASSERT_OK_AND_ASSIGN(expired, list_expired_pending_waits(db_, at(5), 0));
  ASSERT_EQ(expired.size(), 1u) << "a limit below 1 counts as 1; equal to now has expired";
  // With room for 50 rows both waits stamped at(5) come back; w_never, which got no expiry here,
  // stays out.
  ASSERT_OK_AND_ASSIGN(all_expired, list_expired_pending_waits(db_, at(5), 50));
  EXPECT_EQ(all_expired.size(), 2u);
  ASSERT_OK_AND_ASSIGN(for_thread, list_pending_waits_for_thread(db_, "t"));
  EXPECT_EQ(for_thread.size(), 2u) << "runs without thread_id are not found by thread";
  // This looks up waits by the run they wait for, not by the run that waits: w_conv belongs to
  // r_conv and is found through its target "child".
  ASSERT_OK_AND_ASSIGN(targeting, list_pending_waits_targeting_run(db_, "child"));
  ASSERT_EQ(targeting.size(), 1u);
  // Passing the expiry time does not by itself end a wait. w_at_now still has the status pending,
  // so it is listed next to w_never until something marks it expired.
  ASSERT_OK_AND_ASSIGN(for_run, list_pending_waits_for_run(db_, "r"));
  EXPECT_EQ(for_run.size(), 2u);
}

class ToolExecutionsTest : public StoreTest {
 protected:
  // Inserts one execution with fixed turn, domain, name and args, which the update checks below
  // compare against. An ASSERT that fails in here leaves only this helper, not the test that
  // called it.
  void tool(const std::string& id, const std::string& run, const std::string& call, const std::string& created,
            std::string_view status = "created") {
    NewToolExecution e;
    e.id = id;
    e.run_id = run;
    e.turn = 1;
    e.call_id = call;
    e.status = std::string(status);
    e.domain = "native";
    e.tool_name = "read";
    e.args = json::Json{{"path", "/a"}};
    e.created_at = created;
    ASSERT_TRUE(insert_tool_execution(db_, e).has_value());
  }
};

// Follows four executions through detail changes, completion and cancellation. Three belong to run
// r and one to r_conv, which has no thread_id, so that the cancel and the two listings at the end
// can be told apart by their counts.
TEST_F(ToolExecutionsTest, UpdatesAndCancellation) {
  make_run("r", "t");
  make_run("r_conv", "t", "pending", std::nullopt, false);
  // Inserted before tool_a with the same call id but a later created_at, so finding tool_a below
  // shows that insertion order does not decide.
  tool("tool_b", "r", "call_1", at(2));
  tool("tool_a", "r", "call_1", at(1));
  tool("tool_done", "r", "call_2", at(3));
  tool("tool_conv", "r_conv", "call_3", at(3));
  ASSERT_OK_AND_ASSIGN(found, find_unstarted_tool_execution(db_, "r", "call_1"));
  EXPECT_EQ(found->id, "tool_a");
  // A call id without a match is a successful lookup holding an empty optional; the outer result
  // fails only for an error. Callers have to check both layers.
  ASSERT_OK_AND_ASSIGN(not_found, find_unstarted_tool_execution(db_, "r", "call_9"));
  EXPECT_FALSE(not_found.has_value());

  // Passing nullopt for the args means "keep what is stored", not "clear": the turn goes from 1 to
  // 2 while the args stay {"path": "/a"}.
  ASSERT_OK_AND_ASSIGN(kept_args, update_tool_execution_details(db_, "tool_a", 2, "mcp", "search", std::nullopt));
  EXPECT_EQ(kept_args.args, (json::Json{{"path", "/a"}}));
  EXPECT_EQ(kept_args.turn, 2);
  ASSERT_OK_AND_ASSIGN(waiting, mark_tool_execution_waiting_with_outcome(db_, "tool_b", std::nullopt));
  EXPECT_FALSE(waiting.outcome.has_value());
  // Completion returns the status held before the change along with the new record, so the caller
  // can tell which transition took place.
  ASSERT_OK_AND_ASSIGN(done, mark_tool_execution_completed(db_, "tool_done", json::Json{{"ok", 1}}, at(4), 12));
  EXPECT_EQ(done.previous_status, "created");
  EXPECT_EQ(done.record.duration_ms, 12);
  ASSERT_OK_AND_ASSIGN(ended, find_unstarted_tool_execution(db_, "r", "call_2"));
  EXPECT_FALSE(ended.has_value()) << "a call that ended is not taken up again";

  // Both a created execution (tool_a) and a waiting one (tool_b) count as active. The completed
  // tool_done keeps its result, and tool_conv belongs to another run.
  ASSERT_OK_AND_ASSIGN(first, cancel_active_tool_executions(db_, "r", "Tool execution cancelled by user.", at(5)));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].id, "tool_a");
  EXPECT_EQ(first[1].error_text, "Tool execution cancelled by user.");
  // Nothing active is left, so the repeat returns no rows and the text "again" is not reported for
  // any execution.
  ASSERT_OK_AND_ASSIGN(second, cancel_active_tool_executions(db_, "r", "again", at(6)));
  EXPECT_TRUE(second.empty());

  // The thread listing holds the three executions of r; the conversation listing also reaches
  // tool_conv, whose run has no thread_id.
  ASSERT_OK_AND_ASSIGN(by_thread, list_tool_executions_for_thread(db_, "t"));
  EXPECT_EQ(by_thread.size(), 3u);
  ASSERT_OK_AND_ASSIGN(by_conversation, list_tool_executions_for_conversation(db_, "t"));
  EXPECT_EQ(by_conversation.size(), 4u);
  EXPECT_FALSE(get_tool_execution(db_, "tool_none").has_value());
}

class OutputItemsTest : public StoreTest {
 protected:
  // Inserts a message into run "r" under the next free sequence, so items are numbered in the
  // order of the calls, whatever their created_at says. The run must exist beforehand. The error
  // text is read only when the insert failed, because gtest evaluates the streamed message only on
  // a failure.
  void item(const std::string& id, const std::string& role, const std::string& created, json::Json content) {
    NewOutputItem i;
    i.id = id;
    i.run_id = "r";
    auto sequence = next_output_item_sequence(db_, "r");
    EXPECT_TRUE(sequence.has_value());
    i.sequence = sequence.value_or(0);
    i.role = role;
    i.content = std::move(content);
    i.created_at = created;
    auto stored = insert_message_output_item(db_, i);
    EXPECT_TRUE(stored.has_value()) << stored.error().text();
  }
};

// Walks three items through insert, update and delete, and checks after each step that the
// sequence numbers and the full-text index follow the table.
TEST_F(OutputItemsTest, SequencesSearchTextAndLatestAssistant) {
  make_run("r", "t");
  // An empty run starts at 1, not 0.
  EXPECT_EQ(*next_output_item_sequence(db_, "r"), 1);
  item("o1", "user", at(1), "hello there");
  // o2 gets the later time, at(9), and o3 the higher sequence, so the two possible meanings of
  // "latest" give different answers.
  item("o2", "assistant", at(9), "first answer");
  item("o3", "assistant", at(2), "second answer");
  ASSERT_OK_AND_ASSIGN(first, get_output_item(db_, "o1"));
  EXPECT_EQ(std::tie(first.run_id, first.sequence, first.type, first.role, first.created_at),
            std::tuple("r", 1, "message", std::optional<std::string>("user"), at(1)))
      << "the row holds what was inserted (it is not read back)";
  EXPECT_EQ(first.content, json::Json("hello there"));
  ASSERT_OK_AND_ASSIGN(latest, get_latest_assistant_message(db_, "r"));
  EXPECT_EQ(latest->id, "o3") << "the highest sequence wins over a later created_at";
  EXPECT_EQ(count("SELECT COUNT(*) FROM output_items_fts WHERE output_items_fts MATCH 'second'"), 1);

  // The index must drop the old words as well as take in the new ones: "second" falls from one
  // match to none and "rewritten" gains one.
  ASSERT_TRUE(update_output_item_content(db_, "o3", "rewritten words", std::nullopt, std::nullopt, std::nullopt));
  ASSERT_OK_AND_ASSIGN(updated, get_output_item(db_, "o3"));
  EXPECT_EQ(updated.content, json::Json("rewritten words"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM output_items_fts WHERE output_items_fts MATCH 'second'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM output_items_fts WHERE output_items_fts MATCH 'rewritten'"), 1);

  ASSERT_OK_AND_ASSIGN(deleted, delete_output_item(db_, "o3"));
  EXPECT_EQ(deleted, 1);
  // Numbers are not reserved for good: with o3 gone, items 1 and 2 remain and 3 is handed out
  // again.
  EXPECT_EQ(*next_output_item_sequence(db_, "r"), 3);
  NewOutputItem clash;
  // The id is new, so only the sequence 2, already held by o2, can make this insert fail.
  clash.id = "o_clash";
  clash.run_id = "r";
  clash.sequence = 2;
  clash.role = "user";
  clash.content = "x";
  clash.created_at = at(3);
  EXPECT_FALSE(insert_message_output_item(db_, clash).has_value()) << "sequence is unique per run";
  auto missing = update_output_item_content(db_, "o_none", "x", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, zarvo::database::DbError::Kind::QueryReturnedNoRows) << "a vanished item, as reading it would say";
}

// Large content is kept parsed by its text: every read must still give what
// the row holds now, however it was written, and a row that does not parse
// must still fail.
TEST_F(OutputItemsTest, LargeContentReadsAsTheRowHoldsItNow) {
  make_run("r", "t");
  const std::string big(200 * 1024, 'a');
  // Swaps only the last of the 200 KiB, so the values agree in length and in all bytes of text
  // before it. A kept value looked up by size or by a leading part would be mistaken for its
  // neighbour.
  auto with_tail = [&](char tail) {
    std::string text = big;
    text.back() = tail;
    return json::Json::array({{{"type", "text"}, {"text", text}}});
  };
  item("o1", "assistant", at(1), with_tail('x'));
  item("o2", "assistant", at(2), with_tail('y'));  // the same size, one byte apart
  // Reads both items through the listing. Missing content becomes a JSON null, so it shows as a
  // mismatch and does not shift the other entries.
  auto read_all = [&] {
    std::vector<json::Json> out;
    auto items = list_output_items_for_run(db_, "r");
    EXPECT_TRUE(items.has_value());
    for (const auto& i : items.value_or(std::vector<OutputItemRecord>{})) out.push_back(i.content.value_or(nullptr));
    return out;
  };
  for (int round = 0; round < 2; ++round) {  // the second round reads what the first kept
    EXPECT_EQ(read_all(), (std::vector<json::Json>{with_tail('x'), with_tail('y')}));
  }
  // The value kept for tail x must not be served for o1 any longer, while o2, which was not
  // written, still reads as y.
  ASSERT_TRUE(update_output_item_content(db_, "o1", with_tail('z'), std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(read_all(), (std::vector<json::Json>{with_tail('z'), with_tail('y')}));
  // Written beside the store, as another process would.
  ASSERT_TRUE(db_.execute("UPDATE output_items SET content_json = ?2 WHERE id = ?1", std::string("o2"),
                          json::dump(with_tail('w'))));
  ASSERT_OK_AND_ASSIGN(o2, get_output_item(db_, "o2"));
  EXPECT_EQ(o2.content, with_tail('w'));
  // Without its closing bracket the text is no longer JSON. The row parsed well before, so an
  // earlier kept value must not hide the damage.
  std::string broken = json::dump(with_tail('x'));
  broken.pop_back();
  ASSERT_TRUE(db_.execute("UPDATE output_items SET content_json = ?2 WHERE id = ?1", std::string("o1"), broken));
  EXPECT_FALSE(get_output_item(db_, "o1").has_value());
  // One unreadable row fails the whole listing, although o2 still parses; the bad item is not
  // silently left out.
  EXPECT_FALSE(list_output_items_for_run(db_, "r").has_value());
}

// The listings of a thread's runs and items, and of a run's items, hold the
// rows and the order that one sorted query of the rows gives: creation time
// ties broken by sequence and id (compared byte for byte, as SQLite does,
// bytes past ASCII after it), other threads' rows left out, long values
// whole; the short listings of a thread's runs and items the same order.
TEST_F(OutputItemsTest, ListingsHoldTheRowsAndOrderOfOneSortedQuery) {
  // r_c is oldest and comes first. The three runs made at at(5) fall back on the id: r_a, r_b,
  // then the one with the byte 0xC3, which sorts after the ASCII letters. r_x belongs to another
  // thread and must not appear.
  for (const auto& [run, thread, created] :
       {std::tuple{"r_b", "t", 5}, std::tuple{"r_\xc3\xa9", "t", 5}, std::tuple{"r_a", "t", 5},
        std::tuple{"r_c", "t", 2}, std::tuple{"r_x", "other", 1}}) {
    make_run(run, thread);
    // The run's name stands at the very end of the 100 KiB preview, so a value that was cut short
    // would differ from the expected one.
    ASSERT_TRUE(db_.execute("UPDATE runs SET created_at = ?2, result_json = ?3 WHERE id = ?1", std::string(run), at(created),
                            json::dump(json::Json{{"textPreview", std::string(100 * 1024, 'p') + run}})));
  }
  const std::string big(300 * 1024, 'q');
  int n = 0;
  // The order wanted for thread "t" is o6 (time 1), then o7 and o8 (time 3, sequence 1, split by
  // id), o9 (time 3, sequence 2) and o4 (time 7). The item of r_x, o5, is oldest of all but
  // belongs to the other thread.
  for (const auto& [run, created, sequence] : {std::tuple{"r_b", 3, 2}, std::tuple{"r_a", 3, 1}, std::tuple{"r_b", 3, 1},
                                               std::tuple{"r_c", 1, 1}, std::tuple{"r_x", 0, 1}, std::tuple{"r_a", 7, 2}}) {
    NewOutputItem i;
    // Ids count down from o9 while items are inserted, so neither insertion order nor its reverse
    // gives the order wanted.
    i.id = fmt::format("o{}", 9 - n++);
    i.run_id = run;
    i.sequence = sequence;
    i.role = "assistant";
    i.content = json::Json::array({{{"type", "text"}, {"text", big + i.id}}});
    i.output_text = big;
    i.provider_payload = json::Json{{"role", "assistant"}};
    i.created_at = at(created);
    ASSERT_TRUE(insert_message_output_item(db_, i).has_value());
  }
  // Runs the reference query through the store's own row reader, so that both sides of a
  // comparison decode their columns alike and differ only in rows, order or lost text.
  auto sorted_items = [&](std::string_view sql, const std::string& key) {
    auto rows = store::query_all<OutputItemRecord>(db_, sql, read_output_item_row, key);
    EXPECT_TRUE(rows.has_value());
    return rows.value_or(std::vector<OutputItemRecord>{});
  };
  // Flattens each item to one string holding its long values in full. A missing value gets a
  // placeholder, "-" or null, so it still takes its place in the comparison.
  auto fields = [](const std::vector<OutputItemRecord>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) {
      out.push_back(fmt::format("{} {} {} {} {} {} {}", i.id, i.run_id, i.sequence, i.created_at,
                                i.content.value_or(nullptr).dump(), i.output_text.value_or("-"),
                                i.provider_payload.value_or(nullptr).dump()));
    }
    return out;
  };
  auto runs = store::query_all<RunRecord>(db_, "SELECT * FROM runs WHERE thread_id = ?1 ORDER BY created_at ASC, id ASC",
                                   read_run_row, std::string("t"));
  ASSERT_TRUE(runs.has_value());
  ASSERT_EQ(runs->size(), 4u);
  EXPECT_EQ(list_runs_for_thread(db_, "t").value_or(std::vector<RunRecord>{}), *runs);
  auto ids = [](const auto& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.id);
    return out;
  };
  // The heads are compared by id and order alone; the full listing above is what has to hold the
  // whole records.
  EXPECT_EQ(ids(list_run_heads_for_thread(db_, "t").value_or(std::vector<RunRecord>{})), ids(*runs));
  const auto items = sorted_items("SELECT oi.* FROM output_items oi INNER JOIN runs r ON r.id = oi.run_id WHERE r.thread_id = ?1 "
                            "ORDER BY oi.created_at ASC, oi.sequence ASC, oi.id ASC",
                            "t");
  // Five of the six items: o5 is left out because its run belongs to the thread "other".
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(fields(list_output_items_for_thread(db_, "t").value_or(std::vector<OutputItemRecord>{})), fields(items));
  EXPECT_EQ(ids(list_output_item_heads_for_thread(db_, "t").value_or(std::vector<OutputItemRecord>{})), ids(items));
  for (const char* run : {"r_a", "r_b", "r_none"}) {
    EXPECT_EQ(fields(list_output_items_for_run(db_, run).value_or(std::vector<OutputItemRecord>{})),
              fields(sorted_items(
                  "SELECT * FROM output_items WHERE run_id = ?1 ORDER BY created_at ASC, sequence ASC, id ASC", run)))
        << run;
  }
  // Inside a caller's transaction the listing leaves it open and its own rows seen.
  ASSERT_TRUE(db_.exec("BEGIN IMMEDIATE").has_value());
  // o8 belongs to r_a in thread "t", so a listing on the same connection has to see four items
  // before anything is committed.
  ASSERT_TRUE(db_.execute("DELETE FROM output_items WHERE id = 'o8'").has_value());
  EXPECT_EQ(list_output_items_for_thread(db_, "t").value_or(std::vector<OutputItemRecord>{}).size(), 4u);
  // Autocommit off means that the transaction is still open. A listing that ended it would commit
  // the delete, and the rollback below could not bring o8 back.
  EXPECT_FALSE(db_.is_autocommit());
  ASSERT_TRUE(db_.exec("ROLLBACK").has_value());
  EXPECT_EQ(list_output_items_for_thread(db_, "t").value_or(std::vector<OutputItemRecord>{}).size(), 5u);
}

// The same value, tag for tag (an unsigned 5 equals a signed 5 for `==`).
bool same_tags(const json::Json& a, const json::Json& b) {
  // The size check also protects the loops below, which step through both values in lockstep and
  // test only the end of the first.
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_tags(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    for (auto it = a.begin(), other = b.begin(); it != a.end(); ++it, ++other) {
      if (it.key() != other.key() || !same_tags(*it, *other)) return false;
    }
    return true;
  }
  // Only scalars of the same type get here, so comparing how they are written is enough.
  return json::dump(a) == json::dump(b);
}

// A large value is kept parsed as it is written: what the next read of the
// row gives must be what parsing the row's text gives, whatever the value
// held (numbers of every kind, text the writing repairs, nesting the reader
// refuses).
TEST_F(OutputItemsTest, AWrittenValueReadsBackAsItsTextParses) {
  make_run("r", "t");
  // Padding that each case carries, so that its value is large enough to be kept parsed.
  const std::string pad(80 * 1024, 'p');
  json::Json deep = json::Json::array();
  // Starts from an empty array, depth 1, and wraps it kMaxDepth - 1 times, which reaches the limit
  // exactly. The array around it in the "too deep" case adds the one level too many: with a limit
  // of 3, [[[]]] would become depth 4.
  for (std::size_t i = 0; i + 1 < json::kMaxDepth; ++i) deep = json::Json::array({deep});
  struct Case {
    const char* name;
    json::Json content;
  };
  // No expected results are listed, since each comes from parsing the row's text. That matters for
  // tags: text cannot tell a signed 0 from an unsigned one, so the kept value must carry whatever
  // tag the parser picks.
  const Case cases[] = {
      {"numbers", json::Json::array({{{"type", "text"}, {"text", pad}, {"__blockOrderSequence", std::int64_t{0}},
                                      {"neg", -3}, {"u", std::uint64_t{7}}, {"f", 1.5}, {"whole", 2.0},
                                      {"big", 1e300}, {"nested", {{"list", {1, -1, 0.25, nullptr, true}}}}}})},
      {"unicode", json::Json::array({{{"text", pad + "é€😀\x01\\\"q"}}})},
      {"not finite", json::Json::array({{{"text", pad}, {"nan", std::nan("")}, {"inf", HUGE_VAL}}})},
      {"malformed UTF-8", json::Json::array({{{"text", pad + "a\xff" "b"}}, {{"k\xfe", pad}}})},
      {"too deep", json::Json::array({pad, deep})},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "o" + std::to_string(++n);
    // The insert must succeed even for the value nested too deep; only reading it back is refused.
    item(id, "assistant", at(n), c.content);  // written through the store: kept parsed
    // Fetches the stored text past the store's item reader, so the expectation does not depend on
    // a kept value.
    const auto text = db_.query_row("SELECT content_json FROM output_items WHERE id = ?1",
                                    [](const database::Statement& s) { return s.get<std::string>(0); }, id);
    ASSERT_TRUE(text.has_value());
    const auto parsed = json::parse(*text);
    const auto read = get_output_item(db_, id);
    // Both succeed or both fail, so the dereferences below are reached only when each holds a
    // value.
    ASSERT_EQ(read.has_value(), parsed.has_value()) << "a row that does not parse must still fail";
    if (parsed) {
      ASSERT_TRUE(read->content.has_value());
      EXPECT_TRUE(same_tags(*read->content, *parsed)) << json::dump(*read->content).substr(0, 200);
    }
  }
}

// Takes an attempt's journal from empty through three entries to compaction, with the deletion of
// a referenced item in between.
TEST_F(OutputItemsTest, JournalAppendsCompactsAway) {
  make_run("r", "t");
  make_job("j", "r");
  NewRunAttempt a{.id = "a", .run_id = "r", .job_id = "j", .status = "running", .worker_id = "w",
                  .provider_request_id = std::nullopt, .lease_expires_at = std::nullopt, .started_at = at(0),
                  .last_heartbeat_at = at(0)};
  ASSERT_TRUE(insert_run_attempt(db_, a).has_value());
  item("o1", "assistant", at(1), json::Json::array());
  // An attempt without entries reports 0, not an error, so numbering can begin at 1.
  EXPECT_EQ(*max_streaming_journal_sequence(db_, "a"), 0);
  for (int n = 1; n <= 3; ++n) {
    // Only the second entry names an output item; the first and third have none.
    NewStreamingJournalEntry e{.id = new_runtime_id("stream_journal"), .run_id = "r", .job_id = "j",
                               .attempt_id = "a", .output_item_id = n == 2 ? std::optional<std::string>("o1")
                                                                           : std::nullopt,
                               .event_type = "text_delta", .payload = json::Json{{"delta", n}}, .created_at = at(n)};
    ASSERT_TRUE(insert_streaming_journal_entry(db_, e, n).has_value());
  }
  EXPECT_EQ(*max_streaming_journal_sequence(db_, "a"), 3);
  // The newest entry, 3, carries no item id, so the lookup has to go back to entry 2 to find o1.
  ASSERT_OK_AND_ASSIGN(latest_item, latest_journal_output_item_id(db_, "a"));
  EXPECT_EQ(latest_item, "o1");
  ASSERT_OK_AND_ASSIGN(live, list_uncompacted_journal_entries(db_, "a"));
  ASSERT_EQ(live.size(), 3u);
  EXPECT_EQ(live[2].payload, (json::Json{{"delta", 3}}));

  // Deleting the item clears the reference in entry 2 and keeps the entry itself. Two entries had
  // no item before, which makes three.
  ASSERT_TRUE(delete_output_item(db_, "o1").has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM streaming_output_journal WHERE output_item_id IS NULL"), 3);

  // An entry stamped earlier (a compaction rolled back after its stamp, an
  // older build) goes too, and is not counted as live.
  ASSERT_TRUE(db_.execute("UPDATE streaming_output_journal SET compacted_at = ?1 WHERE sequence = 1", at(8)));
  // Entries 2 and 3 are counted and entry 1, already stamped, is not, yet all three rows are
  // removed. The return value is therefore the number of live entries, not of deleted rows.
  ASSERT_OK_AND_ASSIGN(stamped, compact_streaming_journal(db_, "a"));
  EXPECT_EQ(stamped, 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM streaming_output_journal"), 0);
  // Compacting an empty journal is a plain success with 0, so repeating it does no harm.
  ASSERT_OK_AND_ASSIGN(again, compact_streaming_journal(db_, "a"));
  EXPECT_EQ(again, 0);
}

}  // namespace
}  // namespace zarvo::runtime::store::testing
