/*
 * Routes each command call to its handler and starts the application around the event loop. A call
 * passes from dispatch through the idle watch, then either the plugin path or the permission table
 * and router, and ends in run_row, which picks where the handler runs. Refusals are answered
 * through the same responder as results. While a setup hook is pending, calls are queued and
 * replayed in order after it.
 */
#include "framework/application.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

namespace zarvo::framework {

std::string not_allowed_message(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

std::string not_found_message(std::string_view command) { return fmt::format("Command {} not found", command); }

std::string busy_message(std::string_view command) {
  return fmt::format("Command {} refused: too many calls are already waiting on outside services", command);
}

Application::Application(AppConfig config, std::size_t worker_threads, std::size_t blocking_threads) {
  // hardware_concurrency may return 0 when unknown, hence the floor of 2. With both arguments 0, a
  // 4-core machine gets 4 workers and 8 blocking threads.
  auto cores = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  runtime_ = std::make_unique<AsyncRuntime>(worker_threads ? worker_threads : cores,
                                            blocking_threads ? blocking_threads : std::max<std::size_t>(8, cores));
  // The handle keeps references to the state, runtime, loop and windows, so the runtime must be
  // created first.
  handle_ = std::make_unique<AppHandle>(std::move(config), state_, *runtime_, loop_, windows_);
}

// The destructor body runs before members are destroyed, so the runtime shuts down while the
// state, loop and windows still exist.
Application::~Application() { runtime_->shutdown(); }

void Application::on_idle(std::chrono::milliseconds quiet, std::function<void()> hook) {
  idle_ = std::make_shared<IdleWatch>(*runtime_, quiet, std::move(hook));
}

// Each plugin has its own allocation, so pointers returned by plugin() stay valid when the vector
// grows.
void Application::add_plugin(Plugin plugin) { plugins_.push_back(std::make_unique<Plugin>(std::move(plugin))); }

Plugin* Application::plugin(std::string_view name) {
  for (auto& p : plugins_) {
    if (p->name == name) return p.get();
  }
  return nullptr;
}

namespace {

// The order of the tests matters: a deferred row takes the responder itself, even if also marked
// outsider. A Sync handler runs and answers on the calling thread before this returns; the rest go
// to the runtime.
void run_row(const CommandRouter::Row& row, Invocation call, Responder respond, AsyncRuntime& runtime) {
  if (row.deferred) {
    row.deferred(call, std::move(respond));
    return;
  }
  if (row.outsider) {
    // Whatever its row's kind, such a call never runs on the loop or a
    // shared worker. The responder stays here until the pool has taken the
    // task: a refused call is answered, not dropped.
    auto waiting = std::make_shared<Responder>(std::move(respond));
    // Copied because the call is moved into the task, yet a refusal must still name the command.
    std::string command = call.command;
    const bool taken = runtime.spawn_outsider([handler = row.handler, call = std::move(call), waiting]() mutable {
      (*waiting)(handler(call));
    });
    if (!taken) (*waiting)(fail(busy_message(command)));
    return;
  }
  if (row.kind == CommandKind::Sync) {
    respond(row.handler(call));
    return;
  }
  runtime.spawn([handler = row.handler, call = std::move(call), respond = std::move(respond)]() mutable {
    respond(handler(call));
  });
}

}  // namespace

// Returns false with call and responder untouched when the name lacks the prefix. After true, the
// call has been answered or handed on, so the caller must not use either again.
bool Application::dispatch_plugin(Invocation& call, Responder& respond) {
  std::string_view name = call.command;
  if (!name.starts_with("plugin:")) return false;
  auto bar = name.find('|');
  if (bar == std::string_view::npos) {
    respond(fail(not_allowed_message(name)));
    return true;
  }
  // For "plugin:fs|read" the bar is at 9, giving the plugin "fs" and the command "read".
  auto plugin_name = name.substr(7, bar - 7);
  auto command = name.substr(bar + 1);
  Plugin* p = plugin(plugin_name);
  // Plugin commands are granted to the main window only.
  const CommandRouter::Row* row = p ? p->commands.find(command) : nullptr;
  if (!row || call.window != "main" || std::ranges::find(p->ungranted, command) != p->ungranted.end()) {
    respond(fail(not_allowed_message(name)));
    return true;
  }
  // The handler sees the bare command name. This assignment comes last because name and command
  // are views into the string it replaces.
  call.command = std::string(command);
  run_row(*row, std::move(call), std::move(respond), *runtime_);
  return true;
}

void Application::dispatch(Invocation call, Responder respond) {
  if (holding_calls_) {
    held_calls_.emplace_back(std::move(call), std::move(respond));
    return;
  }
  dispatch_now(std::move(call), std::move(respond));
}

void Application::dispatch_now(Invocation call, Responder respond) {
  call.app = handle_.get();
  // Wrapped before any check, so refused calls pass through the watch too.
  if (idle_) respond = idle_->watch(std::move(respond));
  if (dispatch_plugin(call, respond)) return;
  // Checked before the lookup: an ungranted command gets the same answer whether or not a handler
  // exists.
  if (!acl_.allowed(call.window, call.command)) {
    respond(fail(not_allowed_message(call.command)));
    return;
  }
  const CommandRouter::Row* row = router_.find(call.command);
  if (!row) {
    respond(fail(not_found_message(call.command)));
    return;
  }
  run_row(*row, std::move(call), std::move(respond), *runtime_);
}

void Application::start(std::vector<WindowConfig> windows) {
  // A reader (the bridge, a page) may already be posting calls while the
  // plugins set up; they wait for the setup hook below, when there is one.
  holding_calls_ = static_cast<bool>(setup_);
  for (auto& p : plugins_) {
    if (p->setup) p->setup(*handle_);
  }
  for (auto& config : windows) windows_.create(std::move(config));
  loop_.post([this] {
    if (setup_) setup_(*handle_);
    // Cleared before the replay, so a call dispatched by a held call's handler runs directly
    // instead of being queued again.
    holding_calls_ = false;
    auto held = std::move(held_calls_);
    held_calls_.clear();
    for (auto& [call, respond] : held) dispatch_now(std::move(call), std::move(respond));
  });
}

int Application::run(std::vector<WindowConfig> windows) {
  start(std::move(windows));
  return loop_.run();
}

}  // namespace zarvo::framework
