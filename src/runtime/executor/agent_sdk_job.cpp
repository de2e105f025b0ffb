/*
 * Turns a claimed job into one Codex turn over the application's shared app-server. The factory
 * returns a step that looks up the SDK state, brings the client up, gathers the folders and any
 * resolved wait, then hands them all to the turn. The adapter built there keeps only a reference
 * to the shared state and passes it on at each call, rather than holding a client.
 */
#include "runtime/executor/agent_sdk_job.h"

#include <fmt/format.h>

#include <cstdlib>

#include "framework/managed_state.h"

namespace zarvo::runtime::executor {

namespace codex = agent_sdk::codex;

std::expected<json::Json, std::string> SharedCodexClient::request(std::string_view method, const json::Json& params,
                                                                  std::optional<std::chrono::milliseconds> limit) {
  // The relative limit becomes a fixed point on the steady clock, which wall clock changes cannot
  // move; without a limit the deadline stays default-constructed.
  codex::Deadline deadline;
  if (limit) deadline = std::chrono::steady_clock::now() + *limit;
  return codex::codex_request(state_, method, params, deadline);
}

std::expected<void, std::string> SharedCodexClient::respond(std::int64_t request_id, const json::Json& result) {
  return codex::codex_respond(state_, request_id, result);
}

bool SharedCodexClient::awaits_answer(std::int64_t request_id, const json::Json& params) {
  auto client = codex::ensure_codex_client(state_);
  // With no client to be had the answer is false, since a bool leaves no room for the reason.
  return client && (*client)->awaits_answer(request_id, params);
}

std::shared_ptr<CodexSubscription> SharedCodexClient::subscribe() {
  auto client = codex::ensure_codex_client(state_);
  if (client) return (*client)->events->subscribe();
  // No app-server: the turn's first request fails with the reason.
  auto closed = std::make_shared<CodexSubscription>();
  closed->close(client.error());
  return closed;
}

decltype(JobRunnerSteps::agent_sdk_turn) make_agent_sdk_turn(const framework::AppHandle& app, const ClaimedJob& job) {
  // `app` is captured by reference and must outlive the returned step, while `job` is copied and
  // may go out of scope.
  return [&app, job](const store::RunRecord& run, const std::optional<ResumeWaitContext>& resume,
                     const framework::CancellationToken& token) -> VoidResult {
    auto state = app.state().get<agent_sdk::AgentSdkState>();
    if (!state) return std::unexpected(std::string("agent SDK state is not available"));
    if (auto client = codex::ensure_codex_client(*state); !client) return std::unexpected(client.error());
    auto data_dir = app.app_data_dir();
    if (!data_dir) return std::unexpected(fmt::format("failed to resolve app data dir: {}", data_dir.error()));
    CodexFolders folders{*data_dir, std::nullopt};
    // An unset or empty HOME leaves `home` as nullopt, so an empty text never becomes a path.
    if (const char* home = std::getenv("HOME"); home && *home) folders.home = std::filesystem::path(home);
    std::optional<CodexResumeContext> answered;
    if (resume) answered = CodexResumeContext{resume->wait_id, resume->action, resume->request_payload};
    SharedCodexClient client(*state);
    return run_agent_sdk_turn(client, CodexTurnInput{job, run, token, std::move(answered), std::move(folders)},
                              CodexTurnSteps{});
  };
}

}  // namespace zarvo::runtime::executor
