/*
 * Suspends runs on waits, resumes them once an answer arrives, and records how tool executions
 * start, pause and end. The public operations check their required texts first, take one clock
 * reading, do their reads and writes inside a single run_in_frame callback, and hand the affected
 * ids to the projection sink after that frame has succeeded. Suspending goes through
 * check_run_may_wait, insert_blocking_wait and append_wait_created_events, whether a run or one of
 * its tool executions asks for it. Both ways of answering a wait end in resume_after_wait, which
 * closes the wait, releases its dependencies and queues a resume job if nothing else holds the
 * run. The run status, its pending waits and its open jobs are the state these paths share, so a
 * refusal has to come before the first write.
 */
#include "runtime/scheduler/wait_operations.h"

#include <initializer_list>
#include <utility>

#include <fmt/format.h>

#include "dev_logger/dev_log_entry.h"
#include "dev_logger/dev_log_store.h"
#include "logger/logger.h"
#include "runtime/scheduler/file_change_checks.h"
#include "runtime/scheduler/wait_steps.h"
#include "runtime/store/code_mode_bindings.h"
#include "runtime/store/jobs.h"
#include "runtime/store/output_items.h"
#include "runtime/store/runs.h"
#include "runtime/store/tool_executions.h"
#include "util/text.h"
#include "util/time.h"

