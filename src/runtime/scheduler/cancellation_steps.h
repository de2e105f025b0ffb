#pragma once
// The steps that wind up a run's open work inside the caller's transaction:
// shared by the user's cancel, the reclaim and recovery of a run that was
// being cancelled, and the stuck-cancelling reaper.
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "runtime/scheduler/runtime_frame.h"
#include "runtime/store/run_waits.h"
#include "runtime/store/runs.h"
#include "runtime/store/tool_executions.h"

namespace zarvo::runtime::scheduler {

struct CancelledWork {
  std::vector<store::RunWaitRecord> waits;
  std::vector<store::ToolExecutionRecord> tools;
  std::vector<std::string> joined_children;
  store::RunRecord run;  // as stored at the end of the steps
};

struct CancelTexts {
  json::Json record;               // stored as the result of jobs and waits, and the run's result
  json::Json event_reason;         // the "reason" of every event
  std::string tool_error;          // the error text of the cancelled tool executions
  std::string synthetic_result;    // the answer written for unanswered tool calls
};

// {"code": "cancelled", "message": reason}.
json::Json cancellation_record(const std::string& reason);
CancelTexts user_cancel_texts(const std::string& reason);

// Pending waits, active tool executions and open jobs end "cancelled" (their
// dependencies resolved, unanswered tool calls given a result), one event
// each. The run row is the caller's.
OpResult<CancelledWork> cancel_open_work(database::Connection& c, const store::RunRecord& run,
                                         const CancelTexts& texts, const std::string& now);

// The same, then the run "cancelled" with its "run.cancelled" event.
OpResult<CancelledWork> finish_run_cancelled(database::Connection& c, const store::RunRecord& run,
                                             const std::string& reason, const std::string& now);

// After the commit: a parent waiting on the cancelled `run` learns of it,
// with the run's result as the envelope's payload.
OpResult<void> tell_parent_of_cancellation(const store::RunRecord& run, const std::string& preview);

}  // namespace zarvo::runtime::scheduler
