#pragma once
// The user's ways to continue work: resuming a thread whose runs start-up
// recovery paused, and retrying a run that failed or was cancelled.
#include <optional>
#include <string>
#include <vector>

#include "runtime/scheduler/runtime_frame.h"

namespace zarvo::runtime::scheduler {

struct ResumeThreadResult {
  std::string thread_id;
  std::vector<std::string> resumed_run_ids;  // one per resumed job
  std::vector<std::string> resumed_job_ids;
};
std::string to_json_text(const ResumeThreadResult& result);

// Every paused job of a paused run of the thread (its thread or its
// conversation id) goes back on the queue, and its run to "pending".
OpResult<ResumeThreadResult> runtime_resume_thread(const std::string& thread_id);

struct RetryRunResult {
  std::string run_id;
  std::string job_id;
  std::string status;
  std::string mode;
};
std::string to_json_text(const RetryRunResult& result);

// A failed or cancelled run gets a new "start_interaction" job chained to
// its latest one and goes back to "pending" with its outcome cleared.
// `mode` is "restart" (the default) or "resume".
OpResult<RetryRunResult> runtime_retry_run(const std::string& run_id, const std::optional<std::string>& mode);

}  // namespace zarvo::runtime::scheduler
