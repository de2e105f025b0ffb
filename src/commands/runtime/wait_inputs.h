/*
 * Describes the JSON form of what the wait and tool-execution commands take and return; the
 * structs themselves come from `runtime::scheduler`. The using declarations only give those types
 * a second name, so each `Record` below specializes for the scheduler's own type, and another
 * specialization under the scheduler name would be a redefinition. As inputs may also arrive as
 * arrays, the order of fields in an input layout is as much a part of the interface as their
 * names.
 */
#pragma once
// Inputs of the wait and tool-execution commands, read from the "input"
// argument (object or array in declaration order), and their results.
#include <cstdint>
#include <optional>
#include <string>

#include "json/record.h"
#include "runtime/scheduler/wait_operations.h"

namespace zarvo::commands::runtime {

using ::zarvo::runtime::scheduler::CancelWaitInput;
using ::zarvo::runtime::scheduler::CancelWaitResult;
using ::zarvo::runtime::scheduler::CompleteToolExecutionInput;
using ::zarvo::runtime::scheduler::CreateWaitInput;
using ::zarvo::runtime::scheduler::CreateWaitResult;
using ::zarvo::runtime::scheduler::ExpirePendingWaitsInput;
using ::zarvo::runtime::scheduler::ExpirePendingWaitsResult;
using ::zarvo::runtime::scheduler::FailToolExecutionInput;
using ::zarvo::runtime::scheduler::ResolveWaitInput;
using ::zarvo::runtime::scheduler::ResolveWaitResult;
using ::zarvo::runtime::scheduler::StartToolExecutionInput;
using ::zarvo::runtime::scheduler::SubmitWaitReplyInput;
using ::zarvo::runtime::scheduler::SubmitWaitReplyResult;
using ::zarvo::runtime::scheduler::ToolExecutionResult;
using ::zarvo::runtime::scheduler::WaitToolExecutionInput;
using ::zarvo::runtime::scheduler::WaitToolExecutionResult;

}  // namespace zarvo::commands::runtime

