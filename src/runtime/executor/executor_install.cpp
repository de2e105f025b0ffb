#include "runtime/executor/executor_install.h"

#include <map>
#include <memory>

#include <fmt/format.h>

#include "commands/agent/python/python_execution.h"
#include "runtime/compression/compression_state.h"
#include "runtime/executor/agent_sdk_job.h"
#include "runtime/executor/provider_turn.h"
#include "runtime/executor/remote_action_job.h"
#include "runtime/executor/turn_history.h"
#include "runtime/prompt_debug/prompt_debug_view.h"
#include "runtime/executor/tool_call_persistence.h"
#include "runtime/scheduler/worker_lanes.h"
#include "runtime/store/runtime_transaction.h"

namespace zarvo::runtime::executor {

namespace {

struct CatalogTool {
  std::string server_id;
  bool trusted = false;
};

struct RunFacts {
  std::map<std::string, CatalogTool, std::less<>> catalog;
  std::string conversation_id;
  std::optional<std::string> initiating_message_id;
  std::vector<std::string> trusted_write_folders;
};

// What the tool calls of a job need of its run: the tools it was configured
// with, by name (built-in tools carry no server id and belong to "zarvo"),
// and its conversation.
RunFacts read_run_facts(std::string_view run_id) {
  RunFacts facts;
  auto db = store::open_runtime_database();
  if (!db) return facts;
  auto run = store::get_run(*db, run_id);
  if (!run) return facts;
  facts.conversation_id = run->conversation_id;
  facts.initiating_message_id = run->initiating_message_id;
  if (!run->config_snapshot.is_object()) return facts;
  if (auto folders = run->config_snapshot.find("trustedWriteFolders");
      folders != run->config_snapshot.end() && folders->is_array()) {
    for (const auto& folder : *folders) {
      if (folder.is_string()) facts.trusted_write_folders.push_back(folder.get<std::string>());
    }
  }
  auto tools = run->config_snapshot.find("tools");
  if (tools == run->config_snapshot.end() || !tools->is_array()) return facts;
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
    facts.catalog.emplace(name->get<std::string>(), std::move(entry));
  }
  return facts;
}

}  // namespace

JobRunnerSteps application_job_runner_steps(const framework::AppHandle& app, const ClaimedJob& job) {
  auto facts = std::make_shared<const RunFacts>(read_run_facts(job.run_id));
  JobRunnerSteps steps;
  auto stream = std::make_shared<streaming::SharedStreamingState>();
  steps.provider_turn = make_provider_turn(app, job, stream);
  steps.stream_usage = [stream] { return snapshot_stream_usage(*stream); };
  steps.agent_sdk_turn = make_agent_sdk_turn(app, job);
  steps.remote_action = make_remote_action(app, job);
  steps.servers = [facts](std::string_view name) -> std::optional<std::string> {
    auto found = facts->catalog.find(name);
    if (found == facts->catalog.end()) return std::nullopt;
    return found->second.server_id;
  };
  steps.auto_approved = [facts](std::string_view server, const store::ToolExecutionRecord& execution) {
    if (server == "zarvo") {
      return builtin_call_auto_approved(execution.tool_name, execution.args.value_or(json::Json::object()),
                                        facts->trusted_write_folders);
    }
    auto found = facts->catalog.find(execution.tool_name);
    return found != facts->catalog.end() && found->second.trusted;
  };
  steps.run_tool = [&app, facts](const store::ToolExecutionRecord& execution,
                                 const framework::CancellationToken& token) {
    if (execution.tool_name == commands::agent::python::PYTHON_TOOL_NAME) {
      const commands::agent::python::PythonToolContext context{facts->conversation_id, execution.id,
                                                               facts->initiating_message_id};
      auto outcome = commands::agent::python::execute_python_tool(
          app, context, execution.call_id.value_or(execution.id), execution.args.value_or(json::Json::object()),
          &token);
      return ToolRunResult{std::move(outcome.output), outcome.is_error};
    }
    // No executor for the other tools is linked into the runtime yet: the
    // call ends as an error result the model sees, and the run goes on.
    return ToolRunResult{json::Json{{"error", fmt::format("Tool {} is not available.", execution.tool_name)}}, true};
  };
  steps.app_data_dir = [&app] { return app.app_data_dir(); };
  steps.settings_stores = [&app]() -> std::expected<api::SettingsStores, std::string> {
    auto dir = app.app_data_dir();
    if (!dir) return std::unexpected(dir.error());
    return api::load_settings_stores(*dir);
  };
  return steps;
}

namespace {

compression::MessageRole compression_role(providers::ChatRole role) {
  switch (role) {
    case providers::ChatRole::System: return compression::MessageRole::System;
    case providers::ChatRole::RuntimeContext: return compression::MessageRole::Developer;
    case providers::ChatRole::User: return compression::MessageRole::User;
    case providers::ChatRole::Assistant: return compression::MessageRole::Assistant;
    case providers::ChatRole::Tool: return compression::MessageRole::Tool;
  }
  return compression::MessageRole::User;
}

// What a turn of the run would send, for the prompt debugging view.
std::optional<prompt_debug::RuntimePreview> preview_turn(const store::RunRecord& run,
                                                         const std::vector<store::OutputItemRecord>& items,
                                                         const compression::CompressionState* state) {
  std::optional<std::string> memory;
  if (state) memory = compression::render_compression_memory_prompt(*state);
  auto call = build_turn_call(run, "preview", history_items_to_provider_messages(run, items), false, memory);
  if (!call) return std::nullopt;
  prompt_debug::RuntimePreview preview;
  preview.system = call->system_prompt;
  for (auto& m : call->messages) preview.messages.push_back({compression_role(m.role), std::move(m.content)});
  return preview;
}

}  // namespace

void install_runtime_executor(const framework::AppHandle& app) {
  prompt_debug::set_runtime_preview_builder(&preview_turn);
  streaming::set_tool_preview_writer([](const streaming::StreamEventContext& context, const std::string& call_id,
                                        const std::string& tool_name, const std::string& tool_source,
                                        const std::optional<json::Json>& arguments) {
    return upsert_streaming_tool_preview(context.run, call_id, tool_name, tool_source, arguments);
  });
  scheduler::set_job_executor([&app](const ClaimedJob& job, const framework::CancellationToken& token) {
    ExecutorSteps steps = default_executor_steps();
    steps.run_job = [&app](const ClaimedJob& claimed, const framework::CancellationToken& cancel) {
      return run_job(claimed, cancel, application_job_runner_steps(app, claimed));
    };
    return execute_claimed_job(job, token, steps);
  });
}

}  // namespace zarvo::runtime::executor
