#pragma once
// The streaming Anthropic call: opens the event stream, applies each event to
// the stream state, and judges how the stream ended.
#include <chrono>
#include <string>
#include <utility>

#include "commands/agent/providers/model_provider.h"
#include "commands/agent/providers/stream_driver.h"

namespace zarvo::providers::anthropic {

struct AnthropicStreamTimings {
  std::chrono::milliseconds first_item_limit{30'000};
  // The longest silence allowed after the first item.
  std::chrono::milliseconds read_limit = stream_silence_limit();
};

inline constexpr std::string_view anthropic_stream_dropped_message =
    "The connection to Anthropic dropped before the response finished - the stream ended unexpectedly before "
    "completion. Please retry.";

// The token aborts the transfer at once; the call then fails with
// "Request was cancelled.".
ProviderResult stream_anthropic_response(const framework::AppHandle& app, const std::string& url,
                                         const json::Json& body, const std::string& api_key,
                                         const ProviderCallConfig& call, const framework::CancellationToken& cancel,
                                         const StreamEventCallback& on_event, AnthropicStreamTimings timings = {});

}  // namespace zarvo::providers::anthropic
