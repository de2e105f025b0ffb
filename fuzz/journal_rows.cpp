// Streaming journal rows as a dead attempt left them, replayed into blocks:
// each input line is one row, its event type, a tab, then its payload text.
// No row may crash the replay, an unreadable row is only counted, and the
// rebuilt blocks must still serialise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "runtime/finalize/journal_replay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace f = zarvo::runtime::finalize;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<f::RawJournalEntry> rows;
  std::int64_t sequence = 0;
  while (!input.empty()) {
    auto end = input.find('\n');
    auto line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    rows.push_back({++sequence, std::string(line.substr(0, tab)), std::string(line.substr(tab + 1))});
  }
  f::StreamingJournalReplay replay;
  f::apply_streaming_journal_entries(rows, "attempt_fuzz", replay);
  if (replay.skipped > rows.size()) std::abort();
  (void)zarvo::runtime::streaming::streaming_blocks_to_json(replay.blocks);
  return 0;
}
