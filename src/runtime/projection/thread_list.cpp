/*
 * Turns conversation rows into thread list entries and writes the metadata a user can change on
 * them. A row is read by position into a `ThreadListRow`, paired with the thread's summary where
 * there is one, and the two are folded into a `ThreadListEntry`, the summary's activity laid over
 * the stored columns. The paged list reads its rows first, cuts them to the page, then builds the
 * summaries and drops rows with nothing to show. A single entry is built by the same folding but
 * without that visibility check. A metadata update commits its write before it reads the row again
 * for the entry it returns.
 */
#include "runtime/projection/thread_list.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "database/app_database.h"
#include "database/transaction.h"
#include "runtime/projection/json_fields.h"
#include "runtime/projection/sql_columns.h"
#include "runtime/projection/thread_summary.h"
#include "util/time.h"

namespace zarvo::runtime::projection {
namespace {

namespace cr = commands::runtime;

std::string open_error(const database::DbError& e) { return fmt::format("failed to open runtime database: {}", e.text()); }

}  // namespace

// Needs the `messages` join as `m` and a grouping by `c.uuid`. `COUNT(m.uuid)` skips nulls, so a
// conversation that a left join pairs with no message counts 0, where `COUNT(*)` would give 1.
const std::string_view kThreadListColumns =
    "c.uuid, c.name, c.assistant_uuid, c.parent_uuid, c.created_at, c.updated_at, c.is_favorite, c.favorite_order, "
    "c.exclude_from_history, c.runtime_seen_completed_run_id, c.runtime_seen_completed_at, "
    "COUNT(m.uuid) AS message_count";
// The same columns in the same positions for a query without the join: `read_thread_list_row`
// reads both lists by index, so a column added or moved in one must be in the other.
const std::string_view kThreadListPageColumns =
    "c.uuid, c.name, c.assistant_uuid, c.parent_uuid, c.created_at, c.updated_at, c.is_favorite, c.favorite_order, "
    "c.exclude_from_history, c.runtime_seen_completed_run_id, c.runtime_seen_completed_at, "
    "(SELECT COUNT(*) FROM messages m WHERE m.conversation_uuid = c.uuid) AS message_count";
// Favourites come first, by their stored order; a favourite without one sorts as 2147483647, after
// the lower orders. Rows that are not favourites all get that same value, so among them only the
// newest `updated_at` decides.
const std::string_view kFavouriteOrdering =
    "ORDER BY c.is_favorite DESC, CASE WHEN c.is_favorite = 1 THEN COALESCE(c.favorite_order, 2147483647) "
    "ELSE 2147483647 END ASC, c.updated_at DESC";

// The indexes 0 to 11 follow the two column lists above. An optional column that is null leaves
// its field empty.
database::DbResult<ThreadListRow> read_thread_list_row(const database::Statement& s) {
  ThreadListRow r;
  std::int64_t favourite = 0, excluded = 0;
  // The braced list runs all twelve reads, left to right, before the loop looks at a result, so
  // the error returned is that of the lowest failing column.
  for (auto result : {read_column(s, 0, r.uuid), read_column(s, 1, r.name), read_column(s, 2, r.assistant_uuid),
                      read_column(s, 3, r.parent_uuid), read_column(s, 4, r.created_at), read_column(s, 5, r.updated_at),
                      read_column(s, 6, favourite), read_column(s, 7, r.favorite_order), read_column(s, 8, excluded),
                      read_column(s, 9, r.seen_completed_run_id), read_column(s, 10, r.seen_completed_at),
                      read_column(s, 11, r.message_count)}) {
    if (!result) return std::unexpected(result.error());
  }
  r.is_favorite = favourite != 0;
  r.exclude_from_history = excluded != 0;
  return r;
}

// The grouping also makes an unknown id yield no row: an aggregate without `GROUP BY` would give
// one row of nulls. `build_thread_list_entry` relies on this to tell a missing thread from a
// failed read.
database::DbResult<ThreadListRow> load_thread_list_row(database::Connection& db, std::string_view thread_id) {
  return db.query_row(fmt::format("SELECT {} FROM conversations c LEFT JOIN messages m ON c.uuid = m.conversation_uuid "
                                  "WHERE c.uuid = ?1 GROUP BY c.uuid",
                                  kThreadListColumns),
                      read_thread_list_row, thread_id);
}

// Pages count from 0. For example, page -3 with size 500 becomes page 0 with size 200, and a size
// of 0 becomes 1.
std::pair<std::int64_t, std::int64_t> clamp_thread_page(std::int64_t page, std::int64_t page_size) {
  return {std::max<std::int64_t>(page, 0), std::clamp<std::int64_t>(page_size, 1, 200)};
}

// A thread without a summary is skipped, so the result can be shorter than `thread_ids` and, being
// sorted newest first, does not line up with it by index. The first failure ends the whole build.
std::expected<std::vector<ThreadSummaryProjection>, std::string> build_thread_summaries(
    std::span<const std::string> thread_ids) {
  std::vector<ThreadSummaryProjection> out;
  if (thread_ids.empty()) return out;
  auto kept = database::thread_app_db_connection();
  if (!kept) return std::unexpected(open_error(kept.error()));
  database::Connection& db = **kept;
  for (const auto& id : thread_ids) {
    auto summary = build_thread_summary_projection(db, id);
    if (!summary) return std::unexpected(summary.error());
    if (*summary) out.push_back(std::move(**summary));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; });
  return out;
}

