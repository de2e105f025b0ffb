#include "lib/app_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>

#include <fmt/format.h>

#include "agent_sdk/codex/codex_client.h"
#include "api/api_server_state.h"
#include "commands/renderer/stream_registry.h"
#include "database/app_database.h"
#include "dev_logger/dev_log_store.h"
#include "framework/application.h"
#include "framework/big_stack_thread.h"
#include "framework/bridge.h"
#include "framework/cancellation.h"
#include "framework/store_plugin.h"
#include "framework/single_instance.h"
#include "json/errors.h"
#include "lib/app_setup.h"
#include "lib/command_registration.h"
#include "logger/logger.h"
#include "mcp/mcp_connection_commands.h"
#include "mcp/mcp_plugin.h"
#include "runtime/cancellation_managers.h"
#include "runtime/streaming/delay_queue.h"
#include "util/file_access.h"
#include "util/freed_memory.h"
#ifdef ZARVO_WITH_WINDOW
#include "window/desktop_entry.h"
#include "window/page_host.h"
#include "window/window_state.h"
#endif

namespace zarvo::lib {

namespace {

constexpr std::string_view kDeepLinkScheme = "zarvo://";
// With a window, every event on the bus is also written to standard output
// in the bridge's event form when this is set: how a test or a developer
// watches what the page sends and receives.
constexpr const char* kTraceEventsVariable = "ZARVO_TRACE_EVENTS";
constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

// Deep links among the arguments reach the page as one deep-link event.
void emit_deep_links(framework::AppHandle& app, const std::vector<std::string>& args) {
  json::Json urls = json::Json::array();
  for (const auto& arg : args) {
    if (std::string_view(arg).starts_with(kDeepLinkScheme)) urls.push_back(arg);
  }
  if (!urls.empty()) app.emit_json(kDeepLinkEvent, urls);
}

std::vector<framework::WindowConfig> main_window() {
  return {framework::WindowConfig{"main", "index.html", "Zarvo", 600, 215, 600, 680}};
}

void write_stdout_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Only the window build mirrors events to standard output.
[[maybe_unused]] bool trace_events() {
  const char* value = std::getenv(kTraceEventsVariable);
  return value && *value && std::string_view(value) != "0";
}

// How long the pools get to wind down once everything in flight is cancelled.
constexpr std::chrono::milliseconds kExitGrace{500};
// What an unprivileged process may give a pipe by default (fs.pipe-max-size).
constexpr int kProtocolPipeBytes = 1 << 20;

// After the loop has ended: cancel everything in flight (a stalled transfer
// would otherwise hold the exit up to its time limit), write out the developer
// log, and give the pools and the bridge's last lines a short grace each.
// Tasks that still run after it use what this function's caller owns, and a
// bridge writer still blocked is on a consumer that stopped reading, so the
// process ends here.
void finish_in_flight_work(framework::Application& app, int code, framework::Bridge* bridge = nullptr) {
  // First: an emitter waiting for room in the bridge's output would hold up
  // the tasks cancelled below; from now on it waits only while the consumer
  // keeps reading.
  if (bridge) bridge->close_output();
  // The local API's connections hand work to the runtime: close them first.
  if (auto api_state = app.state().get<api::ApiServerState>()) api::shutdown_api_servers(*api_state);
  mcp::cleanup_mcp_servers_on_exit(app.handle());
  framework::CancellationToken::cancel_all_for_exit();
  // No Codex app-server outlives us: its input closes, and it is stopped and reaped.
  if (auto codex = app.state().get<agent_sdk::AgentSdkState>()) agent_sdk::codex::shutdown_codex_client(*codex);
  bool ended = app.runtime().shutdown_within(kExitGrace);
  // The streaming output's last delayed flushes and view updates (a short
  // delay each) use the application too.
  if (ended) ended = runtime::streaming::delayed_tasks_end_by(std::chrono::steady_clock::now() + kExitGrace);
  dev_logger::flush_dev_log();
  bool written = !bridge || bridge->finish_output();
  if (!ended || !written) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
  }
  // The log's listener holds the application's handle.
  dev_logger::install_dev_logger(nullptr);
}

}  // namespace

