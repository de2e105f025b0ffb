#include "runtime/store/runtime_checkpoints.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "database/app_database.h"
#include "runtime/store/runtime_transaction.h"

namespace zarvo::runtime::store {

namespace {

// How long the background restart waits for a reader or a writer of another
// connection while it holds the write gate; it tries again after the next
// round of commits.
constexpr int RESTART_WAIT_MS = 50;

struct Checkpointer {
  std::mutex mutex;
  std::condition_variable signal;
  bool pending = false;
  bool started = false;
  // The log's length when the thread was last told; a shorter log restarted.
  std::atomic<int> told_at{0};
  // True while the thread copies the log: a restart then finds the
  // checkpoint taken and has to wait for the copy to end.
  bool copying = false;
  std::condition_variable copy_done;
};

Checkpointer& checkpointer() {
  static auto* value = new Checkpointer;  // never destroyed: its thread outlives statics
  return *value;
}

void checkpoint_loop() {
  auto& state = checkpointer();
  std::uint64_t generation = 0;
  database::Connection own;  // for this thread only
  for (;;) {
    {
      std::unique_lock lock(state.mutex);
      state.signal.wait(lock, [&] { return state.pending; });
      state.pending = false;
    }
    auto current = database::app_db_generation();
    if (!own.is_open() || generation != current) {
      auto opened = database::open_app_db_connection();
      if (!opened) continue;  // the next commit tells again
      own = std::move(*opened);
      (void)own.set_busy_timeout(RESTART_WAIT_MS);
      generation = current;
    }
    // A busy or failed checkpoint leaves the log as it is; the next commits
    // bring the next attempt.
    int log_frames = 0, copied = 0;
    {
      std::lock_guard lock(state.mutex);
      state.copying = true;
    }
    int copy = sqlite3_wal_checkpoint_v2(own.raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log_frames, &copied);
    {
      std::lock_guard lock(state.mutex);
      state.copying = false;
    }
    state.copy_done.notify_all();
    if (copy != SQLITE_OK) continue;
    if (log_frames >= RESTART_LOG_AT_FRAMES) {
      RuntimeWriteGate gate;
      (void)sqlite3_wal_checkpoint_v2(own.raw(), nullptr, SQLITE_CHECKPOINT_RESTART, &log_frames, &copied);
    }
  }
}

// SQLite's hook after each commit of a runtime connection that writes, with
// the log's length in frames. It runs inside the commit: the writer's at the
// write gate, a streamed answer's journal rows beside it.
int after_commit(void*, sqlite3* db, const char*, int log_frames) {
  auto& state = checkpointer();
  if (log_frames >= LOG_LIMIT_FRAMES) {
    // The background thread fell behind: restart the log here, as SQLite's
    // own checkpoint would have. A copy in progress holds the checkpoint, so
    // a busy restart waits for it to end (it never needs the write gate this
    // commit holds) and tries once more.
    if (sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr) == SQLITE_BUSY) {
      {
        std::unique_lock lock(state.mutex);
        state.copy_done.wait_for(lock, std::chrono::seconds(2), [&] { return !state.copying; });
      }
      (void)sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
    }
    return SQLITE_OK;
  }
  int told = state.told_at.load();
  if (log_frames < told) told = 0;  // the log started over
  if (log_frames - told < CHECKPOINT_EVERY_FRAMES) {
    state.told_at.store(told);
    return SQLITE_OK;
  }
  state.told_at.store(log_frames);
  {
    std::lock_guard lock(state.mutex);
    state.pending = true;
    if (!state.started) {
      state.started = true;
      std::thread(checkpoint_loop).detach();
    }
  }
  state.signal.notify_one();
  return SQLITE_OK;
}

}  // namespace

void checkpoint_in_background(database::Connection& writer) {
  sqlite3_wal_hook(writer.raw(), &after_commit, nullptr);
}

}  // namespace zarvo::runtime::store
