#pragma once
// The application: managed state, runtime, event loop, windows, the permission
// table, the command router, plugins and the setup hook, put together.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/acl.h"
#include "framework/app_handle.h"
#include "framework/async_runtime.h"
#include "framework/command_router.h"
#include "framework/event_loop.h"
#include "framework/idle_watch.h"
#include "framework/managed_state.h"
#include "framework/windows.h"

namespace zarvo::framework {

// A plugin: its own command table, reached as "plugin:<name>|<command>", and a
// set-up step run when the application starts, in registration order.
struct Plugin {
  std::string name;
  CommandRouter commands;
  // Commands the main window is not granted: only the back end calls them.
  std::vector<std::string> ungranted;
  std::function<void(AppHandle&)> setup;
};

std::string not_allowed_message(std::string_view command);
std::string not_found_message(std::string_view command);
// A call refused because the threads for work waiting on outsiders are all taken.
std::string busy_message(std::string_view command);

class Application {
 public:
  explicit Application(AppConfig config, std::size_t worker_threads = 0, std::size_t blocking_threads = 0);
  ~Application();

  AppHandle& handle() { return *handle_; }
  CommandRouter& router() { return router_; }
  Acl& acl() { return acl_; }
  ManagedState& state() { return state_; }
  AsyncRuntime& runtime() { return *runtime_; }
  EventLoop& loop() { return loop_; }
  WindowRegistry& windows() { return windows_; }

  void add_plugin(Plugin plugin);
  Plugin* plugin(std::string_view name);
  void set_setup(std::function<void(AppHandle&)> setup) { setup_ = std::move(setup); }
  // Runs `hook` on a worker once no call has been in flight for `quiet`,
  // once for each such quiet spell. Set before `start`.
  void on_idle(std::chrono::milliseconds quiet, std::function<void()> hook);

  // The life of one call: the permission check, the match, then the handler,
  // inline for sync rows, as a task for async ones, and handed over with
  // `respond` for deferred ones. `respond` is called
  // exactly once. Call it on the loop thread. Between `start` and the end of
  // the setup hook (if one is set) calls are held, then run in arrival order:
  // no command may reach a subsystem that the setup hook has not opened yet.
  void dispatch(Invocation call, Responder respond);

  // Initialises the plugins, creates the windows, runs the setup hook on the
  // loop thread and then the loop until exit; returns the exit code.
  int run(std::vector<WindowConfig> windows);
  // The first half of `run` for a host that drives the loop itself:
  // initialises the plugins, registers the windows and queues the setup hook.
  void start(std::vector<WindowConfig> windows);

 private:
  bool dispatch_plugin(Invocation& call, Responder& respond);
  void dispatch_now(Invocation call, Responder respond);

  ManagedState state_;
  std::unique_ptr<AsyncRuntime> runtime_;
  EventLoop loop_;
  WindowRegistry windows_;
  std::unique_ptr<AppHandle> handle_;
  Acl acl_;
  CommandRouter router_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::function<void(AppHandle&)> setup_;
  std::shared_ptr<IdleWatch> idle_;
  // Touched on the loop thread only (and by `start`, before the loop runs).
  bool holding_calls_ = false;
  std::vector<std::pair<Invocation, Responder>> held_calls_;
};

}  // namespace zarvo::framework
