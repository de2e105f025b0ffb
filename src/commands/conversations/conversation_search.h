#pragma once
// Full-text search: conversations by their name or their messages, and single
// messages of the history with a snippet around the first matching word.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/conversations/app_db_job.h"
#include "commands/conversations/conversation_records.h"

namespace zarvo::commands::conversations {

// The words of a search query: trimmed, stripped of ?!.,;:"'()[]{}¿¡, with /
// and - turned into spaces, split at white space, words under 2 bytes dropped.
std::vector<std::string> clean_search_words(std::string_view query);

// The history search's terms: the cleaned words, lower-cased.
std::vector<std::string> history_search_terms(std::string_view query);

// How a search finds its rows; every plan gives the same rows in the same
// order.
// - ByMatches has the full-text index list every match and sorts them,
//   cheap when few rows match.
// - ByOrder walks the rows in the result's order, matching each one's text
//   itself, and stops at the limit: cheap when many rows match (a word found
//   in nearly every message), and it needs no list of matches.
// - ByListedIds walks the same way but checks ids against the index's list of
//   matches; conversations then need only the message index, not the
//   messages. The history search reads each message anyway and takes it as
//   ByOrder.
// Automatic estimates how many rows the words match from the index's term
// list, starts at the plan that is then likely cheapest and goes on in the
// order ByOrder, ByListedIds, ByMatches, each walk giving way once it has read
// more rows than its plan was expected to need.
enum class SearchPlan { Automatic, ByMatches, ByOrder, ByListedIds };

// Up to `limit` conversations whose name or messages match, favourites first
// (a negative limit is no limit).
TextResult<std::vector<ConversationRecord>> search_conversations_fts(database::Connection& db, std::string_view query,
                                                                     std::int64_t limit,
                                                                     SearchPlan plan = SearchPlan::Automatic);

struct HistoryAttachment {
  std::string id;
  std::string name;
  std::optional<std::string> mime_type;
  std::optional<std::int64_t> size;
  std::optional<std::string> file_type;
  std::optional<std::string> transcription;
};

struct HistorySearchHit {
  std::string message_id;
  std::string conversation_id;
  std::string conversation_name;
  std::string role;
  std::string created_at;
  std::string snippet;
  std::uint64_t match_start = 0;  // in characters
  std::uint64_t match_end = 0;
  std::uint64_t total_length = 0;
  std::uint64_t attachment_count = 0;
  std::optional<std::vector<HistoryAttachment>> attachments;  // null unless requested
};

struct HistorySearchResult {
  std::vector<HistorySearchHit> results;
  std::uint64_t total = 0;  // the number of results returned
};

struct HistorySearchInput {
  std::string query;
  std::optional<std::vector<std::string>> conversation_ids;  // an empty list finds nothing
  std::optional<std::string> role;
  std::optional<std::string> date_from;  // compared as text with created_at
  std::optional<std::string> date_to;
  std::optional<std::uint64_t> limit;          // 10
  std::optional<std::uint64_t> context_chars;  // 150
  std::optional<bool> include_attachments;     // false
};

// Matching messages, newest first (by created_at, then the later insert),
// from conversations not excluded from history.
TextResult<HistorySearchResult> run_history_search(database::Connection& db, const HistorySearchInput& input,
                                                   SearchPlan plan = SearchPlan::Automatic);
// The same on a connection of its own (for the history tool).
TextResult<HistorySearchResult> run_history_search(const HistorySearchInput& input);

struct HistorySnippet {
  std::string snippet;
  std::uint64_t match_start = 0;
  std::uint64_t match_end = 0;
};

// The text around the first occurrence of any term (case-insensitive), about
// `context_chars` characters wide, with "..." where it is cut.
HistorySnippet build_history_snippet(std::string_view text, const std::vector<std::string>& terms,
                                     std::uint64_t context_chars);

struct HistoryAttachments {
  std::uint64_t count = 0;
  std::optional<std::vector<HistoryAttachment>> list;  // only when requested
};

// Reads a message's `files` JSON list; a text that does not read as a list of
// attachments counts as none.
HistoryAttachments read_history_attachments(const std::optional<std::string>& files, bool include);

}  // namespace zarvo::commands::conversations

template <>
struct zarvo::json::Record<zarvo::commands::conversations::HistoryAttachment> {
  using R = zarvo::commands::conversations::HistoryAttachment;
  static constexpr auto layout =
      record<R>("HistoryAttachment", field("id", &R::id), field("name", &R::name), field("mime_type", &R::mime_type),
                field("size", &R::size), field("file_type", &R::file_type), field("transcription", &R::transcription));
};

template <>
struct zarvo::json::Record<zarvo::commands::conversations::HistorySearchHit> {
  using R = zarvo::commands::conversations::HistorySearchHit;
  static constexpr auto layout = record<R>(
      "HistorySearchHit", field("message_id", &R::message_id), field("conversation_id", &R::conversation_id),
      field("conversation_name", &R::conversation_name), field("role", &R::role), field("created_at", &R::created_at),
      field("snippet", &R::snippet), field("match_start", &R::match_start), field("match_end", &R::match_end),
      field("total_length", &R::total_length), field("attachment_count", &R::attachment_count),
      field("attachments", &R::attachments));
};

template <>
struct zarvo::json::Record<zarvo::commands::conversations::HistorySearchResult> {
  using R = zarvo::commands::conversations::HistorySearchResult;
  static constexpr auto layout =
      record<R>("HistorySearchResult", field("results", &R::results), field("total", &R::total));
};
