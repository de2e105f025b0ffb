#pragma once
// The streamed Gemini exchange: the Interactions request read as server-sent
// events, normalised event by event into answer text, thinking, search
// results and function calls, and finished into the response.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "commands/agent/providers/adapters/gemini/gemini_output.h"
#include "commands/agent/providers/model_provider.h"

namespace zarvo::providers::gemini {

inline constexpr std::string_view gemini_first_item_timeout_message =
    "Connection timed out (3 min) - No response from Gemini";
inline constexpr std::string_view gemini_empty_stream_message = "Gemini API returned an empty stream";

struct GeminiStreamTimings {
  std::chrono::milliseconds first_item_limit{180'000};
};

// The accumulator of one content index.
struct GeminiContentBlock {
  std::string answer_text;
  std::string thought_text;
  std::optional<std::string> block_type;
  std::optional<std::string> block_signature;
  std::optional<GeminiFunctionCall> pending_call;
  bool call_reported = false;  // the call went to the answer at a content.stop
  std::optional<std::string> argument_buffer;
  std::optional<Json> search_data;
};

// The index an event addresses: the first of "index", "step_index",
// "stepIndex", "output_index" present, when a non-negative integer; else 0.
std::uint64_t gemini_content_index(const Json& event);
// The event type with the step spellings mapped to the content ones; a
// "step.start" gets its "step" copied under "content".
std::string normalize_gemini_event(Json& event);

// The token aborts the transfer at once; the call then fails with
// "Request was cancelled." and no page event.
ProviderResult stream_gemini_interaction(const framework::AppHandle& app, const std::string& url,
                                         const std::string& api_key, const Json& body, const std::string& request_id,
                                         const framework::CancellationToken& cancel,
                                         const StreamEventCallback& on_event, GeminiStreamTimings timings = {});

}  // namespace zarvo::providers::gemini
