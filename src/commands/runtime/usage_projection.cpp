/*
 * Rolls token counters up from attempts to runs and from runs to a thread.
 * `build_run_usage_projection` sums a run's attempts and picks the latest finished one;
 * `add_thread_usage_run` folds that result into the thread, and `build_thread_usage_projection`
 * repeats it over a list of runs. Totals include unfinished attempts, while the latest values come
 * only from finished ones. Times are compared as strings, so they need one format whose text order
 * is time order.
 */
#include "commands/runtime/usage_projection.h"

#include <limits>

#include "util/text.h"

namespace zarvo::commands::runtime {

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_add_overflow(a, b, &out)) {
    // Two numbers overflow only when they have the same sign, so the sign of `b` alone tells which
    // limit was passed.
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

TokenUsageProjection add_usage(const TokenUsageProjection& a, const TokenUsageProjection& b) {
  auto sum = [](const std::optional<std::int64_t>& x, const std::optional<std::int64_t>& y) {
    // An absent counter counts as 0 and the result is always present: none plus none gives 0, not
    // none.
    return std::optional(saturating_add(x.value_or(0), y.value_or(0)));
  };
  return TokenUsageProjection{
      saturating_add(a.input_tokens, b.input_tokens),
      saturating_add(a.output_tokens, b.output_tokens),
      sum(a.uncached_input_tokens, b.uncached_input_tokens),
      sum(a.cache_creation_tokens, b.cache_creation_tokens),
      sum(a.cache_read_tokens, b.cache_read_tokens),
      sum(a.cached_tokens, b.cached_tokens),
  };
}

namespace {

bool any_positive(const TokenUsageProjection& u) {
  auto positive = [](const std::optional<std::int64_t>& n) { return n.value_or(0) > 0; };
  return u.input_tokens > 0 || u.output_tokens > 0 || positive(u.uncached_input_tokens) ||
         positive(u.cache_creation_tokens) || positive(u.cache_read_tokens) || positive(u.cached_tokens);
}

// Later finish, then later start, then greater id; a full tie keeps the later
// attempt in list order (hence >=).
bool finished_no_earlier(const AttemptUsage& a, const AttemptUsage& b) {
  // Both finish times are dereferenced unchecked, so callers pass finished attempts only.
  if (*a.finished_at != *b.finished_at) return *a.finished_at > *b.finished_at;
  if (a.started_at != b.started_at) return a.started_at > b.started_at;
  return a.id >= b.id;
}

}  // namespace

std::optional<RunUsageProjection> build_run_usage_projection(std::span<const AttemptUsage> attempts) {
  if (attempts.empty()) return std::nullopt;
  RunUsageProjection usage;
  usage.attempt_count = static_cast<std::int64_t>(attempts.size());
  const AttemptUsage* latest = nullptr;
  for (const auto& attempt : attempts) {
    usage.totals = add_usage(usage.totals, attempt.totals);
    // The finish test comes first because `finished_no_earlier` relies on it. `latest` points into
    // the caller's span, which is not changed here.
    if (attempt.finished_at && (!latest || finished_no_earlier(attempt, *latest))) latest = &attempt;
  }
  if (latest) {
    usage.latest_finished_at = latest->finished_at;
    usage.latest_attempt = latest->totals;
    // A last call with no counter above 0 is left out, whereas `latest_attempt` is set even when
    // all its counters are 0.
    if (any_positive(latest->last_call)) usage.latest_call = latest->last_call;
  }
  return usage;
}

std::optional<std::string> latest_run_model_id(const json::Json& config_snapshot) {
  if (!config_snapshot.is_object()) return std::nullopt;
  for (const char* key : {"model", "modelId", "model_id"}) {
    auto it = config_snapshot.find(key);
    if (it == config_snapshot.end() || !it->is_string()) continue;
    auto trimmed = util::trim_unicode(it->get_ref<const std::string&>());
    // The first key holding a string decides, even if blank: a blank "model" beside "modelId":
    // "m1" gives none, but a numeric "model" is skipped and gives "m1".
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  return std::nullopt;
}

void add_thread_usage_run(std::optional<ThreadUsageProjection>& thread, const ThreadUsageRun& run) {
  auto usage = build_run_usage_projection(run.attempts);
  // Returning before `emplace` keeps the thread empty until some run has an attempt.
  if (!usage) return;
  if (!thread) thread.emplace();
  thread->totals = add_usage(thread->totals, usage->totals);
  // The totals above already include this run; without a finished attempt it just cannot become
  // the latest.
  if (!usage->latest_finished_at) return;
  // Strictly later only: on equal times the run met first stays selected.
  if (thread->latest_completed_at && !(*usage->latest_finished_at > *thread->latest_completed_at)) return;
  // From here on the latest fields are replaced as a set, empty values included, so they all
  // describe the same run. Skipping an empty `latest_call` would keep the one of an earlier run.
  thread->latest_completed_run_id = std::string(run.run_id);
  thread->latest_attempt_run_id = std::string(run.run_id);
  thread->latest_completed_at = usage->latest_finished_at;
  thread->latest_attempt_at = usage->latest_finished_at;
  thread->latest_completed = usage->totals;
  thread->latest_run_totals = usage->totals;
  thread->latest_attempt = usage->latest_attempt;
  thread->latest_call = usage->latest_call;
  thread->latest_run_attempt_count = usage->attempt_count;
  thread->latest_run_model_id = run.config_snapshot ? latest_run_model_id(*run.config_snapshot) : std::nullopt;
}

std::optional<ThreadUsageProjection> build_thread_usage_projection(std::span<const ThreadUsageRun> runs) {
  std::optional<ThreadUsageProjection> thread;
  for (const auto& run : runs) add_thread_usage_run(thread, run);
  return thread;
}

}  // namespace zarvo::commands::runtime