// A child thread shows whatever its counts. For others the summary, when given, overrules the row:
// a row with 3 messages stays hidden if its summary has no messages, active runs or pending waits.
bool is_visible_thread_row(const ThreadListRow& row, const ThreadSummaryProjection* summary) {
  if (row.parent_uuid) return true;
  if (summary) return summary->message_count > 0 || summary->active_run_count > 0 || summary->pending_wait_count > 0;
  return row.message_count > 0;
}

// `s` may be null, and the entry then rests on the stored row alone, with source `Legacy`.
ThreadListEntry assemble_thread_list_entry(const ThreadListRow& row, const ThreadSummaryProjection* s) {
  ThreadListEntry e;
  e.id = "thread_list_entry:" + row.uuid;
  e.kind = cr::kThreadListEntryKind;
  e.thread_id = row.uuid;
  e.conversation_id = row.uuid;
  e.name = row.name;
  e.assistant_uuid = row.assistant_uuid;
  e.parent_uuid = row.parent_uuid;
  e.created_at = row.created_at;
  // The later of the two times, compared as texts, which follows time only while both are written
  // in the same form.
  e.updated_at = s && s->updated_at > row.updated_at ? s->updated_at : row.updated_at;
  e.is_favorite = row.is_favorite;
  e.favorite_order = row.favorite_order;
  e.exclude_from_history = row.exclude_from_history;
  e.message_count = s ? s->message_count : row.message_count;
  e.seen_completed_run_id = row.seen_completed_run_id;
  e.seen_completed_at = row.seen_completed_at;
  e.source = cr::ThreadSummarySource::Legacy;
  if (s) {
    e.latest_message_preview = s->latest_message_preview;
    e.active_run_count = s->active_run_count;
    e.pending_wait_count = s->pending_wait_count;
    e.activity_state = s->activity_state;
    e.activity_label = s->activity_label;
    e.latest_completed_run_id = s->latest_completed_run_id;
    e.latest_completed_at = s->latest_completed_at;
    // The summary's seen marks replace the row's only where set, so an empty one does not wipe a
    // stored mark.
    if (s->seen_completed_run_id) e.seen_completed_run_id = s->seen_completed_run_id;
    if (s->seen_completed_at) e.seen_completed_at = s->seen_completed_at;
    e.source = s->source;
  }
  return e;
}

// Entries keep the order of `rows`, not that of the summaries, which is why they are looked up by
// thread id.
std::expected<std::vector<ThreadListEntry>, std::string> entries_for_rows(std::span<const ThreadListRow> rows) {
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.uuid);
  auto summaries = build_thread_summaries(ids);
  if (!summaries) return std::unexpected(summaries.error());
  std::unordered_map<std::string, const ThreadSummaryProjection*> by_thread;
  // The map points into `summaries`, which must stay unchanged until the entries are made.
  for (const auto& s : *summaries) by_thread[s.thread_id] = &s;
  std::vector<ThreadListEntry> entries;
  for (const auto& row : rows) {
    auto it = by_thread.find(row.uuid);
    const ThreadSummaryProjection* summary = it == by_thread.end() ? nullptr : it->second;
    if (!is_visible_thread_row(row, summary)) continue;
    entries.push_back(assemble_thread_list_entry(row, summary));
  }
  return entries;
}

