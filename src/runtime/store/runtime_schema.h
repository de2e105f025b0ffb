#pragma once
// The runtime tables inside the application database: created, brought up to
// date from any earlier layout, and migrated once, at every start.
#include <optional>
#include <string>
#include <string_view>

#include "database/sqlite.h"

namespace zarvo::runtime::store {

// Marker keys of `runtime_schema_meta` and the values that mean "done".
inline constexpr std::string_view SEARCH_TEXT_VERSION_KEY = "output_item_search_text_version";
inline constexpr std::string_view SEARCH_TEXT_VERSION = "2";
inline constexpr std::string_view OUTPUT_ITEMS_FTS_VERSION_KEY = "output_items_fts_version";
inline constexpr std::string_view OUTPUT_ITEMS_FTS_VERSION = "search_text_v2";
inline constexpr std::string_view RUNS_FTS_VERSION_KEY = "runs_fts_version";
inline constexpr std::string_view RUNS_FTS_VERSION = "1";
inline constexpr std::string_view JOURNAL_SWEEP_KEY = "streaming_output_journal_compacted_sweep";
inline constexpr std::string_view JOURNAL_SWEEP_DONE = "1";

// Creates what is missing, adds late columns, runs the one-time migrations.
// Every step may run again without changing anything; no step runs in a
// transaction, so after a failure the steps already done stay done.
database::DbResult<void> create_runtime_schema(database::Connection& connection);

database::DbResult<bool> runtime_table_exists(database::Connection& connection, std::string_view name);
database::DbResult<std::optional<std::string>> read_runtime_schema_meta(database::Connection& connection,
                                                                        std::string_view key);
database::DbResult<void> write_runtime_schema_meta(database::Connection& connection, std::string_view key,
                                                   std::string_view value);
// `table`, `column` and `definition` are fixed texts of the program, never
// outside input: they are put into the statement as they stand.
database::DbResult<void> add_runtime_column_if_missing(database::Connection& connection, std::string_view table,
                                                       std::string_view column, std::string_view definition);

}  // namespace zarvo::runtime::store
