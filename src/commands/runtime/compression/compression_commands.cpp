/*
 * Binds two app commands to the router: one runs a compression pass by hand, the other reads the
 * prompt debug view of a run. Each handler checks its arguments first, then gives a wrapper a
 * callable that yields JSON text or an error string, and the wrapper turns either into the
 * command's result. The wrappers differ in where the callable runs: on the calling thread, or on
 * the blocking pool while the caller waits.
 */
#include "commands/runtime/compression/compression_commands.h"

#include <fmt/format.h>

#include "framework/app_handle.h"
#include "framework/args.h"
#include "framework/async_runtime.h"
#include "runtime/compression/manual_compression.h"
#include "api/runtime_assembly/runtime_snapshot.h"
#include "runtime/executor/run_rules.h"
#include "runtime/executor/run_secrets.h"
#include "runtime/prompt_debug/prompt_debug_view.h"

namespace zarvo::commands::runtime::compression {
namespace {

namespace rc = zarvo::runtime::compression;
using framework::CommandResult;
using framework::Invocation;

// The operation's JSON text, or its error, as the answer.
template <class F>
CommandResult in_place(F fn) {
  // A std::exception from the operation becomes a failed result here, just like an error it
  // returns, so it does not escape the handler.
  try {
    std::expected<std::string, std::string> text = fn();
    if (!text) return framework::fail(std::move(text.error()));
    return framework::RawJson{std::move(*text)};
  } catch (const std::exception& ex) {
    return framework::fail(fmt::format("Task error: {}", ex.what()));
  }
}

// Runs the operation, which answers JSON text, on the blocking pool: it waits
// on the database.
template <class F>
CommandResult blocking(Invocation& call, F fn) {
  try {
    std::expected<std::string, std::string> text = call.app->runtime().spawn_blocking(std::move(fn)).get();
    if (!text) return framework::fail(std::move(text.error()));
    return framework::RawJson{std::move(*text)};
  } catch (const std::exception& ex) {
    return framework::fail(fmt::format("Task error: {}", ex.what()));
  }
}

// Runs on the threads for work that waits on outsiders (the model's answer
// can take minutes): the database work in it runs there too, rather than
// holding a thread of the blocking pool for as long.
CommandResult trigger_compression(Invocation& call) {
  framework::ArgReader a(call);
  auto input = a.required<rc::RuntimeTriggerCompressionInput>("input");
  if (!a) return a.failure();
  const framework::AppHandle* app = call.app;
  return in_place([app, input = std::move(input)]() -> std::expected<std::string, std::string> {
    // The callables are matched to the members of the deps by position, so their order matters.
    rc::ManualCompressionDeps deps{
        [](const json::Json& snapshot) -> std::optional<std::uint8_t> {
          auto kind = zarvo::runtime::executor::infer_provider_kind(snapshot);
          if (!kind) return std::nullopt;
          // The kind travels as a plain byte, the type the model lookup below takes, so both sides
          // must agree on the enum's numbering.
          return static_cast<std::uint8_t>(*kind);
        },
        rc::load_history_output_items,
        [app](std::uint8_t kind) { return rc::provider_compression_model(*app, kind); },
        [app](json::Json& snapshot) -> std::expected<void, std::string> {
          // The stores are loaded anew at each call, and the first step that fails passes its own
          // error on.
          auto data_dir = app->app_data_dir();
          if (!data_dir) return std::unexpected(data_dir.error());
          auto stores = api::load_settings_stores(*data_dir);
          if (!stores) return std::unexpected(stores.error());
          return zarvo::runtime::executor::resolve_run_secrets(snapshot, *stores);
        },
    };
    auto report = rc::run_manual_compression(input, deps);
    if (!report) return std::unexpected(report.error());
    return json::dump(*report);
  });
}

CommandResult get_prompt_debug(Invocation& call) {
  framework::ArgReader a(call);
  auto run_id = a.required<std::string>("runId");
  if (!a) return a.failure();
  // The closure owns the id, as it runs on another thread.
  return blocking(call, [run_id = std::move(run_id)] {
    return zarvo::runtime::prompt_debug::runtime_get_prompt_debug(run_id);
  });
}

}  // namespace

void register_compression_commands(framework::CommandRouter& router) {
  router.route("runtime_trigger_compression", framework::CommandKind::Async, trigger_compression);
  // The name is repeated, so a rename has to change both lines.
  router.set_outsider_handler("runtime_trigger_compression", trigger_compression);
  router.route("runtime_get_prompt_debug", framework::CommandKind::Async, get_prompt_debug);
}

}  // namespace zarvo::commands::runtime::compression
