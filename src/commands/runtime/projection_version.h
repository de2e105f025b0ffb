#pragma once
// The content version of thread projections: a fingerprint of what the page
// sees, and a per-process table that moves a thread's version on only when
// that fingerprint changes.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commands/runtime/thread_projection.h"
#include "database/sqlite.h"
#include "runtime/store/thread_view_stamps.h"
#include "runtime/store/thread_view_versions.h"

namespace zarvo::commands::runtime {

// 64-bit hash of the written status, rows, active runs, pending waits, usage
// and compression: the bytes of those members as they stand in the
// projection's own text, each row's hashed on its own. Ids, kind, updatedAt,
// source and warnings are left out so a rebuild that differs only in them
// keeps its version.
std::uint64_t thread_projection_fingerprint(const ThreadProjection& projection);

// The fingerprinted text itself, for a caller that keeps it and writes parts
// of it again (a thread window's rows): `text` runs from "status" to the end
// of "compression"'s value; the rows' objects stand between `rows_begin`
// (just after the list's '[') and `rows_end` (at its ']'), row i ending at
// `row_ends[i]` and the next beginning one byte (the comma) after it.
struct ThreadProjectionText {
  std::uint64_t fingerprint = 0;
  std::string text;
  std::size_t rows_begin = 0;
  std::size_t rows_end = 0;
  std::vector<std::size_t> row_ends;
  std::vector<std::uint64_t> row_hashes;  // each row's own, which the fingerprint is taken over
};
ThreadProjectionText thread_projection_text(const ThreadProjection& projection);
// The text of a projection whose rows are the first `kept_rows` rows of
// `kept` followed by the rows of `tail`, its other members `tail`'s.
ThreadProjectionText splice_thread_projection_text(const ThreadProjectionText& kept, std::size_t kept_rows,
                                                   const ThreadProjectionText& tail);
// The text of `kept` with its rows from `first` on, as many as `rows` has,
// in place of which stand the rows of `rows`; the other members `kept`'s.
ThreadProjectionText replace_thread_projection_rows(const ThreadProjectionText& kept, std::size_t first,
                                                    const ThreadProjectionText& rows);

// A thread projection's object with its content members given as their text
// (as `thread_projection_text` has them) and its id, kind and version given
// apart; the object is left open for a writer that adds members of its own.
void write_thread_projection_around(json::JsonWriter& out, const ThreadProjection& projection, std::string_view id,
                                    std::string_view kind, std::int64_t version, std::string_view members);

// Stamps `projection`'s version from the fingerprint of its members' text,
// written into `content` (cleared first): the text returned, which stands in
// `content`'s buffer, is what `write_thread_projection_around` takes for the
// projection as stamped. A thread's largest buffer so far is worth keeping;
// `let_go_of_large_members` frees one past 16 MB. `rows_stamp` is the
// thread's stamp read with the rows the projection was built from, when
// those rows alone fix its text.
std::string_view stamp_thread_projection(
    json::JsonWriter& content, ThreadProjection& projection,
    std::optional<zarvo::runtime::store::ThreadViewStamp> rows_stamp = std::nullopt);
void let_go_of_large_members(json::JsonWriter& content);

// Writes `projection` as `json::write` would, after stamping its version from
// the fingerprint of the very members being written: each row is written once
// for both the text and its version.
void write_stamped_thread_projection(json::JsonWriter& out, ThreadProjection& projection);

// The key of the fingerprinted text's format, kept with a thread's version
// for a later process. Raise it with any change that gives the same stored
// rows another text (a member or a row's shape, which rows are drawn from
// which records) or makes the stamps cover other tables: a later process then
// takes an earlier one's kept version only as the one to rise above. A key
// rather than the build's own: a build that leaves the text as it was keeps
// every thread's version good.
inline constexpr std::int64_t THREAD_PROJECTION_FORMAT = 1;

// Thread id -> (fingerprint, version). A thread's versions start from the
// one an earlier process kept for it (see `load`), else at 1, and rise by
// one, saturating, for each build whose fingerprint differs from the
// previous one: a version kept of this format is given again while the
// fingerprint stays, one of another format is risen above at the first build.
//
// A build that knows the digest of the stored rows it was built from (see
// `thread_projection_source_digest`) gives it along: the entry then also
// holds that those rows give its fingerprint, so that a window built from
// the same rows without writing the others learns the version without the
// fingerprint of all of them. With the digest, the database's stamp of the
// thread read in the same transaction (see `read_thread_view_stamp`): while
// it stands, the rows are those of the digest, which need not be taken again.
// A build may give the stamp without a digest (a refresh, which takes none),
// as a version kept by an earlier process brings its stamp: the stamp alone
// then vouches for the fingerprint.
class ThreadProjectionVersions {
 public:
  using Kept = zarvo::runtime::store::KeptThreadViewVersion;
  // What an earlier process kept of a thread (none where nothing is), read
  // where the table has not seen the thread; without a reader, nothing is.
  using KeptReader = database::DbResult<std::optional<Kept>> (*)(std::string_view thread_id);
  explicit ThreadProjectionVersions(KeptReader reader = nullptr) : reader_(reader) {}

