/*
 * Reads and writes two SQLite tables, output_items and streaming_output_journal, on a connection
 * the caller supplies. Item queries that build records pass their rows through
 * read_output_item_row, and journal entries go through read_streaming_journal_row; both look
 * columns up by name. Several lists are sorted in C++ after the read instead of by the SQL. An
 * item's sequence is taken from next_output_item_sequence and then inserted, so both steps belong
 * in one transaction. Journal entries pile up per attempt until compact_streaming_journal deletes
 * them, so whatever is needed from them has to be read before that.
 */
#include "runtime/store/output_items.h"

#include <algorithm>

#include "runtime/store/row_reader.h"
#include "runtime/store/search_text.h"

namespace zarvo::runtime::store {

namespace {

// The order of a run's or a thread's items: by time, then sequence, then id,
// as SQLite's BINARY collation compares the texts.
bool item_order_less(const OutputItemRecord& a, const OutputItemRecord& b) {
  // A zero from compare means equal times, and only then does the sequence decide. Sequences
  // compare as integers, so at one time 2 comes before 10, which a text comparison would reverse.
  // The id settles what is left, so that items with different ids never tie and std::sort, which
  // isn't stable, still gives one fixed order.
  if (int c = a.created_at.compare(b.created_at)) return c < 0;
  if (a.sequence != b.sequence) return a.sequence < b.sequence;
  return a.id < b.id;
}

}  // namespace

// Each of the thirteen columns is found by its name, so a SELECT using this reader must yield them
// all, though in whatever order. After a first failure the row reader skips the remaining reads,
// which is why the error is looked at once, at the end.
DbResult<OutputItemRecord> read_output_item_row(const Statement& statement) {
  OutputItemRecord r;
  RowReader row(statement);
  row.text("id", r.id);
  row.text("run_id", r.run_id);
  row.integer("sequence", r.sequence);
  row.text("type", r.type);
  row.text("role", r.role);
  row.text("call_id", r.call_id);
  row.text("name", r.name);
  row.text("arguments_text", r.arguments_text);
  // A NULL column leaves this none, while a column holding the JSON text null gives a present
  // value that is JSON null. The summary and provider payload below follow the same rule.
  row.json("content_json", r.content);
  row.text("output_text", r.output_text);
  row.json("summary_json", r.summary);
  row.json("provider_payload_json", r.provider_payload);
  row.text("created_at", r.created_at);
  return row.finish(std::move(r));
}

DbResult<StreamingJournalEntry> read_streaming_journal_row(const Statement& statement) {
  StreamingJournalEntry r;
  RowReader row(statement);
  row.text("id", r.id);
  row.text("run_id", r.run_id);
  row.text("job_id", r.job_id);
  row.text("attempt_id", r.attempt_id);
  row.text("output_item_id", r.output_item_id);
  row.integer("sequence", r.sequence);
  row.text("event_type", r.event_type);
  // The payload is a plain value, not an optional one, so a NULL here fails the whole row;
  // output_item_id and compacted_at may be NULL.
  row.json("payload_json", r.payload);
  row.text("created_at", r.created_at);
  row.text("compacted_at", r.compacted_at);
  return row.finish(std::move(r));
}

DbResult<std::vector<OutputItemRecord>> list_output_items_for_run(Connection& connection, std::string_view run_id) {
  // The SQL has no ORDER BY: item_order_less alone decides the order, after the rows have been
  // read.
  return query_all_sorted<OutputItemRecord>(
      connection, "SELECT " ZARVO_OUTPUT_ITEM_COLUMNS("") " FROM output_items WHERE run_id = ?1", read_output_item_row,
      item_order_less, run_id);
}

DbResult<std::vector<OutputItemRecord>> list_output_items_for_runs(Connection& connection,
                                                                   const std::vector<std::string>& run_ids) {
  // The ids travel as one JSON array text, such as ["a","b"], which json_each unfolds into rows.
  // One bound parameter thus serves a list of whatever length, an empty list becomes [] and
  // matches nothing, and an id given twice doesn't repeat its items.
  return query_all<OutputItemRecord>(
      connection,
      "SELECT " ZARVO_OUTPUT_ITEM_COLUMNS("") " FROM output_items WHERE run_id IN (SELECT value FROM json_each(?1))",
      read_output_item_row, json::dump(json::Json(run_ids)));
}

DbResult<std::vector<OutputItemRecord>> list_output_items_for_thread(Connection& connection,
                                                                     std::string_view thread_id) {
  // The prefix is needed because runs and output_items both have id and created_at columns. Items
  // are ordered by their own times across the thread, so items of overlapping runs can interleave.
  return query_all_sorted<OutputItemRecord>(connection,
                                            "SELECT " ZARVO_OUTPUT_ITEM_COLUMNS("oi.") " FROM output_items oi "
                                            "INNER JOIN runs r ON r.id = oi.run_id WHERE r.thread_id = ?1",
                                            read_output_item_row, item_order_less, thread_id);
}

DbResult<std::vector<OutputItemRecord>> list_output_items_for_thread_through_run(Connection& connection,
                                                                                 std::string_view thread_id,
                                                                                 std::string_view run_created_at,
                                                                                 std::string_view run_id) {
  // An item record has no place for its run's creation time, which the sort below needs, so the
  // two are carried together.
  struct RankedItem {
    std::string run_created_at;
    OutputItemRecord item;
  };
  // The bound is the pair of run time and run id. For a run b created at t2, the runs (t1, z),
  // (t2, a) and (t2, b) are in, while (t2, c) and (t3, a) are out. The alias run_created_at keeps
  // the run's time apart from the item's own created_at, since both are looked up by name.
  auto rows = query_all<RankedItem>(
      connection,
      "SELECT " ZARVO_OUTPUT_ITEM_COLUMNS("oi.") ", r.created_at AS run_created_at FROM output_items oi "
      "INNER JOIN runs r ON r.id = oi.run_id WHERE r.thread_id = ?1 "
      "AND (r.created_at < ?2 OR (r.created_at = ?2 AND r.id <= ?3))",
      [](const Statement& statement) -> DbResult<RankedItem> {
        auto item = read_output_item_row(statement);
        if (!item) return std::unexpected(item.error());
        RankedItem ranked{{}, std::move(*item)};
        RowReader row(statement);
        row.text("run_created_at", ranked.run_created_at);
        return row.finish(std::move(ranked));
      },
      thread_id, run_created_at, run_id);
  if (!rows) return std::unexpected(rows.error());
  // Sorted here, moved once: see `query_all_sorted`.
  std::vector<std::size_t> order(rows->size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Run time and run id come before the item's own order, which keeps each run's items together.
  // If run A of t1 writes an item at t5 and run B of t2 writes one at t3, A's item still comes
  // first; item_order_less alone would put B's first.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto& x = (*rows)[a];
    const auto& y = (*rows)[b];
    if (int c = x.run_created_at.compare(y.run_created_at)) return c < 0;
    if (int c = x.item.run_id.compare(y.item.run_id)) return c < 0;
    return item_order_less(x.item, y.item);
  });
  std::vector<OutputItemRecord> sorted;
  sorted.reserve(rows->size());
  // The comparator reads the rows, so the items may be moved out only once sorting is done. Each
  // index occurs once in the order, so no item is moved twice.
  for (auto i : order) sorted.push_back(std::move((*rows)[i].item));
  return sorted;
}

