/*
 * Decides from an error's text whether a failed job is worth retrying, and how long to wait first.
 * The text is lowered once and then tested against phrase groups, where the first matching group
 * wins, so the order of the groups is part of the behaviour. plan_automatic_retry combines that
 * class, or one supplied by the provider, with the job kind and attempt number. Nothing is stored
 * between calls: the attempt number is read back from the job's reason.
 */
#include "runtime/finalize/failure_classification.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <string>

namespace zarvo::runtime::finalize {

namespace {

using C = RetryClassification;

// A plain substring search. The callers pass lowered text, so each phrase must be written in lower
// case or it can never match.
bool contains_any(const std::string& text, std::initializer_list<std::string_view> phrases) {
  return std::ranges::any_of(phrases, [&](std::string_view p) { return text.find(p) != std::string::npos; });
}

}  // namespace

std::string_view retry_classification_name(RetryClassification classification) {
  switch (classification) {
    case C::Transient: return "transient";
    case C::RateLimited: return "rate_limited";
    case C::Terminal: break;
  }
  return "terminal";
}

namespace {

// Only A to Z change, independent of the locale: 'Q' (81) becomes 'q' (113). Bytes of multi-byte
// UTF-8 characters stay as they are.
std::string ascii_lowered(std::string_view error_text) {
  std::string text(error_text);
  std::ranges::transform(text, text.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return text;
}

bool billing_or_quota_phrase(const std::string& text) {
  return contains_any(text, {"unlimited_plan_fair_use", "fair usage limit reached", "key limit exceeded",
                             "monthly limit reached", "insufficient_quota", "insufficient quota",
                             "insufficient credits", "insufficient_credits", "credits exhausted",
                             "exceeded your current quota", "credit balance is too low", "billing",
                             "payment required", R"("error_code":"402")", R"("code":402)", "status=402", "(402)",
                             "402 payment required", "quota"});
}

}  // namespace

bool names_billing_or_quota(std::string_view error_text) { return billing_or_quota_phrase(ascii_lowered(error_text)); }

RetryClassification classify_runtime_failure(std::string_view error_text) {
  const std::string text = ascii_lowered(error_text);
  // Comes first because such errors often carry a rate limit status too: "status=429,
  // insufficient_quota" must end as terminal, since waiting a few seconds does not restore a
  // quota.
  if (billing_or_quota_phrase(text)) return C::Terminal;
  static constexpr std::pair<std::string_view, C> KINDS[] = {
      {"authentication", C::Terminal}, {"invalid_request", C::Terminal}, {"cancelled", C::Terminal},
      {"rate_limited", C::RateLimited}, {"server", C::Transient},        {"transport", C::Transient},
      {"timeout", C::Transient},        {"offline", C::Transient}};
  // A structured kind or reason outranks the loose phrases below, so "kind":"server" is transient
  // even beside "status=400". The match needs compact JSON without a space after the colon. If
  // several kinds occur, the earlier table entry wins, terminal ones first.
  for (const auto& [kind, cls] : KINDS) {
    if (text.find(fmt::format(R"("kind":"{}")", kind)) != std::string::npos ||
        text.find(fmt::format(R"("reason":"{}")", kind)) != std::string::npos) {
      return cls;
    }
  }
  // Tested before the retryable groups, because a refusal may also contain softer words: "403
  // forbidden, try again" stays terminal.
  if (contains_any(text, {R"("kind":"authentication")", R"("reason":"authentication")",
                          "missing authentication header", R"("error_code":"401")", R"("code":401)", "status=401",
                          "401 unauthorized", "invalid_api_key", "invalid api key", "api key not valid",
                          "incorrect api key", "expired anthropic api key", "permission denied", "access denied",
                          "access forbidden", R"("error_code":"403")", R"("code":403)", "status=403", "(403)",
                          "403 forbidden", "status 401", "status 403"}) ||
      contains_any(text, {"(401)", "invalid request:", "invalid_request_error", R"("kind":"invalid_request")",
                          R"("reason":"invalid_request")"}) ||
      contains_any(text, {"reached the model output token limit", "provider content filter blocked completion"}) ||
      contains_any(text, {"content policy violation", "provider reported an error", "only https urls are supported",
                          "context_length_exceeded", "context too long", "maximum context length",
                          "the provider rejected the request", R"("error_code":"400")", R"("code":400)",
                          "status=400", "400 bad request", "model not found", R"("error_code":"404")",
                          R"("code":404)", "status=404", "404 not found"})) {
    return C::Terminal;
  }
  // Must precede the transient group: "rate limit reached, try again" fits both, and only this
  // class gets the longer base delay.
  if (contains_any(text, {"too many concurrent requests", "too many requests", "rate limit", "rate_limit",
                          R"("kind":"rate_limited")", R"("reason":"rate_limited")", R"("error_code":"429")",
                          R"("code":429)", "status=429", "http 429", "overloaded", R"("code":529)", "status=529"})) {
    return C::RateLimited;
  }
  if (contains_any(text, {"server error", "server had an error", "internal server error",
                          "service is currently unavailable", "service unavailable", "temporarily unavailable",
                          "try again", "timeout", "timed out", "connection was interrupted", "connection reset",
                          "connection closed", "connection error", "stream ended unexpectedly",
                          "dropped before the response finished", "appear to be offline", "network error",
                          R"("error_code":"500")", R"("code":500)", "status=500", "(500)", "http 500",
                          R"("code":502)", "status=502", "(502)", R"("code":503)", "status=503", "(503)",
                          R"("code":504)", "status=504", "(504)"})) {
    return C::Transient;
  }
  // Unrecognised errors are not retried.
  return C::Terminal;
}

// Anything but a well-formed automatic reason counts as the first attempt, so a job started
// another way gets the full number of retries. {"trigger":"automatic","attempt":2} gives 2; zero
// and negative numbers give 1.
std::int64_t automatic_retry_attempt(const std::optional<json::Json>& reason) {
  if (!reason || !reason->is_object()) return 1;
  auto trigger = reason->find("trigger");
  auto attempt = reason->find("attempt");
  if (trigger == reason->end() || *trigger != "automatic" || attempt == reason->end()) return 1;
  if (!attempt->is_number_integer()) return 1;
  auto n = attempt->get<std::int64_t>();
  return n >= 1 ? n : 1;
}

RetryPlan plan_automatic_retry(std::string_view job_kind, std::int64_t attempt, std::string_view error_text,
                               double jitter, const std::optional<ProviderRetryFacts>& facts) {
  RetryPlan plan;
  plan.attempt = std::max<std::int64_t>(attempt, 1);
  // The provider's own facts replace the text analysis completely; `error_text` is then not looked
  // at.
  plan.classification = facts ? facts->classification : classify_runtime_failure(error_text);
  // Attempts 1 and 2 may be followed by another, attempt 3 may not. The delay below is computed
  // even when `retry` is false, so callers must look at `retry` first.
  plan.retry = (job_kind == "start_interaction" || job_kind == "resume_wait") && plan.attempt <= 2 &&
               plan.classification != C::Terminal;
  const std::int64_t base = plan.classification == C::RateLimited ? 15000 : 2000;
  // The cap keeps the shift within 64 bits for any attempt number: 15000 shifted by 40 still fits.
  const std::int64_t shift = std::min<std::int64_t>(plan.attempt - 1, 40);
  const std::int64_t m = base << shift;
  // NaN is replaced first because clamp would let it through to the rounding.
  const double r = std::clamp(std::isnan(jitter) ? 0.0 : jitter, 0.0, 1.0);
  // Jitter adds up to half of the delay. Attempt 2 of a rate-limited job has m = 30000; with
  // jitter 0.5 the extra is 7500 and the wait is 37500 ms.
  const auto extra = static_cast<std::int64_t>(std::llround(r * static_cast<double>(m) * 0.5));
  plan.delay_ms = m + extra;
  if (facts && facts->retry_after_ms) {
    // The provider's wait replaces the jittered one but is held to the same ceiling: with m =
    // 30000, a request for 60000 becomes 45000. The smallest ceiling is 3000, so
    // MIN_RETRY_DELAY_MS must not exceed that, or clamp's bounds would cross.
    plan.delay_ms = std::clamp(*facts->retry_after_ms, MIN_RETRY_DELAY_MS, m + m / 2);
  }
  return plan;
}

}  // namespace zarvo::runtime::finalize
