// Compression memory, observer states, context items, agent sessions, and
// deleting a thread's runtime rows.
#include <gtest/gtest.h>

#include "runtime/store/compression_memory.h"
#include "runtime/store/output_items.h"
#include "runtime/store/runtime_events.h"
#include "runtime/store/thread_context_items.h"
#include "runtime/store/thread_deletion.h"
#include "store_fixture.h"

namespace zarvo::runtime::store::testing {
namespace {

// Checks how stored memory behaves when it is written twice, superseded or expired, and what
// remains after a thread's rows are deleted. The memory tests write a row, write a variant of it
// under the same logical key, and compare the returned record with the first one. The deletion
// tests build rows around a thread "t" plus rows that must survive, run the deletion, and count
// what is left in the tables. Both fixtures work on the connection db_ of the base fixture, and
// the full deletion is run inside a transaction that its caller opens and commits.
class MemoryTest : public StoreTest {
 protected:
  // Scope and creation time are fixed, so records differ only in what a test passes in. The
  // content carries the id, which shows later whose content was stored.
  CompressionMemoryRecord record(const std::string& id, const std::string& key, std::string_view kind,
                                 std::int64_t generation, const std::string& updated) {
    CompressionMemoryRecord r;
    r.id = id;
    r.kind = std::string(kind);
    r.scope_kind = "thread";
    r.scope_ref = "t";
    r.content = json::Json{{"id", id}};
    r.generation = generation;
    r.status = "active";
    r.visibility = "private";
    r.idempotency_key = key;
    r.created_at = at(1);
    r.updated_at = updated;
    return r;
  }
};

TEST_F(MemoryTest, IdempotentRecordsAndTheActiveReflection) {
  // The idempotency key decides, not the id: the retry below brings another id, content and
  // generation under k1, yet gets cmem_1 back unchanged and adds no row.
  ASSERT_OK_AND_ASSIGN(first, insert_compression_memory_record(db_, record("cmem_1", "k1", "observation", 1, at(1))));
  auto retry = record("cmem_other", "k1", "observation", 7, at(1));
  retry.content = json::Json{{"different", true}};
  ASSERT_OK_AND_ASSIGN(again, insert_compression_memory_record(db_, retry));
  EXPECT_EQ(again.id, "cmem_1");
  EXPECT_EQ(again.content, first.content);
  EXPECT_EQ(count("SELECT COUNT(*) FROM compression_memory_records"), 1);
  auto id_clash = insert_compression_memory_record(db_, record("cmem_1", "k_new", "observation", 1, at(1)));
  EXPECT_FALSE(id_clash.has_value()) << "ignored for its id, nothing is stored under the new key";

  ASSERT_TRUE(insert_compression_memory_record(db_, record("cmem_2", "k2", "observation", 2, at(1))).has_value());
  // The four reflections separate the sort keys. r_a has the latest update (5) but the lower
  // generation 2, so it loses first; r_b has generation 3 but the older update 1; r_c and r_d tie
  // on both, and the tie goes to r_d, the higher id.
  for (auto [id, generation, updated] : {std::tuple{"r_a", 2, 5}, {"r_b", 3, 1}, {"r_c", 3, 4}, {"r_d", 3, 4}}) {
    ASSERT_TRUE(
        insert_compression_memory_record(db_, record(id, std::string("key_") + id, "reflection", generation, at(updated)))
            .has_value());
  }
  ASSERT_OK_AND_ASSIGN(active, get_active_reflection(db_, "thread", "t"));
  EXPECT_EQ(active->id, "r_d");
  // Answers the number of rows changed. The second call finds the record no longer active and
  // changes none, so its later time at(10) isn't written.
  ASSERT_OK_AND_ASSIGN(superseded, supersede_compression_memory_record(db_, "cmem_1", at(9)));
  EXPECT_EQ(superseded, 1);
  ASSERT_OK_AND_ASSIGN(twice, supersede_compression_memory_record(db_, "cmem_1", at(10)));
  EXPECT_EQ(twice, 0);
  // cmem_1 is missing because it was superseded, and the reflections because the kind is part of
  // the filter.
  ASSERT_OK_AND_ASSIGN(observations, list_active_compression_memory_records(db_, "thread", "t", "observation"));
  ASSERT_EQ(observations.size(), 1u);
  EXPECT_EQ(observations[0].id, "cmem_2");

  NewCompressionMemoryRecordSource source{.id = "src_r_a_cmem_2", .record_id = "r_a", .source_run_id = "run_1",
                                          .source_summary_id = std::nullopt, .source_record_id = "cmem_2",
                                          .from_output_sequence = 1, .through_output_sequence = 4, .created_at = at(1)};
  // The answer is again a row count: a source with a known id is ignored, not reported as an
  // error.
  EXPECT_EQ(*insert_compression_memory_record_source(db_, source), 1);
  EXPECT_EQ(*insert_compression_memory_record_source(db_, source), 0);
}

// Three upserts, each with its own logical key: the scope for the memory state, thread plus
// semantic key for a context item, SDK plus thread for an agent session. On a repeat the new
// values replace the old ones, but the id of the first row stays, so references to it keep
// working.
TEST_F(MemoryTest, UpsertsKeepTheFirstIdentity) {
  ObservationalMemoryState state{.id = "omem_1", .scope_kind = "thread", .scope_ref = "t", .generation = 1,
                                 .created_at = at(1), .updated_at = at(1)};
  ASSERT_TRUE(upsert_observational_memory_state(db_, state).has_value());
  state.id = "omem_2";
  state.generation = 2;
  // A later creation time is offered on purpose; the stored row must keep at(1) while the
  // generation moves to 2.
  state.created_at = at(5);
  state.updated_at = at(5);
  ASSERT_OK_AND_ASSIGN(stored, upsert_observational_memory_state(db_, state));
  EXPECT_EQ(stored.id, "omem_1");
  EXPECT_EQ(stored.created_at, at(1));
  EXPECT_EQ(stored.generation, 2);

  NewThreadContextItem item{.id = "ctx_1", .thread_id = "t", .semantic_key = "mcp_binding_contract:a",
                            .kind = "mcp_binding_contract", .title = "Loaded MCP bindings: a", .content = "c1",
                            .content_hash = "h1", .status = "active", .created_at = at(1), .updated_at = at(1)};
  ASSERT_TRUE(insert_thread_context_item(db_, item).has_value());
  item.id = "ctx_2";
  item.content = "c2";
  item.created_at = at(3);
  ASSERT_OK_AND_ASSIGN(replaced, insert_thread_context_item(db_, item));
  EXPECT_EQ(replaced.id, "ctx_1");
  EXPECT_EQ(replaced.content, "c2");
  EXPECT_EQ(replaced.created_at, at(1));
  // The same semantic key under thread "u" is another item, so the table ends with two rows: ctx_1
  // for "t" and ctx_3 for "u".
  item.id = "ctx_3";
  item.thread_id = "u";
  ASSERT_TRUE(insert_thread_context_item(db_, item).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM thread_context_items"), 2);

  NewAgentSdkSession session{.id = "ags_1", .sdk_id = "codex", .zarvo_thread_id = "t", .external_thread_id = "e1",
                             .metadata = json::Json{{"k", 1}}, .created_at = at(1), .updated_at = at(1)};
  ASSERT_TRUE(upsert_agent_sdk_session(db_, session).has_value());
  session.id = "ags_2";
  session.external_thread_id = "e2";
  ASSERT_OK_AND_ASSIGN(stored_session, upsert_agent_sdk_session(db_, session));
  EXPECT_EQ(stored_session.id, "ags_1");
  EXPECT_EQ(stored_session.external_thread_id, "e2");
  // An unknown session is a successful read with an empty optional, not an error; the macro would
  // fail the test on an error.
  ASSERT_OK_AND_ASSIGN(unknown, get_agent_sdk_session(db_, "codex", "nope"));
  EXPECT_FALSE(unknown.has_value());
}

TEST_F(MemoryTest, ContextItemsExpireByTheStoredTimeFormEvenTheSameDay) {
  // Stored times are "YYYY-MM-DDTHH:MM:SS...+00:00". Against SQLite's own
  // "YYYY-MM-DD HH:MM:SS" every such time of today sorts later, so an item
  // that expired this morning would stay listed until midnight.
  auto item = [&](const std::string& key, std::optional<std::string> expires, std::string_view status = "active") {
    NewThreadContextItem i{.id = "ctx_" + key, .thread_id = "t", .semantic_key = key, .kind = "k", .title = key,
                           .content = "c", .content_hash = "h", .status = std::string(status), .created_at = at(1),
                           .updated_at = at(1), .expires_at = std::move(expires)};
    ASSERT_TRUE(insert_thread_context_item(db_, i).has_value());
  };
  item("never", std::nullopt);
  item("expired_earlier_today", "2026-01-01T08:00:00+00:00");
  // The fraction makes this time longer than the others. Comparison as text still works, because
  // "T18" and "T12" already differ at the hour.
  item("expires_later", "2026-01-01T18:00:00.5+00:00");
  item("inactive", std::nullopt, "archived");
  ASSERT_OK_AND_ASSIGN(listed, list_active_thread_context_items(db_, "t", "2026-01-01T12:00:00.123+00:00"));
  std::vector<std::string> keys;
  for (const auto& i : listed) keys.push_back(i.semantic_key);
  // At noon the 08:00 item is gone and the 18:00 one remains, while the archived item drops out
  // for its status although it has no expiry. The listing doesn't follow insertion order: "never"
  // was stored first and comes last.
  EXPECT_EQ(keys, (std::vector<std::string>{"expires_later", "never"}));
}

class ThreadDeletionTest : public StoreTest {
 protected:
  // Aggregate and run id are set independently, so a test can store an event that only one of them
  // leads to. A fresh id per call lets several events about the same thing coexist.
  void event_about(const std::string& aggregate_type, const std::string& aggregate_id,
                   std::optional<std::string> run_id) {
    NewRuntimeEvent e;
    e.id = new_runtime_id("evt");
    e.aggregate_type = aggregate_type;
    e.aggregate_id = aggregate_id;
    e.category = "domain";
    e.type = "x";
    e.created_at = at(1);
    e.run_id = std::move(run_id);
    e.payload = json::Json::object();
    ASSERT_TRUE(append_runtime_event(db_, e).has_value());
  }
};

TEST_F(ThreadDeletionTest, DeletesEverythingOfTheThreadAndCancelsOtherThreadsWaitsOnIt) {
  // This run carries "t" only as its conversation id. The deletion must fall back to that id when
  // the thread id is null, or the run would be left behind.
  make_run("run_doomed", "t", "running", std::nullopt, /*thread_id_set=*/false);
  make_job("job_doomed", "run_doomed");
  make_wait("wait_doomed", "run_doomed", "tool_approval", "user");
  event_about("wait", "wait_doomed", std::nullopt);  // found through its aggregate, not its run id
  event_about("run", "run_doomed", "run_doomed");
  // The memory record is tied to the thread by its scope and names no run, so deleting by run id
  // alone would miss it. The word "zebra" is there to find leftovers in the full-text table.
  ASSERT_TRUE(db_.exec("INSERT INTO output_items (id, run_id, sequence, type, content_json, search_text, created_at) "
                       "VALUES ('out_doomed', 'run_doomed', 1, 'message', '[]', 'zebra', 'x');"
                       "INSERT INTO compression_memory_records (id, kind, scope_kind, scope_ref, content_json, status, "
                       "visibility, idempotency_key, created_at, updated_at) VALUES ('cmem_doomed', 'observation', "
                       "'thread', 't', '{}', 'active', 'private', 'k', 'x', 'x')")
                  .has_value());

  // A run of another thread waits for the doomed run.
  make_run("run_parent", "other", "waiting");
  make_job("job_parent", "run_parent");
  // The wait belongs to run_parent but targets run_doomed. Left pending, it would wait for a run
  // that no longer exists.
  make_wait("wait_parent", "run_parent", "child_run", "run", "run_doomed");
  // The dependency points at the wait by its id, so the deletion has to settle it together with
  // the wait.
  NewRunDependency dependency;
  dependency.id = "dep_parent";
  dependency.run_id = "run_parent";
  dependency.dependency_id = "wait_parent";
  dependency.created_at = at(1);
  ASSERT_TRUE(insert_run_dependency(db_, dependency).has_value());

  // The caller owns the transaction: the deletion works on its connection and leaves the commit to
  // the caller, who can add writes of its own before it.
  ASSERT_OK_AND_ASSIGN(tx, begin_runtime_transaction(db_, "delete_conversation"));
  ASSERT_OK_AND_ASSIGN(deletion, delete_thread_runtime_rows(tx.connection(), "t", at(5)));
  ASSERT_TRUE(commit_runtime_transaction(std::move(tx)).has_value());

  EXPECT_EQ(deletion.run_count, 1);
  // Each entry is the tail of a query, a table with an optional condition. Where other threads'
  // rows must survive, the condition narrows the count to the doomed ones.
  for (const char* table : {"jobs WHERE run_id = 'run_doomed'", "run_waits WHERE run_id = 'run_doomed'",
                            "output_items", "compression_memory_records", "runs WHERE id = 'run_doomed'",
                            "output_items_fts WHERE output_items_fts MATCH 'zebra'",
                            "runtime_events WHERE aggregate_id IN ('wait_doomed', 'run_doomed')"}) {
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  // The blocked run's wait comes back to the caller, cancelled at the
  // caller's time, to record and to move the run on: the store appends no
  // event of its own and leaves the run as it was.
  ASSERT_EQ(deletion.cancelled_foreign_waits.size(), 1u);
  const auto& returned = deletion.cancelled_foreign_waits[0];
  EXPECT_EQ(returned.id, "wait_parent");
  EXPECT_EQ(returned.run_id, "run_parent");
  EXPECT_EQ(returned.resolved_at, at(5));
  ASSERT_OK_AND_ASSIGN(kept, get_run_wait(db_, "wait_parent"));
  EXPECT_EQ(kept.status, "cancelled");
  EXPECT_EQ(kept.resolved_at, at(5));
  // The target is cleared because its run is gone. The id survives in the resolution payload as
  // targetRunId, so the reason for the cancelled wait can still be traced.
  EXPECT_FALSE(kept.target_run_id.has_value());
  EXPECT_EQ(kept.resolution_payload, (json::Json{{"reason", "target_run_deleted"}, {"targetRunId", "run_doomed"}}));
  // The dependency is resolved, not cancelled like its wait, but at the same time at(5).
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_dependencies WHERE id = 'dep_parent' AND status = 'resolved' AND "
                  "resolved_at = '" + at(5) + "'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_events"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM runs WHERE id = 'run_parent' AND status = 'waiting'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE id = 'job_parent'"), 1);

  // Deleting again is harmless: no run is counted, and the wait cancelled before isn't handed out
  // a second time, so a caller that repeats the call won't record it twice.
  ASSERT_OK_AND_ASSIGN(nothing, delete_thread_runtime_rows(db_, "t", at(6)));
  EXPECT_TRUE(nothing.cancelled_foreign_waits.empty());
  EXPECT_EQ(nothing.run_count, 0);
}

TEST_F(ThreadDeletionTest, AFailureNamesTheStepAndTheCallersRollbackKeepsEverything) {
  make_run("run_1", "t");
  make_job("job_1", "run_1");
  event_about("run", "run_1", "run_1");
  // A temporary trigger belongs to the connection that made it, so it fires only because the
  // deletion runs on db_. RAISE(ABORT) undoes the failing statement but leaves the transaction
  // open; deletes made before it would persist if the caller committed.
  ASSERT_TRUE(db_.exec("CREATE TEMP TRIGGER refuse_job_delete BEFORE DELETE ON jobs "
                       "BEGIN SELECT RAISE(ABORT, 'jobs are locked'); END;")
                  .has_value());
  {
    // The inner scope matters: the transaction is dropped uncommitted at its end and rolled back
    // before the counts below are taken.
    ASSERT_OK_AND_ASSIGN(tx, begin_runtime_transaction(db_, "delete_conversation"));
    auto failed = delete_thread_runtime_rows(tx.connection(), "t", at(2));
    ASSERT_FALSE(failed.has_value());
    // The text joins the failed step and thread with SQLite's own message, here the one raised by
    // the trigger.
    EXPECT_EQ(failed.error().text(), "failed to delete jobs for thread t: jobs are locked");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM runs"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_events"), 1);
}

TEST_F(ThreadDeletionTest, CompressionDataAndEventsOfDeletedRuns) {
  // Three sources for three fates. s1 goes with its record cm_t, which is scoped to "t"; s2
  // belongs to a kept record but comes from the deleted run_gone; s3 has a kept record and a run
  // that isn't listed, so it stays.
  ASSERT_TRUE(db_.exec(
                     "INSERT INTO compression_memory_records (id, kind, scope_kind, scope_ref, content_json, status, "
                     "visibility, idempotency_key, created_at, updated_at) VALUES ('cm_t', 'observation', 'thread', "
                     "'t', '{}', 'active', 'private', 'k1', 'x', 'x'), ('cm_keep', 'observation', 'thread', 'u', "
                     "'{}', 'active', 'private', 'k2', 'x', 'x');"
                     "INSERT INTO compression_memory_record_sources (id, record_id, source_run_id, "
                     "from_output_sequence, through_output_sequence, created_at) VALUES "
                     "('s1', 'cm_t', 'run_x', 1, 2, 'x'), ('s2', 'cm_keep', 'run_gone', 1, 2, 'x'), "
                     "('s3', 'cm_keep', 'run_x', 1, 2, 'x')")
                  .has_value());
  ASSERT_TRUE(delete_thread_compression_data(db_, "t", {"run_gone"}).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM compression_memory_records"), 1);
  // group_concat gives 's3' only if that row is alone. With two rows it would be a comma-separated
  // list and with none NULL, so the comparison yields 1 in just the wanted case.
  EXPECT_EQ(count("SELECT group_concat(id) = 's3' FROM compression_memory_record_sources"), 1);

  event_about("run", "run_a", "run_a");
  event_about("output_item", "out_a", std::nullopt);
  event_about("run", "run_b", "run_b");
  // Empty lists must select nothing. Read as "no filter", they would wipe the events of all runs.
  ASSERT_TRUE(delete_runtime_events_for_run(db_, {}, {}).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_events"), 3);
  // The event about out_a has no run id, so it is reached through the list of output items; the
  // one about run_b is in neither list and remains.
  ASSERT_TRUE(delete_runtime_events_for_run(db_, {"run_a"}, {"out_a"}).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_events"), 1);
}

}  // namespace
}  // namespace zarvo::runtime::store::testing