namespace zarvo::json {

template <>
struct Record<commands::runtime::CreateWaitInput> {
  using T = commands::runtime::CreateWaitInput;
  // In array form "runId" is element 0, "kind" 1 and so on up to "expiresAt" at 9. A field
  // inserted in the middle shifts the ones after it and changes the meaning of arrays that callers
  // already send.
  static constexpr auto layout = record<T>(
      "CreateWaitInput", field("runId", &T::run_id), field("kind", &T::kind), field("description", &T::description),
      field("targetKind", &T::target_kind), field("targetRef", &T::target_ref), field("targetRunId", &T::target_run_id),
      field("requestPayload", &T::request_payload), field("callId", &T::call_id),
      field("sourceToolExecutionId", &T::source_tool_execution_id), field("expiresAt", &T::expires_at));
};

template <>
struct Record<commands::runtime::ResolveWaitInput> {
  using T = commands::runtime::ResolveWaitInput;
  // The wait is named first, then what to do with it: in an array "action" is element 1 and
  // "payload" element 2. The struct's types decide which values are accepted, not this table.
  static constexpr auto layout = record<T>("ResolveWaitInput", field("waitId", &T::wait_id),
                                         field("action", &T::action), field("payload", &T::payload));
};

template <>
struct Record<commands::runtime::SubmitWaitReplyInput> {
  using T = commands::runtime::SubmitWaitReplyInput;
  // "text" and "contentJson" are two separate fields at positions 1 and 2, so an array caller has
  // to keep them apart by place; "clientToken" comes last at 3.
  static constexpr auto layout =
      record<T>("SubmitWaitReplyInput", field("waitId", &T::wait_id), field("text", &T::text),
                field("contentJson", &T::content_json), field("clientToken", &T::client_token));
};

template <>
struct Record<commands::runtime::CancelWaitInput> {
  using T = commands::runtime::CancelWaitInput;
  // "reason" is the one field among these layouts marked `defaulted()`. Keep the mark when editing
  // the line, or "reason" is read under the same rules as the unmarked "waitId".
  static constexpr auto layout =
      record<T>("CancelWaitInput", field("waitId", &T::wait_id), field("reason", &T::reason).defaulted());
};

template <>
struct Record<commands::runtime::ExpirePendingWaitsInput> {
  using T = commands::runtime::ExpirePendingWaitsInput;
  // Names no wait or run, only a limit, which in array form is element 0.
  static constexpr auto layout = record<T>("ExpirePendingWaitsInput", field("limit", &T::limit));
};

template <>
struct Record<commands::runtime::WaitToolExecutionInput> {
  using T = commands::runtime::WaitToolExecutionInput;
  // Nearly the fields of `CreateWaitInput`, but led by "toolExecutionId" instead of "runId" and
  // without "sourceToolExecutionId". Positions 1 to 7 therefore agree in both, while "expiresAt"
  // is element 8 here and 9 there.
  static constexpr auto layout = record<T>(
      "WaitToolExecutionInput", field("toolExecutionId", &T::tool_execution_id), field("kind", &T::kind),
      field("description", &T::description), field("targetKind", &T::target_kind), field("targetRef", &T::target_ref),
      field("targetRunId", &T::target_run_id), field("requestPayload", &T::request_payload),
      field("callId", &T::call_id), field("expiresAt", &T::expires_at));
};

template <>
struct Record<commands::runtime::StartToolExecutionInput> {
  using T = commands::runtime::StartToolExecutionInput;
  // Starting names the run and the call, since the "toolExecutionId" that the wait, complete and
  // fail inputs lead with is handed back in the result. The array order is run, turn, call,
  // domain, tool name, arguments.
  static constexpr auto layout =
      record<T>("StartToolExecutionInput", field("runId", &T::run_id), field("turn", &T::turn),
                field("callId", &T::call_id), field("domain", &T::domain), field("toolName", &T::tool_name),
                field("argsJson", &T::args_json));
};

template <>
struct Record<commands::runtime::CompleteToolExecutionInput> {
  using T = commands::runtime::CompleteToolExecutionInput;
  // The outcome is element 1 here, but element 2 in `FailToolExecutionInput`, where the error text
  // comes before it. An array built for one command is misread by the other.
  static constexpr auto layout =
      record<T>("CompleteToolExecutionInput", field("toolExecutionId", &T::tool_execution_id),
                field("outcomeJson", &T::outcome_json));
};

template <>
struct Record<commands::runtime::FailToolExecutionInput> {
  using T = commands::runtime::FailToolExecutionInput;
  // "errorText" sits between the id and the outcome, so in array form the outcome cannot be given
  // without something in the error's place.
  static constexpr auto layout =
      record<T>("FailToolExecutionInput", field("toolExecutionId", &T::tool_execution_id),
                field("errorText", &T::error_text), field("outcomeJson", &T::outcome_json));
};

template <>
struct Record<commands::runtime::CreateWaitResult> {
  using T = commands::runtime::CreateWaitResult;
  // "waitId" is the handle that the resolve, reply and cancel inputs take as their first field.
  static constexpr auto layout = record<T>("CreateWaitResult", field("waitId", &T::wait_id),
                                         field("runId", &T::run_id), field("status", &T::status));
};

template <>
struct Record<commands::runtime::ResolveWaitResult> {
  using T = commands::runtime::ResolveWaitResult;
  // The three fields of `CreateWaitResult` in the same order, with "resumedJobId" added at the
  // end.
  static constexpr auto layout =
      record<T>("ResolveWaitResult", field("waitId", &T::wait_id), field("runId", &T::run_id),
                field("status", &T::status), field("resumedJobId", &T::resumed_job_id));
};

template <>
struct Record<commands::runtime::SubmitWaitReplyResult> {
  using T = commands::runtime::SubmitWaitReplyResult;
  // Extends the fields of `ResolveWaitResult` by "userOutputItemId", so a reader can handle the
  // first four alike for both results.
  static constexpr auto layout =
      record<T>("SubmitWaitReplyResult", field("waitId", &T::wait_id), field("runId", &T::run_id),
                field("status", &T::status), field("resumedJobId", &T::resumed_job_id),
                field("userOutputItemId", &T::user_output_item_id));
};

template <>
struct Record<commands::runtime::CancelWaitResult> {
  using T = commands::runtime::CancelWaitResult;
  // Two states are reported side by side: "status" as in the other wait results, and "runStatus"
  // from a member of its own. They must not be mixed up when mapping.
  static constexpr auto layout =
      record<T>("CancelWaitResult", field("waitId", &T::wait_id), field("runId", &T::run_id),
                field("status", &T::status), field("runStatus", &T::run_status));
};

template <>
struct Record<commands::runtime::ExpirePendingWaitsResult> {
  using T = commands::runtime::ExpirePendingWaitsResult;
  // The count and the two id lists are separate members; this table neither derives "expiredCount"
  // from "expiredWaitIds" nor checks it, so code that fills the struct has to keep them in step.
  static constexpr auto layout =
      record<T>("ExpirePendingWaitsResult", field("expiredCount", &T::expired_count),
                field("expiredWaitIds", &T::expired_wait_ids), field("failedRunIds", &T::failed_run_ids));
};

template <>
struct Record<commands::runtime::ToolExecutionResult> {
  using T = commands::runtime::ToolExecutionResult;
  // Led by the execution's id and not by a wait's, unlike the wait results above.
  static constexpr auto layout = record<T>("ToolExecutionResult", field("toolExecutionId", &T::tool_execution_id),
                                         field("runId", &T::run_id), field("status", &T::status));
};

template <>
struct Record<commands::runtime::WaitToolExecutionResult> {
  using T = commands::runtime::WaitToolExecutionResult;
  // The fields of `ToolExecutionResult` with "waitId" placed before "status", so this result gives
  // both the execution's id and the wait's, the latter usable with the wait commands.
  static constexpr auto layout =
      record<T>("WaitToolExecutionResult", field("toolExecutionId", &T::tool_execution_id),
                field("runId", &T::run_id), field("waitId", &T::wait_id), field("status", &T::status));
};

}  // namespace zarvo::json
