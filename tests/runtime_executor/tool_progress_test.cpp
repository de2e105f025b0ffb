// The page follows a tool call of a run as it happens: its views are
// refreshed when the call starts and again when its result is stored, before
// the next model call; an answer of many calls does not send the whole views
// once per call.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <vector>

#include "claimed_job_fixture.h"
#include "runtime/executor/job_runner.h"
#include "runtime/streaming/delay_queue.h"
#include "runtime/streaming/streaming_output.h"

namespace zarvo::runtime::executor::testing {
namespace {

class ToolProgressTest : public ClaimedJobTest {
 protected:
  void SetUp() override {
    ClaimedJobTest::SetUp();
    exec(R"(UPDATE runs SET config_snapshot_json = '{"model": "gpt-4o"}')");
    // Delayed refreshes wait until the test lets time pass (`let_time_pass`).
    streaming::set_delay_runner([this](std::chrono::milliseconds, std::function<void()> task) {
      std::lock_guard lock(held_mutex_);
      held_.push_back(std::move(task));
    });
    // What the page would read at each refresh of the run's view, and how
    // many refreshes sent the whole thread or run.
    auto record = [this](int* whole) {
      return [this, whole](const std::string&) -> std::optional<std::string> {
        if (whole) ++*whole;
        seen_.push_back(text("SELECT COALESCE(MAX(status), 'none') FROM tool_executions") + "/" +
                        std::to_string(model_calls_));
        return std::nullopt;
      };
    };
    streaming::ProjectionEmitters emitters;
    emitters.emit_thread = [this](const std::string&) -> std::optional<std::string> {
      ++whole_threads_;
      return std::nullopt;
    };
    emitters.emit_run = record(&whole_runs_);
    emitters.stream_thread = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    emitters.stream_run = record(nullptr);
    streaming::set_projection_emitters(std::move(emitters));
  }
  void TearDown() override {
    streaming::set_projection_emitters({});
    streaming::set_delay_runner({});
  }

  void let_time_pass() {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(held_mutex_);
      due.swap(held_);
    }
    for (auto& task : due) task();
  }

  // The first model call asks for `calls` tools, the second answers.
  JobRunnerSteps steps(int calls, bool slow_tools) {
    JobRunnerSteps s;
    s.provider_turn = [this, calls](const store::RunRecord&, const framework::CancellationToken&)
        -> std::expected<ProviderTurnResult, std::string> {
      let_time_pass();  // the model takes its time to answer
      ProviderTurnResult r;
      if (++model_calls_ == 1) {
        r.tool_calls = true;
        for (int i = 0; i < calls; ++i) {
          r.message.content.push_back(
              providers::ToolCallPart{"call_" + std::to_string(i), "zarvo_fs_read", json::Json::object(), {}});
        }
      } else {
        r.message.content.push_back(providers::TextPart{"done", std::nullopt});
      }
      return r;
    };
    s.servers = [](std::string_view) -> std::optional<std::string> { return std::string("zarvo"); };
    s.auto_approved = [](std::string_view, const store::ToolExecutionRecord&) { return true; };
    s.run_tool = [this, slow_tools](const store::ToolExecutionRecord&, std::string_view, bool,
                                    const framework::CancellationToken&) {
      if (slow_tools) let_time_pass();
      return ToolRunResult{json::Json{{"content", "text"}}, false};
    };
    return s;
  }

  std::mutex held_mutex_;
  std::vector<std::function<void()>> held_;
  std::vector<std::string> seen_;
  int model_calls_ = 0;
  int whole_threads_ = 0;
  int whole_runs_ = 0;
  framework::CancellationToken token_;
};

TEST_F(ToolProgressTest, ViewsAreRefreshedWhenACallStartsAndWhenItsResultIsStored) {
  auto done = run_job(job_, token_, steps(1, true));
  ASSERT_TRUE(done.has_value()) << done.error();
  // Every refresh the job made between the two model calls, in order.
  std::vector<std::string> between;
  for (const auto& refresh : seen_) {
    if (refresh.ends_with("/1")) between.push_back(refresh);
  }
  EXPECT_EQ(between, (std::vector<std::string>{"running/1", "completed/1"}));
}

// The whole views go out at the run's commits, not once per call: a few for
// an answer of hundreds of calls as for one of three, and the last refresh the
// page gets shows the finished run.
struct ManyCalls {
  int calls;
  bool slow_tools;  // the delayed refreshes fall due while each tool runs
};

class ManyCallsTest : public ToolProgressTest, public ::testing::WithParamInterface<ManyCalls> {};

TEST_P(ManyCallsTest, AnAnswerOfManyCallsSendsTheWholeViewsOnlyAtTheRunsCommits) {
  const auto [calls, slow_tools] = GetParam();
  auto done = run_job(job_, token_, steps(calls, slow_tools));
  ASSERT_TRUE(done.has_value()) << done.error();
  ASSERT_EQ(count("SELECT COUNT(*) FROM tool_executions WHERE status = 'completed'"), calls);
  EXPECT_LE(whole_threads_, 2);
  EXPECT_LE(whole_runs_, 2);
  ASSERT_FALSE(seen_.empty());
  EXPECT_EQ(seen_.back(), "completed/2");
}

INSTANTIATE_TEST_SUITE_P(Answers, ManyCallsTest,
                         ::testing::Values(ManyCalls{3, true}, ManyCalls{300, false}, ManyCalls{300, true}));

}  // namespace
}  // namespace zarvo::runtime::executor::testing
