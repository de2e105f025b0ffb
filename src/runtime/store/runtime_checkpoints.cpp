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

// Rounds of copying the log outside the write gate before a restart copies
// what is left under it: each round copies what the writers added during the
// one before.
constexpr int RESTART_ROUNDS = 4;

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
  // The log's length after the latest commit of a connection that tells.
  std::atomic<int> latest{0};
};

Checkpointer& checkpointer() {
  static auto* value = new Checkpointer;  // never destroyed: its thread outlives statics
  return *value;
}

// A passive copy of the log into the database, marked as under way for a
// restart in a commit that meets it.
int copy_passively(database::Connection& own, int* log_frames, int* copied) {
  auto& state = checkpointer();
  {
    std::lock_guard lock(state.mutex);
    state.copying = true;
  }
  int copy = sqlite3_wal_checkpoint_v2(own.raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, log_frames, copied);
  {
    std::lock_guard lock(state.mutex);
    state.copying = false;
  }
  state.copy_done.notify_all();
  return copy;
}

// Restarts a long log that has been copied up to `copied` frames. A copy
// syncs both files, so the frames added meanwhile are copied outside the
// write gate, round after round; the gate is taken for the restart once a
// round left nothing to copy, or after the last round, when the few frames
// left are copied under it. The restart never waits under the gate: a reader
// still on the log, or another process's writer, makes it give up until the
// next round of commits rather than hold every writer of the process (the
// next run's start among them) while it waits.
void restart_log(database::Connection& own, int copied) {
  auto& state = checkpointer();
  for (int round = 1;; ++round) {
    const bool last = round == RESTART_ROUNDS;
    if (last || state.latest.load() <= copied) {
      RuntimeWriteGate gate;
      // The writers at the gate are held now; what they committed before is counted.
      if (last || state.latest.load() <= copied) {
        (void)sqlite3_wal_checkpoint_v2(own.raw(), nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
        return;
      }
    }
    int log_frames = 0;
    if (copy_passively(own, &log_frames, &copied) != SQLITE_OK) return;
  }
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
      (void)own.set_busy_timeout(0);  // see `restart_log`
      generation = current;
    }
    // A busy or failed checkpoint leaves the log as it is; the next commits
    // bring the next attempt.
    int log_frames = 0, copied = 0;
    if (copy_passively(own, &log_frames, &copied) != SQLITE_OK) continue;
    if (log_frames >= RESTART_LOG_AT_FRAMES) restart_log(own, copied);
  }
}

// SQLite's hook after each commit of a runtime connection that writes, with
// the log's length in frames. It runs inside the commit: the writer's at the
// write gate, a streamed answer's journal rows beside it.
int after_commit(void*, sqlite3* db, const char*, int log_frames) {
  auto& state = checkpointer();
  state.latest.store(log_frames);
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
