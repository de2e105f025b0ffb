#pragma once
// Checkpoints of the write-ahead log away from the runtime writers.
//
// SQLite checkpoints in the commit that finds the log past its limit: that
// writer copies the log into the database file and syncs both files while
// every other writer of the process waits behind it at the write gate. Here
// the commits of the runtime's writing connections (the writer's, a streamed
// answer's journal rows) only tell a background thread, which copies the log
// while the writers go on. A log that is written all the time is never
// copied to its end, and only a log copied to its end starts over; so once it
// has grown long, the thread restarts it under the write gate, having copied
// all it could outside it.
#include "database/sqlite.h"

namespace zarvo::runtime::store {

// Frames of new log after which a background checkpoint runs (SQLite's own
// automatic limit).
inline constexpr int CHECKPOINT_EVERY_FRAMES = 1000;
// Frames of log after which the background checkpoint also restarts the log,
// holding the write gate.
inline constexpr int RESTART_LOG_AT_FRAMES = 8 * CHECKPOINT_EVERY_FRAMES;
// Frames of log at which the committing writer restarts the log itself: the
// bound on the log's length when the background thread falls behind.
inline constexpr int LOG_LIMIT_FRAMES = 2 * RESTART_LOG_AT_FRAMES;

// Hands the checkpoints after `writer`'s commits to the background thread, in
// place of SQLite's automatic checkpoint on that connection.
void checkpoint_in_background(database::Connection& writer);

}  // namespace zarvo::runtime::store
