#pragma once
// A stamp per thread that the database itself moves on every write to a row
// a thread's view is built from, whoever writes it: triggers on those tables
// draw a new random stamp for the thread the row belongs to. A reader that
// saw a stamp with some rows knows, while the stamp stands, that the rows
// are as they were, without reading them again.
//
// The rows of runs below another run hang off their parent's thread without
// naming it, and a trigger cannot walk up to it. Their writes move one shared
// stamp (of every run below another run) instead; a new run moves its
// parent's thread's stamp as well, so a thread with no runs below elsewhere
// learns of the first one through its own stamp.
//
// A stamp is drawn at random rather than counted: a thread's stamp never
// comes back to a value a reader saw for other rows, even across a copy of
// the database that went its own way or another database opened in its
// place. A thread without a stamp (none of its rows written since the stamps
// exist) has none to vouch for its rows.
#include <cstdint>
#include <optional>
#include <string_view>

#include "database/sqlite.h"

namespace zarvo::runtime::store {

struct ThreadViewStamp {
  std::int64_t thread = 0;
  std::int64_t runs_below = 0;  // the shared stamp of the runs below other runs
  // Whether the rows seen with the stamp held runs below the thread's own in
  // other threads or in none: only then does the shared stamp tell of them.
  bool with_runs_below = true;
  bool operator==(const ThreadViewStamp&) const = default;
};

// Whether rows seen at `then` still stand at `now`.
bool thread_view_unchanged(const ThreadViewStamp& then, const ThreadViewStamp& now);

// Creates the stamp tables where missing, and the triggers where missing or
// other than this program's (an earlier program's bodies), dropping triggers
// of the stamps' names that this program has not: a database of any earlier
// layout gains them at its next start, with a stamp for each of its threads.
// Where any trigger had to be made anew, every stamp is drawn again: writes
// that the triggers before them did not stamp must not leave a stamp seen
// with other rows standing.
database::DbResult<void> create_thread_view_stamps(database::Connection& connection);

// The thread's stamps as they stand in the connection's read transaction
// (`with_runs_below` set); none where the thread has none.
database::DbResult<std::optional<ThreadViewStamp>> read_thread_view_stamp(database::Connection& connection,
                                                                          std::string_view thread_id);

}  // namespace zarvo::runtime::store
