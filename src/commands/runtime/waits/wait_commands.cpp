/*
 * Binds the wait and tool execution commands to the scheduler's operations. Each handler comes
 * from one template, which reads the input, runs the operation and turns its result or error into
 * the command's answer. The handlers keep no state between calls.
 */
#include "commands/runtime/waits/wait_commands.h"

#include "commands/runtime/projection/emitters.h"
#include "commands/runtime/wait_inputs.h"
#include "framework/app_handle.h"
#include "framework/args.h"
#include "runtime/scheduler/wait_operations.h"

namespace zarvo::commands::runtime::waits {

namespace {

namespace sched = ::zarvo::runtime::scheduler;
using framework::CommandResult;
using framework::Invocation;

// Reads "input" as `Input`, runs the operation with the app's projections as
// its sink and answers its result record.
template <class Input, class Operation>
framework::Handler command(Operation operation) {
  // The operation is captured by value because the handler runs after command() has returned.
  return [operation](Invocation& call) -> CommandResult {
    framework::ArgReader args(call);
    auto input = args.required<Input>("input");
    // Must come before the operation, so that input which failed to read never reaches the
    // scheduler.
    if (!args) return args.failure();
    auto result = operation(input, projection::app_projection_sink(*call.app));
    if (!result) return framework::fail(std::move(result.error()));
    return framework::ok_value(*result);
  };
}

}  // namespace

// Only the input type is spelled out; the operation's type is deduced. A new operation fits if it
// takes that input and a projection sink, and returns a result that tests false on failure and
// carries an error().
void register_wait_commands(framework::CommandRouter& router) {
  router.set_handler("runtime_create_wait", command<CreateWaitInput>(sched::create_wait));
  router.set_handler("runtime_resolve_wait", command<ResolveWaitInput>(sched::resolve_wait));
  router.set_handler("runtime_submit_wait_reply", command<SubmitWaitReplyInput>(sched::submit_wait_reply));
  router.set_handler("runtime_cancel_wait", command<CancelWaitInput>(sched::cancel_wait));
  router.set_handler("runtime_expire_pending_waits", command<ExpirePendingWaitsInput>(sched::expire_pending_waits));
  router.set_handler("runtime_start_tool_execution", command<StartToolExecutionInput>(sched::start_tool_execution));
  router.set_handler("runtime_complete_tool_execution",
                     command<CompleteToolExecutionInput>(sched::complete_tool_execution));
  router.set_handler("runtime_fail_tool_execution", command<FailToolExecutionInput>(sched::fail_tool_execution));
  router.set_handler("runtime_wait_tool_execution", command<WaitToolExecutionInput>(sched::wait_tool_execution));
}

}  // namespace zarvo::commands::runtime::waits