bool choose_headless(bool asked) {
  if (asked) return true;
#ifdef ZARVO_WITH_WINDOW
  auto display = window::open_display();
  if (display) return false;
  std::fprintf(stderr, "zarvo: %s; serving the headless bridge on standard input and output\n",
               display.error().c_str());
#else
  std::fprintf(stderr,
               "zarvo: this build has no desktop window (it was built without WebKitGTK 4.1); serving the headless bridge "
               "on standard input and output\n");
#endif
  return true;
}

std::string second_instance_line(const std::vector<std::string>& args) {
  std::string list = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) list += ", ";
    list += json::debug_quoted(args[i]);
  }
  list += "]";
  return fmt::format("a new app instance was opened with {} and the deep link event was already triggered", list);
}

namespace {

// A launch the running instance took over. What it handed on (a deep link)
// is served there; a bridge that would have served its caller's commands
// serves none, and its caller must not read that as a clean end.
int handed_over(const std::filesystem::path& data_dir, const RunOptions& options) {
  const bool links = std::any_of(options.args.begin(), options.args.end(),
                                 [](const std::string& arg) { return std::string_view(arg).starts_with(kDeepLinkScheme); });
  if (links || !options.headless) {
    std::fprintf(stderr, "zarvo: another instance runs on the data folder %s; handed this launch over to it\n",
                 data_dir.c_str());
    return 0;
  }
  std::fprintf(stderr,
               "zarvo: another instance runs on the data folder %s; handed this launch over to it, and serves no "
               "bridge here\n",
               data_dir.c_str());
  return kSecondInstanceExitCode;
}

}  // namespace

