#pragma once
// Whether a failed job is worth an automatic retry, read from the error text
// that ended it.
#include <cstdint>
#include <optional>
#include <string_view>

#include "json/json.h"

namespace zarvo::runtime::finalize {

enum class RetryClassification { Transient, RateLimited, Terminal };

std::string_view retry_classification_name(RetryClassification classification);

// First matching phrase group wins; a text that names none is terminal.
RetryClassification classify_runtime_failure(std::string_view error_text);
// Whether the text names a spent quota or an unpaid bill (ASCII case aside):
// the failures no retry can mend, whatever else the text says.
bool names_billing_or_quota(std::string_view error_text);

inline constexpr std::int64_t MAX_AUTOMATIC_ATTEMPTS = 3;

struct RetryPlan {
  RetryClassification classification = RetryClassification::Terminal;
  std::int64_t attempt = 1;  // the failed attempt's number
  std::int64_t max_attempts = MAX_AUTOMATIC_ATTEMPTS;
  bool retry = false;
  std::int64_t delay_ms = 0;
};

// What a model call's structured error says about asking again: its class,
// and the wait the service asked for. When known it decides in place of the
// error's text, whose wording varies from service to service.
struct ProviderRetryFacts {
  RetryClassification classification = RetryClassification::Terminal;
  std::optional<std::int64_t> retry_after_ms;
};

// The shortest wait before an automatic retry, whatever the service asked.
inline constexpr std::int64_t MIN_RETRY_DELAY_MS = 1000;

// The failed job's attempt number from its reason: the "attempt" of an
// automatic retry reason, else 1.
std::int64_t automatic_retry_attempt(const std::optional<json::Json>& reason);
// `jitter` is a fraction in [0, 1); the caller draws it. With `facts`, their
// class decides, and a wait the service asked for replaces the drawn delay,
// held between `MIN_RETRY_DELAY_MS` and the longest delay of that attempt's
// backoff.
RetryPlan plan_automatic_retry(std::string_view job_kind, std::int64_t attempt, std::string_view error_text,
                               double jitter, const std::optional<ProviderRetryFacts>& facts = std::nullopt);

}  // namespace zarvo::runtime::finalize
