#pragma once
// Output items (the durable transcript of runs, numbered within each run,
// with the search text the full-text index reads) and the streaming journal
// (an attempt's streamed events until they are compacted into items).
// Operations run on the caller's connection and append no events.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.h"
#include "json/json.h"

namespace zarvo::runtime::store {

// The columns a record holds, each name after the prefix `p` (a table's
// alias and its dot, or nothing): the search text is the index's alone, and
// reading it would copy a long answer once more on every read.
#define ZARVO_OUTPUT_ITEM_COLUMNS(p)                                                                             \
  p "id, " p "run_id, " p "sequence, " p "type, " p "role, " p "call_id, " p "name, " p "arguments_text, " p     \
    "content_json, " p "output_text, " p "summary_json, " p "provider_payload_json, " p "created_at"

struct OutputItemRecord {
  std::string id;
  std::string run_id;
  std::int64_t sequence = 0;
  std::string type;
  std::optional<std::string> role;
  std::optional<std::string> call_id;
  std::optional<std::string> name;
  std::optional<std::string> arguments_text;
  std::optional<json::Json> content;
  std::optional<std::string> output_text;
  std::optional<json::Json> summary;
  std::optional<json::Json> provider_payload;
  std::string created_at;
};

struct NewOutputItem {
  std::string id;
  std::string run_id;
  std::int64_t sequence = 0;  // from next_output_item_sequence, in the same transaction
  std::string role;
  std::optional<std::string> call_id;
  std::optional<std::string> name;
  std::optional<std::string> arguments_text;
  json::Json content;
  std::optional<std::string> output_text;
  std::optional<json::Json> summary;
  std::optional<json::Json> provider_payload;
  std::string created_at;
};

struct StreamingJournalEntry {
  std::string id;
  std::string run_id;
  std::string job_id;
  std::string attempt_id;
  std::optional<std::string> output_item_id;
  std::int64_t sequence = 0;
  std::string event_type;
  json::Json payload;
  std::string created_at;
  std::optional<std::string> compacted_at;
};

struct NewStreamingJournalEntry {
  std::string id;
  std::string run_id;
  std::string job_id;
  std::string attempt_id;
  std::optional<std::string> output_item_id;
  std::string event_type;
  json::Json payload;
  std::string created_at;
};

using database::Connection;
using database::DbResult;

DbResult<OutputItemRecord> read_output_item_row(const database::Statement& statement);
DbResult<StreamingJournalEntry> read_streaming_journal_row(const database::Statement& statement);

DbResult<std::vector<OutputItemRecord>> list_output_items_for_run(Connection& connection, std::string_view run_id);
// The items of several runs in one read, in no set order.
DbResult<std::vector<OutputItemRecord>> list_output_items_for_runs(Connection& connection,
                                                                   const std::vector<std::string>& run_ids);
DbResult<std::vector<OutputItemRecord>> list_output_items_for_thread(Connection& connection,
                                                                     std::string_view thread_id);
// The history a run of the thread reads: the items of the thread's runs
// created up to that run (its `created_at` and `id`, compared as runs are
// ordered), never of a run created after it, run by run in run order and
// each run's items in item order. A run started while another one waits for
// its answer thus never sees the later question, and each question is
// followed by its own answer.
DbResult<std::vector<OutputItemRecord>> list_output_items_for_thread_through_run(Connection& connection,
                                                                                 std::string_view thread_id,
                                                                                 std::string_view run_created_at,
                                                                                 std::string_view run_id);
// The same items in the same order with their identity, kind, role and time
// alone (contents, arguments, outputs and payloads absent): what counting a
// thread's messages reads, without reading every answer of a long thread.
DbResult<std::vector<OutputItemRecord>> list_output_item_heads_for_thread(Connection& connection,
                                                                          std::string_view thread_id);
// The run's largest sequence plus one (1 for a run without items).
DbResult<std::int64_t> next_output_item_sequence(Connection& connection, std::string_view run_id);
// Inserts the item as given (the caller keeps it: nothing is read back).
DbResult<void> insert_message_output_item(Connection& connection, const NewOutputItem& item);
// Replaces content, output text, summary and provider payload (absent ones
// become NULL) and recomputes the search text. Fails with QueryReturnedNoRows
// when there is no item `id`.
DbResult<void> update_output_item_content(Connection& connection, std::string_view id,
                                          const json::Json& content,
                                          const std::optional<std::string>& output_text,
                                          const std::optional<json::Json>& summary,
                                          const std::optional<json::Json>& provider_payload);
// The provider-payload key of an assistant item salvaged from a turn that
// never finished: the page keeps showing it, the model is never sent it.
inline constexpr std::string_view INTERRUPTED_PAYLOAD_KEY = "interrupted";
DbResult<void> mark_output_item_interrupted(Connection& connection, std::string_view id);
bool is_interrupted_output_item(const OutputItemRecord& item);
// The same told by the item's provider payload alone.
bool is_interrupted_payload(const json::Json& provider_payload);
DbResult<std::optional<OutputItemRecord>> get_latest_assistant_message(Connection& connection,
                                                                       std::string_view run_id);
DbResult<int> delete_output_item(Connection& connection, std::string_view id);
DbResult<OutputItemRecord> get_output_item(Connection& connection, std::string_view id);

DbResult<void> insert_streaming_journal_entry(Connection& connection, const NewStreamingJournalEntry& entry,
                                              std::int64_t sequence);
// The attempt's largest journal sequence, 0 when it has none.
DbResult<std::int64_t> max_streaming_journal_sequence(Connection& connection, std::string_view attempt_id);
// Removes every entry of the attempt, live or stamped earlier; returns how many
// live entries there were.
DbResult<int> compact_streaming_journal(Connection& connection, std::string_view attempt_id);
DbResult<std::vector<StreamingJournalEntry>> list_uncompacted_journal_entries(Connection& connection,
                                                                              std::string_view attempt_id);
DbResult<std::optional<std::string>> latest_journal_output_item_id(Connection& connection,
                                                                   std::string_view attempt_id);

}  // namespace zarvo::runtime::store
