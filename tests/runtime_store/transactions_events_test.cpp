// Named transactions, runtime ids, the event log and the retried write.
#include <gtest/gtest.h>

#include <mutex>
#include <re2/re2.h>
#include <thread>
#include <vector>

#include "runtime/store/row_reader.h"
#include "runtime/store/runtime_events.h"
#include "store_fixture.h"

namespace zarvo::runtime::store::testing {
namespace {

class TransactionsEventsTest : public StoreTest {
 protected:
  // Builds an event with a fresh id, ready to append. Without a run id the aggregate still gets
  // "run_x", but the event's own run_id stays unset. The payload names "b" before "a" so that a
  // test can see the order in which keys are stored.
  NewRuntimeEvent event(std::string run_id = "") {
    NewRuntimeEvent e;
    e.id = new_runtime_id("evt");
    e.aggregate_type = "run";
    e.aggregate_id = run_id.empty() ? "run_x" : run_id;
    e.category = std::string(EVENT_CATEGORY_DOMAIN);
    e.type = std::string(event_type::RUN_CREATED);
    e.created_at = at(1);
    if (!run_id.empty()) e.run_id = run_id;
    e.payload = json::Json{{"b", 1}, {"a", nullptr}};
    return e;
  }
};

TEST_F(TransactionsEventsTest, IdsHaveThePrefixAndAVersionFourUuid) {
  auto id = new_runtime_id("run");
  // Four characters of "run_" plus the 36 of a UUID.
  EXPECT_EQ(id.size(), 40u);
  // The third group starts with the version, 4, and the fourth with one of 8, 9, a or b, the
  // variant bits of a random UUID.
  EXPECT_TRUE(RE2::FullMatch(id, "run_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
      << id;
  EXPECT_NE(new_runtime_id("ctx"), new_runtime_id("ctx"));
}

// Follows the number 3 through three appends: one rolled back, one deleted, one that stays. Each
// gets 3 because the next number follows the highest one still stored, which is 2 every time.
TEST_F(TransactionsEventsTest, EventNumbersAreGlobalDenseAndReusedAfterRollbackOrDeletion) {
  ASSERT_OK_AND_ASSIGN(first, append_runtime_event(db_, event("run_a")));
  EXPECT_EQ(first.event_no, 1);
  EXPECT_EQ(first.payload, (json::Json{{"a", nullptr}, {"b", 1}}));
  // Compares the stored text itself: keys sorted, no spaces, and the null kept.
  EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_events WHERE payload_json = '{\"a\":null,\"b\":1}'"), 1);
  ASSERT_OK_AND_ASSIGN(second, append_runtime_event(db_, event("run_b")));
  EXPECT_EQ(second.event_no, 2);

  {
    ASSERT_OK_AND_ASSIGN(tx, begin_runtime_transaction(db_, "runtime_cancel_run"));
    // Goes through the transaction's own connection, so the append is undone with it when tx
    // leaves the block.
    ASSERT_OK_AND_ASSIGN(rolled_back, append_runtime_event(tx.connection(), event()));
    EXPECT_EQ(rolled_back.event_no, 3);
  }  // dropped without commit
  EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_events"), 2);

  ASSERT_OK_AND_ASSIGN(bare, append_runtime_event(db_, event()));
  EXPECT_EQ(bare.event_no, 3);
  EXPECT_FALSE(bare.run_id || bare.job_id || bare.attempt_id || bare.causation_id || bare.trace_id);
  ASSERT_TRUE(db_.exec("DELETE FROM runtime_events WHERE event_no = 3").has_value());
  ASSERT_OK_AND_ASSIGN(reused, append_runtime_event(db_, event()));
  EXPECT_EQ(reused.event_no, 3);

  // A new event under an id already stored must be refused, although its number would be free.
  auto duplicate = event();
  duplicate.id = reused.id;
  EXPECT_FALSE(append_runtime_event(db_, duplicate).has_value());
}

TEST_F(TransactionsEventsTest, AppendsOutsideATransactionFromManyConnectionsNeverShareANumber) {
  // Writers that append without holding the write lock (the compression
  // events do) race between reading the last number and inserting the next.
  constexpr int WRITERS = 6;
  // Six writers with 60 appends each make 360 events.
  constexpr int EACH = 60;
  std::vector<std::string> errors;
  std::mutex errors_mutex;
  std::vector<std::thread> writers;
  for (int w = 0; w < WRITERS; ++w) {
    writers.emplace_back([&, w] {
      // Each thread opens its own connection, so the writers compete in the database rather than
      // over one shared handle.
      auto opened = open_runtime_database();
      if (!opened) {
        std::lock_guard lock(errors_mutex);
        errors.push_back(opened.error().text());
        return;
      }
      for (int i = 0; i < EACH; ++i) {
        auto appended = append_runtime_event(*opened, event(fmt::format("run_{}", w)));
        if (!appended) {
          std::lock_guard lock(errors_mutex);
          errors.push_back(appended.error().text());
        }
      }
    });
  }
  // All writers must have finished before errors is read without its mutex.
  for (auto& t : writers) t.join();
  // The message is evaluated only when the check fails, so front() is never called on an empty
  // list.
  EXPECT_TRUE(errors.empty()) << errors.size() << " failed appends, first: " << errors.front();
  // Together the two counts rule out both repeats and gaps: 360 different numbers with a highest
  // of 360 can only be 1 to 360.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT event_no) FROM runtime_events"), WRITERS * EACH);
  EXPECT_EQ(count("SELECT MAX(event_no) FROM runtime_events"), WRITERS * EACH);
}

TEST_F(TransactionsEventsTest, BeginInsideATransactionNamesTheLabelAndCommitMakesChangesStay) {
  ASSERT_OK_AND_ASSIGN(tx, begin_runtime_transaction(db_, "runtime_start_interaction"));
  // Begins on the connection that tx already holds open, which SQLite refuses. The error must
  // carry the label of the refused call, not that of the open transaction.
  auto nested = begin_runtime_transaction(db_, "runtime_resolve_wait");
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().text(),
            "failed to start runtime transaction for runtime_resolve_wait: "
            "cannot start a transaction within a transaction");
  auto nested_write = begin_runtime_write_transaction(db_, "runtime_claim_next_job");
  ASSERT_FALSE(nested_write.has_value());
  EXPECT_TRUE(nested_write.error().text().starts_with(
      "failed to start runtime write transaction for runtime_claim_next_job: "));
  // Inserts through db_, the connection tx was begun on, so the row belongs to that transaction.
  // The refused begins must have left it usable.
  make_run("run_1", "t");
  ASSERT_TRUE(commit_runtime_transaction(std::move(tx)).has_value());
  // Autocommit is back on only once the transaction has really ended.
  EXPECT_TRUE(db_.is_autocommit());
  EXPECT_EQ(count("SELECT COUNT(*) FROM runs"), 1);
}

TEST_F(TransactionsEventsTest, AWriteThatReadsBeforeAnotherConnectionCommitsIsRunAgain) {
  // A deferred transaction that read, then finds that another connection has
  // committed, fails its first write at once with SQLITE_BUSY; the whole
  // operation must run again on a fresh snapshot.
  ASSERT_OK_AND_ASSIGN(other, open_runtime_database());
  int attempts = 0;
  // On the first attempt the body reads, the other connection commits event 1, and the body's own
  // append fails. The second attempt starts from a snapshot that holds event 1 and appends event
  // 2. The deferred lock matters: a write lock taken at the start would keep the other connection
  // from committing in between.
  auto written = run_runtime_write("runtime_start_interaction", [&](database::Connection& c) -> DbResult<std::int64_t> {
    ++attempts;
    // The number itself is not used; the read is there to fix the snapshot before the other
    // connection writes.
    auto number = query_integer(c, "SELECT COALESCE(MAX(event_no), 0) + 1 FROM runtime_events");
    if (!number) return number;
    // Interferes once only, since doing so on every attempt would make each retry stale again.
    if (attempts == 1) {
      auto interloper = append_runtime_event(other, event("run_other"));
      if (!interloper) return std::unexpected(interloper.error());
    }
    auto appended = append_runtime_event(c, event("run_mine"));
    if (!appended) return std::unexpected(appended.error());
    return appended->event_no;
  }, RuntimeLock::Deferred);
  ASSERT_TRUE(written.has_value()) << written.error().text();
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(*written, 2);
  // One event from each connection: the failed first attempt left no row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_events"), 2);
}

TEST_F(TransactionsEventsTest, AFailedBodyLeavesNothingAndIsNotRetried) {
  int attempts = 0;
  // The body writes a row and then reports an error that has nothing to do with locking. Such an
  // error must come back after a single attempt, with the write undone.
  auto failed = run_runtime_write("runtime_cancel_run", [&](database::Connection& c) -> DbResult<int> {
    ++attempts;
    if (auto written = write_runtime_schema_meta(c, "probe", "x"); !written) return std::unexpected(written.error());
    return std::unexpected(DbError::local(DbError::Kind::QueryReturnedNoRows, ""));
  });
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(attempts, 1);
  // The insert had succeeded inside the body, so a count of zero shows the rollback.
  EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_schema_meta WHERE key = 'probe'"), 0);
}

}  // namespace
}  // namespace zarvo::runtime::store::testing