// The heavy columns are selected as NULL under their usual names because read_output_item_row
// fails on a missing name. A none in these records therefore doesn't tell whether the stored item
// has that value, and writing such a record back would lose data.
DbResult<std::vector<OutputItemRecord>> list_output_item_heads_for_thread(Connection& connection,
                                                                          std::string_view thread_id) {
  // One read of short rows.
  return query_all_sorted<OutputItemRecord>(
      connection,
      "SELECT oi.id, oi.run_id, oi.sequence, oi.type, oi.role, NULL AS call_id, NULL AS name, NULL AS arguments_text, "
      "NULL AS content_json, NULL AS output_text, NULL AS summary_json, NULL AS provider_payload_json, oi.created_at "
      "FROM output_items oi INNER JOIN runs r ON r.id = oi.run_id WHERE r.thread_id = ?1",
      read_output_item_row, item_order_less, thread_id);
}

// MAX over no rows is NULL, which COALESCE turns into 0, giving 1. Sequences 1, 2 and 5 give 6:
// gaps aren't filled, but the number of a deleted last item is given out again. Nothing is
// reserved by the read.
DbResult<std::int64_t> next_output_item_sequence(Connection& connection, std::string_view run_id) {
  return query_integer(connection, "SELECT COALESCE(MAX(sequence), 0) + 1 FROM output_items WHERE run_id = ?1",
                       run_id);
}