int app_run(const RunOptions& options) {
  if (auto started = logger::init_logger("logs", logger::LogLevel::Debug, false); !started) {
    std::fprintf(stderr, "Failed to initialize logger: %s\n", started.error().c_str());
  }

  framework::Application app(framework::AppConfig{ZARVO_APP_IDENTIFIER, "Zarvo", "5.5.4"});
  // The kept connections' caches go first: what they free is then returned too.
  app.on_idle(util::IDLE_BEFORE_RETURNING_MEMORY, [] {
    database::release_kept_connections_memory();
    util::return_freed_memory();
  });
  auto& handle = app.handle();

  // Single instance first: a second launch hands over and ends here.
  std::unique_ptr<framework::SingleInstance> instance_guard;
  if (auto data_dir = handle.app_data_dir()) {
    framework::make_private_dir(*data_dir);
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    auto guard = framework::SingleInstance::acquire(
        *data_dir, options.args, cwd.string(), [&app, headless = options.headless](framework::SecondLaunch launch) {
          app.loop().post([&app, headless, launch = std::move(launch)] {
            auto& h = app.handle();
            emit_deep_links(h, launch.args);
            // With the bridge, standard output is its own: console lines go to stderr.
            auto line = second_instance_line(launch.args);
            if (headless) {
              std::fprintf(stderr, "%s\n", line.c_str());
            } else {
              write_stdout_line(line);
            }
            h.windows().focus("main");
          });
        });
    if (!guard) {
      std::fprintf(stderr, "single instance: %s\n", guard.error().c_str());
      return kFatalExitCode;
    }
    if (!*guard) return handed_over(*data_dir, options);
    instance_guard = std::move(*guard);
  }

  app.state().manage(std::make_shared<agent_sdk::AgentSdkState>());
  app.state().manage(runtime::shared_runtime_cancellation_manager());
  app.state().manage(std::make_shared<runtime::ReaperBackoffManager>());
  app.state().manage(std::make_shared<commands::renderer::StreamRegistry>());
  app.state().manage(std::make_shared<api::ApiServerState>());

  app.add_plugin(framework::build_store_plugin());
  app.add_plugin(mcp::build_mcp_plugin());

  register_app_commands(app);
  // A misspelt handler name would leave its command "not available" without
  // a word: refuse to start instead.
  if (auto routed = app.router().check_handlers(); !routed) {
    std::fprintf(stderr, "%s\n", routed.error().c_str());
    return kFatalExitCode;
  }
  DeepLinkRegistrar register_deep_links;
#ifdef ZARVO_WITH_WINDOW
  // Only a desktop run tells the desktop about the scheme: the headless bridge
  // has no desktop session to register with.
  if (!options.headless) {
    register_deep_links = [&handle]() -> std::expected<void, std::string> {
      auto data_dir = handle.app_data_dir();
      if (!data_dir) return std::unexpected(data_dir.error());
      std::error_code ec;
      auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
      if (ec) return std::unexpected(fmt::format("cannot find the executable: {}", ec.message()));
      return window::register_url_scheme(data_dir->parent_path(), handle.config().product_name, executable, "zarvo");
    };
  }
#endif
  app.set_setup([&options, &register_deep_links](framework::AppHandle& h) {
    app_setup(h, register_deep_links);
    emit_deep_links(h, options.args);
  });
  app.windows().on_event(
      [&handle](std::string_view label, framework::WindowEvent& event) { on_window_event(handle, label, event); });

  std::vector<framework::WindowConfig> windows;
  auto context = framework::run_on_thread_with_stack(8 * 1024 * 1024, "app-context", [&] { windows = main_window(); });
  if (!context) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", context.error().c_str());
    return kFatalExitCode;
  }

  int code = 0;
  if (options.headless) {
    // Standard output belongs to the protocol. Keep a private handle on it and
    // point file descriptor 1 at standard error, so that a console line printed
    // anywhere in the system can never corrupt the answer stream.
    std::fflush(stdout);
    // Close-on-exec: children started later never hold the protocol's pipe open.
    int protocol_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (protocol_fd < 0) {
      std::fprintf(stderr, "cannot keep standard output for the bridge\n");
      return kFatalExitCode;
    }
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    // A finished answer goes out as a few lines of a megabyte or more, and
    // each emitter waits until its line is in the pipe: with the default 64 KiB
    // the sender waits on every read the consumer makes, rather than going on
    // to build the next view while the consumer reads. Refused (not a pipe, or
    // the system's cap is lower) it stays as it was.
    (void)::fcntl(protocol_fd, F_SETPIPE_SZ, kProtocolPipeBytes);
    // The descriptor stays open to the end of the process: a writer blocked on
    // a consumer that stopped reading may still be in it when the process ends.
    framework::Bridge bridge(
        app, [protocol_fd](std::span<const std::string_view> pieces) { return util::write_all(protocol_fd, pieces); });
    bridge.on_input_end([&app] { mcp::cancel_mcp_calls_at_input_end(app.handle()); });
    bridge.start(STDIN_FILENO);
    code = app.run(std::move(windows));
    // Before the bridge goes: its answers are written by the tasks it waits on.
    finish_in_flight_work(app, code, &bridge);
  } else {
#ifdef ZARVO_WITH_WINDOW
    if (trace_events()) {
      handle.listen([](std::string_view event, std::string_view payload) {
        static std::mutex trace_mutex;  // outlives late emitters on worker threads
        std::lock_guard lock(trace_mutex);
        write_stdout_line(framework::bridge_event(event, payload));
      });
    }
    auto state_dir = handle.app_data_dir().value_or(handle.temp_dir());
    code = window::run_page_host(app, std::move(windows), state_dir / window::kWindowStateFile);
    finish_in_flight_work(app, code);
#endif
  }
  std::fflush(stdout);
  std::fflush(stderr);
  return code;
}

}  // namespace zarvo::lib
