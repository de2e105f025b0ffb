#pragma once
// The remote action of a run as the job runner calls it with the model's
// final answer: the run's history gives the conversation and the attachments
// sent along, and a rephrasing asks the run's own model.
#include "framework/app_handle.h"
#include "runtime/executor/job_runner.h"

namespace zarvo::runtime::executor {

decltype(JobRunnerSteps::remote_action) make_remote_action(const framework::AppHandle& app, const ClaimedJob& job);

}  // namespace zarvo::runtime::executor