// The type is fixed as 'message' in the SQL, so fourteen columns take thirteen parameters. Large
// JSON texts are also kept parsed by json_text, which spares the next read of the item the
// parsing.
DbResult<void> insert_message_output_item(Connection& connection, const NewOutputItem& item) {
  // Derived from the same content and output text that are stored, so that a search matches what
  // the item holds.
  auto search_text = build_output_item_search_text(item.content, item.output_text);
  auto inserted = connection.execute(
      "INSERT INTO output_items (id, run_id, sequence, type, role, call_id, name, arguments_text, content_json, "
      "output_text, search_text, summary_json, provider_payload_json, created_at) "
      "VALUES (?1, ?2, ?3, 'message', ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
      item.id, item.run_id, item.sequence, item.role, item.call_id, item.name, item.arguments_text,
      json_text(item.content), item.output_text, search_text, json_text(item.summary),
      json_text(item.provider_payload), item.created_at);
  if (!inserted) return std::unexpected(inserted.error());
  // Not read back: the callers hold what they wrote, and reading a long
  // answer back (its content and payload parsed again) costs as much as
  // writing it.
  return {};
}

DbResult<void> update_output_item_content(Connection& connection, std::string_view id,
                                          const json::Json& content,
                                          const std::optional<std::string>& output_text,
                                          const std::optional<json::Json>& summary,
                                          const std::optional<json::Json>& provider_payload) {
  // The search text changes in the same statement as its sources, so the two can't drift apart.
  // Run, sequence, type, role and time stay as they were. A none provider payload is written as
  // NULL, which also clears a mark set by mark_output_item_interrupted.
  auto updated = connection.execute(
      "UPDATE output_items SET content_json = ?2, output_text = ?3, search_text = ?4, summary_json = ?5, "
      "provider_payload_json = ?6 WHERE id = ?1",
      id, json_text(content), output_text, build_output_item_search_text(content, output_text), json_text(summary),
      json_text(provider_payload));
  if (!updated) return std::unexpected(updated.error());
  // A vanished item fails as reading it would; the caller knows what it
  // wrote, and reading a long answer back costs as much as writing it.
  if (*updated == 0) return std::unexpected(database::DbError::local(database::DbError::Kind::QueryReturnedNoRows, ""));
  return {};
}

// The whole provider payload is replaced by {"interrupted": true}, so its earlier contents are
// gone. Unlike update_output_item_content, an unknown id isn't an error here, as the row count
// isn't looked at.
DbResult<void> mark_output_item_interrupted(Connection& connection, std::string_view id) {
  auto updated = connection.execute("UPDATE output_items SET provider_payload_json = ?2 WHERE id = ?1", id,
                                    json_text(json::Json{{std::string(INTERRUPTED_PAYLOAD_KEY), true}}));
  if (!updated) return std::unexpected(updated.error());
  return {};
}

bool is_interrupted_output_item(const OutputItemRecord& item) {
  // The presence test has to come first: an item without a payload isn't interrupted, and there
  // would be nothing to dereference.
  return item.provider_payload && is_interrupted_payload(*item.provider_payload);
}

bool is_interrupted_payload(const json::Json& provider_payload) {
  if (!provider_payload.is_object()) return false;
  auto it = provider_payload.find(std::string(INTERRUPTED_PAYLOAD_KEY));
  // Only a boolean true counts; a false, a 1 or the string "true" under the key doesn't. The type
  // is tested before the value is taken.
  return it != provider_payload.end() && it->is_boolean() && it->get<bool>();
}

