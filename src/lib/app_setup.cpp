/*
 * Takes the application from a created window to running jobs, and turns the closing of the main
 * window into an exit. The developer log, databases, file index and deep links come first; only
 * then are the runtime's hooks installed and its background worker started. A missing main window
 * or a failed database ends the process, while a failed developer log or link registration is only
 * reported. The projection callbacks and the spawned task hold the application handle by
 * reference, so it must outlive them.
 */
#include "lib/app_setup.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "api/api_server_state.h"
#include "commands/agent/core/app_adapters/plugin_mcp_servers.h"
#include "commands/image_generation/generate_image.h"
#include "runtime/scheduler/run_dependants.h"
#include "commands/documents/database_init.h"
#include "commands/runtime/projection/emitters.h"
#include "commands/files/file_index_manager.h"
#include "dev_logger/dev_logger.h"
#include "framework/async_runtime.h"
#include "framework/managed_state.h"
#include "json/errors.h"
#include "logger/logger.h"
#include "runtime/scheduler/child_runs.h"
#include "runtime/scheduler/worker_lanes.h"
#include "runtime/executor/executor_install.h"
#include "commands/runtime/projection/emitters.h"
#include "runtime/streaming/streaming_output.h"

namespace zarvo::lib {

using logger::LogType;

namespace {

#if defined(_WIN32)
constexpr const char* kPlatform = "windows";
#elif defined(__APPLE__)
constexpr const char* kPlatform = "macos";
#else
constexpr const char* kPlatform = "linux";
#endif

// _Exit runs no destructors or atexit handlers and need not flush stdio, so both streams are
// flushed by hand first.
[[noreturn]] void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::fflush(stdout);
  std::_Exit(kFatalExitCode);
}

// Claimed jobs run through the executor, and what their streams write
// reaches the page's projection channels.
void install_runtime_execution(framework::AppHandle& app) {
  namespace projection = commands::runtime::projection;
  // Turns a result into the form the streaming side takes: nothing on success, the error text on
  // failure. The scheduler's emitters return the result as it is.
  auto failure = [](const projection::EmitResult& sent) -> std::optional<std::string> {
    if (sent) return std::nullopt;
    return sent.error();
  };
  // The scheduler's and the streaming output's commits refresh the page's
  // views through the projection builders, which sit above both.
  runtime::scheduler::set_projection_emitters({
      [&app](const std::string& id) { return projection::emit_thread_projection_update(app, id, false); },
      [&app](const std::string& id) { return projection::emit_run_and_ancestor_projections(app, id); },
      [&app](const std::string& id) { return projection::emit_wait_projection_update(app, id); },
      [&app](const std::string& thread_id, const std::string& run_id) {
        return projection::emit_thread_and_run_projections(app, thread_id, run_id);
      },
      [&app](const std::string& thread_id, const std::string& run_id) {
        return projection::emit_thread_and_run_projections(app, thread_id, run_id, true);
      },
      [&app](const std::string& run_id) { return projection::emit_run_and_ancestor_projections(app, run_id, true); },
  });
  // Entries are matched by position, and several share a signature, so a change of order still
  // compiles but sends the wrong update. The third and fourth repeat the first two with the last
  // flag set to true.
  runtime::streaming::set_projection_emitters(
      {[&app, failure](const std::string& thread_id) {
         return failure(projection::emit_thread_projection_update(app, thread_id, false));
       },
       [&app, failure](const std::string& run_id) {
         return failure(projection::emit_run_and_ancestor_projections(app, run_id));
       },
       [&app, failure](const std::string& thread_id) {
         return failure(projection::emit_thread_projection_update(app, thread_id, true));
       },
       [&app, failure](const std::string& run_id) {
         return failure(projection::emit_run_and_ancestor_projections(app, run_id, true));
       },
       [&app, failure](const std::string& thread_id, const std::string& run_id) {
         return failure(projection::emit_thread_and_run_projections(app, thread_id, run_id));
       }});
  runtime::scheduler::install_delegation_hooks();
  // Runs reach the MCP plugin's servers through one adapter, for their
  // configuration and their tool calls alike.
  if (auto servers = commands::agent::core::plugin_mcp_servers(app)) app.state().manage(std::move(servers));
  // A cancelled run stops its calls where they run: the image provider's
  // transfer and the MCP server's request.
  runtime::scheduler::set_downstream_cancellers(
      {[](const std::string& call_id) { image_generation::cancel_registered_image_generation(call_id); },
       [mcp = app.state().get<api::McpServerAccess>()](const std::string& call_id) {
         // The lookup ran once, when the hooks were installed, after the adapter above was
         // registered; with a null result this step does nothing.
         if (mcp) mcp->cancel_call(call_id);
       }});
  // Comes after the emitters, hooks and cancellers, so that a run it executes finds them already
  // set.
  runtime::executor::install_runtime_executor(app);
}

}  // namespace

