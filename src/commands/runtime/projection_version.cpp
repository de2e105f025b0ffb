/*
 * Writes a thread projection's content as text, hashes that text row by row, and moves the
 * thread's version on when the combined hash changes. Because every row has a hash of its own,
 * texts can be spliced or have rows replaced without hashing the rows again. Stamping writes the
 * text, asks the process-wide table for a version, then places the same text inside the full
 * object. The table keeps one entry per thread behind a mutex, fills a missing one through its
 * reader, and can also answer from a row digest or a stamp. What `to_keep` hands out is offered
 * again until `kept` reports it written.
 */
#include "commands/runtime/projection_version.h"

#include <algorithm>
#include <limits>
#include <span>

#include "database/app_database.h"
#include "util/siphash.h"

namespace zarvo::commands::runtime {
namespace {

// The members the fingerprint covers, in the projection's key order; written
// into an object of their own, they are the same bytes as in the whole text.
// With `spans`, where the rows stand in `w`'s text.
void write_content_members(json::JsonWriter& w, const ThreadProjection& p, ThreadProjectionText* spans = nullptr) {
  auto member = [&w](std::string_view key, const auto& value) {
    w.key(key);
    json::write(w, value);
  };
  member("status", p.status);
  // The rows as the list's own writer writes them, one by one to see where
  // each ends.
  w.key("rows");
  w.begin_array();
  // Taken after the '[' and before any row, so for an empty list `rows_begin` equals `rows_end`
  // and the bytes between them are none.
  if (spans) spans->rows_begin = w.str().size();
  for (const auto& row : p.rows) {
    json::write(w, row);
    if (spans) spans->row_ends.push_back(w.str().size());
  }
  if (spans) spans->rows_end = w.str().size();
  w.end_array();
  member("activeRuns", p.active_runs);
  member("pendingWaits", p.pending_waits);
  member("usage", p.usage);
  member("compression", p.compression);
}

// The members' text: the object written without its opening brace.
std::string_view content_members_text(json::JsonWriter& w, const ThreadProjection& p,
                                      ThreadProjectionText* spans = nullptr) {
  // The object is never closed here: the text ends with compression's value, so further members
  // can follow it in another object. The view points into `w`'s buffer and lasts only until `w` is
  // written to or cleared.
  w.begin_object();
  write_content_members(w, p, spans);
  return std::string_view(w.str()).substr(1);
}

// A fresh hasher for each text makes a row's hash depend on its bytes alone, not on its place in
// the list. That is what lets splicing and replacing carry hashes over to other positions.
std::uint64_t hash_text(std::string_view text) {
  util::SipHasher13 hasher;
  hasher.write(text);
  return hasher.finish();
}

// The fingerprint of a members' text from the bytes around its rows' list
// and each row's own hash, in order: a text with some rows replaced is
// fingerprinted again from the new rows' bytes alone.
std::uint64_t combine(std::string_view text, std::size_t rows_begin, std::size_t rows_end,
                      std::span<const std::uint64_t> row_hashes) {
  util::SipHasher13 hasher;
  hasher.write(text.substr(0, rows_begin));
  // The count goes in ahead of the hashes, so the length of the list is part of the fingerprint.
  // The commas between rows are not hashed; the number and order of the hashes stand for them.
  hasher.write_u64(row_hashes.size());
  for (auto h : row_hashes) hasher.write_u64(h);
  // Starts at the ']' and so takes in the active runs, pending waits, usage and compression: a
  // change in any of them changes the fingerprint though no row hash moves.
  hasher.write(text.substr(rows_end));
  return hasher.finish();
}

// Each row's hash and the fingerprint, the places given in `text` as
// `thread_projection_text` gives them.
void fingerprint(std::string_view text, ThreadProjectionText& spans) {
  spans.row_hashes.clear();
  spans.row_hashes.reserve(spans.row_ends.size());
  std::size_t begin = spans.rows_begin;
  for (auto end : spans.row_ends) {
    spans.row_hashes.push_back(hash_text(text.substr(begin, end - begin)));
    // Steps over the comma. With `rows_begin` 20 and ends 30 and 41, the rows are bytes 20 to 29
    // and 31 to 40. After the last row `begin` points past the list's end, but is not used again.
    begin = end + 1;
  }
  spans.fingerprint = combine(text, spans.rows_begin, spans.rows_end, spans.row_hashes);
}

// The members' text of `p` in `w` with where its rows stand in it, and its
// fingerprint.
std::string_view fingerprinted_members_text(json::JsonWriter& w, const ThreadProjection& p, ThreadProjectionText& spans) {
  spans.row_ends.reserve(p.rows.size());
  const std::string_view text = content_members_text(w, p, &spans);
  // Positions in the members' text, which starts after the opening brace.
  spans.rows_begin -= 1;
  // The writer measured from the '{' that the returned view leaves out, so each position drops by
  // one. This has to come before `fingerprint`, which cuts the view at these positions.
  spans.rows_end -= 1;
  for (auto& end : spans.row_ends) end -= 1;
  fingerprint(text, spans);
  return text;
}

}  // namespace

// Takes the same path as the stamped and the kept texts, so equal members give equal fingerprints
// whichever function computed them.
std::uint64_t thread_projection_fingerprint(const ThreadProjection& projection) {
  json::JsonWriter w(64 * 1024);
  ThreadProjectionText spans;
  fingerprinted_members_text(w, projection, spans);
  return spans.fingerprint;
}

ThreadProjectionText thread_projection_text(const ThreadProjection& projection) {
  ThreadProjectionText out;
  json::JsonWriter w(64 * 1024);
  fingerprinted_members_text(w, projection, out);
  // The brace is cut off here as it was in the view the positions were made for, so `rows_begin`,
  // `rows_end` and `row_ends` fit `out.text` unchanged.
  out.text = std::move(w).str().substr(1);
  return out;
}

// Needs `kept_rows` to be at most the number of rows in `kept`, which is not checked here. No row
// is written or hashed again: bytes and hashes are copied, and just the combined fingerprint is
// computed anew.
ThreadProjectionText splice_thread_projection_text(const ThreadProjectionText& kept, std::size_t kept_rows,
                                                   const ThreadProjectionText& tail) {
  const std::string_view kept_text = kept.text, tail_text = tail.text;
  // Ends at the last kept row without its comma. With no kept rows the range is empty and the
  // result has the tail's own text.
  const std::size_t kept_end = kept_rows ? kept.row_ends[kept_rows - 1] : kept.rows_begin;
  // The comma belongs between two rows, so it is left out when either side has none; otherwise the
  // list would begin or end with a stray one.
  const bool comma = kept_rows > 0 && !tail.row_ends.empty();
  ThreadProjectionText out;
  out.text.reserve(tail.text.size() + (kept_end - kept.rows_begin) + 1);
  out.text.append(tail_text.substr(0, tail.rows_begin));
  out.text.append(kept_text.substr(kept.rows_begin, kept_end - kept.rows_begin));
  if (comma) out.text.push_back(',');
  // How far the tail's rows move. With `tail.rows_begin` 30, `kept.rows_begin` 25 and two kept
  // rows ending at 35 and 46, 21 bytes and a comma go in, so the shift is 22: the kept rows end at
  // 40 and 51, and a tail row that ended at 40 ends at 62.
  const std::size_t shift = out.text.size() - tail.rows_begin;
  out.text.append(tail_text.substr(tail.rows_begin));
  out.rows_begin = tail.rows_begin;
  out.rows_end = tail.rows_end + shift;
  out.row_ends.reserve(kept_rows + tail.row_ends.size());
  for (std::size_t i = 0; i < kept_rows; ++i) out.row_ends.push_back(kept.row_ends[i] - kept.rows_begin + tail.rows_begin);
  for (auto end : tail.row_ends) out.row_ends.push_back(end + shift);
  out.row_hashes.reserve(out.row_ends.size());
  out.row_hashes.assign(kept.row_hashes.begin(), kept.row_hashes.begin() + static_cast<std::ptrdiff_t>(kept_rows));
  out.row_hashes.insert(out.row_hashes.end(), tail.row_hashes.begin(), tail.row_hashes.end());
  out.fingerprint = combine(out.text, out.rows_begin, out.rows_end, out.row_hashes);
  return out;
}

ThreadProjectionText replace_thread_projection_rows(const ThreadProjectionText& kept, std::size_t first,
                                                    const ThreadProjectionText& rows) {
  const std::size_t count = rows.row_ends.size();
  const std::string_view kept_text = kept.text, rows_text = rows.text;
  ThreadProjectionText out = {};
  // With nothing to replace, or a range running past the kept rows, the kept text comes back as it
  // was, fingerprint included. Passing this check also means `kept` has at least one row and
  // `rows.row_ends.back()` exists.
  if (count == 0 || first + count > kept.row_ends.size()) return kept;
  // The replaced range starts after the comma before row `first` and ends before the comma that
  // follows the last replaced row. Both commas stay in the kept text, so none has to be written.
  const std::size_t from = first == 0 ? kept.rows_begin : kept.row_ends[first - 1] + 1;
  const std::size_t to = kept.row_ends[first + count - 1];
  const std::size_t length = rows.row_ends.back() - rows.rows_begin;
  out.text.reserve(kept.text.size() - (to - from) + length);
  out.text.append(kept_text.substr(0, from));
  out.text.append(rows_text.substr(rows.rows_begin, length));
  out.text.append(kept_text.substr(to));
  // Every row after the replaced ones moves by the same amount.
  auto moved = [&](std::size_t at) { return at - to + from + length; };
  out.rows_begin = kept.rows_begin;
  out.rows_end = moved(kept.rows_end);
  out.row_ends.reserve(kept.row_ends.size());
  for (std::size_t i = 0; i < first; ++i) out.row_ends.push_back(kept.row_ends[i]);
  for (auto end : rows.row_ends) out.row_ends.push_back(end - rows.rows_begin + from);
  for (std::size_t i = first + count; i < kept.row_ends.size(); ++i) out.row_ends.push_back(moved(kept.row_ends[i]));
  // The number of rows stays the same, so the new hashes overwrite the old ones in place.
  out.row_hashes = kept.row_hashes;
  std::copy(rows.row_hashes.begin(), rows.row_hashes.end(), out.row_hashes.begin() + static_cast<std::ptrdiff_t>(first));
  out.fingerprint = combine(out.text, out.rows_begin, out.rows_end, out.row_hashes);
  return out;
}

void write_thread_projection_around(json::JsonWriter& out, const ThreadProjection& projection, std::string_view id,
                                    std::string_view kind, std::int64_t version, std::string_view members) {
  out.begin_object();
  out.key("id").value(id);
  out.key("kind").value(kind);
  out.key("threadId").value(projection.thread_id);
  out.key("conversationId").value(projection.conversation_id);
  out.key("version").value(version);
  // Makes room for the members in one go, with 4096 bytes over for what follows them.
  out.reserve(out.str().size() + members.size() + 4096);
  out.raw(members);
  out.key("updatedAt").value(projection.updated_at);
  out.key("source");
  json::write(out, projection.source);
  out.key("warnings");
  json::write(out, projection.warnings);
}

std::string_view stamp_thread_projection(json::JsonWriter& content, ThreadProjection& projection,
                                         std::optional<zarvo::runtime::store::ThreadViewStamp> rows_stamp) {
  // Any view returned by an earlier call on the same buffer ends here. The caller must be done
  // with one projection's members before stamping the next into it.
  content.clear();
  ThreadProjectionText spans;
  const std::string_view members = fingerprinted_members_text(content, projection, spans);
  projection.version =
      next_thread_projection_version(projection.thread_id, spans.fingerprint, std::nullopt, rows_stamp);
  return members;
}

// Call it once the members have been copied out, since replacing the writer drops the buffer they
// stand in. The limit is 16 << 20, or 16777216 bytes of text; exactly that many are still kept.
void let_go_of_large_members(json::JsonWriter& content) {
  if (content.str().size() > (16u << 20)) content = json::JsonWriter();
}

void write_stamped_thread_projection(json::JsonWriter& out, ThreadProjection& projection) {
  // The members' text is copied into `out` once its version is known; the
  // thread keeps the buffer, so a rebuild writes into room it already has.
  thread_local json::JsonWriter content;
  const std::string_view members = stamp_thread_projection(content, projection);
  // The version stands before the members in the object, yet follows from their hash, so the
  // members are written to a buffer of their own first.
  write_thread_projection_around(out, projection, projection.id, projection.kind, projection.version, members);
  out.end_object();
  let_go_of_large_members(content);
}

// Version 0 makes the first build's step give 1. A version kept in another format has no
// fingerprint here, so the first build never matches it: a kept 7 becomes 8. One of this format
// brings its fingerprint and stamp, and is given again while the content stays the same.
ThreadProjectionVersions::Entry ThreadProjectionVersions::entry_of(const std::optional<Kept>& kept) {
  // Nothing kept: the first build's version is 1.
  if (!kept) return Entry{std::nullopt, 0, std::nullopt, std::nullopt, std::nullopt};
  if (kept->format != THREAD_PROJECTION_FORMAT) {
    return Entry{std::nullopt, kept->version, std::nullopt, std::nullopt, kept};
  }
  return Entry{kept->fingerprint, kept->version, std::nullopt, kept->stamp, kept};
}

// The lock is let go during the read, so iterators or references into the table taken before this
// call must not be used after it.
ThreadProjectionVersions::Entries::iterator ThreadProjectionVersions::find(std::unique_lock<std::mutex>& lock,
                                                                          std::string_view thread_id) {
  std::string key(thread_id);
  auto it = entries_.find(key);
  if (it != entries_.end() || !reader_) return it;
  // No read under the lock, which every build of every thread takes.
  lock.unlock();
  auto kept = reader_(thread_id);
  lock.lock();
  // Unread, the thread starts as it did before anything was kept; read
  // again at its next version.
  if (!kept) return entries_.find(key);
  // Another build may have added the thread meanwhile; `try_emplace` then leaves that newer entry
  // alone. A read that finds nothing kept still adds an entry, so the database is not asked again.
  return entries_.try_emplace(std::move(key), entry_of(*kept)).first;
}

void ThreadProjectionVersions::load(std::string_view thread_id, database::Connection& db) {
  {
    std::lock_guard lock(mutex_);
    if (entries_.contains(std::string(thread_id))) return;
  }
  // Read without the lock, so the thread may have been added by the time it is taken again;
  // `try_emplace` keeps what is there. A failed read adds nothing.
  auto kept = zarvo::runtime::store::read_kept_thread_view_version(db, thread_id);
  if (!kept) return;
  std::lock_guard lock(mutex_);
  entries_.try_emplace(std::string(thread_id), entry_of(*kept));
}

std::int64_t ThreadProjectionVersions::next_version(std::string_view thread_id, std::uint64_t fingerprint,
                                                   std::optional<std::uint64_t> source_digest,
                                                   std::optional<zarvo::runtime::store::ThreadViewStamp> source_stamp) {
  std::unique_lock lock(mutex_);
  auto it = find(lock, thread_id);
  // Reached without a reader or when its read failed. The thread then starts at 1 with nothing
  // recorded as stored.
  if (it == entries_.end()) {
    entries_.emplace(std::string(thread_id), Entry{fingerprint, 1, source_digest, source_stamp, std::nullopt});
    return 1;
  }
  Entry& entry = it->second;
  // An entry without a fingerprint differs from every value, so it takes the new one and rises.
  if (entry.fingerprint != fingerprint) {
    entry.fingerprint = fingerprint;
    // Both are overwritten even when none is given: the old digest and stamp vouched for the
    // previous fingerprint and would otherwise answer for content they do not describe.
    entry.source_digest = source_digest;
    entry.source_stamp = source_stamp;
    // Stays at the largest value instead of overflowing.
    if (entry.version < std::numeric_limits<std::int64_t>::max()) ++entry.version;
  } else {
    // Rows of another digest or stamp may give the same text: the newest
    // vouch, each for itself.
    if (source_digest) entry.source_digest = source_digest;
    if (source_stamp) entry.source_stamp = source_stamp;
  }
  return entry.version;
}

std::optional<std::int64_t> ThreadProjectionVersions::version_of_rows(
    std::string_view thread_id, std::uint64_t source_digest,
    std::optional<zarvo::runtime::store::ThreadViewStamp> source_stamp) {
  std::unique_lock lock(mutex_);
  auto it = find(lock, thread_id);
  // An entry without a digest matches none. A digest is stored just together with a fingerprint,
  // so a match needs no separate check for one.
  if (it == entries_.end() || it->second.source_digest != source_digest) return std::nullopt;
  // A stamp moved by a write the view does not show: the rows still vouch.
  if (source_stamp) it->second.source_stamp = source_stamp;
  return it->second.version;
}

std::optional<std::int64_t> ThreadProjectionVersions::version_at_stamp(std::string_view thread_id,
                                                                      const zarvo::runtime::store::ThreadViewStamp& now) {
  std::unique_lock lock(mutex_);
  auto it = find(lock, thread_id);
  if (it == entries_.end() || !it->second.fingerprint || !it->second.source_stamp ||
      !zarvo::runtime::store::thread_view_unchanged(*it->second.source_stamp, now)) {
    return std::nullopt;
  }
  return it->second.version;
}

std::optional<ThreadProjectionVersions::Kept> ThreadProjectionVersions::to_keep(std::string_view thread_id) {
  std::lock_guard lock(mutex_);
  // Looks in the table alone and does not read the database: a thread not seen yet has nothing new
  // to keep.
  auto it = entries_.find(std::string(thread_id));
  if (it == entries_.end() || !it->second.fingerprint || !it->second.source_stamp) return std::nullopt;
  const Entry& entry = it->second;
  Kept now{THREAD_PROJECTION_FORMAT, *entry.fingerprint, entry.version, *entry.source_stamp};
  // `stored` is not set here, so if the write fails the same value is offered again; `kept`
  // records it afterwards.
  if (entry.stored == now) return std::nullopt;
  return now;
}

void ThreadProjectionVersions::kept(std::string_view thread_id, const Kept& kept) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(std::string(thread_id)); it != entries_.end()) it->second.stored = kept;
}