// Sequence outranks time here, unlike in item_order_less. Interrupted messages aren't filtered
// out, so a caller that must skip them checks the result. A run with no assistant message gives
// none, not an error.
DbResult<std::optional<OutputItemRecord>> get_latest_assistant_message(Connection& connection,
                                                                       std::string_view run_id) {
  return query_optional<OutputItemRecord>(
      connection,
      "SELECT " ZARVO_OUTPUT_ITEM_COLUMNS("") " FROM output_items "
      "WHERE run_id = ?1 AND type = 'message' AND role = 'assistant' "
      "ORDER BY sequence DESC, created_at DESC, id DESC LIMIT 1",
      read_output_item_row, run_id);
}

// The result is the number of rows removed, so 0 tells that there was no such item.
DbResult<int> delete_output_item(Connection& connection, std::string_view id) {
  return connection.execute("DELETE FROM output_items WHERE id = ?1", id);
}

// An unknown id is an error here, where get_latest_assistant_message would give none.
DbResult<OutputItemRecord> get_output_item(Connection& connection, std::string_view id) {
  return connection.query_row("SELECT " ZARVO_OUTPUT_ITEM_COLUMNS("") " FROM output_items WHERE id = ?1",
                              read_output_item_row, id);
}

DbResult<void> insert_streaming_journal_entry(Connection& connection, const NewStreamingJournalEntry& entry,
                                              std::int64_t sequence) {
  // The caller numbers the entry. The NULL compacted_at makes it a live one, which
  // list_uncompacted_journal_entries will return.
  auto inserted = connection.execute(
      "INSERT INTO streaming_output_journal (id, run_id, job_id, attempt_id, output_item_id, sequence, event_type, "
      "payload_json, created_at, compacted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, NULL)",
      entry.id, entry.run_id, entry.job_id, entry.attempt_id, entry.output_item_id, sequence, entry.event_type,
      json_text(entry.payload), entry.created_at);
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

// Stamped entries count too, so numbering goes on past them. The result is the last number used,
// not the next free one: after entries 1 to 7 it is 7.
DbResult<std::int64_t> max_streaming_journal_sequence(Connection& connection, std::string_view attempt_id) {
  return query_integer(connection,
                       "SELECT COALESCE(MAX(sequence), 0) FROM streaming_output_journal WHERE attempt_id = ?1",
                       attempt_id);
}

DbResult<int> compact_streaming_journal(Connection& connection, std::string_view attempt_id) {
  // Stamping the live entries only for the delete that follows to remove them
  // wrote every row of a long answer twice; counted and deleted, the attempt's
  // journal ends as empty, in the caller's transaction all the same.
  auto live = connection.query_row(
      "SELECT COUNT(*) FROM streaming_output_journal WHERE attempt_id = ?1 AND compacted_at IS NULL",
      [](const Statement& s) { return s.get<std::int64_t>(0); }, attempt_id);
  if (!live) return std::unexpected(live.error());
  // The count above must run first, since nothing is left to count afterwards. With five live
  // entries and two stamped ones, seven rows go and 5 is returned.
  auto deleted = connection.execute("DELETE FROM streaming_output_journal WHERE attempt_id = ?1", attempt_id);
  if (!deleted) return std::unexpected(deleted.error());
  return static_cast<int>(*live);
}

DbResult<std::vector<StreamingJournalEntry>> list_uncompacted_journal_entries(Connection& connection,
                                                                              std::string_view attempt_id) {
  // Ascending sequence gives the entries back in the order they were numbered. SELECT * works
  // because the row reader goes by column name, not position.
  return query_all<StreamingJournalEntry>(
      connection,
      "SELECT * FROM streaming_output_journal WHERE attempt_id = ?1 AND compacted_at IS NULL ORDER BY sequence ASC",
      read_streaming_journal_row, attempt_id);
}

// Entries naming no item are passed over: if entry 1 names x, entry 2 names y and entry 3 none,
// the result is y. Stamped entries are considered as well, and the NULL filter lets the column be
// read as a plain string.
DbResult<std::optional<std::string>> latest_journal_output_item_id(Connection& connection,
                                                                   std::string_view attempt_id) {
  return query_optional<std::string>(
      connection,
      "SELECT output_item_id FROM streaming_output_journal WHERE attempt_id = ?1 AND output_item_id IS NOT NULL "
      "ORDER BY sequence DESC LIMIT 1",
      [](const Statement& s) { return s.get<std::string>(0); }, attempt_id);
}

}  // namespace zarvo::runtime::store