  // Takes in what an earlier process kept of the thread, read on `db` (in the
  // caller's read transaction), unless the table has the thread already.
  void load(std::string_view thread_id, database::Connection& db);
  std::int64_t next_version(std::string_view thread_id, std::uint64_t fingerprint,
                            std::optional<std::uint64_t> source_digest = std::nullopt,
                            std::optional<zarvo::runtime::store::ThreadViewStamp> source_stamp = std::nullopt);
  // The thread's version, when its fingerprint is that of the rows whose
  // digest is `source_digest`; the rows' stamp is then kept for them.
  std::optional<std::int64_t> version_of_rows(std::string_view thread_id, std::uint64_t source_digest,
                                              std::optional<zarvo::runtime::store::ThreadViewStamp> source_stamp = std::nullopt);
  // The thread's version, when the rows it was given for were seen at a stamp
  // that `now` shows unchanged.
  std::optional<std::int64_t> version_at_stamp(std::string_view thread_id, const zarvo::runtime::store::ThreadViewStamp& now);
  // What to keep of the thread for a later process: its version and
  // fingerprint with the stamp of the rows they are of, when the entry has
  // such a stamp and differs from what was kept last; `kept` once written.
  std::optional<Kept> to_keep(std::string_view thread_id);
  void kept(std::string_view thread_id, const Kept& kept);
  // Forgets every thread, as a new process starts knowing none: for benches
  // and tests that stand for a later process.
  void forget_all();

 private:
  struct Entry {
    std::optional<std::uint64_t> fingerprint;  // none: only a version to rise above is known
    std::int64_t version;
    std::optional<std::uint64_t> source_digest;
    std::optional<zarvo::runtime::store::ThreadViewStamp> source_stamp;  // with a digest, or kept
    std::optional<Kept> stored;  // what the database holds, as far as this table knows
  };
  using Entries = std::unordered_map<std::string, Entry>;
  static Entry entry_of(const std::optional<Kept>& kept);
  // The thread's entry, read in by the reader (with the lock let go) where
  // the table has none; the end where it has none still.
  Entries::iterator find(std::unique_lock<std::mutex>& lock, std::string_view thread_id);

  KeptReader reader_;
  std::mutex mutex_;
  Entries entries_;
};

// The process-wide table shared by every build.
ThreadProjectionVersions& thread_projection_versions();

std::int64_t next_thread_projection_version(
    std::string_view thread_id, std::uint64_t fingerprint, std::optional<std::uint64_t> source_digest = std::nullopt,
    std::optional<zarvo::runtime::store::ThreadViewStamp> source_stamp = std::nullopt);
std::optional<std::int64_t> thread_projection_version_of_rows(
    std::string_view thread_id, std::uint64_t source_digest,
    std::optional<zarvo::runtime::store::ThreadViewStamp> source_stamp = std::nullopt);
std::optional<std::int64_t> thread_projection_version_at_stamp(std::string_view thread_id,
                                                              const zarvo::runtime::store::ThreadViewStamp& now);

}  // namespace zarvo::commands::runtime
