#pragma once
// The executor the scheduler's lanes hand claimed jobs to: the job runner
// with the real model call, the run's tool catalogue and the settings stores
// of the application data folder.
#include "framework/app_handle.h"
#include "runtime/executor/job_runner.h"

namespace zarvo::runtime::executor {

// The runner's steps for one claimed job of the application.
JobRunnerSteps application_job_runner_steps(const framework::AppHandle& app, const ClaimedJob& job);

// Installs the executor into the scheduler; `app` must outlive the lanes.
void install_runtime_executor(const framework::AppHandle& app);

}  // namespace zarvo::runtime::executor
