#pragma once
// The streamed half of an OpenAI Responses call: the event stream read to its
// end, forwarded to the caller's callback and the page, and turned into the
// answer's parts.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/agent/providers/adapters/openai_responses/reasoning_fence.h"
#include "commands/agent/providers/adapters/openai_responses/responses_common.h"
#include "commands/agent/providers/adapters/openai_responses/streamed_tool_calls.h"
#include "commands/agent/providers/model_provider.h"

namespace zarvo::providers::openai_responses {

// Counters and samples of one stream, for the completion report only.
struct OpenAIStreamStats {
  std::uint64_t output_text_delta_count = 0;
  std::uint64_t reasoning_delta_count = 0;
  std::uint64_t output_item_added_count = 0;
  std::uint64_t output_item_done_count = 0;
  std::uint64_t function_call_delta_count = 0;
  std::uint64_t response_completed_count = 0;
  std::uint64_t response_error_count = 0;
  std::uint64_t unknown_event_count = 0;
  std::uint64_t text_deltas = 0;
  std::uint64_t reasoning_deltas = 0;
  std::uint64_t function_call_deltas = 0;
  std::uint64_t web_search_calls = 0;
  std::uint64_t parse_successes = 0;
  std::uint64_t parse_failures = 0;
  std::uint64_t total_text_bytes = 0;
  std::uint64_t total_reasoning_bytes = 0;
  std::vector<std::string> raw_chunks_sample;  // at most 5, each cut to 500 characters
  std::vector<std::string> error_events;
};
json::Json write_openai_stream_stats(const OpenAIStreamStats& stats);

struct OpenAIStreamSession {
  using Clock = std::chrono::steady_clock;
  std::string text;  // text and refusal deltas, plus an incomplete warning
  StreamedToolCalls tool_calls;
  ReasoningFence fence;
  std::optional<std::string> thinking_id;
  Clock::time_point start = Clock::now();
  std::optional<Clock::time_point> first_text;
  std::uint64_t text_delta_count = 0;
  std::optional<std::uint64_t> input_tokens, output_tokens, cached_tokens, reasoning_tokens;
  std::optional<std::string> finish_reason;
  OpenAIStreamStats stats;
  // What "text_stream_done" and the Completion event will say once the answer
  // is known to be usable; a failed call sends "text_stream_error" instead.
  std::optional<stream_event::Completion> completion;
  // "[DONE]", "response.completed" or "response.incomplete" arrived: a stream
  // that closes without one of them was cut off.
  bool end_seen = false;
};

// The tool calls in announcement order; web-search names are left out and
// arguments that are not JSON become the invalid-arguments marker.
std::vector<ContentPart> finish_tool_calls(const StreamedToolCalls& calls);
// {"item_id","call_id","name","arguments"} per call, for the report.
json::Json list_tool_calls_json(const StreamedToolCalls& calls);
bool is_web_search_name(std::string_view name);

// The JSON report of a finished stream.
json::Json openai_stream_report(const OpenAIStreamSession& session);

ProviderResult stream_openai_response(const PreparedRequest& built, const framework::AppHandle& app,
                                      const framework::CancellationToken& cancel, const StreamEventCallback& on_event,
                                      ResponsesTimings timings = {});

}  // namespace zarvo::providers::openai_responses
