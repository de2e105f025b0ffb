#pragma once
// Google Search grounding in Gemini answers: search-result output items and
// "groundingMetadata" chunks as web sources.
#include <optional>
#include <string>
#include <vector>

#include "commands/agent/providers/stream_events.h"
#include "json/json.h"

namespace zarvo::providers::gemini {

using json::Json;

bool is_google_search_result_item(const Json& item);
std::vector<WebSearchSource> extract_web_search_sources(const std::vector<Json>& items);
std::optional<WebSearchSource> search_result_source(const Json& element);
std::optional<WebSearchSource> grounding_chunk_source(const Json& chunk);
std::vector<WebSearchSource> collect_grounding_chunk_sources(const Json& chunks);
std::optional<WebSearchSource> grounding_web_source(const Json& chunk);
std::vector<WebSearchSource> collect_grounding_web_sources(const Json& chunks);

// "gemini-search-" and a new UUID.
std::string new_gemini_search_id();
// The first "webSearchQueries" entry when it is a string, else "".
std::string grounding_query(const Json& grounding_metadata);

}  // namespace zarvo::providers::gemini
