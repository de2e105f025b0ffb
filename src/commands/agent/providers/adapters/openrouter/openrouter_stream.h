#pragma once
// The streamed OpenRouter exchange: chat-completion chunks read as
// server-sent events into answer text, a thinking block, tool calls,
// citations and usage, and the finished stream turned into the response.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commands/agent/providers/adapters/openrouter/openrouter_thinking.h"
#include "commands/agent/providers/model_provider.h"

namespace zarvo::providers::openrouter {

inline constexpr std::string_view openrouter_cancelled_message = "Request cancelled";
inline constexpr std::string_view openrouter_first_item_timeout_message =
    "Connection timed out (30s) - No response from provider";
inline constexpr std::string_view openrouter_empty_response_message =
    "Provider returned empty response. Please try again.";

struct OpenRouterStreamTimings {
  std::chrono::milliseconds first_item_limit{30'000};
};

// "stop"/"end_turn", "length"/"max_tokens", "tool_calls", "content_filter";
// anything else is other.
FinishReason openrouter_finish_reason(const json::Json& value);

// The answer of a finished stream: tool calls in index order (after the text
// or the reasoning-details marker), else the text (or the shown reasoning).
std::expected<ProviderResponse, std::string> assemble_stream_result(const std::map<std::uint64_t, json::Json>& tool_calls,
                                                                    const std::string& accumulated_text,
                                                                    const std::vector<json::Json>& reasoning_details,
                                                                    const std::string& reasoning_text);
// The marker text plus the details as one compact JSON array.
std::string reasoning_details_signature(const std::vector<json::Json>& details);

// The token aborts the transfer at once; the call then fails with
// "Request cancelled" and no page event.
ProviderResult stream_openrouter_chat(const framework::AppHandle& app, const std::string& url,
                                      const std::optional<std::string>& api_key, const json::Json& body,
                                      const ProviderCallConfig& config, const framework::CancellationToken& cancel,
                                      const StreamEventCallback& on_event, OpenRouterStreamTimings timings = {});

}  // namespace zarvo::providers::openrouter
