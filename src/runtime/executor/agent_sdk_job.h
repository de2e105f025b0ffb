#pragma once
// The job of a run answered by the Codex agent, as the job runner calls it:
// the shared app-server client, the run's folders, and the resolved wait of a
// "resume_wait" job as the approval the turn answers.
#include "framework/app_handle.h"
#include "runtime/executor/job_runner.h"

namespace zarvo::runtime::executor {

decltype(JobRunnerSteps::agent_sdk_turn) make_agent_sdk_turn(const framework::AppHandle& app, const ClaimedJob& job);

}  // namespace zarvo::runtime::executor
