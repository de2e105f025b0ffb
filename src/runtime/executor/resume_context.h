#pragma once
// The resolved wait that resumed a job, and the match between it and the
// run's pending tool executions.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "runtime/store/jobs.h"
#include "runtime/store/tool_executions.h"

namespace zarvo::runtime::executor {

struct ResumeWaitContext {
  std::string wait_id;
  std::string action;  // "approve", "reject", ...
  std::string wait_kind;
  std::optional<std::string> call_id;
  std::optional<std::string> source_tool_execution_id;
  json::Json request_payload;
  std::optional<json::Json> resolution;
};

// Nothing for a job that is not a "resume_wait"; fails when the payload lacks
// "waitId" or "action", or the wait cannot be read.
std::expected<std::optional<ResumeWaitContext>, std::string> read_resume_wait_context(const store::JobRecord& job);

// For a waiting tool execution whose own wait was resolved while the run
// still waited on another (so another wait's job resumed the run): that
// wait, as the context of its answer. None when it has no resolved wait.
std::expected<std::optional<ResumeWaitContext>, std::string> read_answered_wait_context(
    const store::ToolExecutionRecord& execution);

// For a waiting tool execution with no answered wait: the text its result
// gives the model when its newest wait ended without an answer (cancelled,
// expired, or no wait at all). Fails while that wait is still pending: no
// job resumes a run still held by a wait, so the run's state is not one
// this job can go on from.
std::expected<std::string, std::string> read_unanswered_wait_ending(const store::ToolExecutionRecord& execution);

// Whether `execution` is the one the wait was about: by source execution id
// when the wait names one, else by call id.
bool is_resumed_execution(const ResumeWaitContext& context, const store::ToolExecutionRecord& execution);

// The run's executions that are not finished ("created", "running",
// "waiting"), in their stored order, the resumed one moved to the front.
std::vector<store::ToolExecutionRecord> order_pending_executions(std::vector<store::ToolExecutionRecord> executions,
                                                                 const std::optional<ResumeWaitContext>& context);

}  // namespace zarvo::runtime::executor
