/*
 * Creates child runs, suspends runs on waits and wakes them when the wait is answered. A parent
 * that spawns a child, or a child that asks its parent, has its tool and run set waiting and its
 * claim closed in one transaction; the run continues later through a queued resume_wait job. Child
 * outcomes and questions both go through runtime_delegation_finalize_child_run_completion, which
 * resolves the waits aimed at the child and requeues their runs. Workers are notified and
 * projections sent after the transaction has succeeded. install_delegation_hooks connects these
 * paths to the finalizing and cancelling code.
 */
#include "runtime/scheduler/child_runs.h"

#include <algorithm>

#include <fmt/format.h>

#include "api/runtime_assembly/runtime_snapshot.h"
#include "dev_logger/dev_log_entry.h"
#include "dev_logger/dev_log_store.h"
#include "runtime/finalize/finalize_success.h"
#include "runtime/scheduler/child_input.h"
#include "runtime/scheduler/delegation_policy.h"
#include "runtime/scheduler/run_dependants.h"
#include "runtime/scheduler/wait_operations.h"
#include "runtime/scheduler/wait_steps.h"
#include "runtime/finalize/finalize_cancelled.h"
#include "runtime/scheduler/subagent_config_summary.h"
#include "runtime/store/jobs.h"
#include "runtime/store/json_values.h"
#include "runtime/store/output_items.h"
#include "runtime/store/run_waits.h"
#include "util/text.h"

