#pragma once
// One turn of a run answered by the Codex agent instead of a model provider:
// the run's Codex thread is resumed (or started and recorded), a new turn is
// started with the run's message or the suspended turn continues with the
// user's approval decision, the app-server's messages are read into the
// run's streaming message, and a turn that ended with the run still running
// completes the job with the streamed text.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/cancellation.h"
#include "json/json.h"
#include "runtime/executor/codex_approvals.h"
#include "runtime/executor/codex_message_loop.h"
#include "runtime/executor/codex_stream_output.h"
#include "runtime/executor/codex_thread_config.h"
#include "runtime/finalize/finalize_success.h"
#include "runtime/scheduler/scheduler_operations.h"
#include "runtime/store/runs.h"

namespace zarvo::runtime::executor {

// The connection to the Codex app-server. A subscription taken before a
// request is sent receives every message after that point.
class CodexClient {
 public:
  virtual ~CodexClient() = default;
  // The response's result, or its error text; `limit` bounds the wait when
  // shorter than the client's own.
  virtual std::expected<json::Json, std::string> request(std::string_view method, const json::Json& params,
                                                         std::optional<std::chrono::milliseconds> limit) = 0;
  std::expected<json::Json, std::string> request(std::string_view method, const json::Json& params) {
    return request(method, params, std::nullopt);
  }
  virtual std::expected<void, std::string> respond(std::int64_t request_id, const json::Json& result) = 0;
  // Whether this app-server asked `request_id` with these params ("threadId",
  // "turnId" and "itemId", where given, must agree) and has had no answer yet.
  // Request ids are counted per app-server process: one started later may
  // give the same id to another request. A client that cannot tell says yes.
  virtual bool awaits_answer(std::int64_t request_id, const json::Json& params) {
    (void)request_id;
    (void)params;
    return true;
  }
  virtual std::shared_ptr<CodexSubscription> subscribe() = 0;
};

struct CodexTurnInput {
  scheduler::ClaimedJob job;
  store::RunRecord run;
  framework::CancellationToken token;
  std::optional<CodexResumeContext> resume;
  CodexFolders folders;
};

struct CodexTurnSteps {
  std::function<std::expected<finalize::FinalizeOutcome, std::string>(const finalize::SuccessRequest&)> finalize =
      finalize::finalize_success;
  // Writes the streaming message; the default is the runtime's output item.
  CodexSync sync;
};

std::optional<std::string> build_codex_developer_instructions(const json::Json& snapshot);
// The current-user context of the prompt assembly, put before the user's text.
std::optional<std::string> render_codex_user_prefix(const json::Json& snapshot);

std::expected<void, std::string> run_agent_sdk_turn(CodexClient& client, const CodexTurnInput& input,
                                                    const CodexTurnSteps& steps);

}  // namespace zarvo::runtime::executor
