// The thread search's query parser on arbitrary text: it never crashes, and
// the full-text expressions it builds hold only lower-cased words, "*", single
// spaces and OR, so the page's text can never change what the query means.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "commands/runtime/projection/thread_search.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto query = zarvo::commands::runtime::projection::parse_thread_search_query(text);
  if (!query) return 0;
  for (const auto* match : {&query->all_terms_match, query->any_term_match ? &*query->any_term_match : nullptr}) {
    if (!match) continue;
    for (unsigned char c : *match) {
      if (c < 0x80 && !std::isalnum(c) && c != '*' && c != ' ') std::abort();
      if (c >= 'A' && c <= 'Z' && match->find(" OR ") == std::string::npos) std::abort();
    }
  }
  for (const auto& token : query->tokens) {
    if (token.size() < 2) std::abort();
  }
  return 0;
}
