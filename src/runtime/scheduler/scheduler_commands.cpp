#include "runtime/scheduler/scheduler_commands.h"

#include <fmt/format.h>

#include "commands/runtime/run_control_inputs.h"
#include "framework/app_handle.h"
#include "framework/args.h"
#include "framework/async_runtime.h"
#include "runtime/scheduler/resume_retry.h"
#include "runtime/scheduler/scheduler_operations.h"
#include "runtime/scheduler/start_interaction.h"
#include "runtime/scheduler/stuck_cancelling_reaper.h"

namespace zarvo::runtime::scheduler {

namespace {

using framework::CommandResult;
using framework::Invocation;
using json::Json;

// The request of the commands that take one record under "input".
OpResult<Json> input_of(const Invocation& call) {
  auto found = call.args.is_object() ? call.args.find("input") : call.args.end();
  if (!call.args.is_object() || found == call.args.end() || !found->is_object()) {
    return std::unexpected(fmt::format("command {} missing required key input", call.command));
  }
  return *found;
}

OpResult<std::optional<std::string>> text_member(const Json& object, std::string_view key) {
  auto found = object.find(std::string(key));
  if (found == object.end() || found->is_null()) return std::optional<std::string>();
  if (!found->is_string()) return std::unexpected(fmt::format("invalid type for `{}`: expected a string", key));
  return std::optional<std::string>(found->get<std::string>());
}

OpResult<std::optional<std::int64_t>> integer_member(const Json& object, std::string_view key) {
  auto found = object.find(std::string(key));
  if (found == object.end() || found->is_null()) return std::optional<std::int64_t>();
  if (!found->is_number_integer()) return std::unexpected(fmt::format("invalid type for `{}`: expected an integer", key));
  return std::optional<std::int64_t>(found->get<std::int64_t>());
}

OpResult<std::string> required_text(const Json& object, std::string_view key) {
  auto text = text_member(object, key);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::unexpected(fmt::format("missing field `{}`", key));
  return **text;
}

// Runs the operation on the blocking pool: it waits on the database.
template <class F>
CommandResult blocking(Invocation& call, F fn) {
  try {
    OpResult<std::string> text = call.app->runtime().spawn_blocking(std::move(fn)).get();
    if (!text) return framework::fail(std::move(text.error()));
    return framework::RawJson{std::move(*text)};
  } catch (const std::exception& ex) {
    return framework::fail(fmt::format("Task error: {}", ex.what()));
  }
}

CommandResult start_interaction_command(Invocation& call) {
  auto input = input_of(call);
  if (!input) return framework::fail(input.error());
  auto parsed = parse_start_interaction_input(*input);
  if (!parsed) return framework::fail(parsed.error());
  const framework::AppHandle* app = call.app;
  return blocking(call, [app, request = std::move(*parsed)]() -> OpResult<std::string> {
    auto started = start_interaction(app, request);
    if (!started) return std::unexpected(started.error());
    return to_json_text(*started);
  });
}

CommandResult claim_next_job_command(Invocation& call) {
  auto input = input_of(call);
  if (!input) return framework::fail(input.error());
  ClaimNextJobInput request;
  auto worker = required_text(*input, "workerId");
  if (!worker) return framework::fail(worker.error());
  request.worker_id = *worker;
  auto lease = integer_member(*input, "leaseMs");
  if (!lease) return framework::fail(lease.error());
  request.lease_ms = *lease;
  auto queue = text_member(*input, "queue");
  if (!queue) return framework::fail(queue.error());
  request.queue = *queue;
  return blocking(call, [request]() -> OpResult<std::string> {
    auto claimed = claim_next_job(request);
    if (!claimed) return std::unexpected(claimed.error());
    return *claimed ? to_json_text(**claimed) : std::string("null");
  });
}

CommandResult heartbeat_attempt_command(Invocation& call) {
  auto input = input_of(call);
  if (!input) return framework::fail(input.error());
  HeartbeatAttemptInput request;
  auto attempt = required_text(*input, "attemptId");
  if (!attempt) return framework::fail(attempt.error());
  auto worker = required_text(*input, "workerId");
  if (!worker) return framework::fail(worker.error());
  auto lease = integer_member(*input, "leaseMs");
  if (!lease) return framework::fail(lease.error());
  request = {*attempt, *worker, *lease};
  return blocking(call, [request]() -> OpResult<std::string> {
    auto beat = heartbeat_attempt(request);
    if (!beat) return std::unexpected(beat.error());
    return to_json_text(*beat);
  });
}

CommandResult cancel_run_command(Invocation& call) {
  auto input = input_of(call);
  if (!input) return framework::fail(input.error());
  auto run = required_text(*input, "runId");
  if (!run) return framework::fail(run.error());
  auto reason = text_member(*input, "reason");
  if (!reason) return framework::fail(reason.error());
  return blocking(call, [run = *run, reason = *reason]() -> OpResult<std::string> {
    auto cancelled = cancel_run(run, reason);
    if (!cancelled) return std::unexpected(cancelled.error());
    return to_json_text(*cancelled);
  });
}

CommandResult reclaim_expired_jobs_command(Invocation& call) {
  Json input = Json::object();
  if (auto found = call.args.find("input"); call.args.is_object() && found != call.args.end() && found->is_object()) {
    input = *found;
  }
  auto queue = text_member(input, "queue");
  if (!queue) return framework::fail(queue.error());
  auto limit = integer_member(input, "limit");
  if (!limit) return framework::fail(limit.error());
  return blocking(call, [queue = *queue, limit = *limit]() -> OpResult<std::string> {
    auto reclaimed = reclaim_expired_jobs(queue, limit);
    if (!reclaimed) return std::unexpected(reclaimed.error());
    nlohmann::ordered_json out{{"reclaimedCount", reclaimed->job_ids.size()},
                               {"reclaimedJobIds", reclaimed->job_ids},
                               {"reclaimedRunIds", reclaimed->run_ids}};
    return out.dump();
  });
}

// Runs `operation` on the record read from "input" and writes its result.
template <class Input, class F>
CommandResult record_command(Invocation& call, F operation) {
  framework::ArgReader args(call);
  auto input = args.required<Input>("input");
  if (!args) return args.failure();
  return blocking(call, [input = std::move(input), operation]() -> OpResult<std::string> {
    auto done = operation(input);
    if (!done) return std::unexpected(done.error());
    return to_json_text(*done);
  });
}

CommandResult resume_thread_command(Invocation& call) {
  return record_command<commands::runtime::ResumeThreadInput>(
      call, [](const auto& input) { return runtime_resume_thread(input.thread_id); });
}

CommandResult retry_run_command(Invocation& call) {
  return record_command<commands::runtime::RetryRunInput>(
      call, [](const auto& input) { return runtime_retry_run(input.run_id, input.mode); });
}

CommandResult reap_stuck_cancelling_runs_command(Invocation& call) {
  return record_command<commands::runtime::ReapStuckCancellingRunsInput>(call, [](const auto& input) {
    return runtime_reap_stuck_cancelling_runs(reaper_backoff(), input.limit, input.stuck_threshold_ms);
  });
}

}  // namespace

void register_runtime_scheduler_commands(framework::CommandRouter& router) {
  router.set_handler("runtime_start_interaction", start_interaction_command);
  router.set_handler("runtime_claim_next_job", claim_next_job_command);
  router.set_handler("runtime_heartbeat_attempt", heartbeat_attempt_command);
  router.set_handler("runtime_cancel_run", cancel_run_command);
  router.set_handler("runtime_reclaim_expired_jobs", reclaim_expired_jobs_command);
  router.set_handler("runtime_resume_thread", resume_thread_command);
  router.set_handler("runtime_retry_run", retry_run_command);
  router.set_handler("runtime_reap_stuck_cancelling_runs", reap_stuck_cancelling_runs_command);
}

}  // namespace zarvo::runtime::scheduler
