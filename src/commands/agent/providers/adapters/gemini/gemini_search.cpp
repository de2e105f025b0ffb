/*
 * Finds Google Search results in Gemini output items and grounding metadata and turns them into
 * web sources, each a URL with an optional title. One reader accepts several spellings and places
 * for both fields, the other only the "web" object's "uri" and "title". The collectors apply a
 * reader to each entry of an array, skip entries without a usable URL, and keep order and
 * duplicates.
 */
#include "commands/agent/providers/adapters/gemini/gemini_search.h"

#include <fmt/format.h>

#include "commands/agent/providers/json_access.h"
#include "commands/agent/providers/provider_log.h"
#include "util/ids.h"

namespace zarvo::providers::gemini {

using dev_logger::DevLogLevel;

namespace {

// The first present of `keys`: its string, or nothing when that value is not
// a string (later names are not tried).
const Json* first_present(const Json& o, std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (const Json* v = find_member(o, key)) return v;
  return nullptr;
}

// URL and title are looked up separately, first in the nested "web" object and then on the
// element: {"web":{"uri":"u"},"title":"t"} gives u with the title t. With display_title set,
// "displayTitle" may also supply the title.
std::optional<WebSearchSource> source_from(const Json& element, bool display_title) {
  const Json* web = find_member(element, "web");
  const Json* url = web ? first_present(*web, {"uri", "url"}) : nullptr;
  if (!url) url = first_present(element, {"uri", "url", "link"});
  // A URL member that is present but not a string ends the lookup; the element's own fields are
  // tried only when "web" had none.
  if (!url || !url->is_string()) return std::nullopt;
  const Json* title = web ? find_member(*web, "title") : nullptr;
  if (!title) title = display_title ? first_present(element, {"title", "displayTitle"}) : find_member(element, "title");
  WebSearchSource source{url->get<std::string>(), std::nullopt};
  // A title of another type is left out, but the source is kept.
  if (title && title->is_string()) source.title = title->get<std::string>();
  return source;
}

}  // namespace

bool is_google_search_result_item(const Json& item) {
  const std::string* t = find_string(item, "type");
  return t && (*t == "grounding_result" || *t == "googleSearchResult" || *t == "google_search_result" ||
               *t == "GoogleSearchResultContent");
}

std::optional<WebSearchSource> search_result_source(const Json& element) { return source_from(element, true); }
std::optional<WebSearchSource> grounding_chunk_source(const Json& chunk) { return source_from(chunk, false); }

// Stricter than grounding_chunk_source: a URL outside "web" or under another name does not count.
std::optional<WebSearchSource> grounding_web_source(const Json& chunk) {
  const Json* web = find_member(chunk, "web");
  const std::string* uri = web ? find_string(*web, "uri") : nullptr;
  if (!uri) return std::nullopt;
  // Dereferencing web is fine here, since uri can only have come from it.
  const std::string* title = find_string(*web, "title");
  return WebSearchSource{*uri, title ? std::optional<std::string>(*title) : std::nullopt};
}

std::vector<WebSearchSource> collect_grounding_chunk_sources(const Json& chunks) {
  std::vector<WebSearchSource> out;
  if (chunks.is_array())
    for (const auto& c : chunks)
      if (auto s = grounding_chunk_source(c)) out.push_back(std::move(*s));
  return out;
}

std::vector<WebSearchSource> collect_grounding_web_sources(const Json& chunks) {
  std::vector<WebSearchSource> out;
  if (chunks.is_array())
    for (const auto& c : chunks)
      if (auto s = grounding_web_source(c)) out.push_back(std::move(*s));
  return out;
}

// Sources of the matching items are joined in item order; items of other types are passed over.
std::vector<WebSearchSource> extract_web_search_sources(const std::vector<Json>& items) {
  std::vector<std::string> types;
  for (const auto& item : items)
    if (const std::string* t = find_string(item, "type")) types.push_back(*t);
  log_provider(DevLogLevel::Debug, fmt::format("[Gemini] extract_web_search_sources - output types: {}, total outputs: {}",
                                               debug_text_list(types), items.size()));
  std::vector<WebSearchSource> sources;
  for (const auto& item : items) {
    if (!is_google_search_result_item(item)) continue;
    log_provider(DevLogLevel::Debug, "[Gemini] Found google search output: " + first_chars(compact_json(item), 2000));
    // Only the first name present is read, so an item with an empty "groundingChunks" and a filled
    // "results" gives no sources.
    const Json* results =
        first_present(item, {"groundingChunks", "grounding_chunks", "results", "searchResults", "search_results"});
    if (!results) {
      log_provider(DevLogLevel::Debug,
                   "[Gemini] Google search output has no recognized results array. Keys: " +
                       debug_text_list(object_keys(item)));
      continue;
    }
    if (!results->is_array()) continue;
    for (const auto& e : *results)
      if (auto s = search_result_source(e)) sources.push_back(std::move(*s));
  }
  log_provider(DevLogLevel::Debug, fmt::format("[Gemini] Extracted {} web search sources", sources.size()));
  return sources;
}

std::string new_gemini_search_id() { return "gemini-search-" + util::new_uuid_v4(); }

std::string grounding_query(const Json& grounding_metadata) {
  const Json* queries = find_member(grounding_metadata, "webSearchQueries");
  // Emptiness is tested before element 0 is read, and later queries are ignored even when the
  // first is not a string.
  if (queries && queries->is_array() && !queries->empty() && (*queries)[0].is_string())
    return (*queries)[0].get<std::string>();
  return "";
}

}  // namespace zarvo::providers::gemini
