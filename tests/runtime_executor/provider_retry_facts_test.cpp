// What a failed model call's structured error says about a retry: its kind
// decides, then its status; the wording of its message never does (a quota
// its parsed type or code names, and an overload's status, come first).
#include <gtest/gtest.h>

#include "runtime/executor/provider_failure.h"
#include "runtime/finalize/failure_classification.h"

namespace zarvo::runtime::executor {
namespace {

using finalize::RetryClassification;
using providers::ProviderError;
using providers::ProviderErrorKind;

ProviderError error_of(std::string message, ProviderErrorKind kind, std::optional<int> status = std::nullopt,
                       std::optional<std::int64_t> retry_after_ms = std::nullopt) {
  ProviderError e;
  e.message = std::move(message);
  e.kind = kind;
  e.status = status;
  e.retry_after_ms = retry_after_ms;
  return e;
}

TEST(ProviderRetryFacts, KindThenStatusDecideNeverTheMessage) {
  struct Case {
    const char* name;
    ProviderError error;
    std::optional<RetryClassification> expected;  // none: the text decides
  };
  // An OpenAI-style error object whose type (or code) names the quota: as
  // its status was 200, no kind was made of it.
  ProviderError spent = error_of("Provider returned an error: insufficient_quota", ProviderErrorKind::Unknown, 200);
  spent.details = json::Json{{"reason", "openai_error"}, {"type", "insufficient_quota"}};
  ProviderError spent_as_server = error_of("Service unavailable", ProviderErrorKind::Server, 503);
  spent_as_server.details = json::Json{{"reason", "server"}, {"code", "insufficient_quota"}};
  ProviderError fair_use = error_of("Fair usage limit reached for Unlimited plan", ProviderErrorKind::RateLimited, 403);
  fair_use.details = json::Json{{"reason", "unlimited_plan_fair_use"}};
  const Case cases[] = {
      {"server error with an odd text", error_of("boom internal failure", ProviderErrorKind::Server, 500),
       RetryClassification::Transient},
      {"rate limit worded otherwise", error_of("Too many tokens per minute", ProviderErrorKind::RateLimited, 429),
       RetryClassification::RateLimited},
      {"transport", error_of("The connection was interrupted.", ProviderErrorKind::Transport),
       RetryClassification::Transient},
      {"timeout", error_of("The provider went silent.", ProviderErrorKind::Timeout), RetryClassification::Transient},
      {"offline", error_of("You appear to be offline.", ProviderErrorKind::Offline), RetryClassification::Transient},
      {"quota reads as authentication", error_of("Rate limit: quota", ProviderErrorKind::Authentication, 429),
       RetryClassification::Terminal},
      {"bad request that says try again", error_of("try again later", ProviderErrorKind::InvalidRequest, 400),
       RetryClassification::Terminal},
      {"plan limit", fair_use, RetryClassification::Terminal},
      {"quota named by the parsed error", spent, RetryClassification::Terminal},
      {"quota named by a server error's code", spent_as_server, RetryClassification::Terminal},
      {"overloaded, read as a server error", error_of("Service temporarily overloaded: m", ProviderErrorKind::Server, 529),
       RetryClassification::RateLimited},
      {"429 read as a server error", error_of("busy", ProviderErrorKind::Server, 429), RetryClassification::RateLimited},
      {"authentication refused with 429", error_of("bad key", ProviderErrorKind::Authentication, 429),
       RetryClassification::Terminal},
      {"unknown kind, 502", error_of("Bad gateway", ProviderErrorKind::Unknown, 502), RetryClassification::Transient},
      {"unknown kind, 529", error_of("overloaded", ProviderErrorKind::Unknown, 529), RetryClassification::RateLimited},
      {"unknown kind, 404", error_of("rate limit", ProviderErrorKind::Unknown, 404), RetryClassification::Terminal},
      {"unknown kind, no status", error_of("rate limit", ProviderErrorKind::Unknown), std::nullopt},
  };
  for (const auto& c : cases) {
    auto facts = provider_retry_facts(c.error);
    ASSERT_EQ(facts.has_value(), c.expected.has_value()) << c.name;
    if (facts) {
      EXPECT_EQ(facts->classification, *c.expected) << c.name;
    }
  }
  // An overloaded provider is asked again after the rate limit's 15 s, not
  // the 2 s of a passing fault.
  auto overloaded = provider_retry_facts(error_of("overloaded", ProviderErrorKind::Server, 529));
  ASSERT_TRUE(overloaded);
  EXPECT_EQ(finalize::plan_automatic_retry("start_interaction", 1, "", 0.0, overloaded).delay_ms, 15000);
  auto waited = provider_retry_facts(error_of("slow down", ProviderErrorKind::RateLimited, 429, 3000));
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->retry_after_ms, 3000);
}

}  // namespace
}  // namespace zarvo::runtime::executor