namespace zarvo::runtime::scheduler {

namespace {

using json::Json;
namespace st = store;

// The first of the required texts that is blank, as the page's error.
std::optional<std::string> first_blank(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  for (const auto& [value, key] : fields) {
    // Trimming serves the test alone, so a text of nothing but spaces is refused while the
    // caller's value stays as it came. The order of the list decides the message: with both runId
    // and kind blank, the caller hears about runId.
    if (util::trim_unicode(value).empty()) return fmt::format("{} must not be empty", key);
  }
  return std::nullopt;
}

// An exact, case-sensitive match. The refusal in create_wait spells the four names out by hand, so
// a kind added here has to be added to that text too.
bool is_runtime_wait_kind(std::string_view kind) {
  return kind == st::wait_kind::TOOL_APPROVAL || kind == st::wait_kind::MEMORY_APPROVAL ||
         kind == st::wait_kind::HUMAN_REPLY || kind == st::wait_kind::CHILD_RUN;
}

// An expiry is kept in the runtime's own UTC form: expiry compares stored
// times as text, which orders them only when every one has that form.
OpResult<std::optional<std::string>> normalised_expiry(const std::optional<std::string>& expires_at) {
  // No expiry is a success that holds an empty optional, which callers can tell apart from the
  // error of an expiry that does not parse.
  if (!expires_at) return std::optional<std::string>();
  auto normal = util::normalize_rfc3339(*expires_at);
  // An expiry that cannot be normalised ends the operation instead of being dropped: a wait stored
  // without it would look like one that was meant to stay open.
  if (!normal) {
    return std::unexpected(fmt::format("expiresAt must be an RFC 3339 date-time with an offset; got {}", *expires_at));
  }
  return std::optional<std::string>(std::move(*normal));
}

// A run may start waiting unless it has ended, the user is cancelling it
// (waiting would drop the cancellation) or a job of it is open: an attempt
// that is live knows nothing of the wait and goes on, and a queued or paused
// job would start one, so an answer to the wait would run the run a second
// time beside it.
OpResult<void> check_run_may_wait(database::Connection& c, const st::RunRecord& run) {
  // Events and projections of a suspended run are addressed by thread as well as by run, so a run
  // without a thread is turned away before anything is written.
  if (!run.thread_id) return std::unexpected(fmt::format("run {} has no thread_id", run.id));
  if (is_terminal_run_status(run.status)) {
    return std::unexpected(
        fmt::format("run {} is terminal and cannot enter waiting from status {}", run.id, run.status));
  }
  // Cancelling is not among the terminal statuses, so the test above lets it through and it needs
  // a test of its own.
  if (run.status == st::run_status::CANCELLING) {
    return std::unexpected(fmt::format("run {} is being cancelled and cannot enter waiting", run.id));
  }
  // The result has two layers: the outer one says whether the lookup worked, the inner one whether
  // an open job was found. Testing just the outer one would let a run with an open job pass.
  auto open = st::get_open_job_for_run(c, run.id);
  if (!open) return std::unexpected(fmt::format("failed to load open jobs of run {}: {}", run.id, db_cause(open)));
  if (*open) {
    return std::unexpected(fmt::format("run {} cannot enter waiting while its job {} is {}", run.id, (*open)->id,
                                       (*open)->status));
  }
  return {};
}

// The wait, its blocking dependency and the run's move to "waiting".
struct SuspendPlan {
  std::string_view wait_noun;  // "runtime wait" or "runtime tool wait"
  // Set when a tool execution is what suspends the run. It then goes into the payloads of both
  // events; when it is empty the key is left out rather than written as null.
  std::optional<std::string> tool_execution_id;
  // The attempt named on the wait.created and run.waiting events. create_wait leaves it empty,
  // wait_tool_execution passes the run's latest attempt.
  std::optional<std::string> attempt_id;
};

// Writes three things in order: the wait, the dependency that points at it, and the run's new
// status. They share wait.created_at as their time. The first failure returns at once, so this
// must run inside a frame and the caller must pass the error on. The caller has to have called
// check_run_may_wait, since nothing is tested here.
OpResult<void> insert_blocking_wait(database::Connection& c, const st::RunRecord& run, const st::NewRunWait& wait,
                                    const std::string& dependency_id, const SuspendPlan& plan) {
  if (auto inserted = st::insert_run_wait(c, wait); !inserted) {
    return std::unexpected(fmt::format("failed to create {}: {}", plan.wait_noun, inserted.error().text()));
  }
  st::NewRunDependency dependency;
  dependency.id = dependency_id;
  dependency.run_id = run.id;
  // The dependency row has an id of its own; this field holds the id of the wait it stands for.
  // resume_after_wait releases dependencies by that wait id, so swapping the two would leave the
  // dependency unreleased after the answer.
  dependency.dependency_id = wait.id;
  dependency.call_id = wait.call_id;
  dependency.created_at = wait.created_at;
  if (auto inserted = st::insert_run_dependency(c, dependency); !inserted) {
    return std::unexpected(
        fmt::format("failed to create {} dependency: {}", plan.wait_noun, inserted.error().text()));
  }
  // The status moves once the wait and its dependency are in place, so a run is not marked waiting
  // when either insert failed.
  if (auto updated = st::update_run_status(c, run.id, st::run_status::WAITING, wait.created_at); !updated) {
    return std::unexpected(
        fmt::format("failed to update runtime run {} to waiting: {}", run.id, updated.error().text()));
  }
  return {};
}

// Appends wait.created for the wait and then run.waiting for the run, both dated with the wait's
// creation time. It follows insert_blocking_wait, as the events tell of rows that must exist by
// then.
OpResult<void> append_wait_created_events(database::Connection& c, const st::RunRecord& run,
                                          const st::NewRunWait& wait, const SuspendPlan& plan) {
  // A missing description or target run is written as an explicit null, so a reader of the event
  // finds these keys in either case.
  Json created{{"description", nullable(wait.description)},
               {"kind", wait.kind},
               {"runId", run.id},
               {"targetKind", wait.target_kind},
               {"targetRunId", nullable(wait.target_run_id)}};
  Json waiting{{"status", "waiting"}, {"waitId", wait.id}};
  if (plan.tool_execution_id) {
    created["toolExecutionId"] = *plan.tool_execution_id;
    waiting["toolExecutionId"] = *plan.tool_execution_id;
  }
  auto ok = append_event(c,
                         domain_event(st::event_type::WAIT_CREATED, st::aggregate::WAIT, wait.id, wait.created_at,
                                      run.id, std::nullopt, plan.attempt_id, std::move(created)),
                         "failed to append wait.created runtime event: ");
  // Without wait.created there is no run.waiting either: the first failure is returned as it
  // stands.
  if (!ok) return ok;
  return append_event(c,
                      domain_event(st::event_type::RUN_WAITING, st::aggregate::RUN, run.id, wait.created_at, run.id,
                                   std::nullopt, plan.attempt_id, std::move(waiting)),
                      "failed to append run.waiting runtime event: ");
}

// Fills what both kinds of suspension have in common and draws the wait's id. The caller adds the
// optional parts, such as the request payload and the expiry, before the row is inserted.
st::NewRunWait new_wait(std::string run_id, std::string kind, std::string target_kind, const std::string& now) {
  st::NewRunWait wait;
  wait.id = st::new_runtime_id("wait");
  wait.run_id = std::move(run_id);
  wait.kind = std::move(kind);
  wait.target_kind = std::move(target_kind);
  wait.created_at = now;
  return wait;
}

// The ids a projection has to refresh after a change to one run. Operations that touch no wait
// pass an empty list, and a run without a thread adds no thread id.
ProjectionTargets targets_of(const st::RunRecord& run, std::vector<std::string> wait_ids) {
  ProjectionTargets targets;
  if (run.thread_id) targets.thread_ids.push_back(*run.thread_id);
  targets.run_ids.push_back(run.id);
  targets.wait_ids = std::move(wait_ids);
  return targets;
}

// ---- resolving ----

std::string payload_type(const std::optional<Json>& payload) {
  // Absent and null are told apart here because the difference is lost later: resolve_wait stores
  // both as a null payload. The logs of resolve_wait carry this type name instead of the payload
  // itself.
  if (!payload) return "absent";
  if (payload->is_null()) return "null";
  if (payload->is_boolean()) return "bool";
  if (payload->is_number()) return "number";
  if (payload->is_string()) return "string";
  if (payload->is_array()) return "array";
  return "object";
}

// One "[RuntimeWaitDebug]" line; with a title it also goes to the developer log.
void wait_debug(std::string_view message, const Json& fields, std::optional<std::string_view> title = std::nullopt,
                bool warning = false) {
  auto context = json::dump(fields);
  // The flag changes the level of the ordinary log line alone. The developer log entry below is
  // made at Debug level in both cases.
  if (warning) {
    logger::log_warning(logger::LogType::System, message, context);
  } else {
    logger::log_debug(logger::LogType::System, message, context);
  }
  if (title) {
    auto entry = dev_logger::new_dev_log_entry(dev_logger::DevLogLevel::Debug, dev_logger::DevLogCategory::System,
                                               *title, dev_logger::dev_log_elapsed_ms());
    entry.metadata = fields;
    dev_logger::push_dev_log_entry(std::move(entry));
  }
}

// Missing key, value that is not a string and container that is not an object all give an empty
// optional. Comparing that with an expected text yields unequal, so callers that test with !=
// refuse a missing field along with a wrong one.
std::optional<std::string> text_at(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(std::string(key));
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// An approval of a file change review must carry the reviewed change of this
// very wait: the executor applies what the payload says.
OpResult<void> validate_file_change_review_approval(const st::RunWaitRecord& wait, std::string_view action,
                                                    const std::optional<Json>& payload) {
  // The review type is read from the request stored with the wait, not from the answer, so leaving
  // approvalType out of the answer does not skip the checks below. A rejection, or an answer to
  // another sort of wait, needs none of them.
  if (action != "approve" || text_at(wait.request_payload, "approvalType") != "file_change_review") return {};
  auto fail = [](std::string text) -> OpResult<void> { return std::unexpected(std::move(text)); };
  if (!payload || !payload->is_object()) return fail("file change reviews require a reviewed approval payload");
  if (text_at(*payload, "approvalType") != "file_change_review") {
    return fail("file change review approval has the wrong approvalType");
  }
  // Ties the answer to this wait, so that an approval made for one review is not taken for another
  // that is open at the same time.
  if (text_at(*payload, "waitId") != wait.id) return fail("file change review approval does not match this wait");
  auto call = text_at(*payload, "toolCallId");
  if (!call) return fail("file change review approval is missing toolCallId");
  std::string_view call_id = *call;
  // The id may come with or without this prefix: "tool_interaction:abc" is compared as "abc", and
  // a plain "abc" stays as it is.
  if (call_id.starts_with("tool_interaction:")) call_id.remove_prefix(std::string_view("tool_interaction:").size());
  // Matching either the tool execution or the call id is enough. A missing id is replaced by a
  // lone newline, because an empty replacement would equal an empty toolCallId and let it match a
  // wait that has no id.
  if (call_id != wait.source_tool_execution_id.value_or("\n") && call_id != wait.call_id.value_or("\n")) {
    return fail("file change review approval does not match its tool execution");
  }
  auto reviewed = payload->find("reviewedInput");
  if (reviewed == payload->end() || !reviewed->is_object()) {
    return fail("file change review approval is missing reviewedInput");
  }
  // Refused here, not once the run resumed: the page hears why its answer
  // cannot stand while the wait is still open.
  if (auto args = wait.request_payload.find("args"); args != wait.request_payload.end() && args->is_object()) {
    // Compares the arguments stored with the wait to the input that came back from the review. A
    // request that names no tool passes an empty tool name on, and the refusal reaches the page in
    // the checker's own words.
    if (auto checked = check_reviewed_file_change(text_at(wait.request_payload, "toolName").value_or(""), *args,
                                                  *reviewed);
        !checked) {
      return fail(checked.error());
    }
  }
  auto mode = text_at(*payload, "mode");
  if (!mode) return fail("file change review approval is missing mode");
  // A known mode ends the whole validation with success, so this has to stay the last check; one
  // placed after the loop would be skipped for good answers. Leaving the loop means that no listed
  // mode matched exactly.
  for (std::string_view known :
       {"mixed", "manual_edit", "line_selection", "rebased_no_edits", "all_selected_no_edits"}) {
    if (*mode == known) return {};
  }
  return fail(fmt::format("unsupported file change review mode '{}'", *mode));
}

// A run that has ended or is being cancelled must not run again because one
// of its waits got an answer.
OpResult<void> check_run_may_resume(const st::RunRecord& run, std::string_view wait_id) {
  // Both ways of answering call this before their first write, so a refused answer leaves the wait
  // pending. Cancelling is tested by name because is_terminal_run_status does not cover it.
  if (is_terminal_run_status(run.status) || run.status == st::run_status::CANCELLING) {
    return std::unexpected(
        fmt::format("wait {} cannot resume run {}: the run is {}", wait_id, run.id, run.status));
  }
  return {};
}

}  // namespace

// The statuses a run ends in. A run being cancelled has not ended yet, so it gives false here;
// check_run_may_wait and check_run_may_resume add that case themselves.
bool is_terminal_run_status(std::string_view status) {
  return status == st::run_status::COMPLETED || status == st::run_status::FAILED ||
         status == st::run_status::CANCELLED;
}

// Turns an absent text into JSON null, which keeps the key in the object instead of dropping it.
Json nullable(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Tells why a run cannot be queued yet. There are three outcomes: an error when a lookup fails, a
// text with the reason when something holds the run, and an empty optional when it is free.
// Pending waits are looked at before open jobs, so a run held by both is reported as waiting.
OpResult<std::optional<std::string>> resume_held_by(database::Connection& c, const st::RunRecord& run) {
  auto pending = st::first_pending_wait_id_for_run(c, run.id);
  if (!pending) {
    return std::unexpected(fmt::format("failed to list pending waits for run {}: {}", run.id, db_cause(pending)));
  }
  // A run can have several waits. With A and B pending, answering A gives "it still waits on B"
  // and queues nothing; answering B then finds no pending wait and lets the run go on.
  if (*pending) return std::optional<std::string>(fmt::format("it still waits on {}", **pending));
  auto open = st::get_open_job_for_run(c, run.id);
  if (!open) return std::unexpected(fmt::format("failed to load open jobs of run {}: {}", run.id, db_cause(open)));
  // A second job beside an open one would run the same run twice at once, so an open job holds the
  // run just as a pending wait does.
  if (*open) return std::optional<std::string>(fmt::format("its job {} is {}", (*open)->id, (*open)->status));
  return std::optional<std::string>();
}

// Ends a wait and tries to set its run going again. The order matters: wait, dependencies and
// wait.resolved event first, then the question what still holds the run, then status, job and the
// two queue events. It returns the id of the new job, or an empty optional when the run stays
// held, which is a success. It must run inside the caller's frame, after the caller has checked
// that the wait is pending and the run may resume.
OpResult<std::optional<std::string>> resume_after_wait(database::Connection& c, const st::RunRecord& run,
                                                       std::string_view wait_id, const ResumePlan& plan,
                                                       const std::string& now) {
  // Takes the event by value so that it can stamp the cause on it before appending. Going through
  // this helper gives the events of one resume the same cause: for a composer reply, the message
  // that answered.
  auto append_caused = [&](st::NewRuntimeEvent event, std::string_view failure) {
    event.causation_id = plan.causation_id;
    return append_event(c, event, failure);
  };
  // A plan without a resolution skips the writes that end the wait and goes straight to the
  // question whether the run can be queued.
  if (plan.resolution) {
    if (auto resolved = st::resolve_run_wait(c, wait_id, *plan.resolution, now); !resolved) {
      return std::unexpected(fmt::format("failed to resolve runtime wait {}: {}", wait_id, resolved.error().text()));
    }
    // The hooks are optional. resolve_wait sets them to log its progress, submit_wait_reply sets
    // none, so each one is tested before it is called.
    if (plan.after_wait_resolved) plan.after_wait_resolved();
    // Looked up by the wait's id, which insert_blocking_wait stored in the dependency. The same
    // resolution and time go to both, so wait and dependency tell the same story.
    if (auto released = st::resolve_run_dependencies(c, st::DEPENDENCY_KIND_WAIT, wait_id, *plan.resolution, now);
        !released) {
      return std::unexpected(
          fmt::format("failed to resolve runtime dependencies for wait {}: {}", wait_id, released.error().text()));
    }
    if (plan.after_dependencies_resolved) plan.after_dependencies_resolved();
    // Appended whether or not the run is queued: the wait has ended either way.
    auto ok = append_caused(domain_event(st::event_type::WAIT_RESOLVED, st::aggregate::WAIT, std::string(wait_id), now,
                                         run.id, std::nullopt, std::nullopt, *plan.resolution),
                            plan.event_failures[0]);
    if (!ok) return std::unexpected(ok.error());
  }
  // Asked after the wait was resolved. Asked earlier, the wait being answered would itself still
  // count as pending and would hold the run.
  auto held = resume_held_by(c, run);
  if (!held) return std::unexpected(held.error());
  // A held run keeps its status and gets no job. The wait still counts as resolved, and the empty
  // result tells the caller not to announce new work.
  if (*held) {
    if (plan.after_held) plan.after_held(**held);
    return std::optional<std::string>();
  }
  if (auto pending = st::update_run_status(c, run.id, st::run_status::PENDING, now); !pending) {
    // The text comes from the plan, so fmt checks it when it runs and not when it is compiled. The
    // run id fills the first placeholder and the cause the second; a text that asks for a third
    // argument would throw here.
    return std::unexpected(fmt::format(fmt::runtime(plan.run_status_failure), run.id, pending.error().text()));
  }
  if (plan.after_run_pending) plan.after_run_pending();
  st::NewJob job;
  job.id = st::new_runtime_id("job");
  job.run_id = run.id;
  // The job is its own root: it starts a chain of jobs instead of continuing an earlier one.
  job.root_job_id = job.id;
  job.kind = std::string(RESUME_WAIT_JOB_KIND);
  job.status = std::string(st::job_status::QUEUED);
  job.priority = RESUME_WAIT_PRIORITY;
  // Available from this very moment, so the job is due without any delay.
  job.available_at = now;
  // Built from the job kind and the wait id, so resuming from the same wait twice yields the same
  // key, while two waits of one run yield different ones.
  job.dedupe_key = fmt::format("{}:{}", RESUME_WAIT_JOB_KIND, wait_id);
  job.payload = plan.job_payload;
  job.reason = plan.job_reason;
  job.created_at = job.updated_at = now;
  if (auto inserted = st::insert_job(c, job); !inserted) {
    return std::unexpected(fmt::format("{}{}", plan.job_failure, inserted.error().text()));
  }
  if (plan.after_job_queued) plan.after_job_queued(job.id);
  // run.queued and the job.queued event after it both name the new job, the first as news about
  // the run and the second about the job itself. Both come after the insert, so they speak of a
  // job that exists.
  auto ok = append_caused(domain_event(st::event_type::RUN_QUEUED, st::aggregate::RUN, run.id, now, run.id, job.id,
                                       std::nullopt, plan.run_queued_payload),
                          plan.event_failures[1]);
  if (!ok) return std::unexpected(ok.error());
  ok = append_caused(domain_event(st::event_type::JOB_QUEUED, st::aggregate::JOB, job.id, now, run.id, job.id,
                                  std::nullopt,
                                  Json{{"kind", RESUME_WAIT_JOB_KIND}, {"runId", run.id}, {"status", "queued"},
                                       {"waitId", wait_id}}),
                     plan.event_failures[2]);
  if (!ok) return std::unexpected(ok.error());
  return std::optional<std::string>(job.id);
}

// Suspends a run on a wait that no tool execution stands behind. The checks that need no database
// come first, so a malformed request fails without opening a frame.
OpResult<CreateWaitResult> create_wait(const CreateWaitInput& input, const ProjectionSink& sink) {
  if (auto blank = first_blank({{input.run_id, "runId"}, {input.kind, "kind"}, {input.target_kind, "targetKind"}})) {
    return std::unexpected(*blank);
  }
  if (!is_runtime_wait_kind(input.kind)) {
    return std::unexpected(fmt::format(
        "unsupported wait kind {}; runtime-owned kinds are tool_approval, memory_approval, human_reply, child_run",
        input.kind));
  }
  auto expires_at = normalised_expiry(input.expires_at);
  if (!expires_at) return std::unexpected(expires_at.error());
  auto clock = read_frame_clock();
  // Built before the frame, because the wait's id is needed again afterwards for the sink and the
  // result.
  auto wait = new_wait(input.run_id, input.kind, input.target_kind, clock.now);
  wait.source_tool_execution_id = input.source_tool_execution_id;
  wait.call_id = input.call_id;
  wait.target_ref = input.target_ref;
  wait.target_run_id = input.target_run_id;
  wait.description = input.description;
  wait.request_payload = input.request_payload;
  // The normalised form is stored, not the text the caller sent, so that it can be compared with
  // other stored expiries.
  wait.expires_at = *expires_at;
  auto dependency_id = st::new_runtime_id("dep");
  // Just the noun for error texts: with no tool execution and no attempt, the events carry
  // neither.
  SuspendPlan plan{"runtime wait", std::nullopt, std::nullopt};
  auto run = run_in_frame("runtime_create_wait", "runtime create_wait",
                          [&](database::Connection& c) -> OpResult<st::RunRecord> {
                            auto loaded = st::get_run(c, input.run_id);
                            if (!loaded) {
                              return std::unexpected(fmt::format("failed to load runtime run {}: {}", input.run_id,
                                                                 loaded.error().text()));
                            }
                            // Runs in the same frame as the inserts and ahead of them, so the
                            // status and the open jobs it looks at are read right before the wait
                            // is added.
                            if (auto ok = check_run_may_wait(c, *loaded); !ok) return std::unexpected(ok.error());
                            if (auto ok = insert_blocking_wait(c, *loaded, wait, dependency_id, plan); !ok) {
                              return std::unexpected(ok.error());
                            }
                            if (auto ok = append_wait_created_events(c, *loaded, wait, plan); !ok) {
                              return std::unexpected(ok.error());
                            }
                            // This is the record as it was loaded, so its status is still the one
                            // from before the wait. Code after the frame uses its ids and thread,
                            // not its status.
                            return std::move(*loaded);
                          });
  if (!run) return std::unexpected(run.error());
  // Reached when the frame succeeded; a refused or failed creation returns above and reports no
  // change.
  sink("runtime_create_wait", targets_of(*run, {wait.id}));
  return CreateWaitResult{wait.id, run->id, std::string(st::wait_status::PENDING)};
}

// Answers a pending wait with an action and an optional payload. The refusals come in a fixed
// order (wait not pending, wrong action word, review that does not fit, run that may not resume)
// and stand before the first write. The returned job id is empty when the wait was resolved but
// the run is still held.
OpResult<ResolveWaitResult> resolve_wait(const ResolveWaitInput& input, const ProjectionSink& sink) {
  if (auto blank = first_blank({{input.wait_id, "waitId"}, {input.action, "action"}})) return std::unexpected(*blank);
  const auto& action = input.action;
  const auto& wait_id = input.wait_id;
  // Logged before the wait is looked up, so a call with an unknown wait id leaves a trace too.
  wait_debug("[RuntimeWaitDebug] resolve_wait command received",
             Json{{"action", action}, {"payloadType", payload_type(input.payload)}, {"waitId", wait_id}},
             "[RuntimeWaitDebug] BE resolve_wait command received");
  auto clock = read_frame_clock();
  const auto& now = clock.now;
  // An absent payload becomes null, so the payload key exists and the job payload further down can
  // read it from here.
  Json resolution{{"action", action}, {"payload", input.payload.value_or(Json(nullptr))}};
  struct Outcome {
    st::RunRecord run;
    std::optional<std::string> job_id;
  };
  auto outcome = run_in_frame(
      "runtime_resolve_wait", "runtime resolve_wait", [&](database::Connection& c) -> OpResult<Outcome> {
        auto wait = st::get_run_wait(c, wait_id);
        if (!wait) return std::unexpected("failed to load runtime wait: " + wait.error().text());
        wait_debug("[RuntimeWaitDebug] resolve_wait loaded wait",
                   Json{{"action", action},
                        {"callId", nullable(wait->call_id)},
                        {"kind", wait->kind},
                        {"runId", wait->run_id},
                        {"sourceToolExecutionId", nullable(wait->source_tool_execution_id)},
                        {"status", wait->status},
                        {"targetKind", wait->target_kind},
                        {"targetRef", nullable(wait->target_ref)},
                        {"targetRunId", nullable(wait->target_run_id)},
                        {"waitId", wait->id}});
        // Stops a second answer to the same wait. The first answer moves it out of pending, so a
        // repeated click ends here instead of queueing the run again.
        if (wait->status != st::wait_status::PENDING) {
          wait_debug("[RuntimeWaitDebug] resolve_wait rejected non-pending wait",
                     Json{{"action", action}, {"status", wait->status}, {"waitId", wait_id}},
                     "[RuntimeWaitDebug] BE resolve_wait rejected non-pending wait", true);
          return std::unexpected(
              fmt::format("wait {} is not pending; current status is {}", wait_id, wait->status));
        }
        // An approval runs the tool: only the exact word does, so that a
        // "Reject" or "deny" from some client can never run it.
        if ((wait->kind == st::wait_kind::TOOL_APPROVAL || wait->kind == st::wait_kind::MEMORY_APPROVAL) &&
            action != "approve" && action != "reject") {
          // Waits of the other kinds pass with any action text that is not blank; the two exact
          // words are demanded of approvals alone.
          return std::unexpected(fmt::format(
              "unsupported action {} for approval wait {}; expected \"approve\" or \"reject\"", action, wait_id));
        }
        if (auto ok = validate_file_change_review_approval(*wait, action, input.payload); !ok) {
          return std::unexpected(ok.error());
        }
        auto run = st::get_run(c, wait->run_id);
        if (!run) {
          return std::unexpected(
              fmt::format("failed to load runtime run for wait {}: {}", wait_id, run.error().text()));
        }
        wait_debug("[RuntimeWaitDebug] resolve_wait loaded run",
                   Json{{"action", action},
                        {"conversationId", run->conversation_id},
                        {"currentRunStatus", run->status},
                        {"rootRunId", run->root_run_id},
                        {"runId", run->id},
                        {"threadId", nullable(run->thread_id)},
                        {"waitId", wait_id}});
        // The last refusal: from here on the plan is built and carried out, and the wait will be
        // marked as resolved.
        if (auto ok = check_run_may_resume(*run, wait_id); !ok) return std::unexpected(ok.error());
        // The hooks below hold references to this object and to the run. Both live until the
        // callback ends, and resume_after_wait calls the hooks before it returns.
        Json ids{{"action", action}, {"runId", run->id}, {"waitId", wait_id}};
        ResumePlan plan;
        plan.resolution = resolution;
        // The same action and payload as in the resolution, with the wait id added so that the job
        // can tell which wait it resumes from.
        plan.job_payload = Json{{"action", action}, {"payload", resolution["payload"]}, {"waitId", wait_id}};
        plan.job_reason = Json{{"kind", "wait_resolved"}, {"waitId", wait_id}};
        plan.run_queued_payload = Json{{"reason", "wait_resolved"}, {"status", "pending"}, {"waitId", wait_id}};
        plan.after_wait_resolved = [&] { wait_debug("[RuntimeWaitDebug] resolve_wait marked wait resolved", ids); };
        plan.after_dependencies_resolved = [&] {
          wait_debug("[RuntimeWaitDebug] resolve_wait dependencies resolved", ids);
        };
        plan.after_run_pending = [&] {
          Json fields = ids;
          // Still the status from before the answer: resume_after_wait changes the stored run but
          // not the record passed to it, which it takes as const.
          fields["previousRunStatus"] = run->status;
          wait_debug("[RuntimeWaitDebug] resolve_wait run set pending", fields);
        };
        plan.after_job_queued = [&](const std::string& job_id) {
          Json fields = ids;
          fields["jobId"] = job_id;
          fields["jobKind"] = RESUME_WAIT_JOB_KIND;
          wait_debug("[RuntimeWaitDebug] resolve_wait resume job queued", fields);
        };
        plan.after_held = [&](const std::string& reason) {
          Json fields = ids;
          fields["reason"] = reason;
          wait_debug("[RuntimeWaitDebug] resolve_wait run not queued", fields);
        };
        auto job = resume_after_wait(c, *run, wait_id, plan, now);
        if (!job) return std::unexpected(job.error());
        // The run is moved out here, after the hooks that read it have finished.
        return Outcome{std::move(*run), std::move(*job)};
      });
  if (!outcome) return std::unexpected(outcome.error());
  Json done{{"action", action},
            {"jobId", nullable(outcome->job_id)},
            {"runId", outcome->run.id},
            {"threadId", nullable(outcome->run.thread_id)},
            {"waitId", wait_id}};
  wait_debug("[RuntimeWaitDebug] resolve_wait committed", done, "[RuntimeWaitDebug] BE resolve_wait committed");
  // Announced after the frame and just when a job was queued. Announcing it within the frame could
  // wake a worker before the job is there to be found.
  if (outcome->job_id) notify_work_queued();
  // Sent for a held run too: the wait changed even though the run did not.
  sink("runtime_resolve_wait", targets_of(outcome->run, {wait_id}));
  wait_debug("[RuntimeWaitDebug] resolve_wait projection events emitted", done);
  return ResolveWaitResult{wait_id, outcome->run.id, std::string(st::wait_status::RESOLVED), outcome->job_id};
}

// Builds the content stored for a reply. Given content wins over the text; absent or null content
// falls back to a single text part, so "yes" becomes an array holding one part of type text with
// the text "yes".
Json build_wait_reply_content(const std::optional<Json>& content_json, const std::string& text,
                              bool exclude_from_provider) {
  Json content = content_json && !content_json->is_null()
                     ? *content_json
                     : Json::array({Json{{"text", text}, {"type", "text"}}});
  // Marks go on the object parts of an array. Parts that are not objects stay as they are, and
  // content that is not an array is returned unmarked.
  if (content.is_array()) {
    for (auto& part : content) {
      if (!part.is_object()) continue;
      part["waitReply"] = true;
      // Left out, not set to false, when the reply is meant for the provider.
      if (exclude_from_provider) part["providerExclude"] = true;
    }
  }
  return content;
}

// Stores a composer reply as a user message and answers the wait with it. Two runs can be
// involved: the waiting run is the one resumed, the target run is the one that receives the
// message. They are the same run when the wait targets the user.
OpResult<SubmitWaitReplyResult> submit_wait_reply(const SubmitWaitReplyInput& input, const ProjectionSink& sink) {
  if (auto blank = first_blank({{input.wait_id, "waitId"}, {input.text, "text"}})) return std::unexpected(*blank);
  // The trimmed copy is what gets stored and sent on; the check above has made sure that something
  // is left after trimming.
  const std::string text(util::trim_unicode(input.text));
  const auto& wait_id = input.wait_id;
  auto clock = read_frame_clock();
  const auto& now = clock.now;
  struct Outcome {
    st::RunRecord waiting_run;
    st::RunRecord target_run;
    std::string thread_id;
    std::optional<std::string> job_id;
    std::string message_id;
  };
  auto outcome = run_in_frame(
      "runtime_submit_wait_reply", "runtime submit_wait_reply", [&](database::Connection& c) -> OpResult<Outcome> {
        auto wait = st::get_run_wait(c, wait_id);
        if (!wait) return std::unexpected("failed to load runtime wait: " + wait.error().text());
        if (wait->status != st::wait_status::PENDING) {
          return std::unexpected(
              fmt::format("wait {} is not pending; current status is {}", wait_id, wait->status));
        }
        // Approvals and child waits are answered through resolve_wait. Taking free text for them
        // here would resolve an approval with the action "reply", which is neither approve nor
        // reject.
        if (wait->kind != st::wait_kind::HUMAN_REPLY) {
          return std::unexpected(fmt::format(
              "wait {} is kind {}; only human_reply waits accept composer replies", wait_id, wait->kind));
        }
        auto waiting = st::get_run(c, wait->run_id);
        if (!waiting) {
          return std::unexpected(
              fmt::format("failed to load runtime run for wait {}: {}", wait_id, waiting.error().text()));
        }
        // Starts as the waiting run itself, which is right for a wait that targets the user; a
        // wait aimed at a run replaces it below.
        st::RunRecord target = *waiting;
        if (wait->target_kind == "run") {
          if (!wait->target_run_id) {
            return std::unexpected(fmt::format("wait {} targets a run but has no target_run_id", wait_id));
          }
          auto loaded = st::get_run(c, *wait->target_run_id);
          if (!loaded) {
            return std::unexpected(fmt::format("failed to load target run {} for wait {}: {}", *wait->target_run_id,
                                               wait_id, loaded.error().text()));
          }
          // Root run and conversation must both agree. Otherwise the reply would be written as a
          // message into a run that belongs to another tree or another conversation.
          if (loaded->root_run_id != waiting->root_run_id || loaded->conversation_id != waiting->conversation_id) {
            return std::unexpected(fmt::format("wait {} target run {} is outside run {} lineage", wait_id,
                                               loaded->id, waiting->id));
          }
          target = std::move(*loaded);
        } else if (wait->target_kind != "user") {
          return std::unexpected(
              fmt::format("wait {} targets {}; composer replies can only resolve user or run-targeted waits",
                          wait_id, wait->target_kind));
        }
        // The waiting run's own thread comes first and the target's is the fallback. The chosen
        // one goes into the reply payload and to the sink.
        auto thread = waiting->thread_id ? waiting->thread_id : target.thread_id;
        if (!thread) {
          return std::unexpected(fmt::format(
              "wait {} cannot accept a composer reply because neither run {} nor target run {} has a thread_id",
              wait_id, waiting->id, target.id));
        }
        // Checks the waiting run, not the target, because that is the run to be queued. It stands
        // before the message is inserted, so a refused reply leaves no message behind.
        if (auto ok = check_run_may_resume(*waiting, wait_id); !ok) return std::unexpected(ok.error());
        // True when the wait is aimed at the direct parent of the waiting run. A run without a
        // parent, or a target elsewhere in the same tree, gives false.
        bool child = wait->target_kind == "run" && waiting->parent_run_id == target.id;
        st::NewOutputItem message;
        message.id = st::new_runtime_id("out");
        message.run_id = target.id;
        message.role = "user";
        // The exclusion is the opposite of child: a reply to a user wait is marked
        // providerExclude, while one written into the direct parent run is not.
        message.content = build_wait_reply_content(input.content_json, text, !child);
        message.output_text = text;
        message.summary = Json{{"kind", "wait_reply"}, {"waitId", wait_id}};
        // The client's token is kept with the message when one was sent; otherwise the provider
        // payload keeps its default.
        if (input.client_token) {
          message.provider_payload = Json{{"clientToken", *input.client_token}, {"waitReply", true}};
        }
        message.created_at = now;
        // Taken from the target run, since the message is stored there. Using the waiting run
        // would give a number from another run's sequence whenever the two differ.
        auto sequence = st::next_output_item_sequence(c, target.id);
        if (!sequence) {
          return std::unexpected("failed to allocate wait reply output sequence: " + sequence.error().text());
        }
        message.sequence = *sequence;
        if (auto inserted = st::insert_message_output_item(c, message); !inserted) {
          return std::unexpected("failed to create wait reply output item: " + inserted.error().text());
        }
        auto created = domain_event(st::event_type::OUTPUT_ITEM_CREATED, st::aggregate::OUTPUT_ITEM, message.id, now,
                                    target.id, std::nullopt, std::nullopt,
                                    Json{{"role", "user"},
                                         {"runId", target.id},
                                         {"type", "message"},
                                         {"waitId", wait_id},
                                         {"waitReply", true}});
        // The chain of causes runs from the wait to the message and, through plan.causation_id
        // below, from the message to the events of the resume.
        created.causation_id = wait_id;
        if (auto ok = append_event(c, created, "failed to append wait reply output event: "); !ok) {
          return std::unexpected(ok.error());
        }
        // What the resumed run receives as the answer. It holds both the marked content and the
        // plain text, and names the stored message it came from.
        Json reply{{"content", message.content},
                   {"kind", "human_response"},
                   {"sourceOutputItemId", message.id},
                   {"text", text},
                   {"threadId", *thread},
                   {"waitId", wait_id}};
        ResumePlan plan;
        // Fixed to "reply", the word that stands for a composer answer in the resolution and in
        // the job.
        plan.resolution = Json{{"action", "reply"}, {"payload", reply}};
        plan.job_payload = Json{{"action", "reply"}, {"payload", reply}, {"waitId", wait_id}};
        plan.job_reason =
            Json{{"kind", "human_reply_submitted"}, {"sourceOutputItemId", message.id}, {"waitId", wait_id}};
        plan.run_queued_payload = Json{{"reason", "human_reply_submitted"}, {"status", "pending"}, {"waitId", wait_id}};
        plan.causation_id = message.id;
        // A reply given in the parent run also names that parent in the job reason and the
        // run.queued payload, and swaps in error texts that speak of the child. The steps taken by
        // resume_after_wait stay the same.
        if (child) {
          plan.job_reason["parentRunId"] = target.id;
          plan.run_queued_payload["parentRunId"] = target.id;
          // Needs its two placeholders in this order: run id, then cause.
          plan.run_status_failure = "failed to resume child run {} from composer reply: {}";
          plan.job_failure = "failed to create resumed child job: ";
          // The positions matter: resume_after_wait uses the first text for wait.resolved, the
          // second for run.queued and the third for job.queued.
          plan.event_failures = {"failed to append child wait.resolved runtime event: ",
                                 "failed to append child run.queued runtime event: ",
                                 "failed to append child resume job.queued event: "};
        }
        // Resumes the waiting run. The target run gets the message but neither a new status nor a
        // job.
        auto job = resume_after_wait(c, *waiting, wait_id, plan, now);
        if (!job) return std::unexpected(job.error());
        return Outcome{std::move(*waiting), std::move(target), *thread, std::move(*job), message.id};
      });
  if (!outcome) return std::unexpected(outcome.error());
  if (outcome->job_id) notify_work_queued();
  // Put together by hand instead of through targets_of, because the thread may have come from the
  // target run and two runs may need a refresh.
  ProjectionTargets targets;
  targets.thread_ids.push_back(outcome->thread_id);
  targets.run_ids.push_back(outcome->waiting_run.id);
  // Keeps the id from being listed twice when the wait targets the user and both records are the
  // same run.
  if (outcome->target_run.id != outcome->waiting_run.id) targets.run_ids.push_back(outcome->target_run.id);
  targets.wait_ids.push_back(wait_id);
  sink("runtime_submit_wait_reply", targets);
  return SubmitWaitReplyResult{wait_id, outcome->waiting_run.id, std::string(st::wait_status::RESOLVED),
                               outcome->job_id, outcome->message_id};
}

// ---- tool executions ----

static std::optional<std::int64_t> duration_ms_between(const std::optional<std::string>& start, std::string_view end) {
  // A missing start, or a time that does not parse, makes the duration unknown instead of zero or
  // an error, so a tool execution can still be closed.
  if (!start) return std::nullopt;
  auto from = util::parse_rfc3339_instant(*start);
  auto to = util::parse_rfc3339_instant(end);
  if (!from || !to) return std::nullopt;
  // Whole milliseconds, cut toward zero: -1.5 ms is -1.
  auto nanos = (to->seconds - from->seconds) * 1000000000 + (to->nanos - from->nanos);
  // The nanosecond part may be negative and is made up for by the seconds: from 10 s 900,000,000
  // ns to 12 s 100,000,000 ns is 2,000,000,000 - 800,000,000 = 1,200,000,000 ns, thus 1200 ms.
  return nanos / 1000000;
}

// Records a tool execution as running in a run that has a thread and has not ended. The row, the
// run's progress mark and the tool.started event carry the same time, and any of them failing
// fails the start.
OpResult<ToolExecutionResult> start_tool_execution(const StartToolExecutionInput& input, const ProjectionSink& sink) {
  if (auto blank =
          first_blank({{input.run_id, "runId"}, {input.domain, "domain"}, {input.tool_name, "toolName"}})) {
    return std::unexpected(*blank);
  }
  auto clock = read_frame_clock();
  const auto& now = clock.now;
  st::NewToolExecution execution;
  // Drawn before the frame, since the event and the result need the id as well as the row.
  execution.id = st::new_runtime_id("tool");
  execution.run_id = input.run_id;
  execution.turn = input.turn;
  execution.call_id = input.call_id;
  execution.status = std::string(st::tool_status::RUNNING);
  execution.domain = input.domain;
  execution.tool_name = input.tool_name;
  execution.args = input.args_json;
  execution.started_at = now;
  execution.created_at = now;
  auto run = run_in_frame(
      "runtime_start_tool_execution", "runtime start_tool_execution",
      [&](database::Connection& c) -> OpResult<st::RunRecord> {
        auto loaded = st::get_run(c, input.run_id);
        if (!loaded) {
          return std::unexpected(
              fmt::format("failed to load runtime run {}: {}", input.run_id, loaded.error().text()));
        }
        // Refused at the start because load_tool_execution and check_run_may_wait demand a thread
        // too: without one, the execution could be neither closed nor suspended later.
        if (!loaded->thread_id) return std::unexpected(fmt::format("run {} has no thread_id", loaded->id));
        if (is_terminal_run_status(loaded->status)) {
          return std::unexpected(fmt::format("run {} is terminal and cannot start tool execution from status {}",
                                             loaded->id, loaded->status));
        }
        if (auto inserted = st::insert_tool_execution(c, execution); !inserted) {
          return std::unexpected("failed to create tool execution: " + inserted.error().text());
        }
        if (auto touched = st::touch_run_progress(c, loaded->id, now); !touched) {
          return std::unexpected(
              fmt::format("failed to update run progress for {}: {}", loaded->id, touched.error().text()));
        }
        // Comes after the insert and names the run's latest attempt, which ties the tool to the
        // attempt under way.
        auto ok = append_event(c,
                               domain_event(st::event_type::TOOL_STARTED, st::aggregate::TOOL_EXECUTION, execution.id,
                                            now, loaded->id, std::nullopt, loaded->latest_attempt_id,
                                            Json{{"callId", nullable(input.call_id)},
                                                 {"domain", input.domain},
                                                 {"runId", loaded->id},
                                                 {"toolName", input.tool_name},
                                                 {"turn", input.turn}}),
                               "failed to append tool.started runtime event: ");
        if (!ok) return std::unexpected(ok.error());
        return std::move(*loaded);
      });
  if (!run) return std::unexpected(run.error());
  sink("runtime_start_tool_execution", targets_of(*run, {}));
  return ToolExecutionResult{execution.id, run->id, std::string(st::tool_status::RUNNING)};
}

namespace {

// Only a tool execution still under way may be closed or suspended: a
// finished one keeps the outcome it ended with.
bool tool_execution_is_active(const st::ToolExecutionRecord& execution) {
  // Waiting counts as under way, so an execution that wait_tool_execution suspended can still be
  // completed or failed.
  return execution.status == st::tool_status::RUNNING || execution.status == st::tool_status::WAITING;
}

// An execution together with the run it belongs to, as the closing operations need both: one to
// mark, the other for events, progress and projections.
struct LoadedToolExecution {
  st::ToolExecutionRecord execution;
  st::RunRecord run;
};

// Finds the run through the execution, so callers pass just the execution's id. The run's status
// is not looked at, which lets a tool still under way be closed after its run has ended.
OpResult<LoadedToolExecution> load_tool_execution(database::Connection& c, const std::string& id) {
  auto execution = st::get_tool_execution(c, id);
  if (!execution) {
    return std::unexpected(fmt::format("failed to load runtime tool execution {}: {}", id, execution.error().text()));
  }
  auto run = st::get_run(c, execution->run_id);
  if (!run) {
    return std::unexpected(fmt::format("failed to load runtime run {} for tool execution {}: {}",
                                       execution->run_id, id, run.error().text()));
  }
  if (!run->thread_id) return std::unexpected(fmt::format("run {} has no thread_id", run->id));
  return LoadedToolExecution{std::move(*execution), std::move(*run)};
}

// The complete and the fail: the same frame around a different mark.
struct ToolEnding {
  // Names the operation twice over: to run_in_frame and, after success, to the sink.
  std::string_view label;
  std::string_view commit_name;
  std::string_view verb;  // "completed" or "failed", in the refusal
  std::string_view event_type;
  std::string_view event_failure;
  // The status reported to the caller. The stored row gets its status from the mark callback, so
  // the two must be kept in step.
  std::string_view status;
};

// The shared course of completing and failing: load, refuse if already closed, mark, touch the
// run's progress, append the event. The mark callback changes the row and returns the payload for
// the event; an error from it stops everything after it.
template <class Mark>
OpResult<ToolExecutionResult> end_tool_execution(const std::string& id, const ToolEnding& ending,
                                                 const ProjectionSink& sink, Mark&& mark) {
  auto clock = read_frame_clock();
  const auto& now = clock.now;
  auto loaded = run_in_frame(ending.label, ending.commit_name,
                             [&](database::Connection& c) -> OpResult<LoadedToolExecution> {
                               auto found = load_tool_execution(c, id);
                               if (!found) return found;
                               // Has to come before the mark: a second ending would otherwise
                               // overwrite the outcome and append a second event for the same
                               // execution.
                               if (!tool_execution_is_active(found->execution)) {
                                 return std::unexpected(fmt::format("tool execution {} cannot be {} from status {}", id,
                                                                    ending.verb, found->execution.status));
                               }
                               // Measured from the stored start to this call's clock reading, the
                               // same time that goes to the row and the event.
                               auto duration = duration_ms_between(found->execution.started_at, now);
                               auto payload = mark(c, *found, now, duration);
                               if (!payload) return std::unexpected(payload.error());
                               if (auto touched = st::touch_run_progress(c, found->run.id, now); !touched) {
                                 return std::unexpected(fmt::format("failed to update run progress for {}: {}",
                                                                    found->run.id, touched.error().text()));
                               }
                               auto ok = append_event(
                                   c,
                                   domain_event(ending.event_type, st::aggregate::TOOL_EXECUTION, id, now,
                                                found->run.id, std::nullopt, found->run.latest_attempt_id,
                                                std::move(*payload)),
                                   ending.event_failure);
                               if (!ok) return std::unexpected(ok.error());
                               return found;
                             });
  if (!loaded) return std::unexpected(loaded.error());
  sink(ending.label, targets_of(loaded->run, {}));
  return ToolExecutionResult{id, loaded->run.id, std::string(ending.status)};
}

// An unknown duration is written as null, so the event has a durationMs key in either case.
Json duration_json(std::optional<std::int64_t> duration) { return duration ? Json(*duration) : Json(nullptr); }

}  // namespace

OpResult<ToolExecutionResult> complete_tool_execution(const CompleteToolExecutionInput& input,
                                                      const ProjectionSink& sink) {
  if (auto blank = first_blank({{input.tool_execution_id, "toolExecutionId"}})) return std::unexpected(*blank);
  ToolEnding ending{"runtime_complete_tool_execution", "runtime complete_tool_execution", "completed",
                    st::event_type::TOOL_COMPLETED, "failed to append tool.completed runtime event: ",
                    st::tool_status::COMPLETED};
  return end_tool_execution(
      input.tool_execution_id, ending, sink,
      [&](database::Connection& c, const LoadedToolExecution& found, const std::string& now,
          std::optional<std::int64_t> duration) -> OpResult<Json> {
        // The row goes first because the step below works on the record this call returns, not on
        // the one loaded before.
        auto marked = st::mark_tool_execution_completed(c, found.execution.id, input.outcome_json, now, duration);
        if (!marked) {
          return std::unexpected(
              fmt::format("failed to complete tool execution {}: {}", found.execution.id, marked.error().text()));
        }
        // Reusable context can be drawn just from an outcome that was given. It is stored in the
        // same frame as the completion, so if keeping it fails, the completion is reported as
        // failed too.
        if (input.outcome_json) {
          auto kept = st::build_loaded_code_mode_bindings(c, found.run, marked->record, *input.outcome_json,
                                                          std::nullopt, now);
          if (!kept) {
            return std::unexpected(fmt::format("failed to persist reusable MCP context for tool execution {}: {}",
                                               found.execution.id, kept.error().text()));
          }
        }
        return Json{{"durationMs", duration_json(duration)}, {"runId", found.run.id}};
      });
}

OpResult<ToolExecutionResult> fail_tool_execution(const FailToolExecutionInput& input, const ProjectionSink& sink) {
  // A failure must say why: the error text is required here, while the outcome stays optional.
  if (auto blank = first_blank({{input.tool_execution_id, "toolExecutionId"}, {input.error_text, "errorText"}})) {
    return std::unexpected(*blank);
  }
  ToolEnding ending{"runtime_fail_tool_execution", "runtime fail_tool_execution", "failed",
                    st::event_type::TOOL_FAILED, "failed to append tool.failed runtime event: ",
                    st::tool_status::FAILED};
  return end_tool_execution(
      input.tool_execution_id, ending, sink,
      [&](database::Connection& c, const LoadedToolExecution& found, const std::string& now,
          std::optional<std::int64_t> duration) -> OpResult<Json> {
        auto marked =
            st::mark_tool_execution_failed(c, found.execution.id, input.error_text, input.outcome_json, now, duration);
        if (!marked) {
          return std::unexpected(
              fmt::format("failed to fail tool execution {}: {}", found.execution.id, marked.error().text()));
        }
        // Unlike the payload of a completion, this one carries the error text, so a reader of the
        // event need not load the execution.
        return Json{{"durationMs", duration_json(duration)}, {"errorText", input.error_text}, {"runId", found.run.id}};
      });
}

// Suspends a tool execution and the run it belongs to on one wait. The execution is marked as
// waiting, the run goes through the same steps as in create_wait, and three events follow:
// tool.waiting, wait.created and run.waiting.
OpResult<WaitToolExecutionResult> wait_tool_execution(const WaitToolExecutionInput& input,
                                                      const ProjectionSink& sink) {
  if (auto blank = first_blank(
          {{input.tool_execution_id, "toolExecutionId"}, {input.kind, "kind"}, {input.target_kind, "targetKind"}})) {
    return std::unexpected(*blank);
  }
  auto expires_at = normalised_expiry(input.expires_at);
  if (!expires_at) return std::unexpected(expires_at.error());
  auto clock = read_frame_clock();
  const auto& now = clock.now;
  auto dependency_id = st::new_runtime_id("dep");
  // Declared out here because the sink and the result need its id, but filled inside the frame, as
  // the run it belongs to is known only once the execution has been loaded.
  st::NewRunWait wait;
  auto run = run_in_frame(
      "runtime_wait_tool_execution", "runtime wait_tool_execution",
      [&](database::Connection& c) -> OpResult<st::RunRecord> {
        auto execution = st::get_tool_execution(c, input.tool_execution_id);
        if (!execution) {
          return std::unexpected(fmt::format("failed to load runtime tool execution {}: {}", input.tool_execution_id,
                                             execution.error().text()));
        }
        auto loaded = st::get_run(c, execution->run_id);
        if (!loaded) {
          return std::unexpected(fmt::format("failed to load runtime run {} for tool execution {}: {}",
                                             execution->run_id, execution->id, loaded.error().text()));
        }
        // Covers the run's thread, status and open jobs. Together with the test of the execution
        // below, it comes before the first write.
        if (auto ok = check_run_may_wait(c, *loaded); !ok) return std::unexpected(ok.error());
        if (!tool_execution_is_active(*execution)) {
          return std::unexpected(fmt::format("tool execution {} cannot wait from status {}", execution->id,
                                             execution->status));
        }
        if (auto marked = st::mark_tool_execution_waiting(c, execution->id); !marked) {
          return std::unexpected("failed to mark tool execution waiting: " + marked.error().text());
        }
        wait = new_wait(loaded->id, input.kind, input.target_kind, now);
        // Links the wait back to the execution. An approval of a file change review is matched
        // against this id or the call id.
        wait.source_tool_execution_id = execution->id;
        wait.call_id = input.call_id;
        wait.target_ref = input.target_ref;
        wait.target_run_id = input.target_run_id;
        wait.description = input.description;
        wait.request_payload = input.request_payload;
        wait.expires_at = *expires_at;
        // Unlike in create_wait, the events name the execution and the run's latest attempt.
        SuspendPlan plan{"runtime tool wait", execution->id, loaded->latest_attempt_id};
        if (auto ok = insert_blocking_wait(c, *loaded, wait, dependency_id, plan); !ok) {
          return std::unexpected(ok.error());
        }
        // Placed ahead of the two events about the wait and the run, so the log tells first that
        // the tool paused and then what that led to.
        auto ok = append_event(c,
                               domain_event(st::event_type::TOOL_WAITING, st::aggregate::TOOL_EXECUTION,
                                            execution->id, now, loaded->id, std::nullopt, loaded->latest_attempt_id,
                                            Json{{"kind", input.kind}, {"runId", loaded->id}, {"waitId", wait.id}}),
                               "failed to append tool.waiting runtime event: ");
        if (!ok) return std::unexpected(ok.error());
        if (auto events = append_wait_created_events(c, *loaded, wait, plan); !events) {
          return std::unexpected(events.error());
        }
        return std::move(*loaded);
      });
  if (!run) return std::unexpected(run.error());
  sink("runtime_wait_tool_execution", targets_of(*run, {wait.id}));
  // The status is the tool execution's, waiting, and not the pending status of the new wait, which
  // create_wait returns.
  return WaitToolExecutionResult{input.tool_execution_id, run->id, wait.id, std::string(st::tool_status::WAITING)};
}

}  // namespace zarvo::runtime::scheduler
