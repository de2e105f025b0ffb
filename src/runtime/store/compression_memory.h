#pragma once
// Compression memory: the observations and reflections distilled from older
// output items, the ranges they came from, and each scope's observer
// progress. Writes are idempotent by key. Operations run on the caller's
// connection and append no events.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.h"
#include "json/json.h"

namespace zarvo::runtime::store {

struct CompressionMemoryRecord {
  std::string id;
  std::string kind;        // "observation" or "reflection"
  std::string scope_kind;  // "thread" or "run_local"
  std::string scope_ref;
  std::optional<std::string> owner_run_id;
  std::optional<std::string> root_run_id;
  std::optional<std::string> parent_run_id;
  std::optional<std::string> parent_record_id;
  std::optional<std::string> source_summary_id;
  std::optional<std::string> conversation_id;
  std::optional<std::string> thread_id;
  json::Json content;
  std::int64_t generation = 1;
  std::string status;      // "active", then "superseded"
  std::string visibility;  // "private"
  std::optional<std::int64_t> token_count;
  std::string idempotency_key;
  std::string created_at;
  std::string updated_at;
};

using NewCompressionMemoryRecord = CompressionMemoryRecord;

struct NewCompressionMemoryRecordSource {
  std::string id;
  std::string record_id;
  std::string source_run_id;
  std::optional<std::string> source_summary_id;
  std::optional<std::string> source_record_id;
  std::int64_t from_output_sequence = 0;
  std::int64_t through_output_sequence = 0;
  std::string created_at;
};

struct ObservationalMemoryState {
  std::string id;
  std::string scope_kind;
  std::string scope_ref;
  std::optional<std::string> conversation_id{};
  std::optional<std::string> thread_id{};
  std::optional<std::int64_t> last_observed_output_sequence{};
  std::optional<std::string> last_observed_output_item_id{};
  std::optional<std::string> active_reflection_id{};
  std::int64_t generation = 0;
  std::string created_at;
  std::string updated_at;
};

using database::Connection;
using database::DbResult;

// Inserts unless the id or idempotency key is taken, then returns the record
// stored under the input's key: the new one, or the first one written.
DbResult<CompressionMemoryRecord> insert_compression_memory_record(Connection& connection,
                                                                   const NewCompressionMemoryRecord& record);
DbResult<CompressionMemoryRecord> get_compression_memory_record_by_key(Connection& connection,
                                                                       std::string_view idempotency_key);
DbResult<std::vector<CompressionMemoryRecord>> list_active_compression_memory_records(Connection& connection,
                                                                                      std::string_view scope_kind,
                                                                                      std::string_view scope_ref,
                                                                                      std::string_view kind);
DbResult<std::optional<CompressionMemoryRecord>> get_active_reflection(Connection& connection,
                                                                       std::string_view scope_kind,
                                                                       std::string_view scope_ref);
// 1 when the record went from active to superseded, 0 otherwise.
DbResult<int> supersede_compression_memory_record(Connection& connection, std::string_view id,
                                                  std::string_view updated_at);
// 1 when inserted, 0 when a source with that id exists.
DbResult<int> insert_compression_memory_record_source(Connection& connection,
                                                      const NewCompressionMemoryRecordSource& source);

DbResult<std::optional<ObservationalMemoryState>> get_observational_memory_state(Connection& connection,
                                                                                 std::string_view scope_kind,
                                                                                 std::string_view scope_ref);
// Keeps the id and creation time of the scope's first state.
DbResult<ObservationalMemoryState> upsert_observational_memory_state(Connection& connection,
                                                                     const ObservationalMemoryState& state);

}  // namespace zarvo::runtime::store
