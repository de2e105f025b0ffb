/*
 * Builds the database rows and the controllable clock that the streaming tests run on. An attempt
 * is set up as a run, a job and an attempt row, and its context carries a new shared state that
 * provider events then change. VirtualTimer takes over the delayed tasks, so they run inside
 * advance() on the calling thread, and stream_paced uses this to measure flushes after each task.
 * Without it the tasks run in real time and wait_flushed blocks until they are done.
 */
#include "streaming_fixture.h"

#include "runtime/store/jobs.h"
#include "runtime/store/run_attempts.h"
#include "runtime/store/runs.h"
#include "runtime/store/runtime_schema.h"
#include "runtime/store/runtime_transaction.h"
#include "runtime/streaming/delay_queue.h"

namespace zarvo::runtime::streaming::testing {

// A test's emitters may refer to its local variables, so none may stay installed for the next
// test.
void StreamingTest::TearDown() { set_projection_emitters({}); }

std::expected<StreamEventContext, std::string> insert_running_attempt(database::Connection& db,
                                                                      const std::string& suffix,
                                                                      const std::string& thread_id) {
  const std::string now = "2026-01-01T00:00:00+00:00";
  store::NewRun run;
  run.id = "run_" + suffix;
  run.root_run_id = run.id;
  run.conversation_id = "conv";
  if (!thread_id.empty()) run.thread_id = thread_id;
  run.target_kind = "assistant";
  run.config_snapshot = json::Json{{"model", "m"}};
  run.status = "running";
  run.task = "task";
  run.created_at = now;
  run.updated_at = now;
  auto stored_run = store::insert_run(db, run);
  if (!stored_run) return std::unexpected("run: " + stored_run.error().text());

  store::NewJob job;
  job.id = "job_" + suffix;
  job.run_id = run.id;
  job.root_job_id = job.id;
  job.kind = "start_interaction";
  job.status = "claimed";
  job.available_at = now;
  job.payload = json::Json::object();
  job.created_at = now;
  job.updated_at = now;
  if (auto stored = store::insert_job(db, job); !stored) return std::unexpected("job: " + stored.error().text());
  // The worker name is set by a separate update and must match the attempt's worker_id and the
  // ClaimedJob below, which describe the same claim.
  if (auto claimed = db.execute("UPDATE jobs SET claimed_by = 'worker-1' WHERE id = ?1", job.id); !claimed) {
    return std::unexpected("claim: " + claimed.error().text());
  }

  store::NewRunAttempt attempt;
  attempt.id = "attempt_" + suffix;
  attempt.run_id = run.id;
  attempt.job_id = job.id;
  attempt.status = "running";
  attempt.worker_id = "worker-1";
  attempt.started_at = now;
  attempt.last_heartbeat_at = now;
  if (auto stored = store::insert_run_attempt(db, attempt); !stored) {
    return std::unexpected("attempt: " + stored.error().text());
  }

  StreamEventContext context;
  context.job = ClaimedJob{job.id, run.id, attempt.id, "worker-1", run.thread_id, job.kind};
  context.run = std::move(*stored_run);
  context.state = std::make_shared<SharedStreamingState>();
  return context;
}

VirtualTimer::VirtualTimer(bool fixed_delay) : fixed_delay_(fixed_delay) {
  // Both callbacks hold this object's address, which is why the timer cannot be copied and must
  // uninstall them before it goes.
  set_delay_runner(
      [this](std::chrono::milliseconds delay, std::function<void()> task) {
        std::lock_guard lock(mutex_);
        // Tasks due at the same time keep the order they were added in, as a multimap guarantees.
        // With fixed_delay_ a longer delay is cut to FLUSH_DELAY and a shorter one is kept.
        due_.emplace(now_ + (fixed_delay_ ? std::min(delay, FLUSH_DELAY) : delay), std::move(task));
      },
      // Far from the steady clock's zero, where an attempt's first commit is
      // dated, so a fresh attempt writes its first row at once as it would.
      [this] {
        std::lock_guard lock(mutex_);
        return std::chrono::steady_clock::time_point(std::chrono::hours(1) + now_);
      });
}

// Hands later tasks back to the real timer. Tasks still in due_ are dropped without being run.
VirtualTimer::~VirtualTimer() { set_delay_runner({}); }

void VirtualTimer::advance(std::chrono::milliseconds by, const std::function<void()>& after_task) {
  const auto until = now_ + by;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      // A task due exactly at `until` still runs in this call.
      if (due_.empty() || due_.begin()->first > until) break;
      now_ = std::max(now_, due_.begin()->first);
      task = std::move(due_.begin()->second);
      due_.erase(due_.begin());
    }
    // Runs with the mutex released, because a task may schedule another one and the runner takes
    // the same mutex. If the new task falls due by `until`, this same loop runs it too.
    task();
    if (after_task) after_task();
  }
  std::lock_guard lock(mutex_);
  now_ = until;
}

FlushCost stream_paced(VirtualTimer& timer, database::Connection& db, const StreamEventContext& context, int deltas,
                       std::string_view delta, std::chrono::milliseconds pace) {
  FlushCost cost;
  std::uint64_t seen = 0;
  std::optional<std::chrono::milliseconds> last_write;
  auto measure = [&] {
    std::optional<std::string> item_id;
    std::uint64_t flushed = 0;
    {
      std::lock_guard lock(context.state->mutex);
      item_id = context.state->state.output_item_id;
      flushed = context.state->state.flushed_revision;
    }
    // Tasks other than flushes also end up here, so a write counts just when the flushed revision
    // has changed and the item exists.
    if (flushed == seen || !item_id) return;
    seen = flushed;
    ++cost.writes;
    cost.bytes += db.query_row(
                        "SELECT COALESCE(length(content_json), 0) + COALESCE(length(output_text), 0) + "
                        "COALESCE(length(search_text), 0) FROM output_items WHERE id = ?1",
                        [](const database::Statement& s) { return s.get<std::int64_t>(0); }, *item_id)
                      .value_or(0);
    // The first write just sets the starting point. Writes at 200, 450 and 1150 ms would give a
    // longest gap of 700 ms.
    if (last_write) cost.longest_gap = std::max(cost.longest_gap, timer.now() - *last_write);
    last_write = timer.now();
  };
  for (int i = 0; i < deltas; ++i) {
    handle_provider_stream_event(context, event::TextDelta{std::string(delta)});
    timer.advance(pace, measure);
  }
  return cost;
}

StreamEventContext StreamingTest::make_attempt(const std::string& suffix, const std::string& thread_id) {
  auto context = insert_running_attempt(db_, suffix, thread_id);
  // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
  // function that returns one. A failure yields a default context.
  EXPECT_TRUE(context.has_value()) << context.error();
  return context.value_or(StreamEventContext{});
}

bool StreamingTest::wait_flushed(SharedStreamingState& shared) {
  std::unique_lock lock(shared.mutex);
  // Returns false after 10 real seconds. A flush held by a VirtualTimer cannot run while the
  // thread that advances it waits here.
  return shared.flush_done.wait_for(lock, std::chrono::seconds(10), [&] {
    return !shared.state.flush_in_flight && !shared.state.flush_scheduled &&
           shared.state.flushed_revision >= shared.state.pending_revision;
  });
}

}  // namespace zarvo::runtime::streaming::testing
