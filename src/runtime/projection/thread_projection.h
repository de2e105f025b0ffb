#pragma once
// The complete view of one thread, built afresh from the runtime tables and
// the older messages, with a version that moves only when its content does.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "commands/runtime/thread_projection.h"
#include "database/sqlite.h"

namespace zarvo::runtime::projection {

std::expected<commands::runtime::ThreadProjection, std::string> build_thread_projection(std::string_view thread_id);
// The same on the caller's connection from the thread's runs and items read
// already on it (see `load_thread_runs_and_items`).
struct ThreadRunsAndItems;
std::expected<commands::runtime::ThreadProjection, std::string> build_thread_projection(
    database::Connection& db, std::string_view thread_id, const ThreadRunsAndItems& loaded);

// The same projection with its version left at 0, for a writer that stamps
// it while writing (`write_stamped_thread_projection`).
std::expected<commands::runtime::ThreadProjection, std::string> build_unstamped_thread_projection(
    std::string_view thread_id);
// The same on the caller's connection: inside its read transaction, the
// build reads one state of the database.
std::expected<commands::runtime::ThreadProjection, std::string> build_unstamped_thread_projection(
    database::Connection& db, std::string_view thread_id);
// The same, with what a later rebuild of the thread's latest run alone needs
// of the rest, and with `rewrites` what a rebuild of one run whose items were
// rewritten needs (none where the thread's shape allows no such rebuild).
struct ThreadTailFacts;
struct ThreadRewriteFacts;
std::expected<commands::runtime::ThreadProjection, std::string> build_unstamped_thread_projection(
    database::Connection& db, std::string_view thread_id, std::shared_ptr<const ThreadTailFacts>* tail,
    const ThreadRunsAndItems* loaded = nullptr, std::shared_ptr<const ThreadRewriteFacts>* rewrites = nullptr);

// The projection of a thread with no runtime state and no messages, before
// its version is assigned.
commands::runtime::ThreadProjection build_empty_thread_projection(std::string_view thread_id);

// A digest of every stored row that the build of the thread reads (and of a
// few it reads only in part): equal digests mean equal rows, so a projection
// built in the same read transaction as a digest still holds while the
// digest does, whoever wrote to the database since. A commit to other
// threads leaves it unchanged. It reads the thread's rows but decodes none,
// at a fraction of a build's time. A read added to the build belongs here
// too (a test holds the columns each reads side by side).
database::DbResult<std::uint64_t> thread_projection_source_digest(database::Connection& db,
                                                                  std::string_view thread_id);
// The same digest (`all`) with the rows of one of the thread's runs (`apart`:
// its run row and the rows of its items, tool executions, waits, jobs,
// attempts and shown events) taken apart from every other row (`rest`).
struct ThreadSourceDigests {
  std::uint64_t all = 0;
  std::uint64_t rest = 0;
  bool runs_below_elsewhere = false;  // runs below the thread's own stand in other threads or in none
};
// With `by_run`, also the same rows' digest run by run, each run's output
// items apart from its other rows, and the rows of no run on their own: the
// runs whose rows a commit changed, and whether only their items changed.
struct RunSourceDigest {
  std::uint64_t items = 0, item_count = 0, others = 0, other_count = 0;
  bool operator==(const RunSourceDigest&) const = default;
};
struct RunSourceDigests {
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, RunSourceDigest, Hash, std::equal_to<>> runs;
  RunSourceDigest unowned;
};
// With `shapes`, also what a window of the newest rows reads of the others
// (see `build_first_thread_window`), from the same rows in the same pass.
struct ThreadRowShapes;
database::DbResult<ThreadSourceDigests> thread_projection_source_digests(database::Connection& db,
                                                                         std::string_view thread_id,
                                                                         std::optional<std::string_view> apart_run,
                                                                         RunSourceDigests* by_run = nullptr,
                                                                         ThreadRowShapes* shapes = nullptr);
// The same shapes without the digest, for rows whose digest is known: read
// from their own columns alone. Of the rows that send the window to the whole
// build (see `ThreadRowShapes`) at most one of each kind is counted, and none
// past the runs below elsewhere.
database::DbResult<void> read_thread_row_shapes(database::Connection& db, std::string_view thread_id,
                                                ThreadRowShapes& shapes);

}  // namespace zarvo::runtime::projection
