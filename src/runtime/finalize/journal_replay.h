#pragma once
// Rebuilding an attempt's streaming blocks from its journal, in the caller's
// transaction.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "database/sqlite.h"
#include "runtime/streaming/streaming_blocks.h"

namespace zarvo::runtime::finalize {

struct StreamingJournalReplay {
  std::vector<streaming::StreamingBlock> blocks;
  std::optional<std::string> output_item_id;
  std::optional<std::int64_t> last_sequence;
  std::size_t skipped = 0;  // rows that could not be read and were left out
};

// One stored journal row as read, its payload still text.
struct RawJournalEntry {
  std::int64_t sequence = 0;
  std::string event_type;
  std::string payload_text;
};

// Applies the rows in order to the replay's blocks; a row that cannot be read
// is logged, counted in `skipped` and left out.
void apply_streaming_journal_entries(const std::vector<RawJournalEntry>& rows, std::string_view attempt_id,
                                     StreamingJournalReplay& replay);

// Nothing when the attempt has no live journal row. A row that cannot be read
// (broken payload text, a missing member, an unknown type) is logged and left
// out; the rest still rebuild the blocks, so one bad row never blocks the
// attempt's finalize or recovery.
std::expected<std::optional<StreamingJournalReplay>, std::string> replay_streaming_journal(
    database::Connection& connection, std::string_view run_id, std::string_view attempt_id,
    const std::optional<std::string>& output_item_id, bool fallback_to_latest_assistant);

}  // namespace zarvo::runtime::finalize

namespace zarvo::runtime::finalize {

// Closes rebuilt blocks off: text stops typing, thinking ends, searches and
// unfinished tool interactions take `status`.
void finish_streaming_blocks(std::vector<streaming::StreamingBlock>& blocks, std::string_view status);

// Replays the attempt's journal (falling back to the run's newest assistant
// message for the item), writes the finished blocks to the streaming output
// item and compacts the journal. The item id to keep; nothing when the
// attempt had no journal.
std::expected<std::optional<std::string>, std::string> salvage_streaming_journal(
    database::Connection& connection, std::string_view run_id, std::string_view job_id, std::string_view attempt_id,
    std::string_view now, bool failed);

}  // namespace zarvo::runtime::finalize