namespace zarvo::runtime::scheduler {

namespace {

using json::Json;
namespace st = store;

constexpr std::int64_t RESUME_WAIT_PRIORITY = 90;
constexpr std::int64_t CHILD_JOB_PRIORITY = 95;

// Appends one event; `prefix` words the failure.
OpResult<void> append(database::Connection& c, st::NewRuntimeEvent event, std::string_view prefix,
                      std::optional<std::string> causation = std::nullopt) {
  // The argument replaces whatever causation the event already had, so a call that leaves it out
  // clears it.
  event.causation_id = std::move(causation);
  return append_event(c, event, prefix);
}

Json usage_json(const std::optional<st::AttemptTokenUsage>& usage) {
  if (!usage) return Json();
  return Json{{"inputTokens", usage->totals.input_tokens},
              {"outputTokens", usage->totals.output_tokens},
              {"cachedTokens", usage->totals.cached_tokens},
              {"finishReason", st::optional_text_json(usage->finish_reason)}};
}

// Texts that differ between the two ways a claim is closed for a wait.
struct ClaimCloseTexts {
  // The attempt id is joined on directly, so the prefix has to end in a space.
  std::string_view usage_prefix;  // followed by the attempt id, ": " and the cause
};

// Closes the claim of a run that suspends on a wait; `outcome` holds the
// members that name the wait, copied into the job result and both events.
OpResult<void> close_claim_for_wait(database::Connection& c, const ClaimedJob& claim, const std::string& run_id,
                                    const Json& outcome, const std::string& now,
                                    const std::optional<st::AttemptTokenUsage>& usage, ClaimCloseTexts texts) {
  // Without usage the attempt's stored token counts are left as they are; they are not set to
  // zero.
  if (usage) {
    if (auto updated = st::update_attempt_token_usage(c, claim.attempt_id, *usage); !updated) {
      return std::unexpected(fmt::format("{}{}: {}", texts.usage_prefix, claim.attempt_id, db_cause(updated)));
    }
  }
  if (auto done = st::mark_attempt_completed(c, claim.attempt_id, now); !done) {
    return std::unexpected(fmt::format("failed to complete attempt {}: {}", claim.attempt_id, db_cause(done)));
  }
  // The two members set next win over members of the same name in `outcome`. The job ends
  // "completed" although the run has not: "outcome" set to "waiting" is what tells this ending
  // from a finished run.
  Json result = outcome;
  result["status"] = "completed";
  result["outcome"] = "waiting";
  if (auto done = st::mark_job_completed(c, claim.job_id, result, now); !done) {
    return std::unexpected(fmt::format("failed to complete job {}: {}", claim.job_id, db_cause(done)));
  }
  // Both event payloads are copies of `result`, so the worker, usage, run and kind members added
  // to them stay out of the result stored on the job.
  Json attempt_payload = result;
  attempt_payload["jobId"] = claim.job_id;
  attempt_payload["workerId"] = claim.worker_id;
  attempt_payload["usage"] = usage_json(usage);
  auto ok = append(c,
                   domain_event(st::event_type::ATTEMPT_COMPLETED, st::aggregate::ATTEMPT, claim.attempt_id, now,
                                run_id, claim.job_id, claim.attempt_id, std::move(attempt_payload)),
                   "failed to append attempt.completed event: ");
  if (!ok) return ok;
  Json job_payload = result;
  job_payload["runId"] = run_id;
  job_payload["kind"] = claim.kind;
  return append(c,
                domain_event(st::event_type::JOB_COMPLETED, st::aggregate::JOB, claim.job_id, now, run_id,
                             claim.job_id, claim.attempt_id, std::move(job_payload)),
                "failed to append job.completed event: ");
}

// The wait a run suspends on, with the dependency that blocks it.
struct SuspendingWait {
  std::string id;
  std::string run_id;
  // Borrowed: the tool record has to outlive the insert call, which reads its id and call id.
  const st::ToolExecutionRecord* tool;
  std::string_view kind;
  std::string target_run_id;
  std::string description;
  Json request_payload;
  std::string expires_at;
  std::string_view wait_error;        // prefix of the wait insert's failure
  std::string_view dependency_error;  // prefix of the dependency insert's failure
};

// Writes the wait row first and then the dependency that names it, and returns the wait's id.
// Changing the run's status and writing events is left to suspend_run, so the two calls belong in
// the same transaction.
OpResult<std::string> insert_suspending_wait(database::Connection& c, const SuspendingWait& w,
                                             const std::string& now) {
  st::NewRunWait wait;
  wait.id = w.id;
  wait.run_id = w.run_id;
  wait.source_tool_execution_id = w.tool->id;
  wait.call_id = w.tool->call_id;
  wait.kind = std::string(w.kind);
  wait.target_kind = "run";
  // With target_kind "run", the general reference and the run id hold the same value.
  wait.target_ref = w.target_run_id;
  wait.target_run_id = w.target_run_id;
  wait.description = w.description;
  wait.request_payload = w.request_payload;
  wait.expires_at = w.expires_at;
  wait.created_at = now;
  if (auto inserted = st::insert_run_wait(c, wait); !inserted) {
    return std::unexpected(std::string(w.wait_error) + db_cause(inserted));
  }
  st::NewRunDependency dependency;
  dependency.id = st::new_runtime_id("dep");
  dependency.run_id = w.run_id;
  // This id is the link that is followed when the wait ends: the resolving code looks dependencies
  // up by DEPENDENCY_KIND_WAIT and the wait's id.
  dependency.dependency_id = wait.id;
  dependency.call_id = w.tool->call_id;
  dependency.created_at = now;
  if (auto inserted = st::insert_run_dependency(c, dependency); !inserted) {
    return std::unexpected(std::string(w.dependency_error) + db_cause(inserted));
  }
  return wait.id;
}

// The queued job that wakes a run whose wait was resolved.
OpResult<st::JobRecord> queue_resume_job(database::Connection& c, const std::string& run_id,
                                         const std::string& wait_id, const Json& payload, Json reason,
                                         const std::string& now) {
  st::NewJob job;
  job.id = st::new_runtime_id("job");
  job.run_id = run_id;
  // The job is its own root and names no parent job, so waking a run starts a new job chain
  // instead of continuing the one that closed when the run suspended.
  job.root_job_id = job.id;
  job.kind = "resume_wait";
  job.status = "queued";
  job.priority = RESUME_WAIT_PRIORITY;
  job.available_at = now;
  // The key depends on the wait alone: for a wait with id "wait_7" it is "resume_wait:wait_7", and
  // a second resume job for that wait would carry the same key.
  job.dedupe_key = "resume_wait:" + wait_id;
  job.payload = payload;
  job.reason = std::move(reason);
  job.created_at = now;
  job.updated_at = now;
  auto inserted = st::insert_job(c, job);
  // The bare cause is returned because the callers put their own words in front, for the child's
  // job or the parent's.
  if (!inserted) return std::unexpected(db_cause(inserted));
  // The stored record is returned, and callers take the id for their events from it instead of
  // from the one made above.
  return *inserted;
}

// A run that suspends on its new wait: the run "waiting", then the events
// "tool.waiting", "wait.created" and "run.waiting" on the suspending claim.
struct Suspension {
  // The tool and claim are references, so a Suspension should not outlive the call it is built
  // for.
  const st::ToolExecutionRecord& tool;
  const ClaimedJob& claim;
  std::string run_id;
  std::string wait_id;
  std::string_view kind;
  std::string target_run_id;
  Json tool_extra;  // members added to each event's payload
  Json wait_extra;
  Json run_extra;
  // "child" or "parent": words the failures of the tool and wait events,
  // then of the run's event.
  std::string_view who;
  std::string_view run_who;
};

// Expects the wait row to exist already, since the events name it. The run changes status first,
// then the events go tool, wait, run, and the first failure ends the sequence with the remaining
// ones unwritten.
OpResult<void> suspend_run(database::Connection& c, const Suspension& s, const std::string& now,
                           std::string_view update_error) {
  if (auto updated = st::update_run_status(c, s.run_id, st::run_status::WAITING, now); !updated) {
    return std::unexpected(std::string(update_error) + db_cause(updated));
  }
  Json tool_payload{{"runId", s.run_id}, {"waitId", s.wait_id}, {"kind", s.kind}, {"toolName", s.tool.tool_name}};
  // update replaces members of the same name, so an extra called "kind" would hide the wait's
  // kind. The extras passed in this file use other names.
  tool_payload.update(s.tool_extra);
  Json wait_payload{{"runId", s.run_id},
                    {"toolExecutionId", s.tool.id},
                    {"kind", s.kind},
                    {"targetKind", "run"},
                    {"targetRunId", s.target_run_id}};
  wait_payload.update(s.wait_extra);
  Json run_payload{{"waitId", s.wait_id}, {"status", "waiting"}};
  run_payload.update(s.run_extra);
  const auto& job_id = s.claim.job_id;
  const auto& attempt_id = s.claim.attempt_id;
  auto ok = append(c,
                   domain_event(st::event_type::TOOL_WAITING, st::aggregate::TOOL_EXECUTION, s.tool.id, now, s.run_id,
                                job_id, attempt_id, std::move(tool_payload)),
                   fmt::format("failed to append {} tool.waiting event: ", s.who));
  if (!ok) return ok;
  ok = append(c,
              domain_event(st::event_type::WAIT_CREATED, st::aggregate::WAIT, s.wait_id, now, s.run_id, job_id,
                           attempt_id, std::move(wait_payload)),
              fmt::format("failed to append {} wait.created event: ", s.who));
  if (!ok) return ok;
  return append(c,
                domain_event(st::event_type::RUN_WAITING, st::aggregate::RUN, s.run_id, now, s.run_id, job_id,
                             attempt_id, std::move(run_payload)),
                fmt::format("failed to append {} run.waiting event: ", s.run_who));
}

// The events of a run requeued by a resolved wait: "job.queued" for its
// resume job, then "run.resumed" (with `resumed_extra`).
OpResult<void> append_resume_events(database::Connection& c, const std::string& run_id, const std::string& job_id,
                                    const std::string& wait_id, Json resumed_extra, const std::string& causation,
                                    const std::string& now, std::string_view who) {
  // Both events carry the causation id given by the caller, which ties the wake-up to the run that
  // answered. The job event comes first, matching the order in which the work becomes available.
  auto ok = append(c,
                   domain_event(st::event_type::JOB_QUEUED, st::aggregate::JOB, job_id, now, run_id, job_id,
                                std::nullopt,
                                Json{{"runId", run_id}, {"kind", "resume_wait"}, {"status", "queued"},
                                     {"waitId", wait_id}}),
                   fmt::format("failed to append {} resume job event: ", who), causation);
  if (!ok) return ok;
  // The status is "pending" and not "running": the run has been queued again, but no worker has
  // claimed it yet.
  Json resumed{{"waitId", wait_id}, {"status", "pending"}};
  resumed.update(resumed_extra);
  return append(c,
                domain_event(st::event_type::RUN_RESUMED, st::aggregate::RUN, run_id, now, run_id, std::nullopt,
                             std::nullopt, std::move(resumed)),
                fmt::format("failed to append {} run.resumed event: ", who), causation);
}

// A policy of 30 seconds is written as timeoutMs 30000. Callers merge their own members on top, so
// a name reused there replaces the one set here.
Json wait_request_payload(const DelegationWaitPolicy& policy, const std::string& expires_at) {
  return Json{{"mode", "inline"},
              {"timeoutMs", policy.timeout_secs * 1000},
              {"expiresAt", expires_at},
              {"policyKey", policy.policy_key}};
}

// The count at `key` when a non-negative integer, else 0.
std::int64_t count_at(const Json& object, const char* key) {
  if (!object.is_object()) return 0;
  auto found = object.find(key);
  // A missing key, a negative number, a fraction or a string such as "3" all count as 0, so an odd
  // summary still gives a printable log line.
  if (found == object.end() || !found->is_number_integer() || found->get<std::int64_t>() < 0) return 0;
  return found->get<std::int64_t>();
}

// The developer-log record of what configuration the child was given.
void log_child_config(const st::RunRecord& parent, const st::RuntimeSubagentTarget& target,
                      const ChildRunSpawnRequest& request, const std::string& child_run_id, const Json& snapshot) {
  Json payload = {
      {"delegation",
       {{"requestedAssistantId", request.requested_assistant_id},
        {"requestedAssistantName", st::optional_text_json(request.requested_assistant_name)},
        {"resolvedAssistantId", target.assistant_id},
        {"resolvedAssistantName", st::optional_text_json(target.assistant_name)},
        {"mode", "inline"},
        {"waitForCompletion", true},
        {"task", request.task},
        {"context", st::optional_text_json(request.context)}}},
      {"childRun",
       {{"runId", child_run_id}, {"conversationId", parent.conversation_id}, {"threadId", nullptr},
        {"parentRunId", parent.id}}},
      {"configSnapshot", summarize_subagent_config_snapshot(snapshot)}};
  // A reference into `payload`, which therefore must not be changed or moved while the counts
  // below are read. Taking them from the summary keeps the log line and the logged payload in
  // agreement.
  const auto& summary = payload["configSnapshot"];
  const auto direct = count_at(summary.value("directTools", Json::object()), "count");
  const auto code_mode = summary.value("mcpCodeMode", Json::object());
  // Just the JSON value true turns this on; the string "true" does not.
  const bool code_enabled = code_mode.is_object() && code_mode.value("enabled", Json(false)) == Json(true);
  const auto code_tools = count_at(code_mode, "toolCount");
  const auto code_servers = count_at(code_mode, "serverCount");
  // The name the parent asked for comes first, then the resolved assistant's name, then its id.
  const auto label = request.requested_assistant_name.value_or(target.assistant_name.value_or(target.assistant_id));
  // 12 tools on 3 servers are shown as "12@3".
  const auto code_text = code_enabled ? fmt::format("{}@{}", code_tools, code_servers) : std::string("off");
  // Cut by characters and not by bytes, so a task in a multi-byte script is not split inside a
  // character.
  const auto task_head = std::string(util::utf8_char_slice(request.task, 0, 80));
  auto entry = dev_logger::new_dev_log_entry_owned(
      dev_logger::DevLogLevel::Debug, dev_logger::DevLogCategory::Delegation,
      fmt::format("[CHILD_CONFIG] {} | direct={} code={} | {}", label, direct, code_text, task_head),
      dev_logger::dev_log_elapsed_ms());
  entry.conversation_id = parent.conversation_id;
  entry.agent_id = target.assistant_id;
  entry.metadata = Json{{"event_type", "child_run_config_snapshot"},
                        {"parentRunId", parent.id},
                        {"childRunId", child_run_id},
                        {"childThreadId", nullptr},
                        {"mode", "inline"},
                        {"waitForCompletion", true},
                        {"requestedAssistantId", request.requested_assistant_id},
                        {"requestedAssistantName", st::optional_text_json(request.requested_assistant_name)},
                        {"resolvedAssistantId", target.assistant_id},
                        {"resolvedAssistantName", st::optional_text_json(target.assistant_name)},
                        {"directToolCount", direct},
                        {"codeModeEnabled", code_enabled},
                        {"codeModeToolCount", code_tools},
                        {"codeModeServerCount", code_servers}};
  entry.payload = payload.dump(2);
  dev_logger::push_dev_log_entry(std::move(entry));
}

// A cancel, an expiry or a reclaim that landed before a suspending run's
// transaction wins: a run that is no longer running under this claim is not
// set waiting again (its cancel would be lost), and nothing is written.
OpResult<void> require_running_claim(database::Connection& c, const ClaimedJob& claim, const std::string& run_id) {
  // Takes the caller's connection so that the check and the writes after it belong to one
  // transaction. Checked on another connection, a cancel could land between the two.
  auto held = finalize::finalize_guard_holds(c, claim);
  if (!held) return std::unexpected(held.error());
  auto run = st::get_run(c, run_id);
  if (!run) return std::unexpected(fmt::format("failed to load run {}: {}", run_id, db_cause(run)));
  // Both tests are needed. The run can be "running" under a newer claim after a reclaim, and a run
  // being cancelled can still belong to this claim. Either case gives the same error.
  if (!*held || run->status != st::run_status::RUNNING) {
    return std::unexpected(fmt::format("run {} is no longer running; delegation cancelled", run_id));
  }
  return {};
}

// "cancelling" counts although the run has not ended: setting such a run back to pending would
// lose its cancel. Waiting, pending and running runs give false.
bool run_has_ended_or_is_ending(std::string_view status) {
  return status == st::run_status::FAILED || status == st::run_status::CANCELLING ||
         status == st::run_status::CANCELLED || status == st::run_status::COMPLETED;
}

// Keeps the order in which values were first added.
void add_once(std::vector<std::string>& list, const std::string& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

}  // namespace

// The details are nested under "details" beside the wait id. Spawning a child calls
// close_claim_for_wait directly instead and puts childRunId at the top level, so the job results
// of the two paths differ in shape.
OpResult<void> complete_attempt_and_job_for_wait(database::Connection& c, const ClaimedJob& claim,
                                                 const st::RunRecord& run, const std::string& wait_id,
                                                 const Json& details, const std::string& now,
                                                 const std::optional<st::AttemptTokenUsage>& usage) {
  return close_claim_for_wait(c, claim, run.id, Json{{"waitId", wait_id}, {"details", details}}, now, usage,
                              {"failed to update attempt usage for "});
}

// Fills gaps without overriding: a config that already has assistantId "a" keeps it even when the
// target is "b". The delegation mode is the exception and is set whatever the config says. A
// config that is not an object is replaced by an empty one.
Json seed_child_config_snapshot(const Json& config, const st::RuntimeSubagentTarget& target) {
  Json snapshot = config.is_object() ? config : Json::object();
  if (!snapshot.contains("assistantId")) snapshot["assistantId"] = target.assistant_id;
  if (target.assistant_name && !snapshot.contains("assistantName")) snapshot["assistantName"] = *target.assistant_name;
  snapshot["delegationMode"] = "inline";
  return snapshot;
}

// Works in three stages: ids, texts, attachments and snapshots are prepared first; one transaction
// then writes the child and suspends the parent; notifications and the log follow. A failure while
// preparing writes no rows. The single transaction keeps a child from existing without a parent
// waiting on it, and a parent from waiting on a child that was not created.
OpResult<ChildRunCreated> runtime_delegation_create_child_run(
    const ClaimedJob& parent_claim, const st::RunRecord& parent, const st::ToolExecutionRecord& spawn_tool,
    const st::RuntimeSubagentTarget& target, Json child_config, const std::optional<st::AttemptTokenUsage>& usage,
    const ChildRunSpawnRequest& request) {
  // One timestamp serves the rows, the events and the start of the timeout, so they agree with
  // each other.
  const auto now = read_frame_clock().now;
  // The ids are made ahead of the transaction because the remembered secrets, the projections and
  // the log entry outside it need the child's id too.
  const auto child_run_id = st::new_runtime_id("run");
  const auto child_job_id = st::new_runtime_id("job");
  const auto item_id = st::new_runtime_id("out");
  const auto text = build_child_task_text(request.task, request.context);
  // Resolved before the transaction because it obtains a connection of its own. An unknown ref or
  // one without a path ends the spawn here.
  auto attachments = resolve_child_attachment_refs(parent, request.attachment_refs);
  if (!attachments) return std::unexpected(attachments.error());
  auto content = build_child_input_content(text, *attachments);
  auto snapshot = seed_child_config_snapshot(child_config, target);
  // The child's snapshot is stored like every other: without its secrets,
  // which the executor puts back from the settings when the child runs.
  auto stored_snapshot = snapshot;
  // Done before the child's job is committed, so what is remembered under this run id is in place
  // before a worker can claim the job.
  api::remember_run_secrets(child_run_id, api::strip_runtime_config_secrets(stored_snapshot));
  const auto requested_name = request.requested_assistant_name.value_or(request.requested_assistant_id);
  const auto policy = child_run_inline_policy();
  const auto expires_at = delegation_policy_expires_at(policy, now);

  auto wait_id = run_in_frame(
      "runtime_delegation_create_child_run", "child run creation",
      [&](database::Connection& c) -> OpResult<std::string> {
        // Comes before the first write, so a parent that was cancelled or reclaimed in the
        // meantime gets no child.
        if (auto live = require_running_claim(c, parent_claim, parent.id); !live) return std::unexpected(live.error());
        if (auto marked = st::mark_tool_execution_waiting(c, spawn_tool.id); !marked) {
          return std::unexpected("failed to mark spawn tool waiting: " + db_cause(marked));
        }
        st::NewRun run;
        run.id = child_run_id;
        // The root is inherited while the parent is the direct one. If run A spawns B and B spawns
        // C, then C has parent B but shares the root that A and B have.
        run.root_run_id = parent.root_run_id;
        run.parent_run_id = parent.id;
        run.conversation_id = parent.conversation_id;
        // A target without its own kind is taken as an assistant, and one without an agent id uses
        // the assistant id, so both members are filled.
        run.target_kind = target.target_kind.value_or("assistant");
        run.target_agent_id = target.target_agent_id.value_or(target.assistant_id);
        run.target_agent_revision_id = target.target_agent_revision_id;
        run.config_snapshot = stored_snapshot;
        run.status = std::string(st::run_status::PENDING);
        run.task = request.task;
        // The child works in the parent's workspace. No thread id is set on it, which agrees with
        // the null threadId in its job and events.
        run.workspace_id = parent.workspace_id;
        run.workspace_ref = parent.workspace_ref;
        run.created_at = now;
        run.updated_at = now;
        if (auto inserted = st::insert_run(c, run); !inserted) {
          return std::unexpected("failed to create child run: " + db_cause(inserted));
        }
        st::NewJob job;
        job.id = child_job_id;
        job.run_id = child_run_id;
        // The parent job is the one that spawned the child, yet the root is the child's own job:
        // the link back is kept without joining the two job chains.
        job.parent_job_id = parent_claim.job_id;
        job.root_job_id = child_job_id;
        job.kind = "start_interaction";
        job.status = "queued";
        job.priority = CHILD_JOB_PRIORITY;
        job.available_at = now;
        job.payload = Json{{"conversationId", parent.conversation_id}, {"threadId", nullptr},
                           {"task", request.task},                     {"assistantId", target.assistant_id},
                           {"mode", "inline"},                         {"parentRunId", parent.id}};
        job.reason = Json{{"kind", "child_run_spawned"}, {"sourceToolExecutionId", spawn_tool.id}};
        job.created_at = now;
        job.updated_at = now;
        if (auto inserted = st::insert_job(c, job); !inserted) {
          return std::unexpected("failed to queue child run job: " + db_cause(inserted));
        }
        st::NewOutputItem item;
        item.id = item_id;
        item.run_id = child_run_id;
        // The child is new, so its input is the first item. It has to be stored in this
        // transaction, or a worker could start the queued job and find no user message.
        item.sequence = 1;
        item.role = "user";
        item.content = content;
        item.created_at = now;
        if (auto inserted = st::insert_message_output_item(c, item); !inserted) {
          return std::unexpected("failed to create child run input message: " + db_cause(inserted));
        }
        // The three creation events name the parent's job as their cause, which links the child's
        // history to the job that spawned it.
        auto ok = append(c,
                         domain_event(st::event_type::RUN_CREATED, st::aggregate::RUN, child_run_id, now,
                                      child_run_id, std::nullopt, std::nullopt,
                                      Json{{"conversationId", parent.conversation_id},
                                           {"threadId", nullptr},
                                           {"parentRunId", parent.id},
                                           {"targetKind", run.target_kind},
                                           {"assistantId", target.assistant_id},
                                           {"task", request.task}}),
                         "failed to append child run.created event: ", parent_claim.job_id);
        // Each append runs if the one before it succeeded; the first error stays in `ok` and is
        // returned after the last of them.
        if (ok) {
          ok = append(c,
                      domain_event(st::event_type::JOB_QUEUED, st::aggregate::JOB, child_job_id, now, child_run_id,
                                   child_job_id, std::nullopt,
                                   Json{{"runId", child_run_id}, {"kind", "start_interaction"}, {"status", "queued"}}),
                      "failed to append child job.queued event: ", parent_claim.job_id);
        }
        if (ok) {
          ok = append(c,
                      domain_event(st::event_type::OUTPUT_ITEM_CREATED, st::aggregate::OUTPUT_ITEM, item_id, now,
                                   child_run_id, std::nullopt, std::nullopt,
                                   Json{{"runId", child_run_id}, {"type", "message"}, {"role", "user"}}),
                      "failed to append child output_item.created event: ", parent_claim.job_id);
        }
        if (!ok) return std::unexpected(ok.error());

        // The expiry given to the payload is the same value as in the wait row, so what is
        // displayed and what is enforced start from one deadline.
        Json request_payload = wait_request_payload(policy, expires_at);
        request_payload.update(Json{{"title", "Waiting for child agent"},
                                    {"message", "Waiting for child agent " + requested_name + " to finish."},
                                    {"assistantId", request.requested_assistant_id},
                                    {"assistantName", st::optional_text_json(request.requested_assistant_name)},
                                    {"childRunId", child_run_id},
                                    {"childThreadId", nullptr}});
        // The wait belongs to the parent and points at the child. That target is how the child's
        // outcome later finds it. The values are positional, so their order has to follow
        // SuspendingWait.
        auto wait_id = insert_suspending_wait(
            c,
            {st::new_runtime_id("wait"), parent.id, &spawn_tool, st::wait_kind::CHILD_RUN, child_run_id,
             "Waiting for child agent " + requested_name, std::move(request_payload), expires_at, "failed to create child run wait: ",
             "failed to create child wait dependency: "},
            now);
        if (!wait_id) return wait_id;
        auto suspended = suspend_run(c,
                                     {spawn_tool, parent_claim, parent.id, *wait_id, st::wait_kind::CHILD_RUN,
                                      child_run_id, Json{{"childRunId", child_run_id}, {"childThreadId", nullptr}},
                                      Json{{"childThreadId", nullptr}},
                                      Json{{"childRunId", child_run_id}, {"childThreadId", nullptr}}, "child",
                                      "parent"},
                                     now, "failed to update parent run waiting: ");
        if (!suspended) return std::unexpected(suspended.error());
        // The parent's claim is closed in the same transaction that sets it waiting. The worker is
        // then free, and the parent continues through a new job instead of this one.
        auto closed = close_claim_for_wait(
            c, parent_claim, parent.id,
            Json{{"waitId", *wait_id}, {"childRunId", child_run_id}, {"childThreadId", nullptr}}, now, usage,
            {"failed to update attempt usage "});
        if (!closed) return std::unexpected(closed.error());
        return wait_id;
      });
  if (!wait_id) return std::unexpected(wait_id.error());
  // Workers are woken after the transaction has succeeded; woken earlier, they could look before
  // the child's job is visible.
  notify_work_queued();
  std::vector<std::string> threads;
  if (parent.thread_id) threads.push_back(*parent.thread_id);
  emit_projections_after_commit("runtime_delegation_create_child_run", threads, {parent.id, child_run_id},
                                {*wait_id});
  // Logged last, so a spawn that failed leaves no record of a child that does not exist.
  log_child_config(parent, target, request, child_run_id, snapshot);
  return ChildRunCreated{child_run_id, *wait_id, std::nullopt};
}

// Suspends the child on its question, then reports the question to the parent as a "needs_input"
// outcome. These are two transactions in a fixed order: the child's wait has to be stored before
// the parent wakes, because the parent's answer looks for exactly that wait.
OpResult<void> runtime_delegation_pause_child_for_parent_response(
    const ClaimedJob& child_claim, const st::RunRecord& child, const st::ToolExecutionRecord& tool,
    const std::string& message_type, const std::string& message, const std::optional<Json>& data,
    const std::optional<st::AttemptTokenUsage>& usage) {
  const auto now = read_frame_clock().now;
  if (!child.parent_run_id) {
    return std::unexpected(fmt::format("child run {} has no parent_run_id", child.id));
  }
  const auto& parent_id = *child.parent_run_id;
  // The time limit depends on the type of message, unlike the waits on a child run, which use the
  // inline policy.
  const auto policy = delegation_policy_for_message_type(message_type);
  const auto expires_at = delegation_policy_expires_at(policy, now);
  // Missing data becomes null, so both the wait's payload and the envelope have a "data" member.
  const Json data_json = data.value_or(Json());
  auto wait_id = run_in_frame(
      "runtime_delegation_pause_child_for_parent_response", "child parent-response wait",
      [&](database::Connection& c) -> OpResult<std::string> {
        if (auto live = require_running_claim(c, child_claim, child.id); !live) return std::unexpected(live.error());
        if (auto marked = st::mark_tool_execution_waiting(c, tool.id); !marked) {
          return std::unexpected("failed to mark child tool waiting: " + db_cause(marked));
        }
        // Made before the insert because the request payload contains the wait's own id.
        const auto made_wait_id = st::new_runtime_id("wait");
        Json request_payload = wait_request_payload(policy, expires_at);
        request_payload.update(Json{{"title", "Waiting for parent response"},
                                    {"messageType", message_type},
                                    {"message", message},
                                    {"question", message},
                                    {"data", data_json},
                                    {"parentRunId", parent_id},
                                    {"childRunId", child.id},
                                    {"waitId", made_wait_id}});
        // The kind is HUMAN_REPLY although a parent run gives the answer, and
        // runtime_delegation_respond_to_child_and_wait finds the question by this kind. The
        // description is trimmed for display, while the payload keeps the message as it was sent.
        auto wait_id = insert_suspending_wait(
            c,
            {made_wait_id, child.id, &tool, st::wait_kind::HUMAN_REPLY, parent_id,
             std::string(util::trim_unicode(message)), std::move(request_payload), expires_at,
             "failed to create child response wait: ", "failed to create child response dependency: "},
            now);
        if (!wait_id) return wait_id;
        auto suspended = suspend_run(c,
                                     {tool, child_claim, child.id, *wait_id, st::wait_kind::HUMAN_REPLY, parent_id,
                                      Json{{"messageType", message_type}}, Json::object(),
                                      Json{{"messageType", message_type}}, "child", "child"},
                                     now, "failed to update child run waiting: ");
        if (!suspended) return std::unexpected(suspended.error());
        auto closed = complete_attempt_and_job_for_wait(
            c, child_claim, child, *wait_id, Json{{"messageType", message_type}, {"targetRunId", parent_id}}, now,
            usage);
        if (!closed) return std::unexpected(closed.error());
        return wait_id;
      });
  if (!wait_id) return std::unexpected(wait_id.error());
  // No worker is notified here because no job was queued for the child. The parent's resume job is
  // queued and announced by the call at the end.
  emit_projections_after_commit("runtime_delegation_pause_child_for_parent_response", {}, {child.id}, {*wait_id});
  // The envelope names the child and the wait, and its payload says that a reply is expected
  // through respond_to_agent. The message appears as both "message" and "question", as in the
  // wait's own payload.
  auto envelope = child_run_outcome_envelope(child, child_status::NEEDS_INPUT, message,
                                             Json{{"kind", "suspended"},
                                                  {"status", "needs_input"},
                                                  {"messageType", message_type},
                                                  {"message", message},
                                                  {"question", message},
                                                  {"data", data_json},
                                                  {"childRunId", child.id},
                                                  {"waitId", *wait_id},
                                                  {"responseNeeded", true},
                                                  {"nextAction", "respond_to_agent"}});
  // The same path as a finished child: the parent's wait is resolved and the parent requeued. To
  // go on waiting for this child, the parent needs a new wait, which answering it creates.
  return runtime_delegation_finalize_child_run_completion(child, envelope);
}

// Delivers the parent's answer and suspends the parent on the child again, all in one transaction.
// Were the child released first, it could finish before the parent's new wait existed; its outcome
// would then find no wait to resolve and the parent would stay suspended. Returns the id of the
// parent's new wait.
OpResult<std::string> runtime_delegation_respond_to_child_and_wait(const ClaimedJob& parent_claim,
                                                                   const st::RunRecord& parent,
                                                                   const st::ToolExecutionRecord& tool,
                                                                   const std::string& child_run_id,
                                                                   const std::string& response) {
  const auto now = read_frame_clock().now;
  const auto policy = child_run_inline_policy();
  const auto expires_at = delegation_policy_expires_at(policy, now);
  struct Outcome {
    std::string child_wait_id;
    std::string parent_wait_id;
  };
  auto outcome = run_in_frame(
      "runtime_delegation_respond_to_child_and_wait", "parent response flow",
      [&](database::Connection& c) -> OpResult<Outcome> {
        auto child = st::get_run(c, child_run_id);
        if (!child) return std::unexpected(fmt::format("failed to load child run {}: {}", child_run_id, db_cause(child)));
        // Just a direct child can be answered. A grandchild has another parent id and a top-level
        // run has none, and both are refused here.
        if (child->parent_run_id != parent.id) {
          return std::unexpected(fmt::format("run {} is not a direct child of run {}", child_run_id, parent.id));
        }
        auto waits = st::list_pending_waits_for_run(c, child_run_id);
        if (!waits) {
          return std::unexpected(fmt::format("failed to load child waits for run {}: {}", child_run_id, db_cause(waits)));
        }
        // The first pending question is answered if there are several; the rest stay pending and
        // can hold the child back below.
        auto question = std::find_if(waits->begin(), waits->end(),
                                     [](const auto& w) { return w.kind == st::wait_kind::HUMAN_REPLY; });
        if (question == waits->end()) {
          return std::unexpected(fmt::format("child run {} is not waiting for a parent response", child_run_id));
        }
        // The lookups above change nothing, so checking the claim here still comes ahead of the
        // first write.
        if (auto live = require_running_claim(c, parent_claim, parent.id); !live) return std::unexpected(live.error());
        const auto child_wait_id = question->id;
        if (auto marked = st::mark_tool_execution_waiting(c, tool.id); !marked) {
          return std::unexpected("failed to mark respond_to_agent waiting: " + db_cause(marked));
        }
        // The same value is stored on the wait and on its dependency, and the resume job repeats
        // its members together with the wait id.
        const Json resolution{{"action", "reply"}, {"payload", {{"response", response}}}};
        if (auto resolved = st::resolve_run_wait(c, child_wait_id, resolution, now); !resolved) {
          return std::unexpected(fmt::format("failed to resolve child wait {}: {}", child_wait_id, db_cause(resolved)));
        }
        if (auto resolved = st::resolve_run_dependencies(c, st::DEPENDENCY_KIND_WAIT, child_wait_id, resolution, now);
            !resolved) {
          return std::unexpected(
              fmt::format("failed to resolve child dependency {}: {}", child_wait_id, db_cause(resolved)));
        }
        // Asked after the question's wait and dependency are resolved, so that they no longer
        // count. What can still hold the child is another wait or a live attempt.
        auto held = resume_held_by(c, *child);
        if (!held) return std::unexpected(held.error());
        std::optional<st::JobRecord> job;
        // A held child keeps its status and gets no job, since queuing it could run it twice at
        // once. The answer is not lost, being stored in the wait's resolution already.
        if (!*held) {
          if (auto updated = st::update_run_status(c, child_run_id, st::run_status::PENDING, now); !updated) {
            return std::unexpected(fmt::format("failed to resume child run {}: {}", child_run_id, db_cause(updated)));
          }
          auto queued = queue_resume_job(
              c, child_run_id, child_wait_id,
              Json{{"waitId", child_wait_id}, {"action", "reply"}, {"payload", {{"response", response}}}},
              Json{{"kind", "parent_response_delivered"}, {"waitId", child_wait_id}, {"parentRunId", parent.id}}, now);
          if (!queued) return std::unexpected("failed to queue child resume job: " + queued.error());
          job = std::move(*queued);
        }
        // Written whether or not the child was requeued, with no job id when it was held. The
        // attempt is the parent's, since that is where the answer came from.
        auto ok = append(c,
                         domain_event(st::event_type::WAIT_RESOLVED, st::aggregate::WAIT, child_wait_id, now,
                                      child_run_id, job ? std::optional<std::string>(job->id) : std::nullopt,
                                      parent_claim.attempt_id,
                                      Json{{"runId", child_run_id}, {"status", "resolved"}, {"action", "reply"}}),
                         "failed to append child wait.resolved event: ", parent.id);
        if (ok && job) {
          ok = append_resume_events(c, child_run_id, job->id, child_wait_id, Json{{"parentRunId", parent.id}},
                                    parent.id, now, "child");
        }
        if (!ok) return std::unexpected(ok.error());

        Json request_payload = wait_request_payload(policy, expires_at);
        request_payload.update(Json{{"title", "Waiting for child agent"},
                                    {"message", "Waiting for the child agent to continue after receiving a response."},
                                    {"childRunId", child_run_id},
                                    {"assistantId", st::optional_text_json(finalize::run_assistant_id(*child))},
                                    {"assistantName", st::optional_text_json(finalize::run_assistant_name(*child))}});
        // A fresh wait, because the earlier one was resolved when the child asked. It is a
        // CHILD_RUN wait aimed at the child, so a later result or a further question reaches the
        // parent the same way as before.
        auto wait_id = insert_suspending_wait(
            c,
            {st::new_runtime_id("wait"), parent.id, &tool, st::wait_kind::CHILD_RUN, child_run_id,
             "Waiting for child agent after response", std::move(request_payload), expires_at, "failed to create parent child wait: ",
             "failed to create parent child dependency: "},
            now);
        if (!wait_id) return std::unexpected(wait_id.error());
        auto suspended = suspend_run(c,
                                     {tool, parent_claim, parent.id, *wait_id, st::wait_kind::CHILD_RUN, child_run_id,
                                      Json{{"childRunId", child_run_id}}, Json::object(),
                                      Json{{"childRunId", child_run_id}}, "parent", "parent"},
                                     now, "failed to update parent run waiting: ");
        if (!suspended) return std::unexpected(suspended.error());
        // No usage is passed, so the attempt's stored token counts stay untouched and the
        // attempt.completed event shows null for them.
        auto closed = complete_attempt_and_job_for_wait(
            c, parent_claim, parent, *wait_id, Json{{"childRunId", child_run_id}, {"responseDelivered", true}}, now,
            std::nullopt);
        if (!closed) return std::unexpected(closed.error());
        return Outcome{child_wait_id, *wait_id};
      });
  if (!outcome) return std::unexpected(outcome.error());
  notify_work_queued();
  std::vector<std::string> threads;
  if (parent.thread_id) threads.push_back(*parent.thread_id);
  // Both waits changed: the child's was resolved and the parent's was created.
  emit_projections_after_commit("runtime_delegation_respond_to_child_and_wait", threads, {parent.id, child_run_id},
                                {outcome->child_wait_id, outcome->parent_wait_id});
  return outcome->parent_wait_id;
}

// Resolves the pending waits aimed at the child with the envelope and wakes the runs that own
// them. With no such wait no row is changed and the call succeeds, still refreshing the child's
// and parent's projections. Resolved waits are no longer pending, so reporting an outcome again
// does not resume a run for the same wait twice.
OpResult<void> runtime_delegation_finalize_child_run_completion(const st::RunRecord& child,
                                                                const ChildRunResultEnvelope& envelope) {
  const auto now = read_frame_clock().now;
  const Json envelope_json = child_run_envelope_json(envelope);
  // The status doubles as the action, so a failed child gives action "failed" with the full
  // envelope beneath "payload". parse_child_run_result_envelope reads it back from there.
  const Json resolution{{"action", envelope.status}, {"payload", envelope_json}};
  // Gathered inside the transaction and used after it, when the projections are sent.
  struct Lists {
    std::vector<std::string> threads;
    std::vector<std::string> runs;
    std::vector<std::string> waits;
    bool queued = false;
  };
  auto lists = run_in_frame(
      "runtime_delegation_finalize_child_run_completion", "child run completion propagation",
      [&](database::Connection& c) -> OpResult<Lists> {
        auto waits = st::list_pending_waits_targeting_run(c, child.id);
        if (!waits) {
          return std::unexpected(fmt::format("failed to load parent waits for child {}: {}", child.id, db_cause(waits)));
        }
        Lists out;
        out.runs.push_back(child.id);
        // Done even when no wait points at the child, so that the parent's thread is refreshed as
        // well.
        if (child.parent_run_id) {
          auto parent = st::get_run(c, *child.parent_run_id);
          if (!parent) {
            return std::unexpected(fmt::format("failed to load parent run {} for child {} completion: {}",
                                               *child.parent_run_id, child.id, db_cause(parent)));
          }
          if (parent->thread_id) out.threads.push_back(*parent->thread_id);
          add_once(out.runs, parent->id);
        }
        for (const auto& wait : *waits) {
          // Loaded for each wait, so if one run owns two of them, the second pass sees the status
          // the first has set.
          auto waiting = st::get_run(c, wait.run_id);
          if (!waiting) {
            return std::unexpected(fmt::format("failed to load parent run {}: {}", wait.run_id, db_cause(waiting)));
          }
          // The wait is resolved even when its run has ended; what such a run misses out on is the
          // requeue further down.
          if (auto resolved = st::resolve_run_wait(c, wait.id, resolution, now); !resolved) {
            return std::unexpected(fmt::format("failed to resolve child wait {}: {}", wait.id, db_cause(resolved)));
          }
          if (auto resolved = st::resolve_run_dependencies(c, st::DEPENDENCY_KIND_WAIT, wait.id, resolution, now);
              !resolved) {
            return std::unexpected(
                fmt::format("failed to resolve child wait dependency {}: {}", wait.id, db_cause(resolved)));
          }
          auto ok = append(c,
                           domain_event(st::event_type::WAIT_RESOLVED, st::aggregate::WAIT, wait.id, now, wait.run_id,
                                        std::nullopt, std::nullopt,
                                        Json{{"runId", wait.run_id},
                                             {"status", "resolved"},
                                             {"action", envelope.status},
                                             {"childRunId", child.id}}),
                           "failed to append child wait.resolved event: ", child.id);
          if (!ok) return std::unexpected(ok.error());
          // A parent still waiting on another wait, or one whose attempt is
          // live (it was resumed for something else), is not queued again:
          // that would run it twice at once.
          // The cheap test of the run's status first: an ended parent needs
          // no look at its waits and jobs.
          bool resume = !run_has_ended_or_is_ending(waiting->status);
          if (resume) {
            // Has to follow the two resolutions above: this wait must no longer be pending when
            // the run's remaining waits are examined, or it would hold back its own run.
            auto held = resume_held_by(c, *waiting);
            if (!held) return std::unexpected(held.error());
            resume = !*held;
          }
          if (resume) {
            // The run is set pending in the same transaction that queues its job, so a worker that
            // finds the job does not meet a run still marked waiting.
            if (auto updated = st::update_run_status(c, wait.run_id, st::run_status::PENDING, now); !updated) {
              return std::unexpected(fmt::format("failed to requeue parent run {}: {}", wait.run_id, db_cause(updated)));
            }
            auto job = queue_resume_job(
                c, wait.run_id, wait.id,
                Json{{"waitId", wait.id}, {"action", envelope.status}, {"payload", envelope_json}},
                Json{{"kind", "child_run_completed"}, {"waitId", wait.id}, {"childRunId", child.id}}, now);
            if (!job) return std::unexpected("failed to queue parent resume job: " + job.error());
            ok = append_resume_events(c, wait.run_id, job->id, wait.id, Json{{"childRunId", child.id}}, child.id,
                                      now, "parent");
            if (!ok) return std::unexpected(ok.error());
            // Workers are notified once after the loop, and not at all when the waiting runs were
            // ended or held.
            out.queued = true;
          }
          // The child and its parent may be listed already, and several waits can share a run or a
          // thread, so repeats are dropped. Wait ids come one per pass and need no such check.
          if (waiting->thread_id) add_once(out.threads, *waiting->thread_id);
          add_once(out.runs, waiting->id);
          out.waits.push_back(wait.id);
        }
        return out;
      });
  if (!lists) return std::unexpected(lists.error());
  if (lists->queued) notify_work_queued();
  emit_projections_after_commit("runtime_delegation_finalize_child_run_completion", lists->threads, lists->runs,
                                lists->waits);
  return {};
}

// Installs four handlers through which the finalizing and dependant-run code reaches delegation.
// They capture nothing, so they depend on no object's lifetime. They need to be in place before
// the first child ends, or its outcome has no handler from here to carry it to the parent.
void install_delegation_hooks() {
  finalize::set_child_result_handler([](const st::RunRecord& run, const Json& envelope) -> std::optional<std::string> {
    // This handler receives the envelope as JSON and has to read it back first. It answers with an
    // error text, or with none on success.
    auto read = json::read<ChildRunResultEnvelope>(envelope);
    if (!read) return "failed to read child run result: " + read.error();
    auto handed = runtime_delegation_finalize_child_run_completion(run, *read);
    if (!handed) return handed.error();
    return std::nullopt;
  });
  set_child_outcome_handler(
      [](const st::RunRecord& run, std::string_view status, std::string_view text, const Json& payload) -> OpResult<void> {
        // A run without a parent is a success with nothing to report, so this handler can be
        // called for top-level runs too.
        if (!run.parent_run_id) return {};
        return runtime_delegation_finalize_child_run_completion(
            run, child_run_outcome_envelope(run, status, std::string(text), payload));
      });
  // The calls arrive as three plain members, which are copied into otherwise default tool records
  // so that both cancellers choose ids through collect_cancellable_call_ids. Should that selection
  // come to read another member, it has to be filled in here as well.
  set_downstream_canceller([](const std::vector<DownstreamCall>& calls) {
    std::vector<st::ToolExecutionRecord> executions;
    for (const auto& call : calls) {
      st::ToolExecutionRecord execution;
      execution.domain = call.domain;
      execution.external_call_id = call.call_id;
      execution.tool_name = call.tool_name;
      executions.push_back(std::move(execution));
    }
    cancel_downstream_calls(collect_cancellable_call_ids(executions));
  });
  // The finalizing side already holds full tool records, so they go to the selection unchanged.
  finalize::set_downstream_canceller([](const std::vector<st::ToolExecutionRecord>& executions) {
    cancel_downstream_calls(collect_cancellable_call_ids(executions));
  });
}

}  // namespace zarvo::runtime::scheduler
