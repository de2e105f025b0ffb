/*
 * Builds the steps with which a claimed job is run and registers the handlers for native tools,
 * prompt previews, streaming tool previews and the scheduler's jobs. install_runtime_executor
 * makes the registrations; a job the scheduler then hands over gets its own steps from
 * application_job_runner_steps, inside the frame of execute_claimed_job. The steps are closures
 * that share three objects made per job: the run with its tool executor, the streaming state and
 * the provider failure note. The application handle is captured by reference, so it must stay
 * alive for as long as one of these closures can be called.
 */
#include "runtime/executor/executor_install.h"

#include <map>
#include <memory>

#include <fmt/format.h>

#include "commands/agent/core/app_adapters/native_dispatch.h"
#include "commands/agent/core/app_adapters/tool_executor.h"
#include "commands/agent/core/app_adapters/tool_server_resolution.h"
#include "commands/agent/core/artifact_tools/artifact_tools_install.h"
#include "commands/agent/core/fs_tools/fs_tools.h"
#include "commands/agent/core/image_tools/image_tools_install.h"
#include "commands/agent/python/python_execution.h"
#include "commands/agent/zarvo_documents/documents_read_tool.h"
#include "commands/agent/zarvo_history/history_tools.h"
#include "commands/agent/zarvo_memory/memory_tools.h"
#include "json/record_value.h"
#include "runtime/compression/compression_state.h"
#include "runtime/executor/attachment_paths.h"
#include "runtime/executor/agent_sdk_job.h"
#include "runtime/executor/provider_failure.h"
#include "runtime/executor/provider_turn.h"
#include "runtime/executor/sandbox_write_back.h"
#include "runtime/executor/remote_action_job.h"
#include "runtime/executor/turn_history.h"
#include "runtime/prompt_debug/prompt_debug_view.h"
#include "runtime/executor/tool_call_persistence.h"
#include "runtime/executor/tool_executor_build.h"
#include "runtime/scheduler/worker_lanes.h"
#include "runtime/store/runtime_transaction.h"
#include "sandbox/code_mode/code_mode_tools.h"
#include "sandbox/execute/write_back/write_back_decisions.h"
#include "sandbox/execute/execute_tool.h"

