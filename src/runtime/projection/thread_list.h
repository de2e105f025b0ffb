#pragma once
// The thread list: conversations joined with their summaries, paged in the
// favourite order, one thread's entry, and the update of a thread's metadata.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/runtime/thread_summary_projection.h"
#include "database/sqlite.h"

namespace zarvo::runtime::projection {

using commands::runtime::ThreadListEntry;
using commands::runtime::ThreadListPage;
using commands::runtime::ThreadSummaryProjection;

struct ThreadListRow {
  std::string uuid;
  std::string name;
  std::string assistant_uuid;
  std::optional<std::string> parent_uuid;
  std::string created_at;
  std::string updated_at;
  bool is_favorite = false;
  std::optional<std::int64_t> favorite_order;
  bool exclude_from_history = false;
  std::optional<std::string> seen_completed_run_id;
  std::optional<std::string> seen_completed_at;
  std::int64_t message_count = 0;
};

// The twelve columns and the favourite ordering every list statement uses.
extern const std::string_view kThreadListColumns;
extern const std::string_view kFavouriteOrdering;
// The same twelve over conversations c alone, the count from a sub-query.
extern const std::string_view kThreadListPageColumns;

database::DbResult<ThreadListRow> read_thread_list_row(const database::Statement& statement);
// The row of one conversation; the no-rows error when there is none.
database::DbResult<ThreadListRow> load_thread_list_row(database::Connection& db, std::string_view thread_id);

// Summaries of the threads that have one, newest updatedAt first (stable).
std::expected<std::vector<ThreadSummaryProjection>, std::string> build_thread_summaries(
    std::span<const std::string> thread_ids);
bool is_visible_thread_row(const ThreadListRow& row, const ThreadSummaryProjection* summary);
ThreadListEntry assemble_thread_list_entry(const ThreadListRow& row, const ThreadSummaryProjection* summary);
// Visible entries of the rows, in their order.
std::expected<std::vector<ThreadListEntry>, std::string> entries_for_rows(std::span<const ThreadListRow> rows);

// The page's statement: ?1 the row limit (the page size plus one), ?2 the offset.
std::string thread_list_page_statement();

std::expected<ThreadListPage, std::string> list_thread_list_entries(std::int64_t page, std::int64_t page_size);
std::expected<std::vector<std::string>, std::string> list_all_thread_ids();
std::expected<std::optional<ThreadListEntry>, std::string> build_thread_list_entry(std::string_view thread_id);

struct ThreadMetadataUpdate {
  std::optional<std::string> name;
  std::optional<bool> is_favorite;
  std::optional<bool> exclude_from_history;
  std::optional<std::string> assistant_uuid;
  std::optional<std::string> active_resources_json;
};
std::expected<ThreadListEntry, std::string> update_thread_metadata(std::string_view thread_id,
                                                                   const ThreadMetadataUpdate& update);

// Clamped paging arguments: page at least 0, size 1 to 200.
std::pair<std::int64_t, std::int64_t> clamp_thread_page(std::int64_t page, std::int64_t page_size);

}  // namespace zarvo::runtime::projection
