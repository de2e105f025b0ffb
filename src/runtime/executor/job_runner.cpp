#include "runtime/executor/job_runner.h"

#include <fmt/format.h>

#include <limits>

#include "api/runtime_assembly/run_model.h"
#include "commands/agent/providers/tool_arguments.h"
#include "runtime/executor/agent_tools.h"
#include "runtime/executor/provider_failure.h"
#include "runtime/executor/provider_turn.h"
#include "runtime/executor/resume_context.h"
#include "runtime/executor/run_rules.h"
#include "runtime/executor/skill_invocation.h"
#include "runtime/executor/run_secrets.h"
#include "runtime/executor/sandbox_write_back.h"
#include "runtime/executor/tool_wait.h"
#include "runtime/finalize/finalize_failure.h"
#include "runtime/finalize/finalize_success.h"
#include "runtime/store/jobs.h"
#include "runtime/store/runtime_events.h"
#include "runtime/store/runtime_transaction.h"
#include "runtime/streaming/output_item_creation.h"
#include "runtime/streaming/streaming_output.h"
#include "util/time.h"

namespace zarvo::runtime::executor {

namespace {

enum class PendingTools { Continue, Paused, Finished };

bool cancelling(const store::RunRecord& run) { return run.status == "cancelled" || run.status == "cancelling"; }

// A configuration stored before every run got a limit still gets one.
std::optional<std::uint32_t> max_step_count(const json::Json& snapshot) {
  if (!snapshot.is_object()) return api::DEFAULT_MAX_STEP_COUNT;
  auto settings = snapshot.find("settings");
  if (settings == snapshot.end() || !settings->is_object()) return api::DEFAULT_MAX_STEP_COUNT;
  auto limit = settings->find("maxStepCount");
  // Zero is no limit a user can mean: a looping model would never stop.
  if (limit == settings->end() || !limit->is_number_unsigned() || limit->get<std::uint64_t>() == 0 ||
      limit->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return api::DEFAULT_MAX_STEP_COUNT;
  }
  return limit->get<std::uint32_t>();
}

// What a failed call's row shows as its error: the result's "error" when it
// is a text, else the result itself as text.
std::string failed_result_error_text(const json::Json& result) {
  if (result.is_object()) {
    if (auto error = result.find("error"); error != result.end() && error->is_string()) return error->get<std::string>();
  }
  return result.is_string() ? result.get<std::string>() : result.dump(2);
}

VoidResult complete_tool(const ClaimedJob& job, const store::ToolExecutionRecord& execution, const ToolRunResult& outcome) {
  const auto now = util::now_rfc3339();
  // The item keeps the call beside its result; the execution row holds the
  // tool's own output, which later calls read back (get-tools' loaded tools).
  const json::Json stored = {{"callId", execution.call_id.value_or("")},
                             {"toolName", execution.tool_name},
                             {"result", outcome.result},
                             {"isError", outcome.is_error}};
  const json::Json result_part = providers::serialize_content_part(providers::ToolResultPart{
      execution.call_id.value_or(""), execution.tool_name, outcome.result, outcome.is_error, std::nullopt});
  auto written = store::run_runtime_write("runtime_executor_complete_tool_execution",
                                          [&](database::Connection& db) -> database::DbResult<bool> {
                                            // The row as it stands now: the start time was set when the
                                            // call began running, after `execution` was read.
                                            auto current = store::get_tool_execution(db, execution.id);
                                            if (!current) return std::unexpected(current.error());
                                            const auto duration = store::tool_execution_duration_ms(current->started_at, now);
                                            // An error result closes the row failed, with its error shown;
                                            // the model still reads the error as the call's result.
                                            auto done = outcome.is_error
                                                            ? store::mark_tool_execution_failed(
                                                                  db, execution.id,
                                                                  failed_result_error_text(outcome.result),
                                                                  outcome.result, now, duration)
                                                            : store::mark_tool_execution_completed(
                                                                  db, execution.id, outcome.result, now, duration);
                                            if (!done) return std::unexpected(done.error());
                                            // The next model call reads the result from the history.
                                            auto item = streaming::create_output_item(
                                                db,
                                                streaming::NewMessageItem{job.run_id, "tool",
                                                                          json::Json::array({result_part}),
                                                                          std::nullopt, stored, now, std::nullopt},
                                                streaming::EventContext{job.job_id, job.attempt_id});
                                            if (!item) return std::unexpected(database::DbError::misuse(item.error()));
                                            if (auto r = store::touch_run_progress(db, job.run_id, now); !r) {
                                              return std::unexpected(r.error());
                                            }
                                            store::NewRuntimeEvent event;
                                            event.id = store::new_runtime_id("evt");
                                            event.aggregate_type = "tool_execution";
                                            event.aggregate_id = execution.id;
                                            event.category = "domain";
                                            event.type = std::string(outcome.is_error ? store::event_type::TOOL_FAILED
                                                                                      : store::event_type::TOOL_COMPLETED);
                                            event.created_at = now;
                                            event.run_id = job.run_id;
                                            event.job_id = job.job_id;
                                            event.attempt_id = job.attempt_id;
                                            event.payload = {
                                                {"runId", job.run_id},
                                                {"callId", execution.call_id ? json::Json(*execution.call_id)
                                                                             : json::Json()},
                                                {"toolName", execution.tool_name},
                                                {"durationMs", duration ? json::Json(*duration) : json::Json()}};
                                            if (auto r = store::append_runtime_event(db, event); !r) {
                                              return std::unexpected(r.error());
                                            }
                                            return true;
                                          });
  if (!written) return std::unexpected(written.error().text());
  // The page sees the call's result while the next model call starts.
  streaming::schedule_run_progress_projections(job.run_id, run_thread_id(job.thread_id));
  return {};
}

// The execution starts (again, after an approval): it is "running" from now
// on, keeping the start time of an earlier attempt.
VoidResult mark_tool_running(const ClaimedJob& job, const store::ToolExecutionRecord& execution,
                             std::string_view server_id) {
  const auto now = util::now_rfc3339();
  auto written = store::run_runtime_write(
      "runtime_executor_mark_tool_running", [&](database::Connection& db) -> database::DbResult<bool> {
        if (auto r = store::touch_run_progress(db, job.run_id, now); !r) return std::unexpected(r.error());
        if (auto r = db.execute("UPDATE tool_executions SET status = 'running', started_at = COALESCE(started_at, ?2) "
                                "WHERE id = ?1",
                                execution.id, now);
            !r) {
          return std::unexpected(r.error());
        }
        store::NewRuntimeEvent event;
        event.id = store::new_runtime_id("evt");
        event.aggregate_type = "tool_execution";
        event.aggregate_id = execution.id;
        event.category = "domain";
        event.type = "tool.started";
        event.created_at = now;
        event.run_id = job.run_id;
        event.job_id = job.job_id;
        event.attempt_id = job.attempt_id;
        event.payload = {{"runId", job.run_id},
                         {"callId", execution.call_id ? json::Json(*execution.call_id) : json::Json()},
                         {"toolName", execution.tool_name},
                         {"serverId", server_id}};
        if (auto r = store::append_runtime_event(db, event); !r) return std::unexpected(r.error());
        return true;
      });
  if (!written) return std::unexpected(written.error().text());
  // The page shows the call as running while it runs.
  streaming::schedule_run_progress_projections(job.run_id, run_thread_id(job.thread_id));
  return {};
}

// What the attempt used so far, kept on the attempt a pause closes.
std::optional<store::AttemptTokenUsage> attempt_usage(const JobRunnerSteps& steps) {
  return steps.stream_usage ? steps.stream_usage() : std::nullopt;
}

// A pause that found the run no longer running (a cancel came first) ends
// the run as cancelled.
std::expected<PendingTools, std::string> settle_pause(const ClaimedJob& job,
                                                      const std::expected<PauseOutcome, std::string>& paused) {
  if (!paused) return std::unexpected(paused.error());
  if (*paused == PauseOutcome::Paused) return PendingTools::Paused;
  if (auto r = record_claimed_job_cancelled(job, "Run cancelled during execution."); !r) return std::unexpected(r.error());
  return PendingTools::Finished;
}

// Runs `execution` (its arguments possibly a reviewed input) and completes
// it, unless sandbox writes it asked for wait for the user's review first.
std::expected<PendingTools, std::string> run_and_complete_tool(const ClaimedJob& job,
                                                               const store::ToolExecutionRecord& execution,
                                                               std::string_view server_id, bool approved,
                                                               const framework::CancellationToken& token,
                                                               const JobRunnerSteps& steps) {
  if (auto r = mark_tool_running(job, execution, server_id); !r) return std::unexpected(r.error());
  auto outcome = steps.run_tool(execution, server_id, approved, token);
  if (token.is_cancelled()) return std::unexpected(std::string("tool execution cancelled"));
  // Only the runtime's own sandbox reports write-backs: another server's
  // result naming a sandbox execution must not get its writes put up for
  // approval.
  if (server_id == "zarvo" && is_sandbox_execution_tool(canonical_tool_name(execution.tool_name)) &&
      extract_write_back_requests(outcome.result)) {
    // No wait the user could never settle: without a reviewer the job fails now.
    if (!steps.write_back_review) {
      return std::unexpected(std::string("sandbox write-back review is not available in this process"));
    }
    return settle_pause(job, runtime_executor_pause_for_sandbox_write_back(job, execution, outcome.result,
                                                                           attempt_usage(steps)));
  }
  if (auto r = complete_tool(job, execution, outcome); !r) return std::unexpected(r.error());
  return PendingTools::Continue;
}

std::expected<PendingTools, std::string> process_pending_tool_executions(
    const ClaimedJob& job, const framework::CancellationToken& token, const JobRunnerSteps& steps,
    const std::optional<ResumeWaitContext>& resume, const json::Json& snapshot,
    const std::optional<store::AttemptTokenUsage>& usage) {
  std::vector<store::ToolExecutionRecord> executions;
  {
    // The lane's kept connection: a new one reads the whole schema before
    // its first statement, a millisecond before every model call.
    auto db = store::kept_runtime_database();
    if (!db) return std::unexpected(db.error().text());
    auto listed = store::list_tool_executions_for_run(**db, job.run_id);
    if (!listed) {
      return std::unexpected(
          fmt::format("failed to load runtime tool executions for run {}: {}", job.run_id, listed.error().text()));
    }
    executions = order_pending_executions(std::move(*listed), resume);
  }
  for (const auto& execution : executions) {
    if (token.is_cancelled()) return std::unexpected(std::string("tool execution cancelled"));
    // The wait that resumed the job speaks for its own call; a call whose
    // wait was answered earlier, while the run still waited on another,
    // takes its answer from its own wait.
    const ResumeWaitContext* context = resume && is_resumed_execution(*resume, execution) ? &*resume : nullptr;
    std::optional<ResumeWaitContext> answered;
    if (!context && execution.status == "waiting") {
      auto earlier = read_answered_wait_context(execution);
      if (!earlier) return std::unexpected(earlier.error());
      answered = std::move(*earlier);
      if (answered) context = &*answered;
    }
    const bool resumed = context != nullptr;
    // A call whose wait ended unanswered (its target deleted while another
    // wait held the run) gets a result the model reads, as a rejected one
    // does; the run goes on rather than sit claimed with no one to end it.
    if (execution.status == "waiting" && !resumed) {
      auto ending = read_unanswered_wait_ending(execution);
      if (!ending) return std::unexpected(ending.error());
      if (auto r = complete_tool(job, execution, ToolRunResult{json::Json{{"error", *ending}}, true}); !r) {
        return std::unexpected(r.error());
      }
      continue;
    }
    // Arguments that were not JSON: the call never runs (not even an agent
    // tool); the model reads the parse error and can send the call again.
    if (auto invalid = providers::invalid_tool_arguments_error(execution.tool_name,
                                                               execution.args.value_or(json::Json::object()))) {
      if (auto r = complete_tool(job, execution, ToolRunResult{json::Json{{"error", *invalid}}, true}); !r) {
        return std::unexpected(r.error());
      }
      continue;
    }
    if (auto agent = run_agent_tool({job, execution, context, snapshot, usage, token,
                                     steps.app_data_dir, steps.mcp})) {
      if (!*agent) return std::unexpected(agent->error());
      if ((*agent)->step == AgentToolAnswer::Step::Paused) return PendingTools::Paused;
      if ((*agent)->step == AgentToolAnswer::Step::Finished) return PendingTools::Finished;
      if (auto r = complete_tool(job, execution, (*agent)->outcome); !r) return std::unexpected(r.error());
      continue;
    }
    const auto server = resolve_tool_server_id(steps.servers, execution.tool_name);
    store::ToolExecutionRecord call = execution;  // as it runs: a review may replace its input
    if (resumed) {
      auto review = resume_reviewed_execution(*context, execution, steps.write_back_review);
      if (!review) return std::unexpected(review.error());
      if (review->completed_result) {
        // The reviewed sandbox writes were settled; the code does not run again.
        if (auto r = complete_tool(job, execution, {*review->completed_result, review->completed_is_error}); !r) {
          return std::unexpected(r.error());
        }
        continue;
      }
      if (review->reviewed_args) call.args = std::move(*review->reviewed_args);
    }
    if (canonical_tool_name(execution.tool_name) == store::USE_SKILL_TOOL_NAME) {
      if (auto r = complete_tool(job, execution, execute_use_skill_tool(execution, snapshot)); !r) {
        return std::unexpected(r.error());
      }
      continue;
    }
    if (canonical_tool_name(execution.tool_name) == "request_user_input") {
      // The runtime asks the user itself; no approval, the answer is the result.
      if (resumed) {
        json::Json reply = json::Json::object();
        if (context->resolution && context->resolution->is_object() && context->resolution->contains("payload")) {
          reply = (*context->resolution)["payload"];
        }
        if (auto r = complete_tool(job, execution, ToolRunResult{std::move(reply), false}); !r) {
          return std::unexpected(r.error());
        }
        continue;
      }
      // Malformed arguments are the model's to correct: an error result, not
      // a failed run.
      auto args = parse_request_user_input_args(execution);
      std::optional<std::string> refused;
      if (!args) refused = args.error();
      else if (auto asked = build_user_input_wait_request(execution.tool_name, *args); !asked) refused = asked.error();
      if (refused) {
        if (auto r = complete_tool(job, execution, ToolRunResult{json::Json{{"error", *refused}}, true}); !r) {
          return std::unexpected(r.error());
        }
        continue;
      }
      auto paused = runtime_executor_pause_for_user_input(job, execution, *args, attempt_usage(steps));
      return settle_pause(job, paused);
    }
    if (resumed) {
      if (context->action == "reject") {
        const ToolRunResult rejected{json::Json{{"error", "Tool execution rejected by user."}}, true};
        if (auto r = complete_tool(job, execution, rejected); !r) return std::unexpected(r.error());
        continue;
      }
      // The user's approval stands for this call: no second decision.
      auto ran = run_and_complete_tool(job, call, server, true, token, steps);
      if (!ran || *ran != PendingTools::Continue) return ran;
      continue;
    }
    if (tool_call_needs_approval(server, steps.auto_approved && steps.auto_approved(server, execution))) {
      auto paused = runtime_executor_pause_for_tool_wait(job, execution.id, server, attempt_usage(steps));
      return settle_pause(job, paused);
    }
    auto ran = run_and_complete_tool(job, call, server, false, token, steps);
    if (!ran || *ran != PendingTools::Continue) return ran;
  }
  return PendingTools::Continue;
}

}  // namespace

std::expected<store::RunRecord, std::string> load_run(std::string_view run_id) {
  auto db = store::kept_runtime_database();
  if (!db) return std::unexpected(db.error().text());
  auto run = store::get_run(**db, run_id);
  if (!run) return std::unexpected(fmt::format("failed to load run {}: {}", run_id, run.error().text()));
  return std::move(*run);
}

bool uses_agent_sdk_backend(const json::Json& snapshot) {
  if (!snapshot.is_object()) return false;
  auto backend = snapshot.find("backend");
  // Exactly this text: another case or stray spaces name no known back end.
  return backend != snapshot.end() && backend->is_string() && backend->get<std::string>() == "agent_sdk";
}

VoidResult run_job(const ClaimedJob& job, const framework::CancellationToken& token, const JobRunnerSteps& steps) {
  auto run = load_run(job.run_id);
  if (!run) return std::unexpected(run.error());
  if (cancelling(*run)) return record_claimed_job_cancelled(job, "Run cancelled before execution started.");
  std::optional<ResumeWaitContext> resume;
  {
    auto db = store::kept_runtime_database();
    if (!db) return std::unexpected(db.error().text());
    auto record = store::get_job(**db, job.job_id);
    if (!record) return std::unexpected(fmt::format("failed to load job {}: {}", job.job_id, record.error().text()));
    auto context = read_resume_wait_context(*record);
    if (!context) return std::unexpected(context.error());
    resume = std::move(*context);
  }
  // Such a run has no model provider of its own: its model names the agent's.
  if (steps.agent_sdk_turn && uses_agent_sdk_backend(run->config_snapshot)) {
    return steps.agent_sdk_turn(*run, resume, token);
  }
  if (!infer_provider_kind(run->config_snapshot)) {
    return std::unexpected(
        fmt::format("unable to resolve provider for model {}", run->config_snapshot.value("model", std::string())));
  }
  const auto limit = max_step_count(run->config_snapshot);
  const streaming::ClaimedJob& claim = job;
  // The attempt's usage so far: a run that suspends or ends in a tool records it.
  std::optional<store::AttemptTokenUsage> usage;

  for (;;) {
    // The resolved wait speaks for its own call once: later turns decide anew.
    auto pending = process_pending_tool_executions(job, token, steps, resume, run->config_snapshot, usage);
    resume.reset();
    if (!pending) return std::unexpected(pending.error());
    if (*pending != PendingTools::Continue) return {};

    run = load_run(job.run_id);
    if (!run) return std::unexpected(run.error());
    if (cancelling(*run) || token.is_cancelled()) {
      return record_claimed_job_cancelled(job, "Run cancelled during execution.", usage);
    }
    if (step_limit_reached(run->turn_count, limit)) {
      return std::unexpected(fmt::format("run {} reached its step limit of {} model calls", job.run_id, *limit));
    }
    if (steps.settings_stores) {
      auto stores = steps.settings_stores();
      if (!stores) return std::unexpected(stores.error());
      if (auto r = resolve_run_secrets(run->config_snapshot, *stores, run->id); !r) return std::unexpected(r.error());
    }
    auto turn = steps.provider_turn(*run, token);
    if (!turn) return record_provider_turn_failure(job, turn.error(), steps.stream_usage, steps.provider_retry_facts);
    usage = turn->usage;
    if (auto after = load_run(job.run_id); !after) {
      return std::unexpected(after.error());
    } else if (cancelling(*after)) {
      return record_claimed_job_cancelled(job, "Run cancelled during execution.", usage);
    }
    // A stream cut short by the output limit, a filter or a provider error is
    // no answer: not even its tool calls run. Nor is one asking for more
    // calls than any model asks at once (a looping model or a misbehaving
    // provider), or one larger than any model writes: each would be stored,
    // run and shown.
    auto stopped = finish_reason_failure_text(turn->usage);
    if (!stopped && turn->tool_calls) stopped = too_many_tool_calls_text(turn->message.content);
    if (!stopped) stopped = answer_past_text_bound(turn->message.content);
    if (stopped) {
      finalize::FailureRequest failure;
      failure.job = claim;
      failure.run_id = job.run_id;
      failure.error_text = *stopped;
      failure.usage = turn->usage;
      if (auto done = finalize::runtime_execute_claimed_job_failure(failure); !done) {
        return std::unexpected(done.error());
      }
      return {};
    }
    if (turn->tool_calls) {
      auto persisted = persist_provider_tool_calls(
          job, turn->message, {turn->fallback_reset, turn->output_item_id, turn->blocks}, steps.servers);
      if (!persisted) return std::unexpected(persisted.error());
      continue;
    }
    if (steps.remote_action && remote_action_configured(run->config_snapshot)) {
      return steps.remote_action(*run, turn->message, token);
    }
    finalize::SuccessRequest request;
    request.job = claim;
    request.run_id = job.run_id;
    request.streamed_item_id = turn->output_item_id;
    // The turn ends here: its blocks (a long answer's whole text) are moved, not copied.
    if (!turn->blocks.empty()) request.blocks = std::move(turn->blocks);
    request.usage = turn->usage;
    request.skip_journal_replay = turn->fallback_reset || turn->journal_rebuilds_blocks;
    request.message.role = turn->message.role;
    for (const auto& part : turn->message.content) {
      request.message.content.push_back(providers::serialize_content_part(part));
    }
    auto done = finalize::finalize_success(request);
    if (!done) return std::unexpected(done.error());
    return {};
  }
}

}  // namespace zarvo::runtime::executor
