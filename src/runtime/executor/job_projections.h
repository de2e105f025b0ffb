#pragma once
// After a commit that changed what the page shows of a job's run, the page
// is told: the thread's view first (when the run has a thread), then the
// run's own and its ancestors'.
#include <expected>
#include <string>

#include "runtime/scheduler/scheduler_operations.h"

namespace zarvo::runtime::executor {

// The first emitter failure, as its text; the committed data stay.
std::expected<void, std::string> emit_job_projections(const scheduler::ClaimedJob& job);

}  // namespace zarvo::runtime::executor