void ThreadProjectionVersions::forget_all() {
  std::lock_guard lock(mutex_);
  // Recorded `stored` values go too, so the next lookup of a thread reads it through the reader
  // again, if there is one.
  entries_.clear();
}

namespace {

database::DbResult<std::optional<ThreadProjectionVersions::Kept>> read_kept(std::string_view thread_id) {
  auto db = database::thread_app_db_connection();
  // An error, unlike an empty result, makes `find` add no entry, so the read is tried again later.
  if (!db) return std::unexpected(db.error());
  return zarvo::runtime::store::read_kept_thread_view_version(**db, thread_id);
}

}  // namespace

ThreadProjectionVersions& thread_projection_versions() {
  // Built on first use, and by one thread only even when several arrive at once.
  static ThreadProjectionVersions versions(&read_kept);
  return versions;
}

std::int64_t next_thread_projection_version(std::string_view thread_id, std::uint64_t fingerprint,
                                            std::optional<std::uint64_t> source_digest,
                                            std::optional<zarvo::runtime::store::ThreadViewStamp> source_stamp) {
  return thread_projection_versions().next_version(thread_id, fingerprint, source_digest, source_stamp);
}

std::optional<std::int64_t> thread_projection_version_of_rows(std::string_view thread_id, std::uint64_t source_digest,
                                                              std::optional<zarvo::runtime::store::ThreadViewStamp> source_stamp) {
  return thread_projection_versions().version_of_rows(thread_id, source_digest, source_stamp);
}

std::optional<std::int64_t> thread_projection_version_at_stamp(std::string_view thread_id,
                                                              const zarvo::runtime::store::ThreadViewStamp& now) {
  return thread_projection_versions().version_at_stamp(thread_id, now);
}

}  // namespace zarvo::commands::runtime
