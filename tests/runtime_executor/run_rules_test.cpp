// The executor's pure decisions: settling an attempt, choosing the provider,
// the run's thread, the imposed OS hardening and the turn limit.
#include <gtest/gtest.h>

#include "runtime/executor/run_rules.h"

namespace zarvo::runtime::executor {
namespace {

using commands::ai::ProviderKind;

TEST(RunRulesTest, MentionsCancellationLowersOnlyAsciiCapitals) {
  EXPECT_TRUE(mentions_cancellation("request CANCELED by user"));
  EXPECT_TRUE(mentions_cancellation("Run cancelled during execution."));
  EXPECT_FALSE(mentions_cancellation("provider timed out"));
  EXPECT_FALSE(mentions_cancellation("cancel"));
}

TEST(RunRulesTest, SettlementFollowsTheStatusReadAfterTheJob) {
  struct Case {
    std::string_view status;
    bool pending;
    std::string_view error;
    AttemptSettlement expected;
  };
  const Case cases[] = {
      {"failed", false, "boom", AttemptSettlement::Nothing},
      {"completed", false, "boom", AttemptSettlement::Nothing},
      {"cancelled", true, "boom", AttemptSettlement::Nothing},
      {"cancelling", true, "timeout", AttemptSettlement::Cancelled},
      {"running", false, "stream CANCELED", AttemptSettlement::Cancelled},
      {"running", false, "timeout after 30 s", AttemptSettlement::Failed},
      {"pending", false, "runtime executor crashed while processing the attempt: x", AttemptSettlement::Failed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settle_failed_attempt(c.status, c.pending, c.error), c.expected) << c.status << " / " << c.error;
  }
}

TEST(RunRulesTest, OnlyThreeFinishReasonsStopATurn) {
  auto with = [](std::optional<std::string> reason) {
    store::AttemptTokenUsage usage;
    usage.finish_reason = std::move(reason);
    return std::optional(usage);
  };
  EXPECT_EQ(finish_reason_failure_text(with("error")), "Response stopped because the provider reported an error.");
  EXPECT_EQ(finish_reason_failure_text(with("content_filter")),
            "Response stopped because the provider content filter blocked completion.");
  auto length = finish_reason_failure_text(with("length"));
  ASSERT_TRUE(length);
  EXPECT_EQ(*length,
            "Response stopped because it reached the model output token limit before completion. The partial "
            "response was not finalized. Increase max output tokens or ask for a smaller result, then retry.");
  for (const char* fine : {"stop", "tool_calls", "Length", "other"}) {
    EXPECT_FALSE(finish_reason_failure_text(with(fine))) << fine;
  }
  EXPECT_FALSE(finish_reason_failure_text(with(std::nullopt)));
  EXPECT_FALSE(finish_reason_failure_text(std::nullopt));
}

TEST(RunRulesTest, InferProviderKind) {
  struct Case {
    const char* snapshot;
    std::optional<ProviderKind> expected;
  };
  const Case cases[] = {
      {R"({"providerKind": "OpenAI", "provider": "openai", "model": "gpt-4o"})", std::nullopt},
      {R"({"provider": "", "model": "gpt-4o"})", std::nullopt},
      {R"({"mode": "openrouter", "model": "x"})", ProviderKind::Custom},
      {R"({"model": "claude-x", "settings": {"connectionId": "c1"}})", ProviderKind::Custom},
      {R"({"model": "groq:llama-3"})", ProviderKind::Groq},
      {R"({"model": "grok-4"})", ProviderKind::XAI},
      {R"({"model": "llama-3"})", std::nullopt},
      {R"({"model": "Claude-sonnet"})", ProviderKind::Anthropic},
      {R"({"model": "mistral:gpt-ish"})", ProviderKind::OpenAI},
      // The OpenRouter key must go to the custom connection, never to the
      // Anthropic adapter because the model's name mentions its family.
      {R"({"model": "openrouter:anthropic/claude-3.5"})", ProviderKind::Custom},
      {R"({"model": "OpenRouter:anthropic/claude-3.5"})", ProviderKind::Custom},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(infer_provider_kind(json::Json::parse(c.snapshot)), c.expected) << c.snapshot;
  }
}

TEST(RunRulesTest, BlankThreadIdNamesNoThread) {
  EXPECT_EQ(run_thread_id(std::nullopt), std::nullopt);
  EXPECT_EQ(run_thread_id(std::string("")), std::nullopt);
  EXPECT_EQ(run_thread_id(std::string(" \t")), std::nullopt);
  EXPECT_EQ(run_thread_id(std::string("thread_1")), "thread_1");
}

TEST(RunRulesTest, RequiredHardeningIsNeverLowered) {
  EXPECT_EQ(imposed_os_hardening("required"), "required");
  EXPECT_EQ(imposed_os_hardening("off"), "best_effort");
  EXPECT_EQ(imposed_os_hardening("best_effort"), "best_effort");
  EXPECT_EQ(imposed_os_hardening(""), "best_effort");
}

TEST(RunRulesTest, StepLimitOnlyWhenSet) {
  EXPECT_FALSE(step_limit_reached(500, std::nullopt));
  EXPECT_FALSE(step_limit_reached(500, 0u));
  EXPECT_FALSE(step_limit_reached(2, 3u));
  EXPECT_TRUE(step_limit_reached(3, 3u));
  EXPECT_TRUE(step_limit_reached(4, 3u));
}

// Everything of an answer that is stored, shown and sent back with the
// thread counts toward its text bound: a tool call's name as much as its
// arguments (a name of megabytes names no tool, yet is echoed in every later
// request of the thread).
TEST(RunRulesTest, AnAnswersTextBoundCountsToolNamesAndArguments) {
  using providers::TextPart;
  using providers::ToolCallPart;
  const std::string half(MAX_ANSWER_TEXT_BYTES / 2, 'n');
  struct Case {
    const char* name;
    std::vector<providers::ContentPart> answer;
    bool past;
  };
  const std::vector<Case> cases = {
      {"a name past the bound", {ToolCallPart{"c1", half + half + "n", json::Json::object(), std::nullopt}}, true},
      {"names of two calls", {ToolCallPart{"c1", half, {}, std::nullopt}, ToolCallPart{"c2", half, {}, std::nullopt}},
       true},
      {"a name and text", {TextPart{half, std::nullopt}, ToolCallPart{"c1", half, {}, std::nullopt}}, true},
      {"arguments", {ToolCallPart{"c1", "lookup", json::Json{{"q", half + half}}, std::nullopt}}, true},
      {"under the bound", {TextPart{half, std::nullopt}, ToolCallPart{"c1", "lookup", {{"q", "x"}}, std::nullopt}},
       false},
  };
  for (const auto& c : cases) {
    const auto text = answer_past_text_bound(c.answer);
    if (c.past) {
      EXPECT_EQ(text, answer_too_large_text()) << c.name;
    } else {
      EXPECT_FALSE(text) << c.name;
    }
  }
}

}  // namespace
}  // namespace zarvo::runtime::executor
