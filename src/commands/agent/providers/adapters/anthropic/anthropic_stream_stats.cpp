/*
 * Renders the counts gathered over one answer stream as a diagnostic record and reduces reported
 * token usage to the figures passed on to callers. Both record writers walk one shared counter
 * list, so a key added there reaches the text form and the Json form alike. Usage takes a separate
 * path: each report is merged into optional 64-bit counters, which keep "not reported" apart from
 * zero, and these are summed and narrowed to 32 bits only when the projection is built. The cache
 * log line reads a single report directly and does not touch the merged counters.
 */
#include "commands/agent/providers/adapters/anthropic/anthropic_stream_stats.h"

#include <limits>

#include <fmt/format.h>

#include "commands/agent/providers/provider_log.h"
#include "dev_logger/dev_log_writers.h"
#include "json/writer.h"
#include "util/text.h"

namespace zarvo::providers::anthropic {

using json::Json;
using dev_logger::DevLogLevel;

namespace {

// The counters in the record's order, shared by both writers.
template <typename Fn>
void for_each_counter(const AnthropicStreamStats& s, Fn&& fn) {
  fn("content_block_start_count", s.content_block_start_count);
  fn("content_block_delta_count", s.content_block_delta_count);
  fn("content_block_stop_count", s.content_block_stop_count);
  fn("message_start_count", s.message_start_count);
  fn("message_delta_count", s.message_delta_count);
  fn("message_stop_count", s.message_stop_count);
  fn("error_event_count", s.error_event_count);
  fn("unknown_event_count", s.unknown_event_count);
  fn("text_deltas", s.text_deltas);
  fn("thinking_deltas", s.thinking_deltas);
  fn("input_json_deltas", s.input_json_deltas);
  fn("signature_deltas", s.signature_deltas);
  fn("tool_use_blocks", s.tool_use_blocks);
  fn("server_tool_use_blocks", s.server_tool_use_blocks);
  fn("web_search_result_blocks", s.web_search_result_blocks);
  fn("thinking_blocks", s.thinking_blocks);
  fn("text_blocks", s.text_blocks);
  fn("parse_successes", s.parse_successes);
  fn("parse_failures", s.parse_failures);
  fn("total_text_bytes", s.total_text_bytes);
  fn("total_thinking_bytes", s.total_thinking_bytes);
  fn("total_input_json_bytes", s.total_input_json_bytes);
}

// Only a non-negative integer counts as a value: 12 gives 12, while -1, 3.5, "12", a missing key
// or a usage that is not an object all give nothing. Callers rely on that to tell an absent
// counter from a reported zero.
std::optional<std::uint64_t> count_member(const Json& usage, std::string_view key) {
  if (!usage.is_object()) return std::nullopt;
  auto it = usage.find(key);
  if (it == usage.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A non-negative number can also be stored as signed, so it gets a second test before the
  // conversion, which would turn a negative into a huge count.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
  return std::nullopt;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // The comparison subtracts from the maximum, which cannot wrap, whereas testing a + b after the
  // fact would look at a sum that may already have wrapped.
  return std::numeric_limits<std::uint64_t>::max() - a < b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

void record_event_parsed(AnthropicStreamStats& stats, std::string_view data) {
  ++stats.parse_successes;
  // Samples stop at the limit while the success count goes on, so a long stream adds no more than
  // a few short strings here.
  if (stats.raw_chunks_sample.size() < raw_sample_limit)
    stats.raw_chunks_sample.push_back(first_chars(data, raw_sample_chars));
}

void record_event_unparsed(AnthropicStreamStats& stats, std::string_view data, std::string_view parser_error) {
  ++stats.parse_failures;
  // The parser's message goes into the record; the raw data goes only to the log, cut to
  // raw_log_chars.
  stats.error_events.push_back(fmt::format("Parse error: {}", parser_error));
  log_provider(DevLogLevel::Warn, fmt::format("[Anthropic] Failed to parse SSE data: {} - raw: {}", parser_error,
                                              first_chars(data, raw_log_chars)));
}

std::string stats_json_text(const AnthropicStreamStats& stats) {
  json::JsonWriter w;
  w.begin_object();
  for_each_counter(stats, [&](std::string_view key, std::uint64_t value) { w.key(key).value(value); });
  w.key("raw_chunks_sample").begin_array();
  for (const auto& sample : stats.raw_chunks_sample) w.value(sample);
  w.end_array();
  w.key("error_events").begin_array();
  for (const auto& error : stats.error_events) w.value(error);
  w.end_array();
  w.end_object();
  return std::move(w).str();
}

Json stats_json_value(const AnthropicStreamStats& stats) {
  Json out = Json::object();
  for_each_counter(stats, [&](std::string_view key, std::uint64_t value) { out[std::string(key)] = value; });
  out["raw_chunks_sample"] = stats.raw_chunks_sample;
  out["error_events"] = stats.error_events;
  return out;
}

// Unset counters count as zero: 100 uncached, no creation count and 900 read give 1000.
std::uint64_t AnthropicUsageCounters::total_input() const {
  std::uint64_t total = input_tokens.value_or(0);
  total = saturating_add(total, cache_creation_tokens.value_or(0));
  return saturating_add(total, cache_read_tokens.value_or(0));
}

// The conditions test whether a value is present, not whether it is nonzero, so a reported 0 does
// overwrite. If one report sets input_tokens to 50 and a later one carries only output_tokens 20,
// the result holds both 50 and 20.
void merge_anthropic_usage(const Json& usage, AnthropicUsageCounters& c) {
  if (auto v = count_member(usage, "output_tokens")) c.output_tokens = v;
  if (auto v = count_member(usage, "input_tokens")) c.input_tokens = v;
  if (auto v = cache_creation_input_tokens(usage)) c.cache_creation_tokens = v;
  if (auto v = cache_read_input_tokens(usage)) c.cache_read_tokens = v;
}

// The 64-bit sum is formed first and narrowed afterwards; low keeps the low 32 bits of a count.
TokenUsageProjection anthropic_usage_figures(const AnthropicUsageCounters& c) {
  auto low = [](std::uint64_t v) { return static_cast<std::uint32_t>(v); };
  auto opt_low = [&](const std::optional<std::uint64_t>& v) {
    return v ? std::optional<std::uint32_t>(low(*v)) : std::nullopt;
  };
  TokenUsageProjection usage;
  // input_tokens is the whole prompt including both cache counts, while uncached_input_tokens is
  // the input count as reported. The two totals fall back to 0 when nothing was reported; the
  // optional figures stay empty instead.
  usage.input_tokens = low(c.total_input());
  usage.output_tokens = low(c.output_tokens.value_or(0));
  usage.uncached_input_tokens = opt_low(c.input_tokens);
  usage.cache_creation_tokens = opt_low(c.cache_creation_tokens);
  usage.cache_read_tokens = opt_low(c.cache_read_tokens);
  usage.cached_tokens = opt_low(c.cache_read_tokens);
  return usage;
}

void log_anthropic_cache_metrics(std::string_view request_id, const Json& usage) {
  std::uint64_t in = count_member(usage, "input_tokens").value_or(0);
  std::uint64_t out = count_member(usage, "output_tokens").value_or(0);
  std::uint64_t cc = cache_creation_input_tokens(usage).value_or(0);
  std::uint64_t cr = cache_read_input_tokens(usage).value_or(0);
  std::uint64_t total = saturating_add(saturating_add(in, cc), cr);
  // The rate is the cache-read share of the whole input: 900 read and 100 uncached give 90.0%. A
  // total of zero is caught first, since 0/0 would print as not-a-number.
  double hit = total == 0 ? 0.0 : static_cast<double>(cr) / static_cast<double>(total) * 100.0;
  std::string status;
  // The order decides the label: a report with both reads and creations is shown as a hit. Without
  // either, an input of up to 1000 tokens is printed plainly, and only a larger one is labelled NO
  // CACHE.
  if (cr > 0) status = fmt::format("CACHE HIT - {} tokens ({:.1f}%)", cr, hit);
  else if (cc > 0) status = fmt::format("CACHE CREATED - {} tokens", cc);
  else if (in <= 1000) status = fmt::format("input={}", in);
  else status = fmt::format("NO CACHE - {} tokens", in);
  // In the printed line "cr=" is the creation count and "rd=" the read count, so the local
  // variable cr appears under "rd=", not under "cr=".
  log_provider(DevLogLevel::Debug, fmt::format("[PROVIDER_CACHE] Anthropic: req={} {} | in={} cr={} rd={} out={}",
                                               first_chars(request_id, 8), status, in, cc, cr, out));
  dev_logger::dev_log_cache_metrics("anthropic", "claude", total, cr, out);
}

}  // namespace zarvo::providers::anthropic
