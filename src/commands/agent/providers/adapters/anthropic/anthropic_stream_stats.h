#pragma once
// What one Anthropic stream is measured by: counts of events, blocks and
// deltas, parse outcomes, byte totals and raw samples (diagnostics only), and
// the token usage reported in message_start and message_delta with its
// prompt-cache log.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/agent/providers/json_access.h"
#include "commands/agent/providers/stream_events.h"
#include "json/json.h"

namespace zarvo::providers::anthropic {

struct AnthropicStreamStats {
  std::uint64_t content_block_start_count = 0;
  std::uint64_t content_block_delta_count = 0;
  std::uint64_t content_block_stop_count = 0;
  std::uint64_t message_start_count = 0;
  std::uint64_t message_delta_count = 0;
  std::uint64_t message_stop_count = 0;
  std::uint64_t error_event_count = 0;
  std::uint64_t unknown_event_count = 0;  // kept for the record's shape; unknown events are ignored
  std::uint64_t text_deltas = 0;
  std::uint64_t thinking_deltas = 0;
  std::uint64_t input_json_deltas = 0;
  std::uint64_t signature_deltas = 0;
  std::uint64_t tool_use_blocks = 0;
  std::uint64_t server_tool_use_blocks = 0;
  std::uint64_t web_search_result_blocks = 0;
  std::uint64_t thinking_blocks = 0;
  std::uint64_t text_blocks = 0;
  std::uint64_t parse_successes = 0;
  std::uint64_t parse_failures = 0;
  std::uint64_t total_text_bytes = 0;
  std::uint64_t total_thinking_bytes = 0;
  std::uint64_t total_input_json_bytes = 0;
  std::vector<std::string> raw_chunks_sample;  // the first five parsed events, 500 characters each
  std::vector<std::string> error_events;
};

inline constexpr std::size_t raw_sample_limit = 5;
inline constexpr std::size_t raw_sample_chars = 500;
inline constexpr std::size_t raw_log_chars = 200;

void record_event_parsed(AnthropicStreamStats& stats, std::string_view data);
// Counts the failure and logs it with the start of the data.
void record_event_unparsed(AnthropicStreamStats& stats, std::string_view data, std::string_view parser_error);
// Compact, fields in declared order.
std::string stats_json_text(const AnthropicStreamStats& stats);
json::Json stats_json_value(const AnthropicStreamStats& stats);

struct AnthropicUsageCounters {
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> input_tokens;  // the uncached input
  std::optional<std::uint64_t> cache_creation_tokens;
  std::optional<std::uint64_t> cache_read_tokens;

  // Uncached plus both cache counts, saturating.
  std::uint64_t total_input() const;
};

// Each counter the report carries replaces the counter; the others stay.
void merge_anthropic_usage(const json::Json& usage, AnthropicUsageCounters& counters);
TokenUsageProjection anthropic_usage_figures(const AnthropicUsageCounters& counters);
// The "[PROVIDER_CACHE]" line and the cache-metrics entry for one report.
void log_anthropic_cache_metrics(std::string_view request_id, const json::Json& usage);

// Cut to `count` characters, never inside one.

}  // namespace zarvo::providers::anthropic
