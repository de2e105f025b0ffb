/*
 * Surrounds a scheduler transaction with what it needs before and after: a database connection
 * kept per thread, one clock reading, event rows, and the hooks called once the change is
 * committed. An operation takes its time from the frame clock, writes rows and events through the
 * connection and then asks for projections to be sent. The emitters and the work listener are
 * process-wide, guarded by one mutex and copied out before they are called, so a hook runs with
 * that mutex free. Failed projections end up in the log instead of with the caller.
 */
#include "runtime/scheduler/runtime_frame.h"

#include <mutex>

#include <fmt/format.h>

#include "database/app_database.h"
#include "logger/logger.h"
#include "runtime/store/runtime_transaction.h"
#include "util/time.h"

namespace zarvo::runtime::scheduler {

namespace {

std::mutex& hooks_mutex() {
  static auto* mutex = new std::mutex;  // never destroyed: lanes outlive statics
  return *mutex;
}
// To be touched only with hooks_mutex() held; a copy is what leaves the lock, not this reference.
ProjectionEmitters& emitters() {
  static auto* value = new ProjectionEmitters;
  return *value;
}
std::function<void()>& work_listener() {
  static auto* value = new std::function<void()>;
  return *value;
}

}  // namespace

// The pointer belongs to the calling thread and must not be handed to another. It stays usable
// until a later call on this thread finds the generation changed and replaces the connection
// behind it.
OpResult<database::Connection*> frame_connection() {
  // Opened again when the database is (a database re-created at the same
  // path counts as another).
  struct Cached {
    std::uint64_t generation = 0;
    database::Connection connection;
  };
  thread_local Cached cached;
  if (store::RuntimeWriteGate::held()) {
    // The returned pointer outlives `inside`, because the gate taken further up this thread's
    // stack still holds the turn.
    store::RuntimeWriteGate inside;  // the thread's own turn, passed straight through
    auto writer = inside.connection();
    if (!writer) return std::unexpected(writer.error().text());
    return *writer;
  }
  // Read before opening: if the database is replaced in between, the stored number is already old
  // and the next call opens again, instead of keeping a connection to the former file under the
  // new number.
  auto generation = database::app_db_generation();
  if (!cached.connection.is_open() || cached.generation != generation) {
    auto opened = store::open_runtime_database();
    if (!opened) return std::unexpected(opened.error().text());
    cached.connection = std::move(*opened);
    cached.generation = generation;
  }
  return &cached.connection;
}

// Counts from `instant` instead of parsing `now`, and formats with the same function, so an expiry
// and the frame's time compare alike: 12:00:00 plus 30000 gives 12:00:30.
std::string FrameClock::plus_ms(std::int64_t milliseconds) const {
  return util::to_rfc3339(instant + std::chrono::milliseconds(milliseconds));
}

FrameClock read_frame_clock() {
  auto instant = std::chrono::system_clock::now();
  return FrameClock{instant, util::to_rfc3339(instant)};
}

// Only builds the row; append_event writes it. The id is drawn here, so one built event stands for
// one append.
store::NewRuntimeEvent domain_event(std::string_view type, std::string_view aggregate_type, std::string aggregate_id,
                                    const std::string& now, std::optional<std::string> run_id,
                                    std::optional<std::string> job_id, std::optional<std::string> attempt_id,
                                    json::Json payload) {
  store::NewRuntimeEvent event;
  event.id = store::new_runtime_id("evt");
  event.aggregate_type = std::string(aggregate_type);
  event.aggregate_id = std::move(aggregate_id);
  event.category = std::string(store::EVENT_CATEGORY_DOMAIN);
  event.type = std::string(type);
  event.created_at = now;
  event.run_id = std::move(run_id);
  event.job_id = std::move(job_id);
  event.attempt_id = std::move(attempt_id);
  event.payload = std::move(payload);
  return event;
}

// Empty text finds nothing either and so counts as blank. Only the six ASCII characters listed are
// white space: " \t" is blank, " a" is not.
bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

// Replaces the whole set: a member left unset in `value` switches that projection off even if it
// was installed before.
void set_projection_emitters(ProjectionEmitters value) {
  std::lock_guard lock(hooks_mutex());
  emitters() = std::move(value);
}

ProjectionEmitters current_projection_emitters() {
  std::lock_guard lock(hooks_mutex());
  return emitters();
}

// Nothing is put between prefix and cause, so the prefix brings its own ": ".
OpResult<void> append_event(database::Connection& connection, const store::NewRuntimeEvent& event,
                            std::string_view failure_prefix) {
  auto appended = store::append_runtime_event(connection, event);
  if (!appended) return std::unexpected(std::string(failure_prefix) + appended.error().text());
  return {};
}

void emit_projections_after_commit(std::string_view operation, const std::vector<std::string>& thread_ids,
                                   const std::vector<std::string>& run_ids,
                                   const std::vector<std::string>& wait_ids) {
  ProjectionEmitters current;
  {
    std::lock_guard lock(hooks_mutex());
    current = emitters();
  }
  // The first failure stops the rest: later views would be built on the
  // same broken channel.
  auto emit_all = [&](const auto& emit, const std::vector<std::string>& ids) {
    // A missing emitter counts as success, so the kinds after it are still sent.
    if (!emit) return true;
    for (const auto& id : ids) {
      if (auto emitted = emit(id); !emitted) {
        logger::log_warning(logger::LogType::System,
                            fmt::format("Projection update after {} failed: {}", operation, emitted.error()));
        return false;
      }
    }
    return true;
  };
  // One thread and its run (a start, a claim) are read once for both: the
  // lane sends them before its executor starts.
  if (current.thread_and_run && thread_ids.size() == 1 && !run_ids.empty()) {
    if (auto emitted = current.thread_and_run(thread_ids.front(), run_ids.front()); !emitted) {
      logger::log_warning(logger::LogType::System,
                          fmt::format("Projection update after {} failed: {}", operation, emitted.error()));
      return;
    }
    // The first run went out with the thread. With runs A, B and C, only B and C remain; the check
    // above guarantees at least one, so begin() + 1 is valid.
    const std::vector<std::string> other_runs(run_ids.begin() + 1, run_ids.end());
    if (emit_all(current.run_and_ancestors, other_runs)) emit_all(current.wait, wait_ids);
    return;
  }
  // Reached with no thread or several, with no run, or without the combined emitter.
  if (emit_all(current.thread, thread_ids) && emit_all(current.run_and_ancestors, run_ids)) {
    emit_all(current.wait, wait_ids);
  }
}

// Sets iterate in ascending order, so ids go out sorted, not in the order the operation met them.
void emit_projections_after_commit(std::string_view operation, const std::set<std::string>& thread_ids,
                                   const std::set<std::string>& run_ids) {
  emit_projections_after_commit(operation, std::vector<std::string>(thread_ids.begin(), thread_ids.end()),
                                std::vector<std::string>(run_ids.begin(), run_ids.end()), {});
}

void emit_claim_projections(std::string_view operation, const std::optional<std::string>& thread_id,
                            const std::string& run_id) {
  ProjectionEmitters current = current_projection_emitters();
  // The claim emitter needs a thread id; a run without one takes the general path and sends just
  // its own and its ancestors' views.
  if (!thread_id || !current.claimed_thread_and_run) {
    std::set<std::string> threads;
    if (thread_id) threads.insert(*thread_id);
    emit_projections_after_commit(operation, threads, {run_id});
    return;
  }
  if (auto emitted = current.claimed_thread_and_run(*thread_id, run_id); !emitted) {
    logger::log_warning(logger::LogType::System,
                        fmt::format("Projection update after {} failed: {}", operation, emitted.error()));
  }
}

void emit_run_progress_projections(std::string_view operation, const std::string& run_id) {
  ProjectionEmitters current = current_projection_emitters();
  if (!current.run_progress) {
    // With no thread given, the combined emitter is not used and only run_and_ancestors is called.
    emit_projections_after_commit(operation, std::set<std::string>{}, {run_id});
    return;
  }
  if (auto emitted = current.run_progress(run_id); !emitted) {
    logger::log_warning(logger::LogType::System,
                        fmt::format("Projection update after {} failed: {}", operation, emitted.error()));
  }
}

RuntimeCancellationManager& attempt_tokens() { return runtime_cancellation_manager(); }

// The listener runs on the caller's thread, outside the lock, so it may install another listener
// without blocking itself, and the caller waits until it returns.
void notify_work_queued() {
  std::function<void()> listener;
  {
    std::lock_guard lock(hooks_mutex());
    listener = work_listener();
  }
  if (listener) listener();
}

void set_work_queued_listener(std::function<void()> listener) {
  std::lock_guard lock(hooks_mutex());
  work_listener() = std::move(listener);
}

}  // namespace zarvo::runtime::scheduler
