/*
 * Ranks memories by how close their embeddings are to a query vector. When the database offers its
 * vector function the search runs in SQL; otherwise it scans a copy of the table in memory. In
 * that copy, entries_ is sorted by rowid and each entry points by offset and length into matrix_,
 * one flat array of floats. loaded_for_ names the database the copy was read from, and an empty
 * value makes the next search load it again. mutex_ guards all of this: searches scan under a
 * shared lock, while loads, refreshes and clears take it exclusively.
 */
#include "commands/memories/vector_index.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "commands/memories/embedding_blob.h"
#include "logger/logger.h"

namespace zarvo::commands::memories {

namespace {

// load and refresh both select these columns, so read_entry can serve both by position, from rowid
// at 0 to updated_at at 9.
constexpr const char* ROW_COLUMNS =
    "SELECT rowid, uuid, name, content, embedding, memory_type, category, assistant_uuid, created_at, updated_at "
    "FROM memories";

// Below this many floats a search stays on the calling thread.
constexpr std::size_t FLOATS_PER_THREAD = 1u << 18;
constexpr unsigned MAX_SCAN_THREADS = 8;

// The in-memory counterpart of build_memory_filter_clause; the two must accept the same memories.
// A memory without an assistant fails an assistant filter, as a NULL column does in SQL.
bool passes(const std::optional<MemoryFilter>& filter, const std::string& type, const std::string& category,
            const std::optional<std::string>& assistant) {
  if (!filter) return true;
  if (filter->memory_type && *filter->memory_type != type) return false;
  if (filter->category && *filter->category != category) return false;
  if (filter->assistant_uuid && (!assistant || *assistant != *filter->assistant_uuid)) return false;
  return true;
}

}  // namespace

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__)
// GCC builds the function once with AVX2 and once without, and the variant that suits the
// processor is chosen at run time.
__attribute__((target_clones("avx2", "default")))
#endif
double dot_f32_f64(const float* a, const float* b, std::size_t n) {
  // Eight independent sums keep the adds from waiting on each other; each
  // product is rounded to float before it is widened, as the ranking promises.
  double acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  // For n = 10 the first loop takes elements 0 to 7 and the second adds 8 and 9 to acc[0]. For n =
  // 0 neither runs and the result is 0.
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (std::size_t k = 0; k < 8; ++k) acc[k] += static_cast<double>(a[i + k] * b[i + k]);
  }
  for (; i < n; ++i) acc[0] += static_cast<double>(a[i] * b[i]);
  // Floating-point addition depends on its order, so this fixed pairing is part of the result:
  // another grouping could change the last digits and with them close rankings.
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

// Takes squared lengths, as read_entry stores them. A dot of 6 with squared lengths 4 and 9 gives
// 6 / (3 * 2) = 1. A zero vector has no direction and scores 0 instead of dividing by zero; NaN
// passes through to the caller.
double cosine_from_sums(double dot, double a_norm2, double b_norm2) {
  if (a_norm2 == 0.0 || b_norm2 == 0.0) return 0.0;
  return dot / (std::sqrt(b_norm2) * std::sqrt(a_norm2));
}

// The values stand in the order of their placeholders. A category and an assistant give "WHERE
// category = ? AND assistant_uuid = ?" with two values; no filter, or one with nothing set, gives
// an empty text.
FilterClause build_memory_filter_clause(const std::optional<MemoryFilter>& filter) {
  FilterClause clause;
  if (!filter) return clause;
  std::string conditions;
  auto add = [&](const char* condition, const std::optional<std::string>& value) {
    if (!value) return;
    if (!conditions.empty()) conditions += " AND ";
    conditions += condition;
    clause.values.push_back(*value);
  };
  add("memory_type = ?", filter->memory_type);
  add("category = ?", filter->category);
  add("assistant_uuid = ?", filter->assistant_uuid);
  if (!conditions.empty()) clause.where = "WHERE " + conditions;
  return clause;
}