// Binds the row limit as `?1` and the offset as `?2`. A conversation is listed if it has a
// message, a parent, a run with a message item, or a run still going.
std::string thread_list_page_statement() {
  // The list condition as EXISTS tests and the message count as a sub-query
  // (the same rows and counts as grouping the join), so that the favourite
  // ordering walks its index and stops at the page instead of sorting every
  // conversation.
  return fmt::format(
      "SELECT {} FROM conversations c WHERE EXISTS (SELECT 1 FROM messages m WHERE m.conversation_uuid = c.uuid) "
      "OR c.parent_uuid IS NOT NULL "
      "OR EXISTS (SELECT 1 FROM output_items oi INNER JOIN runs r ON r.id = oi.run_id WHERE oi.type = 'message' "
      "AND (r.thread_id = c.uuid OR r.conversation_id = c.uuid)) "
      "OR EXISTS (SELECT 1 FROM runs r WHERE (r.thread_id = c.uuid OR r.conversation_id = c.uuid) "
      "AND r.status IN ('pending', 'running', 'waiting', 'cancelling')) {} LIMIT ?1 OFFSET ?2",
      kThreadListPageColumns, kFavouriteOrdering);
}

// The page and size returned are the clamped ones, not those asked for.
std::expected<ThreadListPage, std::string> list_thread_list_entries(std::int64_t page, std::int64_t page_size) {
  auto [p, size] = clamp_thread_page(page, page_size);
  auto kept = database::thread_app_db_connection();
  if (!kept) return std::unexpected(open_error(kept.error()));
  database::Connection& db = **kept;
  auto statement = db.prepare(thread_list_page_statement());
  if (!statement) {
    return std::unexpected(fmt::format("failed to prepare runtime thread list query: {}", statement.error().text()));
  }
  std::int64_t offset = 0;
  // An overflowing product is stored wrapped and could be negative, which SQLite takes as offset 0
  // and would answer with the first page. The largest offset gives an empty page instead.
  if (__builtin_mul_overflow(size, p, &offset)) offset = std::numeric_limits<std::int64_t>::max();
  // One row more than the page is asked for, to learn whether another page follows without
  // counting. Page 2 of size 50 binds limit 51 and offset 100; if 51 rows come, `has_more` is set
  // and the last is cut.
  if (auto b = statement->bind_all(size + 1, offset); !b) {
    return std::unexpected(fmt::format("failed to query runtime thread list: {}", b.error().text()));
  }
  std::vector<ThreadListRow> rows;
  for (;;) {
    auto step = statement->step();
    if (!step) return std::unexpected(fmt::format("failed to read runtime thread list rows: {}", step.error().text()));
    if (*step == database::StepResult::Done) break;
    auto row = read_thread_list_row(*statement);
    if (!row) return std::unexpected(fmt::format("failed to read runtime thread list rows: {}", row.error().text()));
    rows.push_back(std::move(*row));
  }
  ThreadListPage result;
  result.page = p;
  result.page_size = size;
  result.has_more = static_cast<std::int64_t>(rows.size()) > size;
  if (result.has_more) rows.resize(static_cast<std::size_t>(size));
  // Hidden rows are dropped only now, after `has_more` is settled, so a page can hold fewer
  // entries than its size and still have a next one.
  auto entries = entries_for_rows(rows);
  if (!entries) return std::unexpected(entries.error());
  result.entries = std::move(*entries);
  return result;
}

// Takes every conversation in the list's order, without the conditions the paged list sets.
std::expected<std::vector<std::string>, std::string> list_all_thread_ids() {
  auto db = database::open_app_db_connection();
  if (!db) return std::unexpected(open_error(db.error()));
  auto statement = db->prepare(fmt::format("SELECT c.uuid FROM conversations c {}", kFavouriteOrdering));
  if (!statement) {
    return std::unexpected(fmt::format("failed to prepare runtime thread id query: {}", statement.error().text()));
  }
  std::vector<std::string> ids;
  for (;;) {
    auto step = statement->step();
    if (!step) return std::unexpected(fmt::format("failed to query runtime thread ids: {}", step.error().text()));
    if (*step == database::StepResult::Done) break;
    auto id = statement->column_text(0);
    if (!id) return std::unexpected(fmt::format("failed to read runtime thread ids: {}", id.error().text()));
    ids.push_back(std::move(*id));
  }
  return ids;
}

