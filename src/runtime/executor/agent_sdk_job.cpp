#include "runtime/executor/agent_sdk_job.h"

#include <fmt/format.h>

#include <cstdlib>

#include "runtime/executor/codex_agent_turn.h"
#include "runtime/executor/codex_client_holder.h"

namespace zarvo::runtime::executor {

decltype(JobRunnerSteps::agent_sdk_turn) make_agent_sdk_turn(const framework::AppHandle& app, const ClaimedJob& job) {
  return [&app, job](const store::RunRecord& run, const std::optional<ResumeWaitContext>& resume,
                     const framework::CancellationToken& token) -> VoidResult {
    auto client = ensure_codex_client();
    if (!client) return std::unexpected(client.error());
    auto data_dir = app.app_data_dir();
    if (!data_dir) return std::unexpected(fmt::format("failed to resolve app data dir: {}", data_dir.error()));
    CodexFolders folders{*data_dir, std::nullopt};
    if (const char* home = std::getenv("HOME"); home && *home) folders.home = std::filesystem::path(home);
    std::optional<CodexResumeContext> answered;
    if (resume) answered = CodexResumeContext{resume->wait_id, resume->action, resume->request_payload};
    return run_agent_sdk_turn(**client, CodexTurnInput{job, run, token, std::move(answered), std::move(folders)},
                              CodexTurnSteps{});
  };
}

}  // namespace zarvo::runtime::executor
