#include "runtime/executor/executor_install.h"

#include <map>
#include <memory>

#include <fmt/format.h>

#include "runtime/executor/provider_turn.h"
#include "runtime/scheduler/worker_lanes.h"
#include "runtime/store/runtime_transaction.h"

namespace zarvo::runtime::executor {

namespace {

struct CatalogTool {
  std::string server_id;
  bool trusted = false;
};

// The tools the run was configured with, by name: built-in tools carry no
// server id and belong to "zarvo".
std::map<std::string, CatalogTool, std::less<>> run_tool_catalog(std::string_view run_id) {
  std::map<std::string, CatalogTool, std::less<>> catalog;
  auto db = store::open_runtime_database();
  if (!db) return catalog;
  auto run = store::get_run(*db, run_id);
  if (!run || !run->config_snapshot.is_object()) return catalog;
  auto tools = run->config_snapshot.find("tools");
  if (tools == run->config_snapshot.end() || !tools->is_array()) return catalog;
  for (const auto& tool : *tools) {
    if (!tool.is_object()) continue;
    auto function = tool.find("function");
    if (function == tool.end() || !function->is_object()) continue;
    auto name = function->find("name");
    if (name == function->end() || !name->is_string()) continue;
    CatalogTool entry{"zarvo", false};
    if (auto server = tool.find("server_id"); server != tool.end() && server->is_string()) {
      entry.server_id = server->get<std::string>();
    }
    if (auto trusted = tool.find("trusted"); trusted != tool.end() && trusted->is_boolean()) {
      entry.trusted = trusted->get<bool>();
    }
    catalog.emplace(name->get<std::string>(), std::move(entry));
  }
  return catalog;
}

}  // namespace

JobRunnerSteps application_job_runner_steps(const framework::AppHandle& app, const ClaimedJob& job) {
  auto catalog = std::make_shared<const std::map<std::string, CatalogTool, std::less<>>>(run_tool_catalog(job.run_id));
  JobRunnerSteps steps;
  steps.provider_turn = make_provider_turn(app, job);
  steps.servers = [catalog](std::string_view name) -> std::optional<std::string> {
    auto found = catalog->find(name);
    if (found == catalog->end()) return std::nullopt;
    return found->second.server_id;
  };
  steps.auto_approved = [catalog](std::string_view server, const store::ToolExecutionRecord& execution) {
    if (server == "zarvo") return true;
    auto found = catalog->find(execution.tool_name);
    return found != catalog->end() && found->second.trusted;
  };
  // No tool executor is linked into the runtime yet: the call ends as an
  // error result the model sees, and the run goes on.
  steps.run_tool = [](const store::ToolExecutionRecord& execution, const framework::CancellationToken&) {
    return ToolRunResult{json::Json{{"error", fmt::format("Tool {} is not available.", execution.tool_name)}}, true};
  };
  steps.settings_stores = [&app]() -> std::expected<api::SettingsStores, std::string> {
    auto dir = app.app_data_dir();
    if (!dir) return std::unexpected(dir.error());
    return api::load_settings_stores(*dir);
  };
  return steps;
}

void install_runtime_executor(const framework::AppHandle& app) {
  scheduler::set_job_executor([&app](const ClaimedJob& job, const framework::CancellationToken& token) {
    ExecutorSteps steps = default_executor_steps();
    steps.run_job = [&app](const ClaimedJob& claimed, const framework::CancellationToken& cancel) {
      return run_job(claimed, cancel, application_job_runner_steps(app, claimed));
    };
    return execute_claimed_job(job, token, steps);
  });
}

}  // namespace zarvo::runtime::executor
