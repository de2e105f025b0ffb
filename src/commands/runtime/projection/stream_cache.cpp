/*
 * Remembers, per thread and under one mutex, two things: the last projection built for it and a
 * hash of each row as last sent. A new projection is merged with the remembered one, so that text
 * its rows lost comes back, and the merged result is remembered in turn. A refresh is cut to the
 * rows whose hashes differ, and a whole projection replaces the hashes. Both ways of noting rows
 * return a ticket that has to be ended, since hashes are noted before the send is known to have
 * succeeded.
 */
#include "commands/runtime/projection/stream_cache.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "runtime/projection/block_order.h"
#include "runtime/projection/json_fields.h"
#include "json/record.h"
#include "util/siphash.h"
#include "util/text.h"

namespace zarvo::commands::runtime::projection {
namespace {

namespace rp = zarvo::runtime::projection;
using json::Json;

// What a thread's followers hold: row id -> the hash of the row's text as
// last sent, and the sends noted there whose events are not out yet. Two
// sends of a thread in flight at once may reach the followers in the other
// order than they were noted (or one is dropped as the older version), so
// the rows either noted are forgotten when it ends, and the next refresh
// sends them again; so are those of a send that failed.
struct SentRows {
  struct Send {
    std::vector<std::string> ids;
    bool overlapped = false;
  };
  std::unordered_map<std::string, std::uint64_t> rows;
  std::unordered_map<RowsSend, Send> in_flight;
  // Starts at 1 because 0 is kNoRowsSend, which rows_send_ended ignores.
  RowsSend next = 1;

  // Marks both sides of an overlap: with send 1 still in flight, starting send 2 flags 1 and 2.
  // The flag stays after the other send ends, so each forgets its rows at its own end. The cache's
  // lock must be held.
  RowsSend begin(std::vector<std::string> ids) {
    const bool overlapped = !in_flight.empty();
    for (auto& [id, send] : in_flight) send.overlapped = true;
    in_flight.emplace(next, Send{std::move(ids), overlapped});
    return next++;
  }
};

// The one mutex guards both maps, which are keyed by the thread id callers pass in.
struct Cache {
  std::mutex mutex;
  std::unordered_map<std::string, ThreadProjection> entries;
  std::unordered_map<std::string, SentRows> sent;
};

Cache& cache() {
  static Cache c;
  return c;
}

// Such rows neither give text to a newer build nor take any from the cached one.
bool excluded(const UiMessageRowProjection& row) {
  return row.role == "user" || row.status == "cancelled" || row.finish_reason == "cancelled";
}

// Pairs rows of two builds by run instead of by row id. The first id present wins: the row's own
// run, then its lineage's source run, then the root run. A row with none of them is never paired.
std::optional<std::string> row_key(const UiMessageRowProjection& row) {
  if (row.run_id) return row.run_id;
  if (row.lineage && row.lineage->source_run_id) return row.lineage->source_run_id;
  return row.root_run_id;
}

bool is_text_block(const Json& b) { return rp::text_of(rp::member(b, "type")) == "text"; }

// Hashed outside the cache's lock: a streamed answer's row is megabytes.
std::vector<std::uint64_t> row_hashes(std::span<const UiMessageRowProjection> rows) {
  std::vector<std::uint64_t> hashes;
  hashes.reserve(rows.size());
  thread_local json::JsonWriter text;
  for (const auto& row : rows) {
    // Each hash must cover one row alone; the writer is reused only for its buffer.
    text.clear();
    json::write(text, row);
    util::SipHasher13 hasher;
    hasher.write(text.str());
    hashes.push_back(hasher.finish());
  }
  // The writer lives as long as its thread, so a buffer that just held a row over 4 MiB is let go
  // instead of kept.
  if (text.str().size() > (4u << 20)) text = json::JsonWriter();
  return hashes;
}

}  // namespace

// Works on `next` in place and leaves `cached` alone, so the row pointers collected from it stay
// valid throughout.
bool carry_over_row_text(const ThreadProjection& cached, ThreadProjection& next) {
  std::unordered_map<std::string, const UiMessageRowProjection*> by_key;
  for (const auto& row : cached.rows) {
    if (excluded(row)) continue;
    // When several cached rows share a key, the last one in row order is used.
    if (auto key = row_key(row)) by_key[*key] = &row;
  }
  bool changed = false;
  for (auto& row : next.rows) {
    if (excluded(row)) continue;
    auto key = row_key(row);
    if (!key) continue;
    auto it = by_key.find(*key);
    if (it == by_key.end()) continue;
    const UiMessageRowProjection& prev = *it->second;
    // Only a row that has blocks, none of them text, has lost its text. One without blocks, or
    // with a text block of its own, is left as built.
    if (row.blocks.empty() || std::any_of(row.blocks.begin(), row.blocks.end(), is_text_block)) continue;
    std::vector<Json> carried;
    for (const auto& b : prev.blocks) {
      if (!is_text_block(b)) continue;
      auto content = rp::text_of(rp::member(b, "content"));
      if (!content || rp::is_blank(*content)) continue;
      auto source = rp::text_of(rp::member(b, "sourceRunId"));
      auto root = rp::text_of(rp::member(b, "rootRunId"));
      // A block that names a run must name this row's key, and its source run counts before its
      // root run. For key r1, a block with source r2 and root r1 is skipped; a block naming
      // neither is taken.
      if (source || root) {
        if ((source ? *source : *root) != *key) continue;
      }
      carried.push_back(b);
    }
    if (carried.empty()) continue;
    // The carried text goes in first, so the stable sort keeps it ahead of the row's own blocks
    // where their order is equal.
    for (auto& b : row.blocks) carried.push_back(std::move(b));
    std::stable_sort(carried.begin(), carried.end(), rp::compare_block_order_absent_last);
    row.blocks = std::move(carried);
    // Joins the two texts without repeating either. "Hello" before and "Hello world" now keeps the
    // new text; the reverse restores the old one; "A" and "B", neither within the other, become A,
    // a blank line, then B.
    auto c = util::trim_unicode(prev.text), r = util::trim_unicode(row.text);
    if (c.empty()) {
    } else if (r.empty()) {
      row.text = prev.text;
    } else if (r.find(c) != std::string_view::npos) {
    } else if (c.find(r) != std::string_view::npos) {
      row.text = prev.text;
    } else {
      row.text = prev.text + "\n\n" + row.text;
    }
    if (!row.message_id) row.message_id = prev.message_id;
    // The row keeps its earlier place in the thread. Cached at time 10 with sequence 5 and rebuilt
    // at time 12 with sequence 3, it ends at time 10 with sequence 3.
    if (prev.created_at < row.created_at || (prev.created_at == row.created_at && prev.sequence < row.sequence)) {
      row.created_at = prev.created_at;
      row.sequence = std::min(row.sequence, prev.sequence);
    }
    changed = true;
  }
  // Rows may have moved to earlier times above, so their order is rebuilt; the id settles full
  // ties.
  if (changed && next.rows.size() >= 2) {
    std::stable_sort(next.rows.begin(), next.rows.end(), [](const auto& a, const auto& b) {
      if (a.created_at != b.created_at) return a.created_at < b.created_at;
      if (a.sequence != b.sequence) return a.sequence < b.sequence;
      return a.id < b.id;
    });
  }
  return changed;
}

// The lock is held from lookup to store, so two builds of one thread cannot both merge with the
// same old entry and lose one result.
ThreadProjection thread_projection_stream_cache(std::string_view thread_id, ThreadProjection projection,
                                                bool* carried) {
  if (carried) *carried = false;
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  auto it = c.entries.find(std::string(thread_id));
  if (it != c.entries.end()) {
    // A lower version is only logged; it is still merged and stored like any other.
    if (it->second.version > projection.version) {
      fmt::print(stderr,
                 "[runtime-projection] thread projection version regressed thread={} previous={} next={}; "
                 "accepting new projection\n",
                 thread_id, it->second.version, projection.version);
    }
    if (it->second.thread_id == projection.thread_id) {
      const bool changed = carry_over_row_text(it->second, projection);
      if (carried) *carried = changed;
    }
    // Stored after the merge, so carried text survives several builds in a row that lack it.
    it->second = projection;
  } else {
    c.entries.emplace(std::string(thread_id), projection);
  }
  return projection;
}

// With the hashes gone, the next refresh finds no row held and sends all the rows it is given.
void evict_thread_projection_stream_cache(std::string_view thread_id) {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  c.entries.erase(std::string(thread_id));
  c.sent.erase(std::string(thread_id));
}

// For rows A, B, C, D where only B changed, `first` becomes 1, A is dropped, and B, C and D are
// noted and sent. Empty `rows` notes nothing and needs no ending.
RowsSend keep_rows_followers_lack(std::string_view thread_id, std::vector<UiMessageRowProjection>& rows) {
  if (rows.empty()) return kNoRowsSend;
  const auto hashes = row_hashes(rows);
  RowsSend ticket = kNoRowsSend;
  // The loop below stops short of the newest row, so that row goes out even when nothing changed.
  std::size_t first = rows.size() - 1;
  {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    auto& sent = c.sent[std::string(thread_id)];
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
      auto held = sent.rows.find(rows[i].id);
      if (held == sent.rows.end() || held->second != hashes[i]) {
        first = i;
        break;
      }
    }
    std::vector<std::string> ids;
    ids.reserve(rows.size() - first);
    for (std::size_t i = first; i < rows.size(); ++i) {
      sent.rows[rows[i].id] = hashes[i];
      ids.push_back(rows[i].id);
    }
    ticket = sent.begin(std::move(ids));
  }
  rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(first));
  return ticket;
}

