// The page follows a tool call of a run as it happens: its views are
// refreshed when the call starts and again when its result is stored, before
// the next model call.
#include <gtest/gtest.h>

#include <deque>

#include "claimed_job_fixture.h"
#include "runtime/executor/job_runner.h"
#include "runtime/streaming/streaming_output.h"

namespace zarvo::runtime::executor::testing {
namespace {

class ToolProgressTest : public ClaimedJobTest {
 protected:
  void SetUp() override {
    ClaimedJobTest::SetUp();
    exec(R"(UPDATE runs SET config_snapshot_json = '{"model": "gpt-4o"}')");
    // What the page would read at each refresh of the run's view.
    streaming::set_projection_emitters({nullptr, [this](const std::string&) -> std::optional<std::string> {
                                          seen_.push_back(text("SELECT COALESCE(MAX(status), 'none') FROM tool_executions") +
                                                          "/" + std::to_string(model_calls_));
                                          return std::nullopt;
                                        }});
  }
  void TearDown() override { streaming::set_projection_emitters({}); }

  std::vector<std::string> seen_;
  int model_calls_ = 0;
  framework::CancellationToken token_;
};

TEST_F(ToolProgressTest, ViewsAreRefreshedWhenACallStartsAndWhenItsResultIsStored) {
  JobRunnerSteps s;
  s.provider_turn = [this](const store::RunRecord&, const framework::CancellationToken&)
      -> std::expected<ProviderTurnResult, std::string> {
    ProviderTurnResult r;
    if (++model_calls_ == 1) {
      r.tool_calls = true;
      r.message.content.push_back(providers::ToolCallPart{"call_1", "zarvo_fs_read", json::Json::object(), {}});
    } else {
      r.message.content.push_back(providers::TextPart{"done", std::nullopt});
    }
    return r;
  };
  s.servers = [](std::string_view) -> std::optional<std::string> { return std::string("zarvo"); };
  s.auto_approved = [](std::string_view, const store::ToolExecutionRecord&) { return true; };
  s.run_tool = [](const store::ToolExecutionRecord&, std::string_view, bool, const framework::CancellationToken&) {
    return ToolRunResult{json::Json{{"content", "text"}}, false};
  };
  auto done = run_job(job_, token_, s);
  ASSERT_TRUE(done.has_value()) << done.error();
  // Every refresh the job made between the two model calls, in order.
  std::vector<std::string> between;
  for (const auto& refresh : seen_) {
    if (refresh.ends_with("/1")) between.push_back(refresh);
  }
  EXPECT_EQ(between, (std::vector<std::string>{"running/1", "completed/1"}));
}

}  // namespace
}  // namespace zarvo::runtime::executor::testing
