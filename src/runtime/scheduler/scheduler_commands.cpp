/*
 * Exposes starting an interaction as an app command. The handler reads the typed input, passes the
 * operation to the blocking pool and answers with its JSON text or a failure; registration ties it
 * to the command name.
 */
#include "runtime/scheduler/scheduler_commands.h"

#include <fmt/format.h>

#include "framework/app_handle.h"
#include "framework/args.h"
#include "framework/async_runtime.h"
#include "runtime/scheduler/start_interaction.h"

namespace zarvo::runtime::scheduler {

namespace {

using framework::CommandResult;
using framework::Invocation;

// Runs the operation on the blocking pool: it waits on the database.
template <class F>
CommandResult blocking(Invocation& call, F fn) {
  try {
    // The calling thread waits in get(). An error returned by the operation is passed on as
    // worded, while an exception becomes "Task error: ...".
    OpResult<std::string> text = call.app->runtime().spawn_blocking(std::move(fn)).get();
    if (!text) return framework::fail(std::move(text.error()));
    return framework::RawJson{std::move(*text)};
  } catch (const std::exception& ex) {
    return framework::fail(fmt::format("Task error: {}", ex.what()));
  }
}

CommandResult start_interaction_command(Invocation& call) {
  framework::ArgReader a(call);
  auto request = a.required<StartInteractionInput>("input");
  if (!a) return a.failure();
  const framework::AppHandle* app = call.app;
  // Owns the request and holds the app pointer by value, so the pool's thread never reaches into
  // `call`.
  return blocking(call, [app, request = std::move(request)]() -> OpResult<std::string> {
    auto started = start_interaction(app, request);
    if (!started) return std::unexpected(started.error());
    return to_json_text(*started);
  });
}

}  // namespace

void register_runtime_scheduler_commands(framework::CommandRouter& router) {
  router.set_handler("runtime_start_interaction", start_interaction_command);
}

}  // namespace zarvo::runtime::scheduler
