#include "framework/app_handle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <span>
#include <thread>
#include <vector>

#include "framework/event_loop.h"

namespace zarvo::framework {

namespace {

// The listeners this thread is calling now (more than one when a listener
// emits).
thread_local std::vector<const void*> calling_now;

}  // namespace

// A listener and the calls of it under way, counted so that unlisten can
// wait for them without holding the table's lock.
struct AppHandle::Listener {
  explicit Listener(EventListener fn) : fn(std::move(fn)) {}

  // Calls the listener unless it was removed. The count goes up before the
  // removed flag is read, and unlisten sets the flag before it reads the
  // count: one of the two sees the other.
  void call(std::string_view event, std::string_view payload) {
    in_flight.fetch_add(1);
    struct Done {
      std::atomic<int>& n;
      ~Done() {
        calling_now.pop_back();
        n.fetch_sub(1);
      }
    };
    calling_now.push_back(this);
    Done done{in_flight};
    if (!removed.load()) fn(event, payload);
  }
  int calls_on_this_thread() const {
    return static_cast<int>(std::count(calling_now.begin(), calling_now.end(), static_cast<const void*>(this)));
  }

  EventListener fn;
  std::atomic<bool> removed{false};
  std::atomic<int> in_flight{0};
};

namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  std::filesystem::path path(value);
  // Relative XDG paths are invalid and must be ignored.
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace

std::expected<std::filesystem::path, std::string> resolve_app_data_dir(std::string_view identifier) {
  if (auto xdg = env_path("XDG_DATA_HOME")) return *xdg / identifier;
  if (auto home = env_path("HOME")) return *home / ".local" / "share" / identifier;
  return std::unexpected(std::string("unknown path: neither XDG_DATA_HOME nor HOME is set"));
}

std::expected<std::filesystem::path, std::string> resolve_config_dir() {
  if (auto xdg = env_path("XDG_CONFIG_HOME")) return *xdg / "zarvo";
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / ".config" / "zarvo";
  return std::unexpected(std::string("Could not determine app data directory"));
}

std::filesystem::path resolve_runtime_dir() {
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir) return std::filesystem::path(dir);
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  return base / ("zarvo-" + std::to_string(::getuid()));
}

void make_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!ec) ::chmod(dir.c_str(), 0700);
}

AppHandle::AppHandle(AppConfig config, ManagedState& state, AsyncRuntime& runtime, EventLoop& loop,
                     WindowRegistry& windows)
    : config_(std::move(config)), state_(state), runtime_(runtime), loop_(loop), windows_(windows) {}

std::expected<std::filesystem::path, std::string> AppHandle::app_data_dir() const {
  return resolve_app_data_dir(config_.identifier);
}

std::filesystem::path AppHandle::temp_dir() const {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : dir;
}

bool is_valid_event_name(std::string_view event) {
  if (event.empty()) return false;
  for (char c : event) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<void, std::string> AppHandle::emit(std::string_view event, std::string_view payload_json) const {
  if (!is_valid_event_name(event)) {
    return std::unexpected(
        "invalid event name " + json::quoted(event) + ": only letters, digits, '-', '/', ':' and '_' are allowed");
  }
  // A program has a listener or two: the table's copy goes into a small array
  // then, with no allocation per event (a streamed answer sends a few per
  // delta), and into a vector only beyond that.
  constexpr std::size_t FEW = 4;
  std::array<std::shared_ptr<Listener>, FEW> few;
  std::vector<std::shared_ptr<Listener>> many;
  std::size_t count = 0;
  {
    std::shared_lock lock(listeners_mutex_);
    const bool fits = listeners_.size() <= FEW;
    if (!fits) many.reserve(listeners_.size());
    for (const auto& [id, listener] : listeners_) {
      if (fits) few[count++] = listener;
      else many.push_back(listener);
    }
  }
  const std::span<const std::shared_ptr<Listener>> listeners =
      many.empty() ? std::span<const std::shared_ptr<Listener>>(few.data(), count) : std::span(many);
  for (const auto& listener : listeners) listener->call(event, payload_json);
  return {};
}

std::expected<void, std::string> AppHandle::emit_json(std::string_view event, const json::Json& payload) const {
  return emit(event, json::dump(payload));
}

std::uint64_t AppHandle::listen(EventListener listener) {
  std::unique_lock lock(listeners_mutex_);
  auto id = next_listener_++;
  listeners_.emplace(id, std::make_shared<Listener>(std::move(listener)));
  return id;
}

void AppHandle::unlisten(std::uint64_t id) {
  std::shared_ptr<Listener> removed;
  {
    std::unique_lock lock(listeners_mutex_);
    auto found = listeners_.find(id);
    if (found == listeners_.end()) return;
    removed = std::move(found->second);
    listeners_.erase(found);
    removed->removed.store(true);
  }
  // Emitters copy the table under the lock and skip removed entries, so only
  // calls already under way remain; wait for them (a listener's calls are
  // short, or wait on a consumer that the bridge bounds in time). Calls on
  // this thread (a listener removing itself) are not waited for.
  while (removed->in_flight.load() > removed->calls_on_this_thread()) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void AppHandle::exit(int code) const { loop_.exit(code); }

}  // namespace zarvo::framework