// Appends the row's floats to `matrix` and sets the offset within that array, so the offset is
// valid only for the array passed in: matrix_ itself during a load, a staging array during a
// refresh.
database::DbResult<MemoryVectorIndex::Entry> MemoryVectorIndex::read_entry(const database::Statement& row,
                                                                           std::vector<float>& matrix) {
  Entry e;
  auto rowid = row.get<std::int64_t>(0);
  if (!rowid) return std::unexpected(rowid.error());
  e.rowid = *rowid;
  std::string* texts[] = {&e.uuid, &e.name, &e.content};
  for (int i = 0; i < 3; ++i) {
    auto text = row.get<std::string>(1 + i);
    if (!text) return std::unexpected(text.error());
    *texts[i] = std::move(*text);
  }
  auto blob = row.get<std::optional<std::vector<std::uint8_t>>>(4);
  if (!blob) return std::unexpected(blob.error());
  auto type = row.get<std::string>(5);
  auto category = row.get<std::string>(6);
  auto assistant = row.get<std::optional<std::string>>(7);
  auto created = row.get<std::string>(8);
  auto updated = row.get<std::string>(9);
  if (!type) return std::unexpected(type.error());
  if (!category) return std::unexpected(category.error());
  if (!assistant) return std::unexpected(assistant.error());
  if (!created) return std::unexpected(created.error());
  if (!updated) return std::unexpected(updated.error());
  e.memory_type = std::move(*type);
  e.category = std::move(*category);
  e.assistant_uuid = std::move(*assistant);
  e.created_at = std::move(*created);
  e.updated_at = std::move(*updated);
  // Comes after the last point of failure, so a row that cannot be read leaves the matrix
  // untouched.
  if (*blob) {
    EmbeddingVector v = decode_embedding_blob(**blob);
    e.has_embedding = true;
    e.offset = matrix.size();
    e.dims = v.size();
    // The squared length is computed once here, which leaves a search with one dot product per
    // memory.
    e.norm2 = dot_f32_f64(v.data(), v.data(), v.size());
    matrix.insert(matrix.end(), v.begin(), v.end());
  }
  return e;
}

// Rebuilds the whole copy; the caller must hold the lock exclusively. loaded_for_ is emptied first
// and set only after the last row, so a load that fails halfway is never taken for a complete one.
database::DbResult<void> MemoryVectorIndex::load(database::Connection& db) {
  entries_.clear();
  matrix_.clear();
  dead_floats_ = 0;
  loaded_for_.reset();
  // put finds its insertion point by binary search over rowid, and equal scores are ranked in this
  // order.
  auto statement = db.prepare(std::string(ROW_COLUMNS) + " ORDER BY rowid");
  if (!statement) return std::unexpected(statement.error());
  while (true) {
    auto step = statement->step();
    if (!step) return std::unexpected(step.error());
    if (*step == database::StepResult::Done) break;
    auto entry = read_entry(*statement, matrix_);
    if (!entry) {
      entries_.clear();
      matrix_.clear();
      return std::unexpected(entry.error());
    }
    entries_.push_back(std::move(*entry));
  }
  loaded_for_ = database::app_db_path();
  return {};
}

// Inserts or replaces one memory. entry.offset points into `staged` on arrival and is rewritten to
// a position in matrix_ before the entry is stored.
void MemoryVectorIndex::put(Entry entry, std::vector<float>& staged) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.uuid == entry.uuid; });
  // Taken before entry.offset is overwritten. It stays valid while matrix_ grows, because `staged`
  // is a separate array.
  const float* values = staged.data() + entry.offset;
  // With the same rowid the entry keeps its place in the sorted list, so only its contents change.
  if (it != entries_.end() && it->rowid == entry.rowid) {
    if (entry.has_embedding && it->has_embedding && it->dims == entry.dims) {
      entry.offset = it->offset;  // same shape: overwrite in place
    } else {
      // The old floats stay in matrix_ and are merely counted. Going from 4 floats to 3 leaves 4
      // dead ones and appends 3.
      if (it->has_embedding) dead_floats_ += it->dims;
      entry.offset = matrix_.size();
    }
    if (entry.has_embedding) {
      // An offset at the end means new floats to append; otherwise the old ones are overwritten.
      // For a vector of no floats either branch does nothing.
      if (entry.offset == matrix_.size()) matrix_.insert(matrix_.end(), values, values + entry.dims);
      else std::copy(values, values + entry.dims, matrix_.begin() + static_cast<std::ptrdiff_t>(entry.offset));
    }
    *it = std::move(entry);
    return;
  }
  // The uuid now lives under another rowid, so the old entry is removed and the new one goes in at
  // its own sorted place. The erase invalidates `it`, which is not used again.
  if (it != entries_.end()) remove(it->uuid);
  std::size_t offset = matrix_.size();
  if (entry.has_embedding) matrix_.insert(matrix_.end(), values, values + entry.dims);
  entry.offset = offset;
  auto at = std::lower_bound(entries_.begin(), entries_.end(), entry.rowid,
                             [](const Entry& e, std::int64_t rowid) { return e.rowid < rowid; });
  entries_.insert(at, std::move(entry));
}

