#pragma once
// A claimed job run through the job loop with a scripted model: each
// provider turn plays the next result queued in `script_`.
#include <deque>
#include <expected>
#include <optional>
#include <string>

#include "claimed_job_fixture.h"
#include "runtime/executor/job_runner.h"

namespace zarvo::runtime::executor::testing {

// A turn whose only part is text: the model's final answer.
ProviderTurnResult answer(std::string text);
// A turn that calls one tool.
ProviderTurnResult tool_call(std::string id, std::string name, json::Json args = json::Json{{"q", 1}});

class ScriptedJobTest : public ClaimedJobTest {
 public:
  // Replaces the configuration frozen with the claimed run.
  void snapshot(const std::string& json);
  // The next scripted turn; an error once the script ran out.
  std::expected<ProviderTurnResult, std::string> next_turn();
  // Claims the next queued job as worker "w2"; with `kind`, checks the job
  // is of that kind. Records a failure and returns nothing otherwise.
  std::optional<scheduler::ClaimedJob> claim_next(const std::optional<std::string>& kind = std::nullopt);
  // Claims the "resume_wait" job a resolved wait queued and runs it.
  std::expected<void, std::string> run_resumed(const JobRunnerSteps& steps);

  std::deque<ProviderTurnResult> script_;
  framework::CancellationToken token_;
};

}  // namespace zarvo::runtime::executor::testing
