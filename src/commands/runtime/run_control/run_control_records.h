/*
 * Each command reads its input into one of the plain structs here and answers with another, and
 * the Record specializations at the bottom pair the members with their JSON keys. That table is
 * the only link between the snake_case members and the camelCase keys, so a member left out of its
 * layout is lost to the JSON side. BranchThreadTarget is nested in both the branching and the
 * deletion input, so a change to it reaches both commands. The branching input goes to
 * resolve_branch_plan, which decides which mixes of action and target kind are allowed.
 */
#pragma once
// The records the run-control commands read from "input" and answer with.
// Array forms follow the declaration order below.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "runtime/store/interaction_input_records.h"
#include "runtime/store/thread_context_items.h"

namespace zarvo::commands::runtime::run_control {

using zarvo::runtime::store::RuntimeTargetKind;

// Only the conversation id and the task are plain strings; the other texts are optional, so an
// absent value can be told apart from an empty one.
struct CreateCompletedTurnInput {
  std::string conversation_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> client_token;
  // The initializer matters for records built in C++: without it the kind would be indeterminate.
  RuntimeTargetKind target_kind = RuntimeTargetKind::Assistant;
  std::optional<std::string> target_agent_id;
  std::optional<std::string> target_agent_revision_id;
  std::string task;
  std::optional<std::string> user_text;
  std::optional<json::Json> user_content_json;
  std::optional<std::string> assistant_text;
  std::optional<json::Json> config_snapshot;
  std::optional<std::string> workspace_id;
  std::optional<std::string> workspace_ref;
};

// The two item ids are optional, so a reader must handle a turn that has a run but no user item or
// no assistant item.
struct CreateCompletedTurnResult {
  std::string run_id;
  std::string conversation_id;
  std::string thread_id;
  std::optional<std::string> user_output_item_id;
  std::optional<std::string> assistant_output_item_id;
};

struct EditUserMessageInput {
  std::string message_id;
  std::string text;
};

struct EditUserMessageResult {
  std::string message_id;
  std::string run_id;
  std::string thread_id;
};

// The point of a thread that a branch or a deletion acts on.
enum class BranchThreadTargetKind { OutputItem, Run, Turn };

// How id is read depends on kind: branching looks up an output item for OutputItem and a run for
// Run. Turn is refused there and is meant for deletion.
struct BranchThreadTarget {
  BranchThreadTargetKind kind = BranchThreadTargetKind::Run;
  std::string id;
};

struct BranchThreadInput {
  std::string thread_id;
  // Free text here, checked only when the plan is resolved: "split" works for both output items
  // and runs, "regenerate" for runs alone, and other values are answered with an error.
  std::string action;
  BranchThreadTarget target;
  std::optional<bool> switch_to;  // read and not acted on: the page switches itself
  // Absent counts as false for a split. A regenerate prepares a continuation whatever this holds.
  std::optional<bool> auto_continue;
};

// The clone stores its runs under a thread id equal to the new conversation id, while
// source_thread_id names the thread that was copied. The last three members are optional because a
// branch can exist without being continued.
struct BranchThreadResult {
  std::string conversation_id;
  std::string thread_id;
  std::string source_thread_id;
  std::optional<std::string> run_id;
  std::optional<std::string> job_id;
  std::optional<std::string> continuation_error;
};

struct DeleteMessageInput {
  std::string thread_id;
  BranchThreadTarget target;
};

// The deleted ids come as two separate lists, so a run id must not be looked for among the item
// ids, and either list may be empty.
struct DeleteMessageResult {
  std::string conversation_id;
  std::string thread_id;
  std::vector<std::string> deleted_run_ids;
  std::vector<std::string> deleted_output_item_ids;
};

struct ListThreadContextItemsInput {
  std::string thread_id;
};

struct ListThreadContextItemsResult {
  std::vector<zarvo::runtime::store::ThreadContextItemRecord> items;
};

}  // namespace zarvo::commands::runtime::run_control

