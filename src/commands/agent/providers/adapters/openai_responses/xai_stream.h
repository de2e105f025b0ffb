#pragma once
// The streamed half of an xAI Responses call: per-event handling of the
// stream state, the receive loop, and the stream's completion record.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/agent/providers/adapters/openai_responses/reasoning_fence.h"
#include "commands/agent/providers/adapters/openai_responses/responses_common.h"
#include "commands/agent/providers/adapters/openai_responses/streamed_tool_calls.h"
#include "commands/agent/providers/model_provider.h"
#include "commands/agent/providers/stream_emitter.h"

namespace zarvo::providers::openai_responses {

struct XAIStreamStats {
  std::uint64_t output_text_delta_count = 0;
  std::uint64_t reasoning_delta_count = 0;
  std::uint64_t output_item_added_count = 0;
  std::uint64_t output_item_done_count = 0;
  std::uint64_t function_call_args_delta_count = 0;
  std::uint64_t annotation_added_count = 0;
  std::uint64_t response_completed_count = 0;
  std::uint64_t unknown_event_count = 0;
  std::uint64_t text_deltas = 0;
  std::uint64_t thinking_deltas = 0;
  std::uint64_t function_call_deltas = 0;
  std::uint64_t web_search_events = 0;
  std::uint64_t parse_successes = 0;
  std::uint64_t parse_failures = 0;  // payloads that are not JSON, skipped
  std::uint64_t total_text_bytes = 0;
  std::uint64_t total_reasoning_bytes = 0;
  std::vector<std::string> raw_chunk_samples;
  std::vector<std::string> error_events;
};
// As a JSON value (keys sorted) and as compact text in field order.
json::Json write_xai_stream_stats(const XAIStreamStats& stats);
std::string xai_stream_stats_text(const XAIStreamStats& stats);

struct XAIWebSearchRecord {
  std::string query;
  std::vector<std::string> urls;
};
struct XAIPendingWebSearch {
  std::string id;
  std::string query;
};

struct XAIStreamState {
  using Clock = std::chrono::steady_clock;
  std::string text;
  ReasoningFence fence;
  StreamedToolCalls tool_calls;
  std::vector<XAIWebSearchRecord> web_searches;
  std::vector<std::pair<std::string, std::string>> citations;  // (url, title), first-cited order
  std::vector<XAIPendingWebSearch> pending_searches;
  std::optional<std::string> thinking_id;
  Clock::time_point started = Clock::now();
  std::optional<Clock::time_point> first_text;
  std::uint64_t text_chunks = 0;
  std::optional<std::uint64_t> output_tokens, input_tokens;
  std::optional<std::string> finish_reason;
  XAIStreamStats stats;
  // Announced as "text_stream_done" and Completion only once the answer is
  // known to be usable.
  std::optional<stream_event::Completion> completion;
};

// What one call lends the event handlers.
struct XAIStreamContext {
  const ProviderCallConfig& config;
  const framework::AppHandle& app;
  const StreamEventCallback& on_event;
  const StreamEmitter& emitter;
};

enum class XAIStreamStep { Continue, EndOfStream };
std::expected<XAIStreamStep, ProviderFailure> handle_xai_stream_data(XAIStreamState& state, std::string_view data,
                                                                     const XAIStreamContext& context);

json::Json summarize_xai_tool_calls(const StreamedToolCalls& calls);
json::Json summarize_xai_web_searches(const std::vector<XAIWebSearchRecord>& searches);
json::Json xai_completion_record(const XAIStreamState& state);

ProviderResult stream_xai_response(const PreparedRequest& built, const framework::AppHandle& app,
                                   const framework::CancellationToken& cancel, const StreamEventCallback& on_event,
                                   ResponsesTimings timings = {});

}  // namespace zarvo::providers::openai_responses
