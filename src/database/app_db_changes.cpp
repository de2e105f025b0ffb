#include "database/app_db_changes.h"

#include <atomic>
#include <optional>

#include "database/app_database.h"

namespace zarvo::database {
namespace {

// Moved on by whichever thread first sees a commit it had not seen.
std::atomic<std::uint64_t> seen_changes{0};

// Every thread watches through a connection of its own that never writes:
// SQLite's data_version of a connection changes with each commit by any other
// connection, and only its own commits would go unseen. A number per
// connection, so each thread keeps the last one it read and moves the shared
// count on when its own changes; no lock is held over the read.
struct Watcher {
  std::uint64_t generation = 0;
  std::optional<Connection> connection;
  std::optional<std::int64_t> last_version;
};

}  // namespace

DbResult<AppDbChangeStamp> read_app_db_change_stamp() {
  thread_local Watcher watcher;
  const auto generation = app_db_generation();
  if (!watcher.connection || watcher.generation != generation) {
    watcher.connection.reset();
    watcher.last_version.reset();
    auto opened = open_app_db_connection();
    if (!opened) return std::unexpected(opened.error());
    watcher.connection = std::move(*opened);
    watcher.generation = generation;
  }
  auto version = watcher.connection->query_row(
      "PRAGMA data_version", [](const Statement& s) { return s.column_int64(0); });
  if (!version) return std::unexpected(version.error());
  // A watcher's first reading counts as a change: it cannot tell what it
  // missed before it began to watch.
  if (watcher.last_version != *version) {
    watcher.last_version = *version;
    seen_changes.fetch_add(1);
  }
  return AppDbChangeStamp{generation, seen_changes.load()};
}

}  // namespace zarvo::database
