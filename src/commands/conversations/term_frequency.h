#pragma once
// How many entries of a full-text index a search's phrases likely match,
// read from the index's own term list before any plan runs: the cheapest
// plan for a word depends on it (a common word is found fastest by walking
// rows in the result's order, a rare one by having the index list its few
// matches).
#include <cstdint>
#include <string_view>
#include <vector>

#include "commands/conversations/app_db_job.h"
#include "commands/conversations/search_matcher.h"

namespace zarvo::database {
class Connection;
}

namespace zarvo::commands::conversations {

struct TermFrequency {
  // Estimated matching documents: the occurrences of each phrase's rarest
  // token (every term of its range when it is a prefix), summed over the
  // phrases. An upper bound, but for documents repeating a word.
  std::int64_t documents = 0;
  // True when counting stopped at the cap: `documents` is then a lower bound
  // and the words are common.
  bool at_least = false;
};

// Counting stops at this many occurrences of one token: past it a word is
// common whatever its exact count, and counting more only costs time.
inline constexpr std::int64_t TERM_COUNT_CAP = 16384;

// The estimate for `phrases` in the full-text table `fts_table` of the main
// database. Counts are kept per database file, table and term for later
// searches, and counted again once the table's row count has moved by an
// eighth or after ten minutes.
TextResult<TermFrequency> estimate_term_frequency(database::Connection& db, std::string_view fts_table,
                                                  const std::vector<SearchPhrase>& phrases);

// Forgets every kept count (for tests).
void clear_term_frequency_cache();

}  // namespace zarvo::commands::conversations
