#pragma once
// Token usage as the page sees it: one set of counters, the usage of a run
// (sums over its attempts plus its latest finished attempt) and the usage of a
// thread (sums over its runs plus the run whose attempt finished last).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "commands/agent/providers/token_usage.h"
#include "json/record.h"

namespace zarvo::commands::runtime {

// The provider layer's usage record; here every counter is always shown.
using TokenUsageProjection = providers::TokenUsageProjection;

struct RunUsageProjection {
  TokenUsageProjection totals;
  std::int64_t attempt_count = 0;
  std::optional<std::string> latest_finished_at;
  std::optional<TokenUsageProjection> latest_attempt;
  std::optional<TokenUsageProjection> latest_call;

  bool operator==(const RunUsageProjection&) const = default;
};

struct ThreadUsageProjection {
  TokenUsageProjection totals;
  std::optional<std::string> latest_completed_run_id;
  std::optional<std::string> latest_completed_at;
  std::optional<TokenUsageProjection> latest_completed;
  std::optional<std::string> latest_attempt_run_id;
  std::optional<std::string> latest_run_model_id;
  std::optional<std::string> latest_attempt_at;
  std::optional<TokenUsageProjection> latest_attempt;
  std::optional<TokenUsageProjection> latest_call;
  std::optional<TokenUsageProjection> latest_run_totals;
  std::int64_t latest_run_attempt_count = 0;

  bool operator==(const ThreadUsageProjection&) const = default;
};

// ---- builder rules --------------------------------------------------------

// The counters of one run attempt as the runtime store keeps them.
struct AttemptUsage {
  std::string id;
  std::string started_at;
  std::optional<std::string> finished_at;
  TokenUsageProjection totals;     // the whole attempt
  TokenUsageProjection last_call;  // its last model call
};

// Signed 64-bit addition that stops at the limits instead of wrapping.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);
TokenUsageProjection add_usage(const TokenUsageProjection& a, const TokenUsageProjection& b);

// None for a run without attempts.
std::optional<RunUsageProjection> build_run_usage_projection(std::span<const AttemptUsage> attempts);

// One run of a thread, in the thread's run order (creation time, then id).
struct ThreadUsageRun {
  std::string_view run_id;
  const json::Json* config_snapshot = nullptr;  // the run's configuration snapshot, if any
  std::span<const AttemptUsage> attempts;
};

// None when no run of the thread has an attempt.
std::optional<ThreadUsageProjection> build_thread_usage_projection(std::span<const ThreadUsageRun> runs);
// One run more, after the runs `thread` was built of.
void add_thread_usage_run(std::optional<ThreadUsageProjection>& thread, const ThreadUsageRun& run);

// The first of "model", "modelId", "model_id" holding a string, trimmed; none
// when no such key holds a string or nothing is left after trimming.
std::optional<std::string> latest_run_model_id(const json::Json& config_snapshot);

}  // namespace zarvo::commands::runtime

namespace zarvo::json {

template <>
struct Record<commands::runtime::TokenUsageProjection> {
  using T = commands::runtime::TokenUsageProjection;
  static constexpr auto layout = record<T>("TokenUsageProjection",
      field("inputTokens", &T::input_tokens),
      field("outputTokens", &T::output_tokens),
      field("uncachedInputTokens", &T::uncached_input_tokens),
      field("cacheCreationTokens", &T::cache_creation_tokens),
      field("cacheReadTokens", &T::cache_read_tokens),
      field("cachedTokens", &T::cached_tokens));
};

// The projections write all six counters, an absent one as 0 (the provider
// events write only the present ones: `providers::write_token_usage`).
template <>
struct Writer<commands::runtime::TokenUsageProjection> {
  static void write(JsonWriter& w, const commands::runtime::TokenUsageProjection& u) {
    w.begin_object();
    w.key("inputTokens").value(u.input_tokens);
    w.key("outputTokens").value(u.output_tokens);
    w.key("uncachedInputTokens").value(u.uncached_input_tokens.value_or(0));
    w.key("cacheCreationTokens").value(u.cache_creation_tokens.value_or(0));
    w.key("cacheReadTokens").value(u.cache_read_tokens.value_or(0));
    w.key("cachedTokens").value(u.cached_tokens.value_or(0));
    w.end_object();
  }
};

template <>
struct Record<commands::runtime::RunUsageProjection> {
  using T = commands::runtime::RunUsageProjection;
  static constexpr auto layout = record<T>("RunUsageProjection",
      field("totals", &T::totals),
      field("attemptCount", &T::attempt_count),
      field("latestFinishedAt", &T::latest_finished_at),
      field("latestAttempt", &T::latest_attempt),
      field("latestCall", &T::latest_call));
};

template <>
struct Record<commands::runtime::ThreadUsageProjection> {
  using T = commands::runtime::ThreadUsageProjection;
  static constexpr auto layout = record<T>("ThreadUsageProjection",
      field("totals", &T::totals),
      field("latestCompletedRunId", &T::latest_completed_run_id),
      field("latestCompletedAt", &T::latest_completed_at),
      field("latestCompleted", &T::latest_completed),
      field("latestAttemptRunId", &T::latest_attempt_run_id),
      field("latestRunModelId", &T::latest_run_model_id),
      field("latestAttemptAt", &T::latest_attempt_at),
      field("latestAttempt", &T::latest_attempt),
      field("latestCall", &T::latest_call),
      field("latestRunTotals", &T::latest_run_totals),
      field("latestRunAttemptCount", &T::latest_run_attempt_count));
};

}  // namespace zarvo::json
