#pragma once
// Counters, a raw-event sample and timings of one Gemini stream, and the JSON
// summary the stream-complete log entry carries.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "commands/agent/providers/adapters/gemini/gemini_output.h"

namespace zarvo::providers::gemini {

struct GeminiStreamDiagnostics {
  std::uint64_t interaction_start_count = 0;
  std::uint64_t content_start_count = 0;
  std::uint64_t content_delta_count = 0;
  std::uint64_t content_end_count = 0;
  std::uint64_t interaction_complete_count = 0;
  std::uint64_t unknown_event_count = 0;
  std::uint64_t text_deltas = 0;
  std::uint64_t thought_deltas = 0;
  std::uint64_t function_call_deltas = 0;
  std::uint64_t parse_successes = 0;
  std::uint64_t parse_failures = 0;
  std::uint64_t total_text_bytes = 0;
  std::uint64_t total_thought_bytes = 0;
  std::uint64_t largest_chunk_bytes = 0;
  std::optional<std::uint64_t> first_text_delta_ms;
  std::optional<std::uint64_t> first_thought_delta_ms;
  std::vector<std::string> error_events;
};

Json write_gemini_stream_diagnostics(const GeminiStreamDiagnostics& d);
Json tool_calls_log_json(const std::vector<GeminiFunctionCall>& calls);
// Compact JSON cut to 3000 characters; "" when it cannot be written.
std::optional<std::string> json_preview_text(const std::optional<Json>& value);

// The last 20 events as JSON text.
class RawChunkSample {
 public:
  static constexpr std::size_t capacity = 20;
  void add(std::string text);
  const std::deque<std::string>& entries() const { return entries_; }

 private:
  std::deque<std::string> entries_;
};

// "stop", "length", "content_filter", "tool_calls", else "other".
std::string_view gemini_finish_text(FinishReason reason);

struct GeminiStreamSummary {
  const std::string& accumulated_text;
  const std::vector<GeminiFunctionCall>& calls;
  FinishReason finish_reason;
  const TokenUsageProjection& usage;
  const GeminiStreamDiagnostics& stats;
  std::uint64_t total_duration_ms;
  std::optional<std::uint64_t> ttft_ms;
  const RawChunkSample& sample;
};
Json gemini_stream_summary_json(const GeminiStreamSummary& s);

}  // namespace zarvo::providers::gemini
