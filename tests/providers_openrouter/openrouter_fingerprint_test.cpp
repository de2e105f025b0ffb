/*
 * Checks how requests are fingerprinted per conversation, read back through titles in the
 * developer log. One log stays open for the whole test, and the order of calls matters, since each
 * verdict depends on what earlier calls with the same conversation id left behind.
 */
#include <gtest/gtest.h>

#include "commands/agent/providers/adapters/openrouter/openrouter_fingerprint.h"
#include "dev_logger/dev_log_test_support.h"

namespace zarvo::providers::openrouter {
namespace {

using json::Json;

// Selects by prefix, so drift notices come back among the request lines in the order logged.
std::vector<std::string> fingerprint_titles(const dev_logger::ScopedDevLog& log) {
  std::vector<std::string> out;
  for (const auto& e : log.entries())
    if (e->title.starts_with("[CACHE_FINGERPRINT]")) out.push_back(e->title);
  return out;
}

TEST(OpenRouterFingerprint, HitsAndDrift) {
  dev_logger::ScopedDevLog log;
  Json messages = Json::parse(R"([{"role":"system","content":"S"},{"role":"user","content":"a"},{"role":"user","content":"b"}])");
  Json tools = Json::array({Json{{"type", "function"}}});
  std::optional<std::string> system = "S";
  record_cache_fingerprint("conv-fp-1", "req-1", system, &tools, messages);
  record_cache_fingerprint("conv-fp-1", "req-2", system, &tools, messages);
  Json edited = messages;
  edited[1]["content"] = "changed";
  record_cache_fingerprint("conv-fp-1", "req-3", system, &tools, edited);
  // Messages match req-3, but dropping the tools is enough to lose the hit, and no drift line
  // follows.
  record_cache_fingerprint("conv-fp-1", "req-4", system, nullptr, edited);
  // Without a system prompt nothing is stored: the next request never hits.
  record_cache_fingerprint("conv-fp-2", "req-5", std::nullopt, nullptr, messages);
  record_cache_fingerprint("conv-fp-2", "req-6", std::nullopt, nullptr, messages);
  // The id is cut to eight characters, so conv-fp-1 and conv-fp-2 both print as conv-fp- and just
  // the request id tells the lines apart. The drift line comes after the req-3 line it belongs to.
  EXPECT_EQ(fingerprint_titles(log),
            (std::vector<std::string>{
                "[CACHE_FINGERPRINT] OpenRouter: conv=conv-fp- req=req-1 cache_hit_likely=false messages=3",
                "[CACHE_FINGERPRINT] OpenRouter: conv=conv-fp- req=req-2 cache_hit_likely=true messages=3",
                "[CACHE_FINGERPRINT] OpenRouter: conv=conv-fp- req=req-3 cache_hit_likely=false messages=3",
                "[CACHE_FINGERPRINT] MESSAGE DRIFT DETECTED at indices [1]",
                "[CACHE_FINGERPRINT] OpenRouter: conv=conv-fp- req=req-4 cache_hit_likely=false messages=3",
                "[CACHE_FINGERPRINT] OpenRouter: conv=conv-fp- req=req-5 cache_hit_likely=false messages=3",
                "[CACHE_FINGERPRINT] OpenRouter: conv=conv-fp- req=req-6 cache_hit_likely=false messages=3",
            }));
  // Turn-local context and no breakpoint: nothing is fingerprinted.
  record_cache_fingerprint("conv-fp-3", "req-7", system, nullptr,
                           Json::parse(R"([{"role":"user","content":"<current_user_context>x"}])"));
  EXPECT_TRUE(fingerprint_titles(log).back().ends_with("messages=0"));
}

}  // namespace
}  // namespace zarvo::providers::openrouter
