#pragma once
// The handle every command and background task receives: the application's
// folders, its managed state, its runtime and loop, its windows, and events to
// the page.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "framework/command.h"

namespace zarvo::framework {

class AsyncRuntime;
class EventLoop;
class ManagedState;
class WindowRegistry;

struct AppConfig {
  std::string identifier;    // names the application data folder
  std::string product_name;  // "Zarvo"
  std::string version;
};

// Called with each emitted event: its name and its payload as JSON text.
using EventListener = std::function<void(std::string_view event, std::string_view payload)>;

class AppHandle {
 public:
  AppHandle(AppConfig config, ManagedState& state, AsyncRuntime& runtime, EventLoop& loop, WindowRegistry& windows);

  const AppConfig& config() const { return config_; }

  // $XDG_DATA_HOME/<identifier>, or ~/.local/share/<identifier>.
  std::expected<std::filesystem::path, std::string> app_data_dir() const;
  std::filesystem::path temp_dir() const;

  // Sends an event to every listener (the page, the bridge, in-process
  // subscribers). Listeners run on the emitting thread, outside the listener
  // table's lock: a listener that waits (the bridge on a full queue) holds up
  // its emitter only, never another caller's listen or unlisten. An event name
  // outside `is_valid_event_name` is refused: nothing is sent and the error
  // returned.
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) const;
  std::expected<void, std::string> emit_json(std::string_view event, const json::Json& payload) const;
  std::uint64_t listen(EventListener listener);
  // Once unlisten returns the listener is not called again, and no call of it
  // is under way (its captures may go), but for calls on this very thread: a
  // listener may remove itself.
  void unlisten(std::uint64_t id);

  // Ends the event loop with `code`.
  void exit(int code) const;

  ManagedState& state() const { return state_; }
  AsyncRuntime& runtime() const { return runtime_; }
  EventLoop& loop() const { return loop_; }
  WindowRegistry& windows() const { return windows_; }

 private:
  AppConfig config_;
  ManagedState& state_;
  AsyncRuntime& runtime_;
  EventLoop& loop_;
  WindowRegistry& windows_;
  mutable std::shared_mutex listeners_mutex_;
  struct Listener;
  std::map<std::uint64_t, std::shared_ptr<Listener>> listeners_;
  std::uint64_t next_listener_ = 1;
};

// Event names (channels) hold only ASCII letters, digits, "-", "/", ":" and
// "_", and are not empty.
bool is_valid_event_name(std::string_view event);

// Resolves the data folder of `identifier` from the environment.
std::expected<std::filesystem::path, std::string> resolve_app_data_dir(std::string_view identifier);

// The configuration folder, where credentials are kept: $XDG_CONFIG_HOME/zarvo,
// or ~/.config/zarvo. Resolved only, not created.
std::expected<std::filesystem::path, std::string> resolve_config_dir();

// The folder of the instance lock's socket and the recordings: $XDG_RUNTIME_DIR,
// or else "zarvo-<uid>" under the shared temporary folder (a fallback whose
// owner and mode the caller must check before trusting it). Resolved only,
// not created.
std::filesystem::path resolve_runtime_dir();

// Creates `dir` (and its parents) when missing and leaves it readable by its
// owner only (0700): the data folder holds the database, logs and keys.
// Failures are left to the first real use of the folder to report.
void make_private_dir(const std::filesystem::path& dir);

}  // namespace zarvo::framework
