#include "lib/app_run.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "agent_sdk/agent_sdk_state.h"
#include "api/api_server_state.h"
#include "commands/renderer/stream_registry.h"
#include "framework/application.h"
#include "framework/big_stack_thread.h"
#include "framework/bridge.h"
#include "framework/single_instance.h"
#include "json/errors.h"
#include "lib/app_setup.h"
#include "lib/command_registration.h"
#include "logger/logger.h"
#include "mcp/mcp_plugin.h"
#include "runtime/cancellation_managers.h"

namespace zarvo::lib {

namespace {

constexpr std::string_view kDeepLinkScheme = "zarvo://";
constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

// Deep links among the arguments reach the page as one deep-link event.
void emit_deep_links(framework::AppHandle& app, const std::vector<std::string>& args) {
  json::Json urls = json::Json::array();
  for (const auto& arg : args) {
    if (std::string_view(arg).starts_with(kDeepLinkScheme)) urls.push_back(arg);
  }
  if (!urls.empty()) app.emit_json(kDeepLinkEvent, urls);
}

std::vector<framework::WindowSpec> main_window() {
  return {framework::WindowSpec{"main", "index.html", "Zarvo", 600, 215, 600, 680}};
}

}  // namespace

std::string second_instance_line(const std::vector<std::string>& args) {
  std::string list = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) list += ", ";
    list += json::debug_quoted(args[i]);
  }
  list += "]";
  return fmt::format("a new app instance was opened with {} and the deep link event was already triggered", list);
}

int app_run(const RunOptions& options) {
  if (auto started = logger::init_logger("logs", logger::LogLevel::Debug, false); !started) {
    std::fprintf(stderr, "Failed to initialize logger: %s\n", started.error().c_str());
  }

  framework::Application app(framework::AppConfig{ZARVO_APP_IDENTIFIER, "Zarvo", "5.5.4"});
  auto& handle = app.handle();

  // Single instance first: a second launch hands over and ends here.
  std::unique_ptr<framework::SingleInstance> instance_guard;
  if (auto data_dir = handle.app_data_dir()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    auto guard = framework::SingleInstance::acquire(
        *data_dir, options.args, cwd.string(), [&app](framework::SecondLaunch launch) {
          app.loop().post([&app, launch = std::move(launch)] {
            auto& h = app.handle();
            emit_deep_links(h, launch.args);
            // Standard output belongs to the bridge: console lines go to stderr.
            std::fprintf(stderr, "%s\n", second_instance_line(launch.args).c_str());
            h.windows().focus("main");
          });
        });
    if (!guard) {
      std::fprintf(stderr, "single instance: %s\n", guard.error().c_str());
      return kFatalExitCode;
    }
    if (!*guard) return 0;  // handed over to the running instance
    instance_guard = std::move(*guard);
  }

  app.state().manage(std::make_shared<agent_sdk::AgentSdkState>());
  app.state().manage(std::make_shared<runtime::RuntimeCancellationManager>());
  app.state().manage(std::make_shared<runtime::ReaperBackoffManager>());
  app.state().manage(std::make_shared<commands::renderer::StreamRegistry>());
  app.state().manage(std::make_shared<api::ApiServerState>());

  app.add_plugin(mcp::build_mcp_plugin());

  register_app_commands(app);
  app.set_setup([&options](framework::AppHandle& h) {
    app_setup(h);
    emit_deep_links(h, options.args);
  });
  app.windows().on_event(
      [&handle](std::string_view label, framework::WindowEvent& event) { on_window_event(handle, label, event); });

  std::vector<framework::WindowSpec> windows;
  auto context = framework::run_on_thread_with_stack(8 * 1024 * 1024, "app-context", [&] { windows = main_window(); });
  if (!context) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", context.error().c_str());
    return kFatalExitCode;
  }

  std::unique_ptr<framework::Bridge> bridge;
  if (options.headless) {
    bridge = std::make_unique<framework::Bridge>(app, [](std::string_view line) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
    });
    bridge->start(std::cin);
  }
  int code = app.run(std::move(windows));
  std::fflush(stdout);
  std::fflush(stderr);
  return code;
}

}  // namespace zarvo::lib