void MemoryVectorIndex::remove(const std::string& uuid) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.uuid == uuid; });
  if (it == entries_.end()) return;
  // Only the entry is erased; its floats wait in matrix_ until compact_if_sparse.
  if (it->has_embedding) dead_floats_ += it->dims;
  entries_.erase(it);
}

void MemoryVectorIndex::compact_if_sparse() {
  // Repacks once at least half of the matrix is dead: of 1000 floats, 500 dead ones trigger it and
  // 499 do not. The zero test comes first because half of an empty matrix is also 0.
  if (dead_floats_ == 0 || dead_floats_ < matrix_.size() / 2) return;
  std::vector<float> packed;
  packed.reserve(matrix_.size() - dead_floats_);
  for (Entry& e : entries_) {
    if (!e.has_embedding) continue;
    std::size_t offset = packed.size();
    packed.insert(packed.end(), matrix_.begin() + static_cast<std::ptrdiff_t>(e.offset),
                  matrix_.begin() + static_cast<std::ptrdiff_t>(e.offset + e.dims));
    // Changed only after the copy, which still needed the old offset.
    e.offset = offset;
  }
  matrix_ = std::move(packed);
  dead_floats_ = 0;
}

// Brings one memory's entry in line with its row; call it after the write. A copy that is not
// loaded, or belongs to another database path, is left alone, since the next search reads the
// whole table anyway.
void MemoryVectorIndex::refresh(database::Connection& db, const std::string& uuid) {
  std::unique_lock lock(mutex_);
  // The row is read under the lock, so of two writers of one memory the one
  // that refreshes last also reads the last committed state.
  if (!loaded_for_ || loaded_for_ != database::app_db_path()) return;
  // The floats are staged here so that put can decide whether they overwrite the old ones or are
  // appended.
  std::vector<float> staged;
  auto entry = db.query_row(std::string(ROW_COLUMNS) + " WHERE uuid = ?1",
                            [&](const database::Statement& row) { return read_entry(row, staged); }, uuid);
  if (entry) {
    put(std::move(*entry), staged);
  } else if (entry.error().kind == database::DbError::Kind::QueryReturnedNoRows) {
    // No row under this uuid means that the memory was deleted.
    remove(uuid);
  } else {
    loaded_for_.reset();  // cannot tell what the row holds now: reload on the next search
  }
  compact_if_sparse();
}

void MemoryVectorIndex::clear() {
  std::unique_lock lock(mutex_);
  loaded_for_.reset();
  entries_.clear();
  matrix_.clear();
  dead_floats_ = 0;
}

