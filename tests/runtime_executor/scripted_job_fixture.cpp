#include "scripted_job_fixture.h"

#include "runtime/scheduler/scheduler_operations.h"

namespace zarvo::runtime::executor::testing {

ProviderTurnResult answer(std::string text) {
  ProviderTurnResult r;
  r.message.content.push_back(providers::TextPart{std::move(text), std::nullopt});
  return r;
}

ProviderTurnResult tool_call(std::string id, std::string name, json::Json args) {
  ProviderTurnResult r;
  r.tool_calls = true;
  r.message.content.push_back(providers::ToolCallPart{std::move(id), std::move(name), std::move(args), {}});
  return r;
}

void ScriptedJobTest::snapshot(const std::string& json) {
  exec("UPDATE runs SET config_snapshot_json = '" + json + "'");
}

std::expected<ProviderTurnResult, std::string> ScriptedJobTest::next_turn() {
  if (script_.empty()) return std::unexpected(std::string("script exhausted"));
  auto next = script_.front();
  script_.pop_front();
  return next;
}

std::optional<scheduler::ClaimedJob> ScriptedJobTest::claim_next(const std::optional<std::string>& kind) {
  auto claimed = scheduler::claim_next_job(scheduler::ClaimNextJobInput{"w2", std::nullopt, std::nullopt});
  if (!claimed) {
    ADD_FAILURE() << claimed.error();
    return std::nullopt;
  }
  if (!*claimed) {
    ADD_FAILURE() << "no job queued";
    return std::nullopt;
  }
  if (kind && (*claimed)->kind != *kind) {
    ADD_FAILURE() << "claimed a " << (*claimed)->kind << " job, expected " << *kind;
    return std::nullopt;
  }
  return **claimed;
}

std::expected<void, std::string> ScriptedJobTest::run_resumed(const JobRunnerSteps& steps) {
  auto claimed = claim_next("resume_wait");
  if (!claimed) return std::unexpected(std::string("no resume job"));
  return run_job(*claimed, token_, steps);
}

}  // namespace zarvo::runtime::executor::testing
