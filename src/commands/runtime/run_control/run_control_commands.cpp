/*
 * Connects the message and thread operations of run control to the command router. A handler reads
 * its typed input, calls the operation and turns the outcome into a command result. Handlers that
 * change data also announce the thread, and they do so after the operation has returned success,
 * so listeners are not told of a change that was refused. Branching differs in that it can start a
 * new run once the copy exists.
 */
#include "commands/runtime/run_control/run_control_commands.h"

#include <fmt/format.h>

#include "commands/conversations/app_db_job.h"
#include "commands/runtime/projection/emitters.h"
#include "commands/runtime/run_control/completed_turn.h"
#include "commands/runtime/run_control/message_delete.h"
#include "commands/runtime/run_control/message_edit.h"
#include "commands/runtime/run_control/scheduler_control_commands.h"
#include "commands/runtime/run_control/thread_branch.h"
#include "database/app_database.h"
#include "framework/app_handle.h"
#include "framework/args.h"
#include "runtime/scheduler/start_interaction.h"
#include "util/text.h"
#include "util/time.h"

namespace zarvo::commands::runtime::run_control {
namespace {

namespace sched = zarvo::runtime::scheduler;
namespace store = zarvo::runtime::store;
using projection::emit_after_commit;
using framework::CommandResult;
using framework::Invocation;

// Shared ending of the simple handlers: the error text becomes a failed command, a value becomes
// the answer. It does not emit, so a handler must do that before returning through it.
template <class T>
CommandResult answer(const std::expected<T, std::string>& result) {
  if (!result) return framework::fail(result.error());
  return framework::ok_value(*result);
}

CommandResult create_completed_turn_command(Invocation& call) {
  framework::ArgReader a(call);
  auto input = a.required<CreateCompletedTurnInput>("input");
  // Reading an argument does not stop the handler by itself; this test must come before `input` is
  // used.
  if (!a) return a.failure();
  auto created = create_completed_turn(input);
  if (created) emit_after_commit(*call.app, "runtime_create_completed_turn", created->thread_id, created->run_id);
  return answer(created);
}

CommandResult edit_user_message_command(Invocation& call) {
  framework::ArgReader a(call);
  auto input = a.required<EditUserMessageInput>("input");
  if (!a) return a.failure();
  auto edited = edit_user_message(input);
  if (edited) emit_after_commit(*call.app, "runtime_edit_user_message", edited->thread_id, edited->run_id);
  return answer(edited);
}

CommandResult delete_message_command(Invocation& call) {
  framework::ArgReader a(call);
  auto input = a.required<DeleteMessageInput>("input");
  if (!a) return a.failure();
  auto deleted = delete_message(input);
  // Passes no run id, unlike create and edit: the run may be among the rows just deleted.
  if (deleted) emit_after_commit(*call.app, "runtime_delete_message", deleted->thread_id);
  return answer(deleted);
}

// Builds the request that carries on in the branched thread. Conversation and thread get the same
// id, that of the new copy, while task, target, workspace and configuration come from the
// continuation.
sched::StartInteractionInput continuation_request(const std::string& thread, const BranchContinuation& next) {
  sched::StartInteractionInput request;
  request.conversation_id = thread;
  request.thread_id = thread;
  request.task = next.task;
  request.target_kind = next.target_kind;
  request.target_agent_id = next.target_agent_id;
  request.target_agent_revision_id = next.target_agent_revision_id;
  request.workspace_id = next.workspace_id;
  request.workspace_ref = next.workspace_ref;
  request.config_snapshot = next.config_snapshot;
  return request;
}

CommandResult branch_thread_command(Invocation& call) {
  framework::ArgReader a(call);
  auto input = a.required<BranchThreadInput>("input");
  if (!a) return a.failure();
  // The copy is made through run_blocking, and the lambda holds its own copy of the input instead
  // of a reference to this frame.
  auto branched = conversations::run_blocking(*call.app, [input] { return execute_branch_thread(input); });
  if (!branched) return framework::fail(branched.error());
  BranchThreadResult result;
  result.conversation_id = result.thread_id = branched->conversation_id;
  result.source_thread_id = branched->source_thread_id;
  // The copy is committed: from here on nothing fails the command.
  emit_after_commit(*call.app, "runtime_branch_thread", result.thread_id);
  // Two announcements are possible: the one above for the new thread, and one here with the run id
  // once a run has started. If the start fails, the thread still exists, so the command succeeds
  // and the reason travels in continuation_error.
  if (branched->continuation) {
    auto started = sched::start_interaction(call.app, continuation_request(result.thread_id, *branched->continuation));
    if (started) {
      result.run_id = started->run_id;
      result.job_id = started->job_id;
      emit_after_commit(*call.app, "runtime_branch_thread", result.thread_id, started->run_id);
    } else {
      result.continuation_error = started.error();
    }
  }
  return framework::ok_value(result);
}

// Opens its own connection and passes the current time along, so which items count as active is
// judged at the moment of the call. A blank thread id is refused before the database is opened.
std::expected<ListThreadContextItemsResult, std::string> list_thread_context_items(const std::string& thread_id) {
  if (util::trim_unicode(thread_id).empty()) return std::unexpected("threadId must not be empty");
  auto connection = database::open_app_db_connection();
  if (!connection) return std::unexpected(fmt::format("failed to open runtime database: {}", connection.error().text()));
  auto items = store::list_active_thread_context_items(*connection, thread_id, util::now_rfc3339());
  if (!items) {
    return std::unexpected(
        fmt::format("failed to list thread context items for {}: {}", thread_id, items.error().text()));
  }
  return ListThreadContextItemsResult{std::move(*items)};
}

CommandResult list_thread_context_items_command(Invocation& call) {
  framework::ArgReader a(call);
  auto input = a.required<ListThreadContextItemsInput>("input");
  if (!a) return a.failure();
  return answer(list_thread_context_items(input.thread_id));
}

}  // namespace

// The names here are what callers use, and the handlers that emit pass the same string along as
// the source of the change; rename both together.
void register_run_control_commands(framework::CommandRouter& router) {
  router.set_handler("runtime_create_completed_turn", create_completed_turn_command);
  router.set_handler("runtime_edit_user_message", edit_user_message_command);
  router.set_handler("runtime_delete_message", delete_message_command);
  router.set_handler("runtime_branch_thread", branch_thread_command);
  router.set_handler("runtime_list_thread_context_items", list_thread_context_items_command);
  register_scheduler_control_commands(router);
}

}  // namespace zarvo::commands::runtime::run_control
