/*
 * Stops a running run at a tool call until the user answers. The entry points for tool approvals,
 * questions to the user and sandbox write-back reviews each describe their wait as a WaitShape and
 * hand it to pause_run_on_wait. That function writes the waiting states, the wait, its dependency
 * and the events in one transaction, and closes the attempt and job through
 * hand_off_attempt_for_wait, so no job stays open while the user decides. A pause that comes after
 * a cancel or reclaim gives Cancelled, not an error, and the page's views are refreshed only after
 * a pause was committed.
 */
#include "runtime/executor/tool_wait.h"

#include <functional>
#include <vector>

#include <fmt/format.h>

#include "commands/agent/core/app_adapters/tool_names.h"
#include "runtime/executor/job_projections.h"
#include "runtime/executor/run_rules.h"
#include "runtime/executor/sandbox_write_back.h"
#include "runtime/finalize/finalize_success.h"
#include "runtime/store/jobs.h"
#include "runtime/store/run_attempts.h"
#include "runtime/store/run_waits.h"
#include "runtime/store/runs.h"
#include "runtime/store/runtime_events.h"
#include "runtime/store/runtime_transaction.h"
#include "runtime/store/tool_executions.h"
#include "util/text.h"
#include "util/time.h"

namespace zarvo::runtime::executor {

namespace {

using database::DbError;
using database::DbResult;
namespace core = commands::agent::core;

// An empty result is what makes build_tool_wait_request ask for an ordinary approval, so malformed
// arguments lead there too. Order and duplicates are kept, names are trimmed, and other entries
// dropped: [" a ", 3, ""] gives just "a".
std::vector<std::string> loaded_mcp_tools(std::string_view tool_name, const json::Json& args) {
  std::vector<std::string> names;
  if (!is_sandbox_execution_tool(tool_name)) return names;
  if (!args.is_object()) return names;
  auto it = args.find("loadedTools");
  // The second spelling is tried only when the first key is absent; a "loadedTools" that is not an
  // array gives no names even if "loaded_tools" holds some.
  if (it == args.end()) it = args.find("loaded_tools");
  if (it == args.end() || !it->is_array()) return names;
  for (const auto& element : *it) {
    if (!element.is_string()) continue;
    auto trimmed = util::trim_unicode(element.get_ref<const std::string&>());
    if (!trimmed.empty()) names.emplace_back(trimmed);
  }
  return names;
}

// Compares whole names, so a name with a prefix or in another spelling does not match. The caller
// also requires the server to be "zarvo" before it treats the call as a file change.
bool is_file_write(std::string_view name) {
  return name == "zarvo_fs_write" || name == "zarvo_fs_patch" || name == "zarvo_fs_create" ||
         name == "zarvo_fs_delete";
}

// Carries an already worded message out of the transaction callback, whose error type is DbError;
// pause_run_on_wait turns it back into text for its own caller.
DbError failure(std::string text) { return DbError::misuse(std::move(text)); }

// Takes the aggregate before the event type, while domain_event wants the type first. The run, job
// and attempt ids come from the claimed job, so all events of one pause can be tied together.
store::NewRuntimeEvent event(const scheduler::ClaimedJob& job, std::string_view aggregate_type,
                             std::string_view aggregate_id, std::string_view type, json::Json payload,
                             std::string_view now) {
  return scheduler::domain_event(type, aggregate_type, std::string(aggregate_id), std::string(now), job.run_id,
                                 job.job_id, job.attempt_id, std::move(payload));
}

}  // namespace

// Call this inside an open transaction: it writes in several steps and leaves it to the caller to
// undo them on an error. The attempt is matched by id alone, so the caller must already have
// checked that this worker still holds the claim, as pause_run_on_wait does.
DbResult<void> hand_off_attempt_for_wait(database::Connection& db, const scheduler::ClaimedJob& job,
                                         const std::string& wait_id, const std::optional<store::AttemptTokenUsage>& usage,
                                         const std::string& now,
                                         const std::function<void(store::NewRuntimeEvent&)>& adjust_event) {
  // Usage is recorded first because the value this returns goes into the attempt.completed event
  // below, as null when there is none.
  auto recorded_usage = finalize::record_attempt_usage(db, job.attempt_id, usage);
  if (!recorded_usage) return std::unexpected(failure(recorded_usage.error()));
  // Zero changed rows is treated as a failure as well, since otherwise events would be stored for
  // an attempt that does not exist.
  if (auto r = db.execute("UPDATE run_attempts SET status = 'completed', last_heartbeat_at = ?2, finished_at = ?2 "
                          "WHERE id = ?1",
                          job.attempt_id, now);
      !r || *r == 0) {
    return std::unexpected(failure(fmt::format("failed to complete attempt {}: {}", job.attempt_id,
                                               r ? std::string("no such attempt") : r.error().text())));
  }
  // The job counts as completed although the run is not finished; the outcome "waiting" and the
  // wait id are what tell this ending from a real one.
  const json::Json job_result = {{"status", "completed"}, {"outcome", "waiting"}, {"waitId", wait_id}};
  if (auto r = store::mark_job_completed(db, job.job_id, job_result, now); !r) {
    return std::unexpected(failure(fmt::format("failed to complete job {}: {}", job.job_id, r.error().text())));
  }
  std::vector<store::NewRuntimeEvent> handoff{
      event(job, "attempt", job.attempt_id, "attempt.completed",
            {{"jobId", job.job_id}, {"workerId", job.worker_id}, {"status", "completed"}, {"outcome", "waiting"},
             {"waitId", wait_id}, {"usage", recorded_usage->value_or(nullptr)}},
            now),
      event(job, "job", job.job_id, "job.completed",
            {{"runId", job.run_id}, {"status", "completed"}, {"kind", job.kind}, {"outcome", "waiting"},
             {"waitId", wait_id}},
            now),
  };
  for (auto& e : handoff) {
    // The callback may change each event before it is stored; an empty function leaves the events
    // as built above.
    if (adjust_event) adjust_event(e);
    if (auto r = store::append_runtime_event(db, e); !r) return std::unexpected(r.error());
  }
  return {};
}

// Bindings take precedence: a sandbox call that loads MCP tools is described by those tools and
// its task, not by its raw arguments. A call without bindings shows the tool, the server and the
// full arguments.
ToolWaitRequest build_tool_wait_request(std::string_view tool_name, std::string_view server_id, const json::Json& args) {
  const auto bindings = loaded_mcp_tools(tool_name, args);
  std::string title;
  std::string message;
  ToolWaitRequest request;
  if (!bindings.empty()) {
    title = "Approve sandbox MCP access";
    request.description = "Approval required for sandbox MCP access";
    message = "The assistant wants to run sandbox code with MCP bindings:";
    for (const auto& name : bindings) message += "\n- " + name;
    // Looking up "task" relies on the arguments being an object, which non-empty bindings
    // guarantee, because loaded_mcp_tools returns nothing for other JSON.
    if (auto task = args.find("task"); task != args.end() && task->is_string()) {
      auto trimmed = util::trim_unicode(task->get_ref<const std::string&>());
      if (!trimmed.empty()) message += fmt::format("\n\nTask: {}", trimmed);
    }
  } else {
    title = fmt::format("Approve {}", tool_name);
    request.description = fmt::format("Approval required for {}", tool_name);
    // Arguments that are a plain string are shown as they are, without JSON quotes; anything else
    // is printed as JSON indented by two spaces.
    message = fmt::format("The assistant wants to run `{}` on `{}` with arguments:\n{}", tool_name, server_id,
                          args.is_string() ? args.get<std::string>() : args.dump(2));
  }
  // The kind and the approval type are chosen separately. "zarvo_fs_write" on server "zarvo" gets
  // kind "tool_approval" with type "file_change_review"; the same name on another server keeps
  // type "tool".
  request.kind = tool_name == "zarvo_memory_manage" ? "memory_approval" : "tool_approval";
  std::string approval_type = "tool";
  if (!bindings.empty()) approval_type = "sandbox_mcp_bindings";
  else if (server_id == "zarvo" && is_file_write(tool_name)) approval_type = "file_change_review";
  // The id is made before any row exists, so that the wait row, the dependency, the events and the
  // job result can all refer to the same wait.
  request.wait_id = store::new_runtime_id("wait");
  // Null arguments are stored as an empty object, so the "args" field of the payload is not null.
  // "mcpBindings" is present in each case, as an empty list when there are no bindings.
  request.request_payload = {{"title", title},
                             {"message", message},
                             {"toolName", tool_name},
                             {"serverId", server_id},
                             {"args", args.is_null() ? json::Json::object() : args},
                             {"approvalType", approval_type},
                             {"mcpBindings", bindings}};
  return request;
}

namespace {

// How a wait differs by its kind; the pause itself is the same for all.
struct WaitShape {
  ToolWaitRequest request;
  // Unset for tool approvals, "user_response" for questions, and supplied by the write-back
  // builder for reviews.
  std::optional<std::string> target_ref;
  // When false, the run.waiting event leaves out the tool execution id; the tool.waiting and
  // wait.created events still identify it.
  bool run_event_names_tool = true;
  // Stored on the waiting execution (a write-back review keeps the result
  // it is about).
  std::optional<json::Json> outcome{};
  // Named in the events of a review wait.
  std::optional<std::string> approval_type{};
};

// The pause transaction: the execution waits, the wait and its blocking
// dependency are created, the run waits, and the attempt and job are handed
// off as completed. Guarded on the run still running and this worker still
// holding the job's claim; after the commit the page's views are refreshed.
std::expected<PauseOutcome, std::string> pause_run_on_wait(
    const scheduler::ClaimedJob& job, std::string_view tool_execution_id, std::string_view label,
    const std::optional<store::AttemptTokenUsage>& usage,
    const std::function<std::expected<WaitShape, std::string>(const store::ToolExecutionRecord&)>& shape_of) {
  // One timestamp serves the run, wait, dependency, attempt, job and events, so the records of one
  // pause agree on when it happened.
  const auto now = util::now_rfc3339();
  // The guard takes the streaming layer's own job type. The fields are filled by position, so
  // their order here has to follow that struct's declaration.
  const streaming::ClaimedJob claim{job.job_id, job.run_id, job.attempt_id, job.worker_id, job.thread_id, job.kind};
  // The claim check and all writes share one transaction, so an error at any step below must be
  // returned as an error and not swallowed: that is what keeps a half-made pause from being
  // committed.
  auto paused = store::run_runtime_write(
      label,
      [&](database::Connection& db) -> DbResult<PauseOutcome> {
        // A cancel or a reclaim that came first must not be overwritten by
        // "waiting": the guarded updates below change nothing then, and the
        // whole transaction is rolled back.
        auto held = finalize::finalize_guard_holds(db, claim);
        if (!held) return std::unexpected(failure(held.error()));
        // None of the writes below has run yet, so it is fine to leave with a value instead of an
        // error here.
        if (!*held) return PauseOutcome::Cancelled;
        // The row is read again inside the transaction, so the call id, tool name and arguments
        // used below are the stored ones and not a caller's earlier copy.
        auto execution = store::get_tool_execution(db, tool_execution_id);
        if (!execution) return std::unexpected(failure(fmt::format("failed to update tool execution waiting: {}",
                                                                   execution.error().text())));
        // The shape is built before the first write, so a refused request ends the pause before
        // any state has changed.
        auto shape = shape_of(*execution);
        if (!shape) return std::unexpected(failure(shape.error()));
        const auto& request = shape->request;
        // The status condition makes this a compare-and-set: only a run that is still running
        // moves to waiting, and its version goes up by one with the change.
        auto run_changed = db.execute(
            "UPDATE runs SET status = 'waiting', updated_at = ?2, last_progress_at = ?2, version = version + 1 "
            "WHERE id = ?1 AND status = 'running'",
            job.run_id, now);
        if (!run_changed) {
          return std::unexpected(
              failure(fmt::format("failed to update run {} to waiting: {}", job.run_id, run_changed.error().text())));
        }
        // No changed row means the run is no longer running. This check has to stay ahead of the
        // execution update, or a cancelled run could be left with a waiting execution.
        if (*run_changed == 0) return PauseOutcome::Cancelled;
        auto waiting = shape->outcome ? store::mark_tool_execution_waiting_with_outcome(db, tool_execution_id, shape->outcome)
                                      : store::mark_tool_execution_waiting(db, tool_execution_id);
        if (!waiting) {
          return std::unexpected(
              failure(fmt::format("failed to update tool execution waiting: {}", waiting.error().text())));
        }
        // The wait points back to both the tool execution and the model's call id, so that an
        // answer can be matched to the call that asked for it.
        store::NewRunWait wait;
        wait.id = request.wait_id;
        wait.run_id = job.run_id;
        wait.source_tool_execution_id = std::string(tool_execution_id);
        wait.call_id = execution->call_id;
        wait.kind = request.kind;
        wait.target_kind = "user";
        wait.target_ref = shape->target_ref;
        wait.description = request.description;
        wait.request_payload = request.request_payload;
        wait.created_at = now;
        if (auto r = store::insert_run_wait(db, wait); !r) {
          return std::unexpected(failure(fmt::format("failed to create tool wait: {}", r.error().text())));
        }
        store::NewRunDependency dependency;
        dependency.id = store::new_runtime_id("dep");
        dependency.run_id = job.run_id;
        // The dependency refers to the wait by the id made with the request, while its own row
        // gets a separate "dep" id.
        dependency.dependency_id = request.wait_id;
        dependency.call_id = execution->call_id;
        dependency.created_at = now;
        if (auto r = store::insert_run_dependency(db, dependency); !r) {
          return std::unexpected(failure(fmt::format("failed to create wait dependency: {}", r.error().text())));
        }
        // Takes the payload by value, so each event gets its own object. Only write-back reviews
        // set the type here; for tool approvals it is found in the wait's request payload instead.
        auto with_approval = [&](json::Json payload) {
          if (shape->approval_type) payload["approvalType"] = *shape->approval_type;
          return payload;
        };
        // Events are appended in this order, and the hand-off adds its own after them:
        // tool.waiting, wait.created, run.waiting, attempt.completed, job.completed.
        const std::vector<store::NewRuntimeEvent> events{
            event(job, "tool_execution", tool_execution_id, "tool.waiting",
                  with_approval({{"runId", job.run_id}, {"waitId", request.wait_id}, {"kind", request.kind},
                                 {"toolName", execution->tool_name}}),
                  now),
            event(job, "wait", request.wait_id, "wait.created",
                  with_approval({{"runId", job.run_id}, {"toolExecutionId", tool_execution_id}, {"kind", request.kind},
                                 {"targetKind", "user"}, {"description", request.description}}),
                  now),
            event(job, "run", job.run_id, "run.waiting",
                  with_approval(shape->run_event_names_tool ? json::Json{{"waitId", request.wait_id},
                                                                         {"status", "waiting"},
                                                                         {"toolExecutionId", tool_execution_id}}
                                                            : json::Json{{"waitId", request.wait_id}, {"status", "waiting"}}),
                  now),
        };
        for (const auto& e : events) {
          if (auto r = store::append_runtime_event(db, e); !r) return std::unexpected(r.error());
        }
        // The attempt and the job end here; resolving the wait queues a new job.
        if (auto r = hand_off_attempt_for_wait(db, job, request.wait_id, usage, now); !r) {
          return std::unexpected(r.error());
        }
        return PauseOutcome::Paused;
      },
      store::RuntimeLock::Immediate);
  if (!paused) return std::unexpected(paused.error().text());
  // The transaction has ended by now, so an error from the refresh does not undo the pause: the
  // run stays waiting although the caller receives an error. A cancelled pause skips the refresh.
  if (*paused == PauseOutcome::Paused) {
    if (auto emitted = emit_job_projections(job); !emitted) return std::unexpected(emitted.error());
  }
  return *paused;
}

}  // namespace

// The caller names the execution only by id; the tool name and arguments shown to the user come
// from the row that pause_run_on_wait reads in its transaction.
std::expected<PauseOutcome, std::string> runtime_executor_pause_for_tool_wait(const scheduler::ClaimedJob& job,
                                                                             std::string_view tool_execution_id,
                                                                             std::string_view server_id,
                                                                             const std::optional<store::AttemptTokenUsage>& usage) {
  return pause_run_on_wait(job, tool_execution_id, "runtime_executor_pause_for_tool_wait", usage,
                           [&](const store::ToolExecutionRecord& execution) -> std::expected<WaitShape, std::string> {
                             // An execution stored without arguments is shown to the user as
                             // having an empty object.
                             auto args = execution.args.value_or(json::Json::object());
                             // The user reviews the arguments the built-in tool will run
                             // with: a delete made through its alias shows, and is
                             // answered, as the delete it is.
                             if (server_id == core::BUILTIN_TOOL_SERVER) {
                               // The normalized arguments go into the wait request only; this
                               // function does not write them back to the execution.
                               args = core::normalize_tool_argument_aliases(
                                   core::strip_server_prefix(execution.tool_name), std::move(args));
                             }
                             return WaitShape{build_tool_wait_request(execution.tool_name, server_id, args),
                                              std::nullopt, true};
                           });
}

// Missing arguments are read as an empty object, so they pass through the same parser as real
// ones. A blank question is not caught here but in build_user_input_wait_request.
std::expected<RequestUserInputToolArgs, std::string> parse_request_user_input_args(
    const store::ToolExecutionRecord& execution) {
  const json::Json args = execution.args.value_or(json::Json::object());
  auto read = json::read<RequestUserInputToolArgs>(args);
  if (!read) {
    return std::unexpected(fmt::format("failed to parse request_user_input args for tool execution {}: {}",
                                       execution.id, read.error()));
  }
  return std::move(*read);
}

std::expected<ToolWaitRequest, std::string> build_user_input_wait_request(std::string_view tool_name,
                                                                          const RequestUserInputToolArgs& args) {
  const std::string question(util::trim_unicode(args.question));
  if (question.empty()) return std::unexpected(std::string("request_user_input requires a non-empty question"));
  // The description prefers a non-blank reason. With question " Which branch? " and reason "  " it
  // is "Which branch?"; with reason "Need a target" it becomes that text, while the message
  // remains the question.
  std::string description = question;
  if (args.reason && !util::trim_unicode(*args.reason).empty()) description = util::trim_unicode(*args.reason);
  ToolWaitRequest request;
  request.wait_id = store::new_runtime_id("wait");
  request.kind = "human_reply";
  request.description = description;
  // The trimmed question is stored under both "message" and "question". The reason is kept
  // untrimmed, and a missing reason or missing data is stored as null.
  request.request_payload = {{"title", "Waiting for your reply"},
                             {"message", question},
                             {"question", question},
                             {"reason", args.reason ? json::Json(*args.reason) : json::Json()},
                             {"data", args.data ? *args.data : json::Json()},
                             {"toolName", tool_name}};
  return request;
}

std::expected<PauseOutcome, std::string> runtime_executor_pause_for_user_input(
    const scheduler::ClaimedJob& job, const store::ToolExecutionRecord& execution, const RequestUserInputToolArgs& args,
    const std::optional<store::AttemptTokenUsage>& usage) {
  // A blank question is refused before anything is written.
  auto request = build_user_input_wait_request(execution.tool_name, args);
  if (!request) return std::unexpected(request.error());
  // The request already exists, so the callback ignores the row it is given; pause_run_on_wait
  // still uses that row for the call id and the tool name in the events.
  return pause_run_on_wait(job, execution.id, "runtime_executor_pause_for_user_input", usage,
                           [&](const store::ToolExecutionRecord&) -> std::expected<WaitShape, std::string> {
                             return WaitShape{*request, std::string("user_response"), false};
                           });
}

// Unlike the other pauses, this one comes after the tool has produced a result, and the user
// decides about the writes which that result asks for.
std::expected<PauseOutcome, std::string> runtime_executor_pause_for_sandbox_write_back(
    const scheduler::ClaimedJob& job, const store::ToolExecutionRecord& execution, const json::Json& result,
    const std::optional<store::AttemptTokenUsage>& usage) {
  auto pending = extract_write_back_requests(result);
  // A result without pending write-backs is an error and not a silent success, and it is reported
  // before the transaction starts.
  if (!pending) return std::unexpected(std::string(NO_PENDING_WRITE_BACKS));
  return pause_run_on_wait(
      job, execution.id, "runtime_executor_pause_for_sandbox_write_back", usage,
      [&](const store::ToolExecutionRecord& stored) -> std::expected<WaitShape, std::string> {
        // The pending requests and the result come from the caller, but the tool name and
        // arguments come from the stored row. The captured references stay valid because the
        // callback runs before pause_run_on_wait returns.
        auto wait = build_sandbox_write_back_wait(*pending, result, stored.tool_name,
                                                  stored.args.value_or(json::Json::object()));
        WaitShape shape;
        shape.request.wait_id = store::new_runtime_id("wait");
        // Shares its kind with ordinary approvals, so code that must tell the two apart has to
        // look at the approval type set below.
        shape.request.kind = "tool_approval";
        shape.request.description = std::move(wait.description);
        shape.request.request_payload = std::move(wait.request_payload);
        shape.target_ref = std::move(wait.target_ref);
        // A set outcome makes pause_run_on_wait store it together with the waiting status, so the
        // result under review is still there when the user answers.
        shape.outcome = std::move(wait.outcome);
        shape.approval_type = std::string(SANDBOX_WRITE_BACK_APPROVAL);
        return shape;
      });
}

}  // namespace zarvo::runtime::executor
