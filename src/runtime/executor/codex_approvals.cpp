/*
 * Translates between Codex approval requests and the run's stored waits, in both directions. Going
 * in, a message is read into a title, an identity and a payload, and one transaction stores the
 * wait, puts the run on hold and hands off the attempt. Coming back, the answer is worked out from
 * that stored payload and the user's action, so the "codex..." keys written by
 * read_codex_approval_request are the contract between the halves. Request ids can change when
 * Codex asks again, and the identity and turn id serve to recognise the same approval then.
 */
#include "runtime/executor/codex_approvals.h"

#include <fmt/format.h>

#include <limits>
#include <set>

#include "json/members.h"
#include "runtime/executor/codex_thread_config.h"
#include "runtime/executor/tool_wait.h"
#include "runtime/finalize/finalize_success.h"
#include "runtime/scheduler/runtime_frame.h"
#include "runtime/store/jobs.h"
#include "runtime/store/runtime_events.h"
#include "runtime/store/runtime_transaction.h"
#include "util/text.h"
#include "util/time.h"

namespace zarvo::runtime::executor {

namespace {

using Outcome = std::expected<CodexWaitResult, std::string>;

// A missing "params" becomes an empty object, but one that is present is returned as it stands,
// even if it is null or not an object.
json::Json params_of(const json::Json& message) {
  if (message.is_object()) {
    if (auto it = message.find("params"); it != message.end()) return *it;
  }
  return json::Json::object();
}

// The job is recorded as the cause and the run as the trace, so the events of one approval can be
// tied to both.
store::NewRuntimeEvent codex_event(const scheduler::ClaimedJob& job, const store::RunRecord& run,
                                   std::string_view aggregate_type, const std::string& aggregate_id,
                                   std::string_view type, json::Json payload, const std::string& now) {
  auto e = scheduler::domain_event(type, aggregate_type, aggregate_id, now, run.id, job.job_id, job.attempt_id,
                                   std::move(payload));
  e.causation_id = job.job_id;
  e.trace_id = run.id;
  return e;
}

}  // namespace

// The item id is preferred because it does not depend on the request's number. The last resort
// does: request 7 without either id becomes "codex-request-7", and the same approval asked again
// as 9 would get a different identity.
std::string codex_approval_identity(std::int64_t request_id, const json::Json& params) {
  if (auto id = codex_non_blank_text_at(params, "itemId")) return *id;
  if (auto id = codex_non_blank_text_at(params, "approvalId")) return *id;
  return fmt::format("codex-request-{}", request_id);
}

// A payload that lacks the stored identity has it derived again from its request id and params, by
// the same rule as for a new request. With neither an identity nor a request id there is nothing
// to compare, and the result is empty.
std::optional<std::string> wait_codex_approval_identity(const json::Json& payload) {
  if (auto identity = codex_non_blank_text_at(payload, "codexApprovalIdentity")) return identity;
  if (auto id = json::member_int64(payload, "codexRequestId")) {
    return codex_approval_identity(*id, payload.is_object() ? payload.value("codexParams", json::Json()) : json::Json());
  }
  return std::nullopt;
}

std::optional<std::int64_t> wait_codex_request_id(const json::Json& payload) { return json::member_int64(payload, "codexRequestId"); }

// Any one of the three signs is enough: the call id, the identity in the payload or the request
// id. The kind and SDK are tested first, so that waits of other tools cannot match by a chance
// equal id; a payload without "sdk" is rejected too.
bool is_duplicate_codex_approval_wait(const store::RunWaitRecord& wait, const std::string& identity,
                                      std::int64_t request_id) {
  if (wait.kind != "tool_approval" || json::string_member(wait.request_payload, "sdk") != CODEX_SDK_ID) return false;
  return wait.call_id == identity || wait_codex_approval_identity(wait.request_payload) == identity ||
         wait_codex_request_id(wait.request_payload) == request_id;
}

// Takes the list by value so that the match can be moved out of it. The first match in list order
// wins.
std::optional<store::RunWaitRecord> find_duplicate_codex_approval_wait(std::vector<store::RunWaitRecord> waits,
                                                                       const std::string& identity,
                                                                       std::int64_t request_id) {
  for (auto& wait : waits) {
    if (is_duplicate_codex_approval_wait(wait, identity, request_id)) return std::move(wait);
  }
  return std::nullopt;
}

// The id is the one member whose absence is an error, since no answer could be addressed without
// it. A missing method is read as an empty text.
std::expected<CodexApprovalRequest, std::string> read_codex_approval_request(const json::Json& message) {
  CodexApprovalRequest request;
  request.method = json::string_member(message, "method").value_or("");
  auto id = json::member_int64(message, "id");
  if (!id) return std::unexpected(std::string("Codex approval request missing id"));
  request.request_id = *id;
  const json::Json params = params_of(message);
  request.identity = codex_approval_identity(*id, params);
  std::string approval_type;
  if (request.method == "item/permissions/requestApproval") {
    request.title = "Codex requests additional permissions";
    approval_type = "codex_permissions";
  } else if (request.method == "item/fileChange/requestApproval") {
    request.title = "Codex requests approval for file changes";
    // A method that is neither of the two above is presented as a command approval.
    // codex_approval_response is stricter and refuses methods it does not know when the decision
    // is sent.
    approval_type = "file_change_review";
  } else {
    request.title = "Codex requests approval to run a command";
    approval_type = "codex_command_execution";
  }
  request.target_ref = json::string_member(params, "itemId");
  // The resume side works from these members alone, so renaming one here means changing its
  // readers below, and waits already stored would still carry the old name.
  request.payload = {{"approvalType", approval_type},
                     {"sdk", CODEX_SDK_ID},
                     {"codexMethod", request.method},
                     {"codexRequestId", *id},
                     {"codexApprovalIdentity", request.identity},
                     {"codexParams", params}};
  // Left out when the params give no turn id; matches_replayed_codex_approval then searches the
  // stored params instead.
  if (auto turn = codex_turn_id_of(params)) request.payload["codexTurnId"] = *turn;
  return request;
}

// Every database change for the approval happens in one transaction, so a failure at any step
// leaves the run as it was. The result is Created for a new wait, Reused when a pending wait
// already covers the request, or Cancelled when the job or run was no longer this worker's to
// suspend.
std::expected<CodexWaitResult, std::string> runtime_agent_sdk_create_wait(
    const scheduler::ClaimedJob& job, const store::RunRecord& run, const json::Json& message,
    const std::optional<std::string>& stream_item_id) {
  auto request = read_codex_approval_request(message);
  if (!request) return std::unexpected(request.error());
  if (stream_item_id) request->payload["streamOutputItemId"] = *stream_item_id;
  // The time and the ids are fixed before the transaction, so the wait, its dependency and its
  // events all agree on them. For a reused wait the new ids simply go unused.
  const std::string now = util::now_rfc3339();
  const std::string new_wait_id = store::new_runtime_id("wait");
  const std::string dependency_id = store::new_runtime_id("dep");
  // Checked before any write, because the projections sent after the commit dereference the thread
  // id.
  if (!run.thread_id) return std::unexpected(fmt::format("run {} has no thread_id", run.id));
  const streaming::ClaimedJob claim{job.job_id, job.run_id, job.attempt_id, job.worker_id, job.thread_id, job.kind};

  auto written = scheduler::run_in_frame(
      "runtime_agent_sdk_create_wait", "Codex approval wait", [&](database::Connection& db) -> Outcome {
        // A cancel or a reclaim that landed first must not be turned back
        // into "waiting"; the caller then reports the cancellation.
        auto held = finalize::finalize_guard_holds(db, claim);
        if (!held) return std::unexpected(held.error());
        // The empty text is a marker, not a message: it rolls back the transaction and is turned
        // into Cancelled further down. Real errors must therefore carry some text.
        if (!*held) return std::unexpected(std::string());
        auto pending = store::list_pending_waits_for_run(db, run.id);
        if (!pending) {
          return std::unexpected(fmt::format("failed to check existing Codex approval waits: {}", pending.error().text()));
        }
        auto duplicate = find_duplicate_codex_approval_wait(std::move(*pending), request->identity, request->request_id);
        // Both cases return the payload of the present request; only the outcome and the wait id
        // differ. The caller uses them to show the approval under the right wait.
        CodexWaitResult result{duplicate ? CodexWaitOutcome::Reused : CodexWaitOutcome::Created,
                               duplicate ? duplicate->id : new_wait_id, request->payload};
        if (!duplicate) {
          store::NewRunWait wait;
          wait.id = new_wait_id;
          wait.run_id = run.id;
          // Storing the identity as the call id lets a later request for the same item find this
          // wait through is_duplicate_codex_approval_wait.
          wait.call_id = request->identity;
          wait.kind = "tool_approval";
          wait.target_kind = "tool";
          wait.target_ref = request->target_ref;
          wait.description = request->title;
          wait.request_payload = request->payload;
          wait.created_at = now;
          if (auto r = store::insert_run_wait(db, wait); !r) {
            return std::unexpected(fmt::format("failed to create Codex approval wait: {}", r.error().text()));
          }
          // Ties the run to the wait. A reused wait skips this step along with the insert above.
          store::NewRunDependency dependency;
          dependency.id = dependency_id;
          dependency.run_id = run.id;
          dependency.dependency_id = new_wait_id;
          dependency.created_at = now;
          if (auto r = store::insert_run_dependency(db, dependency); !r) {
            return std::unexpected(fmt::format("failed to create Codex wait dependency: {}", r.error().text()));
          }
        } else if (auto r = store::update_wait_request_payload(db, duplicate->id, request->payload); !r) {
          // The reused wait answers the newest request id.
          return std::unexpected(fmt::format("failed to create Codex approval wait: {}", r.error().text()));
        }
        // The run waits on the reused wait as on a new one; otherwise the turn
        // would complete the run while its approval is still pending.
        auto changed = db.execute(
            "UPDATE runs SET status = 'waiting', updated_at = ?2, last_progress_at = ?2, version = version + 1 "
            "WHERE id = ?1 AND status = 'running'",
            run.id, now);
        if (!changed) return std::unexpected(fmt::format("failed to mark Codex run waiting: {}", changed.error().text()));
        // No row changed means that the run had already left "running". Returning the marker here
        // also undoes the wait and dependency written above, so no approval remains for a run that
        // is not waiting.
        if (*changed == 0) return std::unexpected(std::string());
        // A reused wait is not announced as created a second time, whereas run.waiting below is
        // appended in both cases because the run is suspended again.
        if (!duplicate) {
          auto created = codex_event(job, run, "wait", new_wait_id, "wait.created",
                                     {{"runId", run.id}, {"kind", "tool_approval"}}, now);
          if (auto r = store::append_runtime_event(db, created); !r) {
            return std::unexpected(fmt::format("failed to append Codex wait event: {}", r.error().text()));
          }
        }
        auto waiting = codex_event(job, run, "run", run.id, "run.waiting",
                                   {{"waitId", result.wait_id}, {"status", "waiting"}}, now);
        if (auto r = store::append_runtime_event(db, waiting); !r) {
          return std::unexpected(fmt::format("failed to append Codex run.waiting event: {}", r.error().text()));
        }
        auto traced = [&](store::NewRuntimeEvent& e) {
          e.causation_id = job.job_id;
          e.trace_id = run.id;
        };
        // Part of the same transaction: if the hand-off fails, the new status, the wait and the
        // events are rolled back with it.
        if (auto r = hand_off_attempt_for_wait(db, job, result.wait_id, std::nullopt, now, traced); !r) {
          return std::unexpected(r.error().text());
        }
        return result;
      });
  if (!written) {
    // An empty text is the lost guard: the transaction was rolled back.
    if (written.error().empty()) return CodexWaitResult{CodexWaitOutcome::Cancelled, {}, request->payload};
    return written;
  }
  // Reached only after a successful commit, so what is sent out reflects stored state; failures
  // and cancellations have returned by now.
  scheduler::emit_projections_after_commit("runtime_agent_sdk_create_wait", {*run.thread_id}, {run.id});
  return written;
}

std::expected<json::Json, std::string> codex_approval_response(const CodexResumeContext& context) {
  auto method = json::string_member(context.payload, "codexMethod");
  if (!method) return std::unexpected(fmt::format("Codex wait {} missing codexMethod", context.wait_id));
  if (*method == "item/permissions/requestApproval") {
    // No additional permission is ever granted from here.
    return json::Json{{"permissions", json::Json::object()}, {"scope", "turn"}};
  }
  // Refused with an error instead of being answered with a guess, as the form of the answer
  // depends on the method.
  if (*method != "item/fileChange/requestApproval" && *method != "item/commandExecution/requestApproval") {
    return std::unexpected(
        fmt::format("unsupported Codex approval method `{}` for wait {}", *method, context.wait_id));
  }
  static const std::set<std::string> accept{"allow", "accept", "approve"};
  static const std::set<std::string> session{"trust", "approve_trust", "approve_session", "acceptForSession"};
  // The starting value also covers any action not listed, so an unknown word declines the request
  // and does not approve it.
  std::string decision = "decline";
  if (accept.contains(context.action)) {
    decision = "accept";
  } else if (context.action == "cancel") {
    decision = "cancel";
  } else if (session.contains(context.action)) {
    // Approval for the whole session is given only if the request offered it. The action "trust"
    // with availableDecisions of just "accept" gives "accept"; if the list contains
    // "acceptForSession", that is sent instead.
    decision = "accept";
    // The payload is known to be an object here, since codexMethod was read from it; value() would
    // throw on anything else.
    const json::Json params = context.payload.value("codexParams", json::Json());
    if (params.is_object()) {
      auto available = params.find("availableDecisions");
      if (available != params.end() && available->is_array()) {
        for (const auto& d : *available) {
          if (d == "acceptForSession") decision = "acceptForSession";
        }
      }
    }
  }
  return json::Json{{"decision", decision}};
}

// An id passed in takes precedence over the stored one, which is how a replayed request gets
// answered. Neither being present is an error, as is a decision that cannot be worded.
std::expected<std::pair<std::int64_t, json::Json>, std::string> codex_approval_answer(
    const CodexResumeContext& context, std::optional<std::int64_t> request_id) {
  if (!request_id) request_id = wait_codex_request_id(context.payload);
  if (!request_id) return std::unexpected(fmt::format("Codex wait {} missing codexRequestId", context.wait_id));
  auto result = codex_approval_response(context);
  if (!result) return std::unexpected(result.error());
  return std::pair{*request_id, std::move(*result)};
}

bool matches_replayed_codex_approval(const json::Json& message, const CodexResumeContext& context) {
  const auto incoming = json::member_int64(message, "id");
  const auto stored = wait_codex_request_id(context.payload);
  // Equal request ids settle the matter without looking at the params. The comparison below is for
  // an approval that came back under another number.
  if (stored && incoming == stored) return true;
  if (!incoming) return false;
  const json::Json params = message.is_object() ? message.value("params", json::Json()) : json::Json();
  auto turn = codex_turn_id_of(params);
  auto stored_turn = json::string_member(context.payload, "codexTurnId");
  if (!stored_turn) stored_turn = codex_turn_id_of(context.payload.value("codexParams", json::Json()));
  auto stored_identity = json::string_member(context.payload, "codexApprovalIdentity");
  // All three stored or derived values must be present, so two missing turn ids do not count as
  // equal. With stored id 7, turn "t1" and item "a", an incoming request 12 for turn "t1" and item
  // "a" matches, while one for item "b" does not.
  return turn && stored_turn && stored_identity && *turn == *stored_turn &&
         codex_approval_identity(*incoming, params) == *stored_identity;
}

std::expected<void, std::string> persist_replayed_codex_request_id(const CodexResumeContext& context,
                                                                   const json::Json& message) {
  auto incoming = json::member_int64(message, "id");
  // A message without an id has nothing to store, and an unchanged id needs no write.
  if (!incoming || wait_codex_request_id(context.payload) == incoming) return {};
  // The changes go into a copy: the caller's context keeps the old request id, and just the stored
  // wait learns the new one. The approval identity is not touched, so the wait can still be
  // recognised by it.
  json::Json payload = context.payload;
  if (payload.is_object()) {
    payload["codexRequestId"] = *incoming;
    if (message.contains("params")) {
      payload["codexParams"] = message["params"];
      // If the new params name no turn, the turn id stored earlier is kept.
      if (auto turn = codex_turn_id_of(message["params"])) payload["codexTurnId"] = *turn;
    }
  }
  auto db = store::open_runtime_database();
  if (!db) return std::unexpected(db.error().text());
  if (auto r = store::update_wait_request_payload(*db, context.wait_id, payload); !r) {
    return std::unexpected(
        fmt::format("failed to update replayed Codex request id for wait {}: {}", context.wait_id, r.error().text()));
  }
  return {};
}

}  // namespace zarvo::runtime::executor
