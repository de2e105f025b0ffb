/*
 * Closes a claimed job that failed and decides whether its run gets another try. One write
 * transaction checks the claim, salvages streamed output, cancels open tools and marks attempt and
 * job failed, then either queues a new job and resets the run to pending or marks the run failed.
 * Failure and retry are therefore committed together. Afterwards the projections are refreshed,
 * and a child run that failed for good reports to its parent.
 */
#include "runtime/finalize/finalize_failure.h"

#include <fmt/format.h>

#include <chrono>
#include <random>

#include "runtime/finalize/failure_classification.h"
#include "runtime/finalize/finalize_events.h"
#include "runtime/finalize/journal_replay.h"
#include "runtime/finalize/synthetic_tool_results.h"
#include "runtime/store/jobs.h"
#include "runtime/store/runtime_events.h"
#include "runtime/store/runtime_transaction.h"
#include "runtime/store/tool_executions.h"
#include "util/time.h"

namespace zarvo::runtime::finalize {

namespace {

// One generator for each thread, seeded on that thread's first draw, so no lock is needed. Random
// delays keep jobs that failed together from all coming back at the same moment.
double draw_jitter() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

}  // namespace

std::expected<FinalizeOutcome, std::string> runtime_execute_claimed_job_failure(const FailureRequest& request) {
  const auto& job = request.job;
  const auto now = util::now_rfc3339();
  // The same object is stored on the attempt and the job, in the events and in a retry's reason,
  // so they all name one cause.
  const json::Json error = {{"code", "runtime_execution_failed"}, {"message", request.error_text}};

  auto connection = store::open_runtime_database();
  if (!connection) return std::unexpected(connection.error().text());
  // Rows still waiting to be coalesced must be in the table the replay reads.
  (void)streaming::drain_streaming_journal(job.attempt_id);
  auto transaction = store::begin_runtime_write_transaction(*connection, "runtime_execute_claimed_job_failure");
  if (!transaction) return std::unexpected(transaction.error().text());
  auto& db = transaction->connection();

  auto guard = finalize_guard_holds(db, job);
  if (!guard) return std::unexpected(guard.error());
  if (!*guard) return FinalizeOutcome::GuardLost;
  // The stored job is needed beside the claimed one: its reason tells which attempt failed, and
  // its root, queue, priority and payload are copied into a retry.
  auto failed_job = store::get_job(db, job.job_id);
  if (!failed_job) {
    return std::unexpected(fmt::format("failed to load failed job {}: {}", job.job_id, failed_job.error().text()));
  }
  auto run = store::get_run(db, request.run_id);
  if (!run) return std::unexpected(fmt::format("failed to load run {}: {}", request.run_id, run.error().text()));

  if (auto salvaged = salvage_streaming_journal(db, request.run_id, job.job_id, job.attempt_id, now, true); !salvaged) {
    return std::unexpected(salvaged.error());
  }
  // Done whether or not a retry follows, so a new attempt does not start with the old one's calls
  // still open.
  auto cancelled = store::cancel_active_tool_executions(db, request.run_id, request.error_text, now);
  if (!cancelled) {
    return std::unexpected(fmt::format("failed to cancel non-terminal tool executions for run {}: {}", request.run_id,
                                       cancelled.error().text()));
  }
  const streaming::EventContext context{job.job_id, job.attempt_id};
  if (auto synthetic =
          create_synthetic_tool_results(db, request.run_id, *cancelled, request.error_text, now, context);
      !synthetic) {
    return std::unexpected(synthetic.error());
  }
  // The outer level reports a failed write; an empty inner optional becomes a null usage in the
  // attempt event.
  auto usage = record_attempt_usage(db, job.attempt_id, request.usage);
  if (!usage) return std::unexpected(usage.error());
  if (auto marked = store::mark_attempt_failed(db, job.attempt_id, error, now); !marked) {
    return std::unexpected(fmt::format("failed to fail attempt {}: {}", job.attempt_id, marked.error().text()));
  }
  if (auto marked = store::mark_job_failed(db, job.job_id, error, now); !marked) {
    return std::unexpected(fmt::format("failed to fail job {}: {}", job.job_id, marked.error().text()));
  }

  // Holds only the tool, attempt and job events, which are the same on both paths. The run's event
  // depends on the retry decision and is appended in its own branch.
  std::vector<store::NewRuntimeEvent> events;
  for (const auto& execution : *cancelled) {
    events.push_back(domain_event(store::aggregate::TOOL_EXECUTION, execution.id, store::event_type::TOOL_CANCELLED, now,
                              request.run_id, job.job_id, job.attempt_id,
                              {{"callId", execution.call_id ? json::Json(*execution.call_id) : json::Json()},
                               {"reason", error},
                               {"runId", request.run_id},
                               {"toolName", execution.tool_name}}));
  }
  events.push_back(domain_event(store::aggregate::ATTEMPT, job.attempt_id, store::event_type::ATTEMPT_FAILED, now,
                            request.run_id, job.job_id, job.attempt_id,
                            {{"error", error},
                             {"jobId", job.job_id},
                             {"status", "failed"},
                             {"usage", *usage ? **usage : json::Json()},
                             {"workerId", job.worker_id}}));
  events.push_back(domain_event(store::aggregate::JOB, job.job_id, store::event_type::JOB_FAILED, now, request.run_id, job.job_id,
                            job.attempt_id,
                            {{"error", error}, {"kind", job.kind}, {"runId", request.run_id}, {"status", "failed"}}));
  for (const auto& event : events) {
    if (auto appended = store::append_runtime_event(db, event); !appended) {
      return std::unexpected(fmt::format("failed to append {} runtime event: {}", event.type, appended.error().text()));
    }
  }

  // Stays empty for agent_sdk runs, which get no automatic retry here; their run.failed event
  // carries null retry fields.
  std::optional<RetryPlan> plan;
  // The object test must come first, because value() throws on JSON that is not an object. A
  // snapshot without a backend stays eligible for a retry.
  const bool agent_sdk = run->config_snapshot.is_object() && run->config_snapshot.value("backend", "") == "agent_sdk";
  if (!agent_sdk) {
    // A job without an automatic retry reason counts as attempt 1. Its retry stores 2, so if that
    // job fails too, 2 is read back here. A jitter given in the request takes the place of the
    // drawn one, which makes the delay repeatable.
    plan = plan_automatic_retry(job.kind, automatic_retry_attempt(failed_job->reason), request.error_text,
                                request.jitter.value_or(draw_jitter()), request.retry_facts);
  }
  store::RunRecord final_run;
  if (plan && plan->retry) {
    const std::int64_t next_attempt = plan->attempt + 1;
    // Measured from the clock at this point and not from `now`, which was taken before the drain
    // and the writes; otherwise their duration would eat into the wait. A delay of 1000 ms makes
    // the job due one second from here.
    const auto due = util::to_rfc3339(std::chrono::system_clock::now() + std::chrono::milliseconds(plan->delay_ms));
    const std::string classification(retry_classification_name(plan->classification));
    // A retry is a new row, so the failed job keeps its error. The parent is the job that just
    // failed, while the root is carried over: if A fails into B and B into C, C has B as parent
    // and the same root as B.
    store::NewJob retry;
    retry.id = store::new_runtime_id("job");
    retry.run_id = request.run_id;
    retry.parent_job_id = job.job_id;
    retry.root_job_id = failed_job->root_job_id;
    retry.kind = failed_job->kind;
    retry.status = "queued";
    retry.queue = failed_job->queue;
    retry.priority = failed_job->priority;
    retry.available_at = due;
    retry.payload = failed_job->payload;
    // The attempt stored here is what automatic_retry_attempt reads if this job fails as well;
    // without it the count would start again at 1 and the limit would not be reached.
    retry.reason = json::Json{{"attempt", next_attempt},     {"availableAt", due},
                              {"classification", classification}, {"delayMs", plan->delay_ms},
                              {"error", error},               {"maxAttempts", plan->max_attempts},
                              {"mode", "resume"},             {"trigger", "automatic"},
                              {"type", "retry"}};
    retry.created_at = now;
    retry.updated_at = now;
    if (auto inserted = store::insert_job(db, retry); !inserted) {
      return std::unexpected(fmt::format("failed to create automatic retry job for run {}: {}", request.run_id,
                                         inserted.error().text()));
    }
    // Shares the transaction with the insert, so a pending run is not committed without its queued
    // job, nor the job beside a run still in its old state.
    auto reset = store::reset_run_to_pending(db, request.run_id, now);
    if (!reset) {
      return std::unexpected(
          fmt::format("failed to reset run {} for automatic retry: {}", request.run_id, reset.error().text()));
    }
    final_run = *reset;
    // The common part of both queued events. update() overwrites keys that already exist, so the
    // keys added below must stay distinct from these.
    const json::Json retry_values = {{"retryAttempt", next_attempt},
                                     {"retryClassification", classification},
                                     {"retryInMs", plan->delay_ms},
                                     {"retryMaxAttempts", plan->max_attempts},
                                     {"retryNextAttemptAt", due},
                                     {"retryTrigger", "automatic"}};
    json::Json job_payload = retry_values;
    job_payload.update({{"kind", retry.kind}, {"runId", request.run_id}, {"status", "queued"}});
    json::Json run_payload = retry_values;
    run_payload.update({{"error", error}, {"jobId", retry.id}, {"status", "pending"}});
    // The attempt id is left empty because no worker has claimed the new job yet.
    if (auto appended = store::append_runtime_event(
            db, domain_event(store::aggregate::JOB, retry.id, store::event_type::JOB_QUEUED, now, request.run_id, retry.id,
                         std::nullopt, std::move(job_payload)));
        !appended) {
      return std::unexpected(
          fmt::format("failed to append automatic retry job.queued event: {}", appended.error().text()));
    }
    if (auto appended = store::append_runtime_event(
            db, domain_event(store::aggregate::RUN, request.run_id, store::event_type::RUN_QUEUED, now, request.run_id,
                         retry.id, std::nullopt, std::move(run_payload)));
        !appended) {
      return std::unexpected(
          fmt::format("failed to append automatic retry run.queued event: {}", appended.error().text()));
    }
  } else {
    auto marked = store::mark_run_failed(db, request.run_id, error, now);
    if (!marked) return std::unexpected(fmt::format("failed to fail run {}: {}", request.run_id, marked.error().text()));
    final_run = marked->record;
    // Here retryAttempt is the attempt that failed, whereas the queued events carry the next one:
    // if attempt 3 fails without a retry, this says 3.
    if (auto appended = store::append_runtime_event(
            db, domain_event(store::aggregate::RUN, request.run_id, store::event_type::RUN_FAILED, now, request.run_id,
                         job.job_id, job.attempt_id,
                         {{"attemptId", job.attempt_id},
                          {"error", error},
                          {"jobId", job.job_id},
                          {"retryAttempt", plan ? json::Json(plan->attempt) : json::Json()},
                          {"retryClassification",
                           plan ? json::Json(retry_classification_name(plan->classification)) : json::Json()},
                          {"retryMaxAttempts", plan ? json::Json(plan->max_attempts) : json::Json()},
                          {"status", "failed"}}));
        !appended) {
      return std::unexpected(fmt::format("failed to append run.failed runtime event: {}", appended.error().text()));
    }
  }
  if (auto committed = store::commit_runtime_transaction(std::move(*transaction)); !committed) {
    return std::unexpected(fmt::format("failed to commit failed runtime execution: {}", committed.error().text()));
  }
  // The outcome is already committed, so an error from here on reports a failed refresh or
  // hand-over and does not undo it.
  const auto& emitters = streaming::projection_emitters();
  if (final_run.thread_id && emitters.emit_thread) {
    if (auto failed = emitters.emit_thread(*final_run.thread_id)) return std::unexpected(*failed);
  }
  if (emitters.emit_run) {
    if (auto failed = emitters.emit_run(final_run.id)) return std::unexpected(*failed);
  }
  // With a retry queued the run is not finished, so the parent is told nothing yet; otherwise it
  // could receive a failure and later a result for the same child.
  if (!(plan && plan->retry) && final_run.parent_run_id) {
    auto id = run_assistant_id(final_run);
    auto name = run_assistant_name(final_run);
    const json::Json envelope = {{"assistantId", id ? json::Json(*id) : json::Json()},
                                 {"assistantName", name ? json::Json(*name) : json::Json()},
                                 {"childRunId", final_run.id},
                                 {"payload", final_run.error ? *final_run.error : json::Json::object()},
                                 {"status", "failed"},
                                 {"textPreview", request.error_text}};
    if (auto failed = hand_child_result(final_run, envelope)) return std::unexpected(*failed);
  }
  return FinalizeOutcome::Finalized;
}

}  // namespace zarvo::runtime::finalize
