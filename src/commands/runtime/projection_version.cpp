#include "commands/runtime/projection_version.h"

#include <limits>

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
  w.begin_object();
  write_content_members(w, p, spans);
  return std::string_view(w.str()).substr(1);
}

std::uint64_t hash_text(std::string_view text) {
  util::SipHasher13 hasher;
  hasher.write(text);
  return hasher.finish();
}

}  // namespace

std::uint64_t thread_projection_fingerprint(const ThreadProjection& projection) {
  json::JsonWriter w(64 * 1024);
  return hash_text(content_members_text(w, projection));
}

ThreadProjectionText thread_projection_text(const ThreadProjection& projection) {
  ThreadProjectionText out;
  out.row_ends.reserve(projection.rows.size());
  json::JsonWriter w(64 * 1024);
  out.fingerprint = hash_text(content_members_text(w, projection, &out));
  // Positions in the members' text, which starts after the opening brace.
  out.rows_begin -= 1;
  out.rows_end -= 1;
  for (auto& end : out.row_ends) end -= 1;
  out.text = std::move(w).str().substr(1);
  return out;
}

ThreadProjectionText splice_thread_projection_text(const ThreadProjectionText& kept, std::size_t kept_rows,
                                                   const ThreadProjectionText& tail) {
  const std::string_view kept_text = kept.text, tail_text = tail.text;
  const std::size_t kept_end = kept_rows ? kept.row_ends[kept_rows - 1] : kept.rows_begin;
  const bool comma = kept_rows > 0 && !tail.row_ends.empty();
  ThreadProjectionText out;
  out.text.reserve(tail.text.size() + (kept_end - kept.rows_begin) + 1);
  out.text.append(tail_text.substr(0, tail.rows_begin));
  out.text.append(kept_text.substr(kept.rows_begin, kept_end - kept.rows_begin));
  if (comma) out.text.push_back(',');
  const std::size_t shift = out.text.size() - tail.rows_begin;
  out.text.append(tail_text.substr(tail.rows_begin));
  out.rows_begin = tail.rows_begin;
  out.rows_end = tail.rows_end + shift;
  out.row_ends.reserve(kept_rows + tail.row_ends.size());
  for (std::size_t i = 0; i < kept_rows; ++i) out.row_ends.push_back(kept.row_ends[i] - kept.rows_begin + tail.rows_begin);
  for (auto end : tail.row_ends) out.row_ends.push_back(end + shift);
  out.fingerprint = hash_text(out.text);
  return out;
}

ThreadProjectionText replace_thread_projection_rows(const ThreadProjectionText& kept, std::size_t first,
                                                    const ThreadProjectionText& rows) {
  const std::size_t count = rows.row_ends.size();
  const std::string_view kept_text = kept.text, rows_text = rows.text;
  ThreadProjectionText out = {};
  if (count == 0 || first + count > kept.row_ends.size()) return kept;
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
  out.fingerprint = hash_text(out.text);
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
  out.reserve(out.str().size() + members.size() + 4096);
  out.raw(members);
  out.key("updatedAt").value(projection.updated_at);
  out.key("source");
  json::write(out, projection.source);
  out.key("warnings");
  json::write(out, projection.warnings);
}

void write_stamped_thread_projection(json::JsonWriter& out, ThreadProjection& projection) {
  // The members' text is copied into `out` once its version is known; the
  // thread keeps the buffer, so a rebuild writes into room it already has.
  thread_local json::JsonWriter content;
  content.clear();
  const std::string_view members = content_members_text(content, projection);
  projection.version = next_thread_projection_version(projection.thread_id, hash_text(members));
  write_thread_projection_around(out, projection, projection.id, projection.kind, projection.version, members);
  out.end_object();
  // A thread's largest projection so far stays; a very large one is let go.
  if (members.size() > (16u << 20)) content = json::JsonWriter();
}

std::int64_t ThreadProjectionVersions::next_version(std::string_view thread_id, std::uint64_t fingerprint) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(std::string(thread_id));
  if (it == entries_.end()) {
    entries_.emplace(std::string(thread_id), Entry{fingerprint, 1});
    return 1;
  }
  Entry& entry = it->second;
  if (entry.fingerprint != fingerprint) {
    entry.fingerprint = fingerprint;
    if (entry.version < std::numeric_limits<std::int64_t>::max()) ++entry.version;
  }
  return entry.version;
}

ThreadProjectionVersions& thread_projection_versions() {
  static ThreadProjectionVersions versions;
  return versions;
}

std::int64_t next_thread_projection_version(std::string_view thread_id, std::uint64_t fingerprint) {
  return thread_projection_versions().next_version(thread_id, fingerprint);
}

}  // namespace zarvo::commands::runtime
