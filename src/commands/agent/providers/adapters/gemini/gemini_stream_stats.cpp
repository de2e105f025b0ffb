/*
 * Turns the counters, sampled events and result of one stream into plain JSON for a log entry.
 * gemini_stream_summary_json sits on top and nests what the other writers return: the counters,
 * the tool calls and the finish word. The summary struct holds mostly references, so the text,
 * calls, usage, counters and sample must outlive the call that reads them.
 */
#include "commands/agent/providers/adapters/gemini/gemini_stream_stats.h"

#include "commands/agent/providers/json_access.h"
#include "util/text.h"

namespace zarvo::providers::gemini {

namespace {
// An absent time is written as null, so the key is still there and a measured 0 ms differs from a
// delta that never came.
Json optional_number(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(); }
}  // namespace

Json write_gemini_stream_diagnostics(const GeminiStreamDiagnostics& d) {
  return Json{{"interaction_start_count", d.interaction_start_count},
              {"content_start_count", d.content_start_count},
              {"content_delta_count", d.content_delta_count},
              {"content_end_count", d.content_end_count},
              {"interaction_complete_count", d.interaction_complete_count},
              {"unknown_event_count", d.unknown_event_count},
              {"text_deltas", d.text_deltas},
              {"thought_deltas", d.thought_deltas},
              {"function_call_deltas", d.function_call_deltas},
              {"parse_successes", d.parse_successes},
              {"parse_failures", d.parse_failures},
              {"total_text_bytes", d.total_text_bytes},
              {"total_thought_bytes", d.total_thought_bytes},
              {"largest_chunk_bytes", d.largest_chunk_bytes},
              {"first_text_delta_ms", optional_number(d.first_text_delta_ms)},
              {"first_thought_delta_ms", optional_number(d.first_thought_delta_ms)},
              {"error_events", d.error_events}};
}

Json tool_calls_log_json(const std::vector<GeminiFunctionCall>& calls) {
  Json out = Json::array();
  for (const auto& c : calls) out.push_back(Json{{"name", c.name}, {"arguments", c.arguments}});
  return out;
}

// No value gives nullopt, which keeps "nothing to preview" apart from an empty preview string.
std::optional<std::string> json_preview_text(const std::optional<Json>& value) {
  if (!value) return std::nullopt;
  return std::string(util::utf8_char_slice(compact_json(*value), 0, 3000));
}

void RawChunkSample::add(std::string text) {
  // Dropping the oldest entry before the push keeps the size at 20 or less: the 21st add removes
  // the first event.
  if (entries_.size() >= capacity) entries_.pop_front();
  entries_.push_back(std::move(text));
}

std::string_view gemini_finish_text(FinishReason reason) {
  switch (reason) {
    case FinishReason::Stop: return "stop";
    case FinishReason::Length: return "length";
    case FinishReason::ContentFilter: return "content_filter";
    case FinishReason::ToolCalls: return "tool_calls";
    default: return "other";
  }
}

Json gemini_stream_summary_json(const GeminiStreamSummary& s) {
  Json sample = Json::array();
  // Takes the oldest retained entries, not the newest: after 30 adds the sample holds events 11 to
  // 30, and 11 to 15 are written.
  for (std::size_t i = 0; i < s.sample.entries().size() && i < 5; ++i) sample.push_back(s.sample.entries()[i]);
  // The text length is in bytes, so "é" in UTF-8 counts as 2. Both first-delta times appear twice,
  // under stream_stats and under timing, read from the same fields.
  return Json{{"accumulated_text", s.accumulated_text},
              {"accumulated_text_len", s.accumulated_text.size()},
              {"tool_calls", tool_calls_log_json(s.calls)},
              {"finish_reason", gemini_finish_text(s.finish_reason)},
              {"usage", Json{{"input_tokens", s.usage.input_tokens}, {"output_tokens", s.usage.output_tokens}}},
              {"stream_stats", write_gemini_stream_diagnostics(s.stats)},
              {"timing", Json{{"total_duration_ms", s.total_duration_ms},
                              {"ttft_ms", optional_number(s.ttft_ms)},
                              {"first_text_delta_ms", optional_number(s.stats.first_text_delta_ms)},
                              {"first_thought_delta_ms", optional_number(s.stats.first_thought_delta_ms)}}},
              {"raw_chunks_sample", std::move(sample)}};
}

}  // namespace zarvo::providers::gemini
