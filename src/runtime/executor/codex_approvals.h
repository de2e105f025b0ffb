#pragma once
// Codex approval requests as runtime waits, and the answers sent back.
//
// An approval request from the app-server becomes a pending "tool_approval"
// wait with a blocking dependency; the run waits and the attempt is handed
// back, in one transaction guarded on the run still running and this worker
// still holding the job's claim (a cancel that came first wins). The same
// approval asked again while its wait is pending reuses that wait, and the
// run waits just as it does for the first request. When the user has decided,
// the resumed turn answers Codex, and answers again any repeat of the request.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "runtime/scheduler/scheduler_operations.h"
#include "runtime/store/run_waits.h"
#include "runtime/store/runs.h"

namespace zarvo::runtime::executor {

// The approval's name independent of its request id: params "itemId", else
// "approvalId" (non-blank), else "codex-request-{id}".
std::string codex_approval_identity(std::int64_t request_id, const json::Json& params);
std::optional<std::string> wait_codex_approval_identity(const json::Json& payload);
std::optional<std::int64_t> wait_codex_request_id(const json::Json& payload);
bool is_duplicate_codex_approval_wait(const store::RunWaitRecord& wait, const std::string& identity,
                                      std::int64_t request_id);
std::optional<store::RunWaitRecord> find_duplicate_codex_approval_wait(std::vector<store::RunWaitRecord> waits,
                                                                       const std::string& identity,
                                                                       std::int64_t request_id);

// A request read for its wait: title, identity and the wait's payload.
struct CodexApprovalRequest {
  std::string method;
  std::int64_t request_id = 0;
  std::string identity;
  std::string title;
  std::optional<std::string> target_ref;
  json::Json payload;
};
std::expected<CodexApprovalRequest, std::string> read_codex_approval_request(const json::Json& message);

enum class CodexWaitOutcome {
  Created,
  // The request repeats a pending wait, which now holds it.
  Reused,
  // The run was no longer running or the claim was lost; nothing was written.
  Cancelled,
};
struct CodexWaitResult {
  CodexWaitOutcome outcome = CodexWaitOutcome::Cancelled;
  std::string wait_id;
  json::Json payload;  // the request's payload, for the stream output
};

// `stream_item_id`, the streaming message that shows the approval when it
// exists already, is in the wait's payload from its first commit: the user
// may answer at once, and the resumed turn continues that message.
std::expected<CodexWaitResult, std::string> runtime_agent_sdk_create_wait(
    const scheduler::ClaimedJob& job, const store::RunRecord& run, const json::Json& message,
    const std::optional<std::string>& stream_item_id = std::nullopt);

// The resolved wait a resumed turn answers.
struct CodexResumeContext {
  std::string wait_id;
  std::string action;
  json::Json payload;  // the wait's request payload
};

// The JSON-RPC result for the user's decision.
std::expected<json::Json, std::string> codex_approval_response(const CodexResumeContext& context);
// The request id to answer (the given one, else the stored one) and the result.
std::expected<std::pair<std::int64_t, json::Json>, std::string> codex_approval_answer(
    const CodexResumeContext& context, std::optional<std::int64_t> request_id);
bool matches_replayed_codex_approval(const json::Json& message, const CodexResumeContext& context);
std::expected<void, std::string> persist_replayed_codex_request_id(const CodexResumeContext& context,
                                                                   const json::Json& message);

}  // namespace zarvo::runtime::executor
