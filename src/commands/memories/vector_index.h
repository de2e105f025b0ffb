#pragma once
// Search by meaning over the memories table. The stored vectors are kept
// decoded in one contiguous float matrix, with each vector's sum of squares
// and the table's read order (rowid), so a search does not decode every blob
// again. The copy is loaded on the first search and kept in step by the memory
// store, which refreshes one row after each of its writes.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "commands/memories/memory_records.h"
#include "database/sqlite.h"

namespace zarvo::commands::memories {

// Sum over i of (double)(a[i] * b[i]): single-precision products, double sums.
double dot_f32_f64(const float* a, const float* b, std::size_t n);

// Cosine similarity from the dot product and the two sums of squares; 0 when
// either sum is exactly 0.
double cosine_from_sums(double dot, double a_norm2, double b_norm2);

class MemoryVectorIndex {
 public:
  // Ranks the memories that pass the filter by cosine similarity with the
  // query, best first, equal scores in read order, NaN scores last; at most
  // `limit`. Loads the copy from `db` when it is not loaded for this database.
  database::DbResult<std::vector<MemorySearchResult>> search(database::Connection& db, std::span<const float> query,
                                                             std::uint64_t limit,
                                                             const std::optional<MemoryFilter>& filter);

  // Re-reads the row of `uuid` from `db` (the connection that just wrote it)
  // and puts it into the copy, or takes it out when it is gone. Does nothing
  // while the copy is not loaded.
  void refresh(database::Connection& db, const std::string& uuid);

  // Drops the copy (the next search reloads it).
  void clear();

 private:
  struct Entry {
    std::int64_t rowid = 0;
    std::string uuid, name, content, memory_type, category;
    std::optional<std::string> assistant_uuid;
    std::string created_at, updated_at;
    bool has_embedding = false;
    std::size_t offset = 0;  // into matrix_
    std::size_t dims = 0;
    double norm2 = 0;
  };

  database::DbResult<void> load(database::Connection& db);
  static database::DbResult<Entry> read_entry(const database::Statement& row, std::vector<float>& matrix);
  void put(Entry entry, std::vector<float>& staged);
  void remove(const std::string& uuid);
  void compact_if_sparse();

  mutable std::shared_mutex mutex_;
  std::optional<std::filesystem::path> loaded_for_;
  std::vector<Entry> entries_;  // ascending rowid
  std::vector<float> matrix_;
  std::size_t dead_floats_ = 0;
};

// The process's copy.
MemoryVectorIndex& memory_vector_index();

// Whether the database offers a vector-search SQL function; asked once per
// process (the application registers none).
bool vector_function_available();

// The whole search on an open connection: the SQL strategy when the function
// exists, the in-memory copy otherwise.
database::DbResult<std::vector<MemorySearchResult>> vector_search_memories(database::Connection& db,
                                                                           std::span<const float> query,
                                                                           std::uint64_t limit,
                                                                           const std::optional<MemoryFilter>& filter);

// The same on a connection of its own, failures as the page and the agent's
// tools read them ("Failed to search memories by vector: {}").
std::expected<std::vector<MemorySearchResult>, std::string> search_memories_by_vector(
    std::span<const float> query, std::uint64_t limit, const std::optional<MemoryFilter>& filter);

// "WHERE memory_type = ? AND ..." for the set fields, with their values.
struct FilterClause {
  std::string where;
  std::vector<std::string> values;
};
FilterClause build_memory_filter_clause(const std::optional<MemoryFilter>& filter);

}  // namespace zarvo::commands::memories
