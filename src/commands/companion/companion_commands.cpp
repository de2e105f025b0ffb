/*
 * Answers three companion-window commands with null once their arguments are read. Each looks for
 * a `CompanionState` with a window label in the app's managed state, but the result of that lookup
 * affects only the console trace, not the answer.
 */
#include "commands/companion/companion_commands.h"

#include <fmt/format.h>

#include "framework/app_handle.h"
#include "framework/args.h"
#include "framework/command_router.h"
#include "framework/managed_state.h"
#include "util/console.h"

namespace zarvo::commands::companion {

namespace {

using framework::CommandResult;
using framework::Invocation;

// True when a companion window is registered; the trace line names what is
// missing otherwise (when `trace` is set).
bool has_companion_window(const Invocation& call, bool trace) {
  auto state = call.app->state().get<CompanionState>();
  if (!state) {
    if (trace) util::print_console_line("❌ No companion state found");
    return false;
  }
  // The mutex lives inside the state and guards `window`, so it can be taken only after the null
  // test and must be held while the label is tested.
  std::lock_guard lock(state->mutex);
  if (!state->window) {
    if (trace) util::print_console_line("❌ No companion window found in state");
    return false;
  }
  return true;
}

CommandResult send_to_companion(Invocation& call) {
  framework::ArgReader a(call);
  auto message = a.required<json::Json>("message");
  // A failed read does not return by itself; the reader has to be tested before `message` is used.
  if (!a) return a.failure();
  util::print_console_line(fmt::format("📨 Message for the companion window: {}", json::dump(message)));
  (void)has_companion_window(call, true);
  return framework::ok_null();
}

// Looks without tracing, so a hide with no window prints nothing, unlike the other two commands.
CommandResult hide_companion_window(Invocation& call) {
  (void)has_companion_window(call, false);
  return framework::ok_null();
}

CommandResult resize_companion_window(Invocation& call) {
  framework::ArgReader a(call);
  auto width = a.required<double>("width");
  auto height = a.required<double>("height");
  if (!a) return a.failure();
  util::print_console_line(fmt::format("📐 Companion window size requested: {} x {}", width, height));
  (void)has_companion_window(call, true);
  return framework::ok_null();
}

}  // namespace

void register_companion_commands(framework::CommandRouter& router) {
  router.set_handler("send_to_companion", send_to_companion);
  router.set_handler("hide_companion_window", hide_companion_window);
  router.set_handler("resize_companion_window", resize_companion_window);
}

}  // namespace zarvo::commands::companion