void app_setup(framework::AppHandle& app, const DeepLinkRegistrar& register_deep_links) {
  logger::log_info(LogType::System, "Application setup started.");

  if (auto started = dev_logger::init_dev_logger(app, false); started) {
    dev_logger::SystemEventMetadata start;
    start.event_type = dev_logger::SystemEventType::AppStart;
    start.app_version = "0.0.0";
    start.platform = kPlatform;
    dev_logger::dev_log_system_event(dev_logger::SystemEventType::AppStart, "Zarvo app started", std::move(start));
  } else {
    std::fprintf(stderr, "Failed to initialize dev logger: %s\n", started.error().c_str());
  }

  // Checked before the databases are touched; the focus call below and on_window_event go by the
  // same label.
  if (!app.windows().exists("main")) fatal("the window \"main\" does not exist");

  if (auto ready = commands::documents::init_memories_database(app); !ready) {
    fatal(fmt::format("Failed to initialize memories database: {}", json::debug_quoted(ready.error())));
  }
  logger::log_info(LogType::System, "Memories database initialized.");

  if (auto ready = commands::documents::init_documents_database(app); !ready) {
    fatal(fmt::format("Failed to initialize documents database: {}", json::debug_quoted(ready.error())));
  }
  logger::log_info(LogType::System, "Documents database initialized.");

  commands::files::init_file_index_manager(app);  // a second registration is harmless
  logger::log_info(LogType::System, "File index manager initialized.");

  // Links arrive through the single-instance hand-over and the command line;
  // the desktop learns of the scheme only when there is one.
  if (auto registered = register_deep_links ? register_deep_links() : std::expected<void, std::string>{}; registered) {
    // Reached with an empty registrar too, as app_run passes for a headless run: that counts as
    // success, so this line does not show that the desktop was told of the scheme.
    logger::log_debug(LogType::System, "Registered deep link schemes (zarvo://)");
  } else {
    logger::log_warning(LogType::System, "Failed to register deep link schemes: " + registered.error());
  }

  app.windows().focus("main");  // a failure to focus is ignored
  logger::log_debug(LogType::System, "Main window focused.");

  // Runs in the background while set-up goes on, so nothing below may count on its having
  // finished.
  app.runtime().spawn([&app] { api::hydrate_api_server(app); });

  logger::log_info(LogType::System, "Application setup completed successfully.");

  // Must precede the worker's start: claimed jobs run through the executor, and a job begun
  // earlier could find no executor or emitters.
  install_runtime_execution(app);
  runtime::scheduler::start_runtime_background_worker(app);
}

// Only a close request on the main window is taken over: the default close is suppressed and the
// application exits with status 0, so that app_run can wind down work in flight.
void on_window_event(framework::AppHandle& app, std::string_view label, framework::WindowEvent& event) {
  if (event.kind != framework::WindowEventKind::CloseRequested || label != "main") return;
  logger::log_info(LogType::System, "Close requested on main window, preventing default and exiting.", "main");
  event.prevent_default();
  app.exit(0);
}

}  // namespace zarvo::lib
