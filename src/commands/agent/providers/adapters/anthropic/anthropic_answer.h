#pragma once
// The non-streaming Anthropic call: one POST, one JSON answer turned into the
// answer text or the tool calls, with the server's web searches reported to
// the caller. Also the reader of web-search result lists, which the stream
// shares.
#include <optional>
#include <string>
#include <vector>

#include "commands/agent/providers/model_provider.h"
#include "json/json.h"

namespace zarvo::providers::anthropic {

struct WebSearchResultEntry {
  std::string url;
  std::string title;
  bool operator==(const WebSearchResultEntry&) const = default;
};

// A "web_search_result" item with a non-empty url; nothing otherwise.
std::optional<WebSearchResultEntry> read_web_search_result(const json::Json& item);
// The entries of the items of an array, in order; none for a non-array.
std::vector<WebSearchResultEntry> read_web_search_results(const json::Json& items);
// Empty titles become absent titles.
std::vector<WebSearchSource> to_web_search_sources(const std::vector<WebSearchResultEntry>& entries);

// Two-space indented JSON for log payloads; empty when it cannot be written.

// The answer of a 2xx reply, parsed.
ProviderResult read_anthropic_answer(const json::Json& answer, const ProviderCallConfig& call,
                                     const StreamEventCallback& on_event);

// The cancellation token aborts the transfer at once.
ProviderResult call_anthropic_non_streaming(const framework::AppHandle& app, const std::string& url,
                                            const json::Json& body, const std::string& api_key,
                                            const ProviderCallConfig& call, const StreamEventCallback& on_event,
                                            const framework::CancellationToken& cancel);

}  // namespace zarvo::providers::anthropic