// Empty `rows` clears what was held and still returns a ticket to end, unlike
// keep_rows_followers_lack.
RowsSend note_rows_sent(std::string_view thread_id, std::span<const UiMessageRowProjection> rows) {
  const auto hashes = row_hashes(rows);
  std::unordered_map<std::string, std::uint64_t> held;
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    held[rows[i].id] = hashes[i];
    ids.push_back(rows[i].id);
  }
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  // Whole: every follower has every row now, and the rows noted are bounded
  // by the newest ones of the last whole projection and the refreshes since.
  auto& sent = c.sent[std::string(thread_id)];
  // Only the hashes are replaced. Sends in flight stay listed, so `begin` still sees the overlap
  // with them.
  sent.rows = std::move(held);
  return sent.begin(std::move(ids));
}

// A ticket already ended, or a thread evicted meanwhile, is ignored.
void rows_send_ended(std::string_view thread_id, RowsSend send, bool delivered) {
  if (send == kNoRowsSend) return;
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  auto thread = c.sent.find(std::string(thread_id));
  if (thread == c.sent.end()) return;
  auto& sent = thread->second;
  auto ended = sent.in_flight.find(send);
  if (ended == sent.in_flight.end()) return;
  // Forgetting a row costs at most one extra send, while keeping a wrong hash would hold back a
  // row the followers lack.
  if (!delivered || ended->second.overlapped) {
    for (const auto& id : ended->second.ids) sent.rows.erase(id);
  }
  sent.in_flight.erase(ended);
}

}  // namespace zarvo::commands::runtime::projection
