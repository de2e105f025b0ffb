/*
 * Receives the page's answer to a Python execution and passes it to the shared interaction
 * registry, which wakes the waiting call.
 */
#include "commands/agent/python/python_commands.h"

#include <cstdio>

#include "commands/agent/python/python_execution.h"
#include "framework/args.h"

namespace zarvo::commands::agent::python {

namespace {

framework::CommandResult resolve_python_execution(framework::Invocation& call) {
  framework::ArgReader a(call);
  auto args = a.required<PythonExecutionResultArgs>("args");
  if (!a) return a.failure();
  std::fprintf(stderr, "[Agent Command] Resolving Python execution: %s -> success=%s\n", args.execution_id.c_str(),
              args.success ? "true" : "false");
  const std::string id = args.execution_id;
  auto resolved = legacy_interaction_registry().resolve_pending_python_execution(id, std::move(args).into_result());
  // An id that is no longer pending is an error for the page, for instance when the answer comes
  // after the call timed out or was already answered.
  if (!resolved) return framework::fail(resolved.error());
  return framework::ok_null();
}

}  // namespace

void register_python_commands(framework::CommandRouter& router) {
  router.set_handler("resolve_python_execution", resolve_python_execution);
}

}  // namespace zarvo::commands::agent::python