// Scores the entries that pass the filter and returns at most `limit` of them, best first.
// Memories without an embedding, or with one of another length than the query, are skipped and not
// scored as 0.
database::DbResult<std::vector<MemorySearchResult>> MemoryVectorIndex::search(
    database::Connection& db, std::span<const float> query, std::uint64_t limit,
    const std::optional<MemoryFilter>& filter) {
  {
    // The shared check lets searches on a loaded copy run side by side. A shared lock cannot be
    // upgraded, so it is released first, and the condition is tested again under the exclusive
    // lock because another thread may have loaded the copy in between.
    std::shared_lock check(mutex_);
    bool fresh = loaded_for_ && loaded_for_ == database::app_db_path();
    check.unlock();
    if (!fresh) {
      std::unique_lock lock(mutex_);
      if (!loaded_for_ || loaded_for_ != database::app_db_path()) {
        if (auto loaded = load(db); !loaded) return std::unexpected(loaded.error());
      }
    }
  }
  // Held until the results are copied out, since the hits refer to entries by index and a refresh
  // could shift them.
  std::shared_lock lock(mutex_);
  const std::size_t n = entries_.size();
  const std::size_t dims = query.size();
  // Compared in 64 bits before narrowing, so a huge limit simply becomes the number of entries.
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(limit, n));
  const double q_norm2 = dot_f32_f64(query.data(), query.data(), dims);
  struct Scored {
    double score;
    std::uint32_t index;
  };
  // Highest first, equal scores in read order, NaN after every number: the
  // order a stable sort by score gives, made total so that the best of each
  // thread's share, merged, are the best of all.
  auto before = [](const Scored& x, const Scored& y) {
    bool x_nan = std::isnan(x.score), y_nan = std::isnan(y.score);
    if (x_nan != y_nan) return y_nan;
    if (!x_nan && x.score != y.score) return x.score > y.score;
    return x.index < y.index;
  };
  // Each share keeps only its best `keep` in a heap whose top is the worst
  // kept, so no score is stored for every memory.
  auto scan = [&](std::size_t begin, std::size_t end, std::vector<Scored>& best) {
    // A thread calls scan once per slice with the same `best`, so the space is reserved on the
    // first call only.
    if (best.capacity() < keep) best.reserve(std::min(keep, n));
    for (std::size_t i = begin; i < end; ++i) {
      const Entry& e = entries_[i];
      if (!passes(filter, e.memory_type, e.category, e.assistant_uuid)) continue;
      if (!e.has_embedding || e.dims != dims) continue;
      double dot = dot_f32_f64(matrix_.data() + e.offset, query.data(), dims);
      Scored candidate{cosine_from_sums(dot, e.norm2, q_norm2), static_cast<std::uint32_t>(i)};
      // Because `before` serves as the heap's less-than, the front is the weakest hit kept. With
      // keep = 2 and scores 0.9 and 0.4 held, 0.7 replaces 0.4, while 0.3 is dropped after one
      // comparison.
      if (best.size() < keep) {
        best.push_back(candidate);
        std::push_heap(best.begin(), best.end(), before);
      } else if (before(candidate, best.front())) {
        // pop_heap moves the weakest hit to the back, where the candidate overwrites it, and
        // push_heap restores the order.
        std::pop_heap(best.begin(), best.end(), before);
        best.back() = candidate;
        std::push_heap(best.begin(), best.end(), before);
      }
    }
  };
  std::size_t work = n * std::max<std::size_t>(dims, 1);
  // hardware_concurrency may return 0, hence the floor of one. For 1000 memories of 1536 floats,
  // 1536000 / 262144 gives 5 threads, if the machine has that many.
  unsigned threads = static_cast<unsigned>(std::min<std::size_t>(
      {static_cast<std::size_t>(std::max(1u, std::thread::hardware_concurrency())), MAX_SCAN_THREADS,
       std::max<std::size_t>(1, work / FLOATS_PER_THREAD)}));
  // Nothing can be returned, and scan would read the front of an empty heap if it ran with keep =
  // 0.
  if (keep == 0) threads = 0;
  std::vector<std::vector<Scored>> shares(threads);
  if (threads == 1) {
    scan(0, n, shares[0]);
  } else if (threads > 1) {
    // Small slices handed out as threads come free: a thread that the system
    // holds back takes fewer of them instead of holding up the answer.
    const std::size_t slice = std::max<std::size_t>(256, n / (static_cast<std::size_t>(threads) * 8));
    // fetch_add gives each slice to exactly one thread. Relaxed order is enough, because the
    // counter only divides the range and publishes no other data.
    std::atomic<std::size_t> next{0};
    auto work_through = [&](std::vector<Scored>& best) {
      for (std::size_t begin; (begin = next.fetch_add(slice, std::memory_order_relaxed)) < n;) {
        scan(begin, std::min(n, begin + slice), best);
      }
    };
    // Leaving this block joins the threads, so the shares are complete before they are merged. The
    // pool is declared last and thus destroyed first, while `next` and work_through still exist
    // for the running threads.
    std::vector<std::jthread> pool;
    // Counts from 1 because the calling thread works on share 0 itself.
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back([&work_through, &shares, t] { work_through(shares[t]); });
    work_through(shares[0]);
  }
  // Each share holds up to `keep` hits, so the merged list can be several times too long and is
  // sorted before it is cut.
  std::vector<Scored> hits;
  for (auto& share : shares) hits.insert(hits.end(), share.begin(), share.end());
  std::sort(hits.begin(), hits.end(), before);
  if (hits.size() > keep) hits.resize(keep);
  std::vector<MemorySearchResult> out;
  out.reserve(hits.size());
  for (const Scored& hit : hits) {
    const Entry& e = entries_[hit.index];
    out.push_back(MemorySearchResult{e.uuid, e.name, e.content, e.memory_type, e.category, e.assistant_uuid,
                                     e.created_at, e.updated_at,
                                     std::isnan(hit.score) ? std::nullopt : std::optional(hit.score)});
  }
  return out;
}

