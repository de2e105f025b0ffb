/*
 * Takes the page's answer to a Python run and passes it to the request waiting under the same
 * execution id. The registered command unpacks the arguments, calls resolve_python_execution and
 * turns a registry error into a failed command, so the page hears when its answer was not taken.
 */
#include "runtime/executor/python_commands.h"

#include <fmt/format.h>

#include "framework/args.h"
#include "runtime/executor/interaction_registry.h"

namespace zarvo::runtime::executor {

std::expected<void, std::string> resolve_python_execution(PythonExecutionResultArgs args) {
  fmt::print("[Agent Command] Resolving Python execution: {} -> success={}\n", args.execution_id, args.success);
  std::fflush(stdout);
  // The id is moved out first, because args is given up as a whole in the next statement and the
  // registry needs both parts.
  std::string execution_id = std::move(args.execution_id);
  return legacy_interaction_registry()->resolve_pending_python_execution(execution_id,
                                                                         take_python_result(std::move(args)));
}

void register_python_execution_commands(framework::CommandRouter& router) {
  router.set_handler("resolve_python_execution", [](framework::Invocation& call) -> framework::CommandResult {
    framework::ArgReader a(call);
    auto args = a.required<PythonExecutionResultArgs>("args");
    if (!a) return a.failure();
    auto resolved = resolve_python_execution(std::move(args));
    if (!resolved) return framework::fail(resolved.error());
    return framework::ok_null();
  });
}

}  // namespace zarvo::runtime::executor
