#pragma once
// A page of a thread's rows for `runtime_get_thread_window`: the newest rows
// before a cursor with the rest of the thread's projection.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/runtime/thread_window.h"

namespace zarvo::commands::runtime::projection {

// What `runtime_get_thread_window` answers, written: {"projection": the
// window}, with what its log line tells of it.
struct ThreadWindowText {
  std::string json;
  std::string thread_id;
  std::size_t rows = 0;
  bool has_older = false;
  bool has_cursors = false;
  std::int64_t version = 0;
};

// The text of cut_thread_window(build_thread_projection(thread_id), ...),
// byte for byte, version included. Every row of a window depends on the
// whole thread (delete actions on same-role neighbours anywhere, page keys
// counted over all earlier rows, merged runs, imported child rows) and the
// version on the fingerprint of all rows, so what a build wrote of a thread
// (the fingerprinted text, each row's place in it, the rows' positions) is
// kept, with the digest of the stored rows it was built from. While nothing
// has been committed to the database since, paging back through a thread
// copies out only the window's rows' text; after a commit, the digest taken
// again tells whether the commit touched the thread's rows (a run streaming
// in another thread commits all the time) and only then is it built again.
// A commit that changed only the thread's latest run (its answer streaming,
// the run finishing) rebuilds that run's rows alone and puts them after the
// kept earlier rows, where nothing links the two; one that rewrote only the
// items of one run (an earlier answer edited) rebuilds that run's rows in
// their place. The newest window of a thread that nothing is kept of builds
// only the runs it shows, from the shapes of the other rows that the digest
// reads, when the version the process has for the thread was given to the
// same rows (their digest), or to rows whose stamp stands: an earlier
// process's version among them, which the builds of each process keep in the
// database with the stamp of the rows they read.
// That window's text is kept in turn, and is the answer to the same newest
// window asked for again while nothing is committed or the thread's stamp
// stands.
std::expected<ThreadWindowText, std::string> build_thread_window(std::string_view thread_id,
                                                                 std::optional<std::string_view> before_cursor,
                                                                 std::optional<std::int64_t> limit);

// Whether the rows a projection was built from give its text whatever the
// time of the build, so that it may be kept for them: not the empty thread,
// whose "updatedAt" is the time of the build, nor one whose compression pass
// counts as running only until its start is old enough; nor rows out of row
// order (the builder sorts them so), whose window would not be one piece of
// the text.
bool thread_projection_keepable(const ThreadProjection& projection);

// Keeps the version a build learnt, with the stamp of the rows it read, for
// a later process: once for each version or stamp learnt, after the read, at
// the process's turn to write. It only spares a later process the whole
// build: a failed write is let go.
void keep_thread_version_for_later(std::string_view thread_id);

// How many windows were built so, since the process started.
std::uint64_t thread_window_tails_rebuilt();
// How many were built from one run's rows rebuilt in their place after only
// its output items were rewritten.
std::uint64_t thread_window_runs_rebuilt();
// How many newest windows were built of only the runs they show.
std::uint64_t thread_window_first_windows_built();

}  // namespace zarvo::commands::runtime::projection
