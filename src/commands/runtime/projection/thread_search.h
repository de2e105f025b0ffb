#pragma once
// The thread search: titles first, then contents, then any single word with
// per-word weights, stopping once the page is full; one ordering that puts
// strong title matches first.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/runtime/thread_summary_projection.h"

namespace zarvo::commands::runtime::projection {

struct ThreadSearchQuery {
  std::vector<std::string> tokens;
  std::string all_terms_match;
  std::optional<std::string> any_term_match;
};

// Lower-cased runs of letters and digits of at least two characters.
std::vector<std::string> search_words(std::string_view text);
std::optional<ThreadSearchQuery> parse_thread_search_query(std::string_view text);
std::int64_t phrase_title_score(std::string_view normalised_title, std::string_view phrase);

// The search's statements, each taking the match text as ?1 and a row limit
// as ?2: conversation titles first, then the three content sources.
std::vector<std::string_view> thread_search_statements();

std::expected<ThreadListPage, std::string> search_thread_list(std::string_view query, std::int64_t page,
                                                              std::int64_t page_size);

}  // namespace zarvo::commands::runtime::projection