// An id with no conversation gives an empty optional; any other failure is an error.
std::expected<std::optional<ThreadListEntry>, std::string> build_thread_list_entry(std::string_view thread_id) {
  auto db = database::open_app_db_connection();
  if (!db) return std::unexpected(open_error(db.error()));
  auto row = load_thread_list_row(*db, thread_id);
  if (!row) {
    if (row.error().kind == database::DbError::Kind::QueryReturnedNoRows) return std::optional<ThreadListEntry>{};
    return std::unexpected(
        fmt::format("failed to load runtime thread list entry for {}: {}", thread_id, row.error().text()));
  }
  auto summary = build_thread_summary_projection(thread_id);
  if (!summary) return std::unexpected(summary.error());
  return std::optional<ThreadListEntry>(assemble_thread_list_entry(*row, *summary ? &**summary : nullptr));
}

// Members not set in `update` keep their stored values. An id with no conversation is an error
// here, not an empty result.
std::expected<ThreadListEntry, std::string> update_thread_metadata(std::string_view thread_id,
                                                                   const ThreadMetadataUpdate& update) {
  auto db = database::open_app_db_connection();
  if (!db) return std::unexpected(open_error(db.error()));
  // The favourite order is read and written in one immediate transaction, so
  // two threads made favourites at once never share an order.
  auto written = [&]() -> std::expected<void, std::string> {
    auto tx = database::Transaction::begin(*db, database::TransactionMode::Immediate);
    if (!tx) return std::unexpected(fmt::format("failed to update runtime thread metadata: {}", tx.error().text()));
    // Read inside the transaction, so the values carried over are those current when the write
    // lock is held.
    auto row = load_thread_list_row(*db, thread_id);
    if (!row) return std::unexpected(fmt::format("failed to load runtime thread metadata: {}", row.error().text()));
    const std::string name = trim_copy(update.name ? *update.name : row->name);
    const std::string assistant = trim_copy(update.assistant_uuid ? *update.assistant_uuid : row->assistant_uuid);
    const bool favourite = update.is_favorite.value_or(row->is_favorite);
    const bool excluded = update.exclude_from_history.value_or(row->exclude_from_history);
    // Stays empty for a thread that is not a favourite, so the update clears its stored order.
    std::optional<std::int64_t> order;
    // A thread that is a favourite already keeps its place when other members change.
    if (favourite && row->is_favorite) {
      order = row->favorite_order;
    } else if (favourite) {
      // A new favourite goes after the highest order in use: with orders 0, 1 and 4 it gets 5, and
      // with none -1 + 1 gives 0.
      auto next = db->query_row("SELECT COALESCE(MAX(favorite_order), -1) + 1 FROM conversations WHERE is_favorite = 1",
                                [](const database::Statement& s) { return s.column_int64(0); });
      if (!next) return std::unexpected(fmt::format("failed to allocate favorite order: {}", next.error().text()));
      order = *next;
    }
    // The arguments bind `?1` to `?8` in turn. A null `?7` keeps the stored `active_resources`.
    // `updated_at` is set even when nothing else changes, which moves a non-favourite up the list.
    auto changed = db->execute(
        "UPDATE conversations SET name = ?2, assistant_uuid = ?3, is_favorite = ?4, favorite_order = ?5, "
        "exclude_from_history = ?6, active_resources = COALESCE(?7, active_resources), updated_at = ?8 "
        "WHERE uuid = ?1",
        thread_id, name, assistant, static_cast<std::int64_t>(favourite), order, static_cast<std::int64_t>(excluded),
        update.active_resources_json, util::now_rfc3339());
    if (!changed) return std::unexpected(fmt::format("failed to update runtime thread metadata: {}", changed.error().text()));
    if (auto committed = tx->commit(); !committed) {
      return std::unexpected(fmt::format("failed to update runtime thread metadata: {}", committed.error().text()));
    }
    return {};
  }();
  if (!written) return std::unexpected(written.error());
  // Read again after the commit, so that the entry carries the trimmed texts, the order and the
  // time as stored.
  auto row = load_thread_list_row(*db, thread_id);
  if (!row) return std::unexpected(fmt::format("failed to reload runtime thread metadata: {}", row.error().text()));
  auto summary = build_thread_summary_projection(thread_id);
  if (!summary) return std::unexpected(summary.error());
  return assemble_thread_list_entry(*row, *summary ? &**summary : nullptr);
}

}  // namespace zarvo::runtime::projection