MemoryVectorIndex& memory_vector_index() {
  static MemoryVectorIndex index;
  return index;
}

bool vector_function_available() {
  // The probe runs once per process and its answer is kept, including a false caused by a failed
  // open or query.
  static const bool available = [] {
    auto probe = database::open_app_db_connection();
    if (!probe) {
      logger::log_error(logger::LogType::Memory, "Failed to open the vector function probe's connection",
                        probe.error().text());
      return false;
    }
    auto count = probe->query_row("SELECT count(*) FROM pragma_function_list WHERE name='vec_cosine_similarity'",
                                  [](const database::Statement& row) { return row.get<std::int64_t>(0); });
    if (!count) {
      logger::log_error(logger::LogType::Memory, "Vector function probe failed", count.error().text());
      return false;
    }
    return *count > 0;
  }();
  return available;
}

namespace {

// Lets the database filter, rank and limit the memories. The parameters are bound in the order of
// their placeholders: query blob, filter values, limit.
database::DbResult<std::vector<MemorySearchResult>> sql_vector_search_memories(
    database::Connection& db, std::span<const float> query, std::uint64_t limit,
    const std::optional<MemoryFilter>& filter) {
  FilterClause clause = build_memory_filter_clause(filter);
  std::string sql =
      "SELECT rowid, uuid, name, content, memory_type, category, assistant_uuid, created_at, updated_at, distance "
      "FROM memories WHERE embedding MATCH ?";
  // The statement already has a WHERE, so the six characters of "WHERE " are cut off and the bare
  // conditions are joined with AND.
  if (!clause.where.empty()) sql += " AND " + clause.where.substr(6);
  sql += " ORDER BY distance LIMIT ?";
  auto statement = db.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  int index = 1;
  auto blob = encode_embedding_blob(query);
  if (auto b = statement->bind(index++, blob); !b) return std::unexpected(b.error());
  for (const auto& value : clause.values) {
    if (auto b = statement->bind(index++, value); !b) return std::unexpected(b.error());
  }
  if (auto b = statement->bind(index, limit); !b) return std::unexpected(b.error());
  std::vector<MemorySearchResult> out;
  while (true) {
    auto step = statement->step();
    if (!step) return std::unexpected(step.error());
    if (*step == database::StepResult::Done) break;
    MemorySearchResult hit;
    auto distance = statement->column_double(9);
    if (!distance) return std::unexpected(distance.error());
    // Turns a distance, where smaller is closer, into a score where larger is closer: 0 becomes 1,
    // 1 becomes 0.5 and 2 becomes 0.
    hit.similarity = 1.0 - *distance * 0.5;
    std::string* texts[] = {&hit.id, &hit.name, &hit.content, &hit.memory_type, &hit.category};
    for (int i = 0; i < 5; ++i) {
      auto text = statement->get<std::string>(1 + i);
      if (!text) return std::unexpected(text.error());
      *texts[i] = std::move(*text);
    }
    auto assistant = statement->get<std::optional<std::string>>(6);
    auto created = statement->get<std::string>(7);
    auto updated = statement->get<std::string>(8);
    if (!assistant) return std::unexpected(assistant.error());
    if (!created) return std::unexpected(created.error());
    if (!updated) return std::unexpected(updated.error());
    hit.assistant_uuid = std::move(*assistant);
    hit.created_at = std::move(*created);
    hit.updated_at = std::move(*updated);
    out.push_back(std::move(hit));
  }
  return out;
}

}  // namespace

database::DbResult<std::vector<MemorySearchResult>> vector_search_memories(database::Connection& db,
                                                                           std::span<const float> query,
                                                                           std::uint64_t limit,
                                                                           const std::optional<MemoryFilter>& filter) {
  if (vector_function_available()) return sql_vector_search_memories(db, query, limit, filter);
  return memory_vector_index().search(db, query, limit, filter);
}

// Opens a connection for this one search. A failed open keeps its own text, while a failed search
// gets the prefix.
std::expected<std::vector<MemorySearchResult>, std::string> search_memories_by_vector(
    std::span<const float> query, std::uint64_t limit, const std::optional<MemoryFilter>& filter) {
  auto db = database::open_app_db_connection();
  if (!db) return std::unexpected(db.error().text());
  auto hits = vector_search_memories(*db, query, limit, filter);
  if (!hits) return std::unexpected("Failed to search memories by vector: " + hits.error().text());
  return std::move(*hits);
}

}  // namespace zarvo::commands::memories