namespace zarvo::json {

// Names are matched to enumerators by position, so both lists must change together. For example,
// Run has the value 1 and names[1] is "run"; swapping two entries in one list alone would silently
// act on the wrong kind of target.
template <>
struct EnumNames<commands::runtime::run_control::BranchThreadTargetKind> {
  static constexpr std::array<std::string_view, 3> names{"output_item", "run", "turn"};
};

template <>
struct Record<commands::runtime::run_control::CreateCompletedTurnInput> {
  using T = commands::runtime::run_control::CreateCompletedTurnInput;
  // The order of fields is part of the array form: conversationId is first and task is seventh. A
  // field inserted in the middle shifts the later positions for callers that send arrays, so the
  // struct and this list must be extended in step.
  static constexpr auto layout = record<T>(
      "CreateCompletedTurnInput", field("conversationId", &T::conversation_id), field("threadId", &T::thread_id),
      field("clientToken", &T::client_token), field("targetKind", &T::target_kind),
      field("targetAgentId", &T::target_agent_id), field("targetAgentRevisionId", &T::target_agent_revision_id),
      field("task", &T::task), field("userText", &T::user_text), field("userContentJson", &T::user_content_json),
      field("assistantText", &T::assistant_text), field("configSnapshot", &T::config_snapshot),
      field("workspaceId", &T::workspace_id), field("workspaceRef", &T::workspace_ref));
};

template <>
struct Record<commands::runtime::run_control::CreateCompletedTurnResult> {
  using T = commands::runtime::run_control::CreateCompletedTurnResult;
  static constexpr auto layout =
      record<T>("CreateCompletedTurnResult", field("runId", &T::run_id), field("conversationId", &T::conversation_id),
                field("threadId", &T::thread_id), field("userOutputItemId", &T::user_output_item_id),
                field("assistantOutputItemId", &T::assistant_output_item_id));
};

template <>
struct Record<commands::runtime::run_control::EditUserMessageInput> {
  using T = commands::runtime::run_control::EditUserMessageInput;
  static constexpr auto layout =
      record<T>("EditUserMessageInput", field("messageId", &T::message_id), field("text", &T::text));
};

template <>
struct Record<commands::runtime::run_control::EditUserMessageResult> {
  using T = commands::runtime::run_control::EditUserMessageResult;
  static constexpr auto layout = record<T>("EditUserMessageResult", field("messageId", &T::message_id),
                                         field("runId", &T::run_id), field("threadId", &T::thread_id));
};

template <>
struct Record<commands::runtime::run_control::BranchThreadTarget> {
  using T = commands::runtime::run_control::BranchThreadTarget;
  static constexpr auto layout = record<T>("BranchThreadTarget", field("kind", &T::kind), field("id", &T::id));
};

template <>
struct Record<commands::runtime::run_control::BranchThreadInput> {
  using T = commands::runtime::run_control::BranchThreadInput;
  // The target field is itself a record, laid out by the BranchThreadTarget specialization above,
  // so in object form its kind and id sit one level down under "target".
  static constexpr auto layout =
      record<T>("BranchThreadInput", field("threadId", &T::thread_id), field("action", &T::action),
                field("target", &T::target), field("switchTo", &T::switch_to),
                field("autoContinue", &T::auto_continue));
};

template <>
struct Record<commands::runtime::run_control::BranchThreadResult> {
  using T = commands::runtime::run_control::BranchThreadResult;
  static constexpr auto layout =
      record<T>("BranchThreadResult", field("conversationId", &T::conversation_id), field("threadId", &T::thread_id),
                field("sourceThreadId", &T::source_thread_id), field("runId", &T::run_id),
                field("jobId", &T::job_id), field("continuationError", &T::continuation_error));
};

template <>
struct Record<commands::runtime::run_control::DeleteMessageInput> {
  using T = commands::runtime::run_control::DeleteMessageInput;
  static constexpr auto layout =
      record<T>("DeleteMessageInput", field("threadId", &T::thread_id), field("target", &T::target));
};

template <>
struct Record<commands::runtime::run_control::DeleteMessageResult> {
  using T = commands::runtime::run_control::DeleteMessageResult;
  static constexpr auto layout =
      record<T>("DeleteMessageResult", field("conversationId", &T::conversation_id), field("threadId", &T::thread_id),
                field("deletedRunIds", &T::deleted_run_ids),
                field("deletedOutputItemIds", &T::deleted_output_item_ids));
};

template <>
struct Record<commands::runtime::run_control::ListThreadContextItemsInput> {
  using T = commands::runtime::run_control::ListThreadContextItemsInput;
  static constexpr auto layout = record<T>("ListThreadContextItemsInput", field("threadId", &T::thread_id));
};

// This type belongs to the store, but its JSON form is defined here. The specialization has to be
// visible before code that converts the list result, and a second one for the same type in the
// same translation unit would not compile.
template <>
struct Record<zarvo::runtime::store::ThreadContextItemRecord> {
  using T = zarvo::runtime::store::ThreadContextItemRecord;
  static constexpr auto layout = record<T>(
      "ThreadContextItemRecord", field("id", &T::id), field("threadId", &T::thread_id),
      field("semanticKey", &T::semantic_key), field("kind", &T::kind), field("title", &T::title),
      field("content", &T::content), field("contentHash", &T::content_hash), field("sourceRunId", &T::source_run_id),
      field("sourceOutputItemId", &T::source_output_item_id),
      field("sourceToolExecutionId", &T::source_tool_execution_id), field("catalogHash", &T::catalog_hash),
      field("status", &T::status), field("createdAt", &T::created_at), field("updatedAt", &T::updated_at),
      field("expiresAt", &T::expires_at));
};

template <>
struct Record<commands::runtime::run_control::ListThreadContextItemsResult> {
  using T = commands::runtime::run_control::ListThreadContextItemsResult;
  // Items are wrapped in an object instead of being returned as a bare array, and each element
  // uses the ThreadContextItemRecord layout above.
  static constexpr auto layout = record<T>("ListThreadContextItemsResult", field("items", &T::items));
};

}  // namespace zarvo::json
