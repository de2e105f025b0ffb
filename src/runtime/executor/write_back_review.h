#pragma once
// Resuming a tool execution whose wait was a review: a file change review
// swaps in the reviewed input before the tool runs; a sandbox write-back
// review applies or rejects the sandbox's pending writes and completes the
// execution with its stored result, without running the code again.
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "runtime/executor/resume_context.h"
#include "runtime/store/tool_executions.h"

namespace zarvo::runtime::executor {

// What the user decided about a sandbox execution's write-back requests.
struct SandboxWriteBackDecision {
  bool reject = false;
  std::string execution_id;
  std::vector<std::string> request_ids;
  std::map<std::string, std::string> reviewed_text_by_request_id;
};

// The sandbox execution's requests after the decision, each an object with
// at least "id" and "status" ("pending", "applied", "rejected", "skipped",
// "failed").
struct SandboxWriteBackReviewResult {
  std::string execution_id;
  json::Json requests = json::Json::array();
};

// Applies or rejects the requests in the sandbox's own store.
using SandboxWriteBackReviewer =
    std::function<std::expected<SandboxWriteBackReviewResult, std::string>(const SandboxWriteBackDecision&)>;

// The resolution's or the request's "approvalType" names a write-back review.
bool is_sandbox_write_back_review_wait(const ResumeWaitContext& context);

// The resolution payload's "reviewedTextByRequestId" entries whose value is a
// text.
std::map<std::string, std::string> reviewed_text_by_request_id(const std::optional<json::Json>& resolution);

// The stored output with the review's requests, counts and message merged in
// (and "ok" false when a request failed); a non-object comes back unchanged.
json::Json sandbox_write_back_review_outcome(const json::Json& stored_output, std::string_view action,
                                             const SandboxWriteBackReviewResult& result);

struct ReviewResumption {
  // The reviewed input the tool runs with instead of the stored one.
  std::optional<json::Json> reviewed_args;
  // The execution is complete with this result and does not run.
  std::optional<json::Json> completed_result;
  bool completed_is_error = false;
};

// The reviews that come back with the resumed `execution`, in their order:
// the file change review (unless rejected), then the write-back review.
std::expected<ReviewResumption, std::string> resume_reviewed_execution(const ResumeWaitContext& context,
                                                                       const store::ToolExecutionRecord& execution,
                                                                       const SandboxWriteBackReviewer& reviewer);

}  // namespace zarvo::runtime::executor
