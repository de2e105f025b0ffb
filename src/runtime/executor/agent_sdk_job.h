#pragma once
// The job of a run answered by the Codex agent, as the job runner calls it:
// the shared app-server client, the run's folders, and the resolved wait of a
// "resume_wait" job as the approval the turn answers.
#include "agent_sdk/codex/codex_client.h"
#include "framework/app_handle.h"
#include "runtime/executor/codex_agent_turn.h"
#include "runtime/executor/job_runner.h"

namespace zarvo::runtime::executor {

// The turn's view of the application's one Codex client: every call goes
// through `ensure_codex_client`, so a request made after the app-server died
// starts a new one, and a subscription ends with the app-server it was taken on.
class SharedCodexClient : public CodexClient {
 public:
  explicit SharedCodexClient(agent_sdk::AgentSdkState& state) : state_(state) {}
  using CodexClient::request;
  std::expected<json::Json, std::string> request(std::string_view method, const json::Json& params,
                                                 std::optional<std::chrono::milliseconds> limit) override;
  std::expected<void, std::string> respond(std::int64_t request_id, const json::Json& result) override;
  bool awaits_answer(std::int64_t request_id, const json::Json& params) override;
  std::shared_ptr<CodexSubscription> subscribe() override;

 private:
  agent_sdk::AgentSdkState& state_;
};

decltype(JobRunnerSteps::agent_sdk_turn) make_agent_sdk_turn(const framework::AppHandle& app, const ClaimedJob& job);

}  // namespace zarvo::runtime::executor
