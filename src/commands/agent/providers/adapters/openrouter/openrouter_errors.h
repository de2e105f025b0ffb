#pragma once
// OpenRouter error objects as classified ProviderErrors, the usage and cache
// log line, and the web-search start/results reporting both answer paths use.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "commands/agent/providers/provider_error.h"
#include "commands/agent/providers/stream_events.h"
#include "json/json.h"
#include "json/writer.h"

namespace zarvo::providers::openrouter {

using json::Json;

inline constexpr std::string_view fair_use_message = "Fair usage limit reached for Zarvo AI Plan";

ProviderError classify_openrouter_error(std::uint16_t status, const Json& error,
                                        const std::optional<std::string>& connection_id);
std::optional<std::string> openrouter_error_code(const Json& error);
// A refused request's error from its status and body (logged first), with the
// details attached.
ProviderError openrouter_refusal_error(int status, const std::string& body,
                                       const std::optional<std::string>& connection_id);
void attach_openrouter_error_details(ProviderError& error, const std::optional<std::string>& connection_id,
                                     const std::optional<std::string>& code, const Json* error_object);
std::optional<std::string> find_upstream_message(const Json& value);
std::optional<std::string> upstream_provider_name(const Json& error);
bool is_generic_provider_message(std::string_view text);
// {"details","kind","message","provider":"openrouter"}: the text a failed call returns.
std::string openrouter_error_text(const ProviderError& error);

void log_openrouter_usage(std::string_view request_id, const Json& usage, std::string_view model);

// The web search of one answer: its id, the last query announced and the
// cited sources (URL to title).
struct WebSearchState {
  std::optional<std::string> search_id;
  std::optional<std::string> last_query;
  std::map<std::string, std::string> citations;
};
std::optional<std::string> find_web_search_query(const Json& value);
void emit_web_search_start(WebSearchState& state, std::optional<std::string> query, const StreamEventCallback& on_event);
void emit_web_search_results(const WebSearchState& state, const StreamEventCallback& on_event);
// url_citation annotations into the citations.
void collect_citations(const Json& annotations, std::map<std::string, std::string>& citations);

}  // namespace zarvo::providers::openrouter