namespace zarvo::runtime::executor {

namespace core = commands::agent::core;

namespace {

// What the tool calls of a job need of its run, read once when the job starts.
struct RunTools {
  // Empty when the database or the run could not be read; the steps test this before they build a
  // call context.
  std::optional<store::RunRecord> run;
  // Without a run this holds nothing but the application handle set by read_run_tools.
  core::AppToolExecutor executor;
};

// A failed read is not reported here. The caller gets a RunTools without a run, and the failure
// shows up later, when run_tool answers with an error result and a sandbox call is not
// auto-approved.
RunTools read_run_tools(const framework::AppHandle& app, std::string_view run_id) {
  RunTools tools;
  tools.executor.app = &app;
  auto db = store::kept_runtime_database();
  if (!db) return tools;
  auto run = store::get_run(**db, run_id);
  if (!run) return tools;
  tools.executor = build_tool_executor(&app, *run);
  tools.run = std::move(*run);
  return tools;
}

// The native Python route: the page runs the code.
core::NativeToolResult run_python_tool(const framework::AppHandle& app, core::NativeToolInvocation& call) {
  const auto& context = call.context;
  const commands::agent::python::PythonToolContext python{context.conversation_id, context.tool_execution_id,
                                                          context.initiating_message_id};
  // Only the arguments are moved out of the call; its id and tool name are still needed for the
  // result below.
  auto outcome = commands::agent::python::execute_python_tool(app, python, call.call_id, std::move(call.arguments),
                                                              call.token);
  return {call.call_id, call.tool_name, std::move(outcome.output), outcome.is_error};
}

// The user's answer to a write-back review wait, carried out in the sandbox's
// own store: the same apply and reject as the page's commands.
std::expected<SandboxWriteBackReviewResult, std::string> review_sandbox_write_backs(
    const framework::AppHandle& app, const SandboxWriteBackDecision& decision) {
  // The store is found through the data folder, so without that folder neither decision can be
  // carried out and the review ends with an error.
  auto dir = app.app_data_dir();
  if (!dir) return std::unexpected("Failed to resolve app data dir: " + dir.error());
  sandbox::SandboxApplyWriteBackInput input{decision.execution_id, decision.request_ids,
                                            decision.reviewed_text_by_request_id};
  // Both branches take the same input, including the reviewed texts, and return the same kind of
  // result, so the code below does not depend on which one ran.
  auto decided = decision.reject ? sandbox::reject_write_back_requests(*dir, input)
                                 : sandbox::apply_write_back_requests(*dir, input);
  if (!decided) return std::unexpected(decided.error());
  SandboxWriteBackReviewResult result;
  result.execution_id = decided->execution_id;
  for (const auto& request : decided->requests) result.requests.push_back(json::record_value(request));
  return result;
}

}  // namespace

// The closures may run long after this function has returned. They therefore own the per-job
// objects through shared pointers captured by value, and only the application handle is a plain
// reference.
JobRunnerSteps application_job_runner_steps(const framework::AppHandle& app, const ClaimedJob& job) {
  // Read once and const, so approval, server lookup and execution within a job all see the same
  // run, even if its row changes meanwhile.
  auto tools = std::make_shared<const RunTools>(read_run_tools(app, job.run_id));
  JobRunnerSteps steps;
  // Shared by the provider turn, which is given it to stream into, and stream_usage, which takes a
  // snapshot of the usage from it.
  auto stream = std::make_shared<streaming::SharedStreamingState>();
  auto failure_note = std::make_shared<ProviderFailureNote>();
  steps.provider_turn = make_provider_turn(app, job, stream, failure_note);
  steps.stream_usage = [stream] { return snapshot_stream_usage(*stream); };
  // Reads the same note that was given to the provider turn. No noted error means no retry facts.
  steps.provider_retry_facts = [failure_note]() -> std::optional<finalize::ProviderRetryFacts> {
    auto error = failure_note->get();
    return error ? provider_retry_facts(*error) : std::nullopt;
  };
  steps.agent_sdk_turn = make_agent_sdk_turn(app, job);
  steps.remote_action = make_remote_action(app, job);
  steps.servers = [tools](std::string_view name) { return core::resolve_tool_server_id(tools->executor, name); };
  steps.auto_approved = [tools](std::string_view server, const store::ToolExecutionRecord& execution) {
    const auto args = execution.args.value_or(json::Json::object());
    // Sandbox code asks only when the bindings it loads may not all run.
    if (server == core::BUILTIN_TOOL_SERVER && is_sandbox_execution_tool(execution.tool_name)) {
      // Without the run no call context can be built, so the answer is the cautious one: the call
      // is not auto-approved.
      if (!tools->run) return false;
      // This context serves the approval question only. It is built without settings stores and
      // with approved set to false, as nobody has agreed to the call yet.
      const auto context = build_tool_call_context(*tools->run, execution, std::nullopt, false);
      return !sandbox::sandbox_call_needs_approval(tools->executor, context, args);
    }
    return core::is_tool_call_auto_approved(tools->executor, server, execution.tool_name, args);
  };
  steps.run_tool = [&app, tools](const store::ToolExecutionRecord& execution, std::string_view server_id,
                                 bool approved, const framework::CancellationToken& token) {
    // The failure is returned as an error output of the tool, not thrown, so the runner gets an
    // ordinary ToolRunResult for this call.
    if (!tools->run) {
      return ToolRunResult{json::Json{{"error", fmt::format("failed to load run {}", execution.run_id)}}, true};
    }
    // Secrets are read now: the stored snapshot holds none.
    std::optional<api::SettingsStores> stores;
    // Failures of both steps are dropped on purpose of the flow: the stores stay empty and the
    // call still runs, with a context that has no settings.
    if (auto dir = app.app_data_dir()) {
      if (auto loaded = api::load_settings_stores(*dir)) stores = std::move(*loaded);
    }
    const auto context = build_tool_call_context(*tools->run, execution, stores, approved);
    // An execution without a call id is identified by its own id instead, so the call is never
    // left without one.
    core::NativeToolCall call{execution.call_id.value_or(execution.id), execution.tool_name, std::string(server_id),
                              execution.args.value_or(json::Json::object())};
    auto result = core::execute_tool_call(tools->executor, std::move(call), context, &token);
    return ToolRunResult{std::move(result.output), result.is_error};
  };
  steps.app_data_dir = [&app] { return app.app_data_dir(); };
  steps.write_back_review = [&app](const SandboxWriteBackDecision& decision) {
    return review_sandbox_write_backs(app, decision);
  };
  steps.mcp = tools->executor.mcp;
  // Here a missing data folder or a failed load is returned to the caller as an error, unlike in
  // run_tool, which goes on without stores.
  steps.settings_stores = [&app]() -> std::expected<api::SettingsStores, std::string> {
    auto dir = app.app_data_dir();
    if (!dir) return std::unexpected(dir.error());
    return api::load_settings_stores(*dir);
  };
  return steps;
}

namespace {

// RuntimeContext has no role of the same name on the compression side and is shown as Developer;
// the other roles map by name.
compression::MessageRole compression_role(providers::ChatRole role) {
  switch (role) {
    case providers::ChatRole::System: return compression::MessageRole::System;
    case providers::ChatRole::RuntimeContext: return compression::MessageRole::Developer;
    case providers::ChatRole::User: return compression::MessageRole::User;
    case providers::ChatRole::Assistant: return compression::MessageRole::Assistant;
    case providers::ChatRole::Tool: return compression::MessageRole::Tool;
  }
  // Reached only by a value outside the listed roles. The switch has no default, so compilers that
  // check enum switches can warn when a new role is not handled.
  return compression::MessageRole::User;
}

// What a turn of the run would send, for the prompt debugging view.
std::optional<prompt_debug::RuntimePreview> preview_turn(const store::RunRecord& run,
                                                         const std::vector<store::OutputItemRecord>& items,
                                                         const compression::CompressionState* state) {
  // Stays empty when the run has no compression state, and the turn is then built without a memory
  // prompt.
  std::optional<std::string> memory;
  if (state) memory = compression::render_compression_memory_prompt(*state);
  // Goes through build_turn_call with messages made from the stored items, so the view shows a
  // built turn; if the build fails there is no preview.
  auto call = build_turn_call(run, "preview", history_items_to_provider_messages(run, items), false, memory, &items);
  if (!call) return std::nullopt;
  prompt_debug::RuntimePreview preview;
  preview.system = call->system_prompt;
  // The call is local and not used afterwards, so the contents can be moved out. Messages keep
  // their order, and the system prompt is carried separately.
  for (auto& m : call->messages) preview.messages.push_back({compression_role(m.role), std::move(m.content)});
  return preview;
}

}  // namespace

// The job executor is set last, so the tool handlers and preview hooks are already registered when
// a lane can first receive a job through it.
void install_runtime_executor(const framework::AppHandle& app) {
  sandbox::install_code_mode_tool_handlers();
  core::set_native_tool_handler(commands::agent::python::PYTHON_TOOL_NAME,
                                [&app](core::NativeToolInvocation& call) { return run_python_tool(app, call); });
  core::fs_tools::install_fs_tools();
  commands::agent::zarvo_memory::install_memory_tools();
  commands::agent::zarvo_history::install_history_tools(app);
  commands::agent::zarvo_documents::install_documents_tools(app);
  commands::agent::core::artifact_tools::install_artifact_tools();
  // Host paths named in stored content are handed on only from the data
  // folder's attachment folders.
  commands::agent::core::image_tools::install_image_tools(app, [&app](std::string_view host_path) {
    // Both conditions must hold: when the data folder cannot be resolved, every host path is
    // refused.
    auto dir = app.app_data_dir();
    return dir && resolve_attachment_path(*dir, host_path).has_value();
  });
  sandbox::install_sandbox_execute_tool_handlers(app);
  prompt_debug::set_runtime_preview_builder(&preview_turn);
  streaming::set_tool_preview_writer([](const streaming::StreamEventContext& context, const std::string& call_id,
                                        const std::string& tool_name, const std::string& tool_source,
                                        const std::optional<json::Json>& arguments) {
    return upsert_streaming_tool_preview(context.run, call_id, tool_name, tool_source, arguments);
  });
  scheduler::set_job_executor([&app](const ClaimedJob& job, const framework::CancellationToken& token) {
    ExecutorSteps steps = default_executor_steps();
    // Replaces the default run_job, which only returns an error; the default steps that record a
    // failure or a cancellation stay in place.
    steps.run_job = [&app](const ClaimedJob& claimed, const framework::CancellationToken& cancel) {
      // The steps are built inside run_job, not before it, so an exception thrown while building
      // them is caught by the executor's crash guard and settled like a crash of the job itself.
      return run_job(claimed, cancel, application_job_runner_steps(app, claimed));
    };
    return execute_claimed_job(job, token, steps);
  });
}

}  // namespace zarvo::runtime::executor
