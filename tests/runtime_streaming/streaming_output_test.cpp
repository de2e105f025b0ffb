#include "runtime/streaming/streaming_output.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "runtime/store/output_items.h"
#include "runtime/streaming/delay_queue.h"
#include "streaming_fixture.h"

namespace zarvo::runtime::streaming::testing {
namespace {

// The timer thread's tasks use the application (the page's views): the exit
// can tell whether those handed over have all run, a held one included.
TEST(DelayedTasks, TheExitCanWaitForTheTasksStillToRun) {
  set_delay_runner({});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> ran{false};
  run_after(std::chrono::milliseconds(10), [released, &ran] {
    released.wait();
    ran = true;
  });
  EXPECT_FALSE(delayed_tasks_end_by(std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
  release.set_value();
  EXPECT_TRUE(delayed_tasks_end_by(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  EXPECT_TRUE(ran);
}

TEST_F(StreamingTest, EventsReachTheJournalTheBlocksAndTheOutputItem) {
  std::mutex mutex;
  std::condition_variable emitted;
  int run_emissions = 0;
  set_projection_emitters({nullptr, [&](const std::string&) -> std::optional<std::string> {
                             std::lock_guard lock(mutex);
                             ++run_emissions;
                             emitted.notify_all();
                             return std::nullopt;
                           }});
  auto context = make_attempt("a");
  handle_provider_stream_event(context, event::ThoughtStart{"t", std::nullopt});
  handle_provider_stream_event(context, event::ThoughtDelta{"t", "hmm"});
  handle_provider_stream_event(context, event::ThoughtDelta{"t", ""});  // dropped
  handle_provider_stream_event(context, event::TextDelta{"Hel"});
  handle_provider_stream_event(context, event::TextDelta{""});  // dropped
  handle_provider_stream_event(context, event::TextDelta{"lo"});
  handle_provider_stream_event(context, event::PlanUpdate{{{"step", "high", "pending"}}});
  handle_provider_stream_event(context, event::Other{"x", json::Json(1)});

  {
    std::lock_guard lock(context.state->mutex);
    EXPECT_EQ(context.state->state.last_journal_sequence, 5);
    EXPECT_EQ(context.state->state.pending_revision, 5u);
  }

  // The burst's rows reach the journal no later than the snapshot flush; the
  // two text deltas waited in one batch and share a row, which ends on the
  // sequence of the second.
  ASSERT_TRUE(wait_flushed(*context.state));
  EXPECT_EQ(count("SELECT COUNT(*) FROM streaming_output_journal WHERE attempt_id = 'attempt_a'"), 4);
  EXPECT_EQ(text("SELECT group_concat(sequence || ':' || event_type, ',') FROM (SELECT sequence, event_type FROM "
                 "streaming_output_journal ORDER BY sequence)"),
            "1:thinking_start,2:thinking_delta,4:text_delta,5:plan_update");
  EXPECT_EQ(text("SELECT payload_json FROM streaming_output_journal WHERE sequence = 1"), R"({"id":"t","label":null})");
  EXPECT_EQ(text("SELECT payload_json FROM streaming_output_journal WHERE sequence = 4"), R"({"delta":"Hello"})");
  std::optional<std::string> item_id;
  {
    std::lock_guard lock(context.state->mutex);
    item_id = context.state->state.output_item_id;
  }
  ASSERT_TRUE(item_id.has_value());
  auto item = store::get_output_item(db_, *item_id);
  ASSERT_TRUE(item.has_value()) << item.error().text();
  EXPECT_EQ(item->role, "assistant");
  EXPECT_EQ(item->output_text, "Hello");
  ASSERT_TRUE(item->content && item->content->is_array());
  ASSERT_EQ(item->content->size(), 3u);
  EXPECT_EQ((*item->content)[0]["thinking"], "hmm");
  EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_events WHERE type = 'output_item.created'"), 1);

  // Deltas after the first flush go to the same item, and a later journal
  // row names it.
  handle_provider_stream_event(context, event::TextDelta{"!"});
  ASSERT_TRUE(wait_flushed(*context.state));
  EXPECT_EQ(store::get_output_item(db_, *item_id)->output_text, "Hello!");
  EXPECT_EQ(text("SELECT output_item_id FROM streaming_output_journal WHERE sequence = 6"), *item_id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM output_items"), 1);
  close_streaming_flush_state(*context.state, true);
  // The throttled run emission ran at least once, and far fewer times than
  // there were events.
  std::unique_lock lock(mutex);
  EXPECT_TRUE(emitted.wait_for(lock, std::chrono::seconds(10), [&] { return run_emissions >= 1; }));
  EXPECT_LE(run_emissions, 2);
}

TEST_F(StreamingTest, AClosedStateDropsVisibleEventsButStillCountsUsage) {
  auto context = make_attempt("a");
  close_streaming_flush_state(*context.state, true);
  handle_provider_stream_event(context, event::TextDelta{"late"});
  handle_provider_stream_event(context, event::Complete{{10, 5}, "length"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM streaming_output_journal"), 0);
  std::lock_guard lock(context.state->mutex);
  EXPECT_TRUE(context.state->state.list.blocks.empty());
  EXPECT_EQ(context.state->state.usage.totals.input_tokens, 10);
  EXPECT_EQ(context.state->state.usage.finish_reason, "length");
}

TEST_F(StreamingTest, JournalSequencesArePerAttemptAndSurviveARestart) {
  auto a = make_attempt("a");
  auto b = make_attempt("b", "thread-2");
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(append_streaming_journal_event(a.job, a.run, std::nullopt, "text_delta", {{"delta", "x"}}), i + 1);
    ASSERT_EQ(append_streaming_journal_event(b.job, b.run, std::nullopt, "text_delta", {{"delta", "y"}}), i + 1);
  }
  forget_streaming_journal_attempt(a.job.attempt_id);  // as a new process would start
  EXPECT_EQ(append_streaming_journal_event(a.job, a.run, std::nullopt, "clear_text", json::Json::object()), 4);

  // A refused insert of another attempt leaves this one's series alone.
  auto ghost = a;
  ghost.job.attempt_id = "attempt_missing";
  auto failed = append_streaming_journal_event(ghost.job, ghost.run, std::nullopt, "clear_text", json::Json::object());
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("failed to append streaming output journal event: ")) << failed.error();
  EXPECT_EQ(append_streaming_journal_event(a.job, a.run, std::nullopt, "clear_text", json::Json::object()), 5);
}

// The text of an attempt's journalled deltas, in the order of their rows.
constexpr const char* JOURNAL_TEXT =
    "SELECT IFNULL(group_concat(json_extract(payload_json, '$.delta'), ''), '') FROM (SELECT payload_json FROM "
    "streaming_output_journal WHERE event_type = 'text_delta' ORDER BY sequence)";

TEST_F(StreamingTest, ABurstSharesCommitsAndAnIdleStreamWritesAtOnce) {
  VirtualTimer timer;
  auto a = make_attempt("a");
  std::string deltas;
  for (int i = 1; i <= 50; ++i) {
    const std::string delta = std::to_string(i % 10);
    deltas += delta;
    ASSERT_EQ(append_streaming_journal_event(a.job, a.run, std::nullopt, "text_delta", {{"delta", delta}}), i);
  }
  EXPECT_EQ(drain_streaming_journal(a.job.attempt_id), std::nullopt);
  // The waiting deltas were merged into shared rows holding all of them in order.
  const auto burst_rows = count("SELECT COUNT(*) FROM streaming_output_journal");
  EXPECT_LT(burst_rows, 50);
  EXPECT_EQ(text(JOURNAL_TEXT), deltas);
  EXPECT_EQ(count("SELECT MAX(sequence) FROM streaming_output_journal"), 50);
  // Longer than the coalescing window: the next row is written at once.
  timer.advance(std::chrono::milliseconds(50));
  ASSERT_EQ(append_streaming_journal_event(a.job, a.run, std::nullopt, "clear_text", json::Json::object()), 51);
  EXPECT_EQ(count("SELECT COUNT(*) FROM streaming_output_journal"), burst_rows + 1);
}

// A text delta handed over as its text journals what the same delta as a
// payload does: the same texts in the same rows' kinds, merged only where
// the payload's would be (a character split across deltas stays two rows,
// and is replaced in both), never across another kind.
TEST_F(StreamingTest, ATextDeltaByItsTextJournalsAsItsPayloadDoes) {
  struct Step {
    std::string text;
    bool thinking = false;
  };
  const std::vector<std::vector<Step>> cases = {
      {{"Hel"}, {"lo"}, {" wörld"}},
      {{"a"}, {"\xe2\x82"}, {"\xac"}, {"b"}},
      {{"a"}, {"\xff"}, {"b"}, {"c"}},
      {{"a"}, {"t", true}, {"b"}, {"c"}},
  };
  const std::string rows =
      "SELECT IFNULL(group_concat(event_type || '|' || "
      "IFNULL(json_extract(payload_json, '$.delta'), json_extract(payload_json, '$.text')), char(10)), '') FROM "
      "(SELECT * FROM streaming_output_journal WHERE attempt_id = '";
  // Rows are also cut by time (the coalescing window): on the virtual clock
  // every case runs within one window, however slow the machine.
  VirtualTimer timer;
  int n = 0;
  for (const auto& steps : cases) {
    const auto name = std::to_string(n);
    auto by_text = make_attempt("t" + name, "thread-t" + name);
    auto by_payload = make_attempt("p" + name, "thread-p" + name);
    for (const auto& step : steps) {
      for (auto* context : {&by_text, &by_payload}) {
        if (step.thinking) {
          ASSERT_TRUE(append_streaming_journal_event(context->job, context->run, std::nullopt, "thinking_delta",
                                                     {{"id", "r"}, {"text", step.text}}));
        } else if (context == &by_text) {
          ASSERT_TRUE(append_streaming_journal_text_delta(context->job, context->run, std::nullopt, step.text));
        } else {
          ASSERT_TRUE(append_streaming_journal_event(context->job, context->run, std::nullopt, "text_delta",
                                                     json::Json(json::Json::object_t{{"delta", step.text}})));
        }
      }
    }
    for (auto* context : {&by_text, &by_payload}) {
      EXPECT_EQ(drain_streaming_journal(context->job.attempt_id), std::nullopt);
    }
    ++n;
    const std::string order = "' ORDER BY sequence)";
    const auto expected = text(rows + by_payload.job.attempt_id + order);
    EXPECT_EQ(text(rows + by_text.job.attempt_id + order), expected) << "case " << n;
    EXPECT_FALSE(expected.empty());
  }
}

TEST_F(StreamingTest, AWaitingBurstIsCommittedWithoutWaitingForASnapshotFlush) {
  VirtualTimer timer;
  auto a = make_attempt("a");
  for (int i = 1; i <= 50; ++i) {
    ASSERT_EQ(append_streaming_journal_event(a.job, a.run, std::nullopt, "text_delta", {{"delta", "x"}}), i);
  }
  // Within the coalescing window the burst's tail waits in memory...
  ASSERT_LT(text(JOURNAL_TEXT).size(), 50u);
  // ...but not past the drain timer, whatever the snapshot's own pace.
  timer.advance(FLUSH_DELAY);
  EXPECT_EQ(text(JOURNAL_TEXT), std::string(50, 'x'));
  EXPECT_EQ(count("SELECT MAX(sequence) FROM streaming_output_journal"), 50);
}

TEST_F(StreamingTest, SnapshotBytesOfAPacedAnswerGrowLinearlyWithItsLength) {
  // 16-byte deltas at 20 a second: 24 KB and 48 KB answers.
  constexpr std::string_view DELTA = "0123456789abcdef";
  constexpr auto PACE = std::chrono::milliseconds(50);
  VirtualTimer timer;
  auto shorter = make_attempt("a");
  auto longer = make_attempt("b");
  auto short_cost = stream_paced(timer, db_, shorter, 1500, DELTA, PACE);
  auto long_cost = stream_paced(timer, db_, longer, 3000, DELTA, PACE);
  ASSERT_GT(short_cost.bytes, 0);
  EXPECT_LT(static_cast<double>(long_cost.bytes), 2.5 * static_cast<double>(short_cost.bytes))
      << short_cost.bytes << " bytes in " << short_cost.writes << " writes, then " << long_cost.bytes << " in "
      << long_cost.writes;
  // The page still sees a 48 KB answer grow every couple of seconds.
  EXPECT_LE(long_cost.longest_gap, std::chrono::seconds(2)) << long_cost.longest_gap.count() << " ms";
  // Every delta stays in the journal, whatever the snapshots skipped.
  close_streaming_flush_state(*longer.state, true);
  ASSERT_EQ(drain_streaming_journal(longer.job.attempt_id), std::nullopt);
  EXPECT_EQ(count("SELECT SUM(length(json_extract(payload_json, '$.delta'))) FROM streaming_output_journal "
                  "WHERE attempt_id = 'attempt_b'"),
            3000 * static_cast<std::int64_t>(DELTA.size()));
  EXPECT_EQ(count("SELECT MAX(sequence) FROM streaming_output_journal WHERE attempt_id = 'attempt_b'"), 3000);
  close_streaming_flush_state(*shorter.state, true);
}

// While alive, files SQLite opens go through a layer over its default one
// that counts, per thread, the syncs asked of them: a file opened meanwhile
// keeps the layer (which is never freed) for as long as it is open.
class CountedSyncs {
 public:
  CountedSyncs() {
    real_ = underlying();
    static sqlite3_vfs layer = [] {
      sqlite3_vfs v = *underlying();
      v.zName = "counted-syncs";
      v.szOsFile = static_cast<int>(sizeof(File)) + underlying()->szOsFile;
      v.xOpen = &open;
      return v;
    }();
    layer_ = &layer;
    sqlite3_vfs_register(layer_, 1);
  }
  ~CountedSyncs() {
    sqlite3_vfs_unregister(layer_);
    sqlite3_vfs_register(real_, 1);
  }
  // Syncs asked on the calling thread since the layer was first made.
  static int on_this_thread() { return syncs; }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };
  static File* as(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
  // The default layer when the first of these was made.
  static sqlite3_vfs* underlying() {
    static sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    return real;
  }
  static inline thread_local int syncs = 0;

  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out) {
    auto* real = underlying();
    auto* self = as(file);
    self->base.pMethods = nullptr;
    const int rc = real->xOpen(real, name, self->real(), flags, out);
    if (self->real()->pMethods) self->base.pMethods = &methods;
    return rc;
  }
  static constexpr sqlite3_io_methods methods = {
      3,
      [](sqlite3_file* f) { return as(f)->real()->pMethods->xClose(as(f)->real()); },
      [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return as(f)->real()->pMethods->xRead(as(f)->real(), b, n, o); },
      [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
        return as(f)->real()->pMethods->xWrite(as(f)->real(), b, n, o);
      },
      [](sqlite3_file* f, sqlite3_int64 n) { return as(f)->real()->pMethods->xTruncate(as(f)->real(), n); },
      [](sqlite3_file* f, int flags) {
        ++syncs;
        return as(f)->real()->pMethods->xSync(as(f)->real(), flags);
      },
      [](sqlite3_file* f, sqlite3_int64* n) { return as(f)->real()->pMethods->xFileSize(as(f)->real(), n); },
      [](sqlite3_file* f, int l) { return as(f)->real()->pMethods->xLock(as(f)->real(), l); },
      [](sqlite3_file* f, int l) { return as(f)->real()->pMethods->xUnlock(as(f)->real(), l); },
      [](sqlite3_file* f, int* r) { return as(f)->real()->pMethods->xCheckReservedLock(as(f)->real(), r); },
      [](sqlite3_file* f, int op, void* a) { return as(f)->real()->pMethods->xFileControl(as(f)->real(), op, a); },
      [](sqlite3_file* f) { return as(f)->real()->pMethods->xSectorSize(as(f)->real()); },
      [](sqlite3_file* f) { return as(f)->real()->pMethods->xDeviceCharacteristics(as(f)->real()); },
      [](sqlite3_file* f, int i, int n, int e, void volatile** p) {
        return as(f)->real()->pMethods->xShmMap(as(f)->real(), i, n, e, p);
      },
      [](sqlite3_file* f, int o, int n, int fl) { return as(f)->real()->pMethods->xShmLock(as(f)->real(), o, n, fl); },
      [](sqlite3_file* f) { as(f)->real()->pMethods->xShmBarrier(as(f)->real()); },
      [](sqlite3_file* f, int d) { return as(f)->real()->pMethods->xShmUnmap(as(f)->real(), d); },
      [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
        return as(f)->real()->pMethods->xFetch(as(f)->real(), o, n, p);
      },
      [](sqlite3_file* f, sqlite3_int64 o, void* p) { return as(f)->real()->pMethods->xUnfetch(as(f)->real(), o, p); },
  };

  sqlite3_vfs* real_;
  sqlite3_vfs* layer_;
};

// A long answer's finalize leaves the log thousands of frames long. The next
// stream's first delta must reach the page without copying that log into the
// database file and syncing both on the stream's thread: the checkpoint is
// the background thread's.
TEST_F(StreamingTest, AJournalRowLeavesALongLogToTheBackgroundCheckpoint) {
  auto a = make_attempt("a");
  ASSERT_EQ(sqlite3_wal_autocheckpoint(db_.raw(), 0), SQLITE_OK);
  exec("CREATE TABLE filler (b BLOB)");
  exec("INSERT INTO filler VALUES (zeroblob(5000000))");  // some 1,200 frames
  CountedSyncs counted;
  const int before = CountedSyncs::on_this_thread();
  ASSERT_EQ(append_streaming_journal_text_delta(a.job, a.run, std::nullopt, "Hello"), 1);
  EXPECT_EQ(CountedSyncs::on_this_thread(), before);
  EXPECT_EQ(text(JOURNAL_TEXT), "Hello");
}

TEST_F(StreamingTest, AFailedJournalAppendLeavesTheBlocksAlone) {
  auto context = make_attempt("a");
  context.job.attempt_id = "attempt_missing";  // the foreign key refuses the row
  handle_provider_stream_event(context, event::TextDelta{"x"});
  std::lock_guard lock(context.state->mutex);
  EXPECT_TRUE(context.state->state.list.blocks.empty());
  EXPECT_FALSE(context.state->state.flush_scheduled);
  EXPECT_EQ(context.state->state.revision, 0u);
}

TEST_F(StreamingTest, AnEmptyBlockListDeletesTheStreamingItem) {
  auto context = make_attempt("a");
  BlockList list;
  append_streaming_text_delta(list, "x");
  auto created = sync_streaming_output_item(context.job, context.run, std::nullopt, list.blocks);
  ASSERT_TRUE(created.has_value()) << created.error();
  ASSERT_TRUE(created->has_value());
  auto deleted = sync_streaming_output_item(context.job, context.run, *created, {});
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  EXPECT_FALSE(deleted->has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM output_items"), 0);
}

TEST(StreamingUsage, CompleteEventsAddUp) {
  store::AttemptTokenUsage usage;
  event::Complete first{{100, 10, std::nullopt, 20, std::nullopt, 30}, "tool_calls"};
  event::Complete second{{40, 4, std::nullopt, std::nullopt, 50, 7}, "stop"};
  accumulate_attempt_usage(usage, first);
  accumulate_attempt_usage(usage, second);
  EXPECT_EQ(usage.totals.input_tokens, 140);
  EXPECT_EQ(usage.totals.output_tokens, 14);
  EXPECT_EQ(usage.totals.uncached_input_tokens, 50 + 0);  // 100-20-30, then 40-50 stops at 0
  EXPECT_EQ(usage.totals.cache_creation_tokens, 20);
  EXPECT_EQ(usage.totals.cache_read_tokens, 80);  // the cached count alone, then the cache-read count wins
  EXPECT_EQ(usage.totals.cached_tokens, 80);
  EXPECT_EQ(usage.last_call.input_tokens, 40);
  EXPECT_EQ(usage.last_call.cache_creation_tokens, 0);
  EXPECT_EQ(usage.last_call.cache_read_tokens, 50);
  EXPECT_EQ(usage.finish_reason, "stop");
}

TEST(StreamingLockErrors, RecognisesLockedDatabases) {
  EXPECT_TRUE(is_sqlite_lock_error("failed: Database Is Locked"));
  EXPECT_TRUE(is_sqlite_lock_error("SQLITE_BUSY"));
  EXPECT_TRUE(is_sqlite_lock_error("database table is locked"));
  EXPECT_FALSE(is_sqlite_lock_error("no such table: runs"));
}

}  // namespace
}  // namespace zarvo::runtime::streaming::testing
