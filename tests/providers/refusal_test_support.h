#pragma once
// A refusal that asks for a wait, and what every adapter must keep of it.
#include <gtest/gtest.h>

#include <string>

#include "commands/agent/providers/model_provider.h"
#include "commands/agent/providers/provider_error.h"
#include "support/fake_http_server.h"

namespace zarvo::providers {

// A 429 with `body` that asks for two seconds of quiet.
inline testing::ScriptedResponse rate_limit_asking_for_a_wait(const std::string& body) {
  auto refused = testing::ScriptedResponse::json(429, body);
  refused.headers = {{"Retry-After", "2"}};
  return refused;
}

// The call failed as a rate limit that keeps the refusing status and the
// wait asked for: the run's retry is decided on them, not on the wording.
inline void expect_rate_limit_with_its_wait(const ProviderResult& result, const std::string& context) {
  ASSERT_FALSE(result) << context;
  ASSERT_TRUE(result.error().error) << context << ": " << result.error().message;
  EXPECT_EQ(result.error().error->kind, ProviderErrorKind::RateLimited) << context;
  EXPECT_EQ(result.error().error->status, 429) << context;
  EXPECT_EQ(result.error().error->retry_after_ms, 2000) << context;
}

}  // namespace zarvo::providers
