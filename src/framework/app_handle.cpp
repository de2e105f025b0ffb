#include "framework/app_handle.h"

#include <sys/stat.h>

#include <cstdlib>

#include "framework/event_loop.h"

namespace zarvo::framework {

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
  std::shared_lock lock(listeners_mutex_);
  for (const auto& [id, listener] : listeners_) listener(event, payload_json);
  return {};
}

std::expected<void, std::string> AppHandle::emit_json(std::string_view event, const json::Json& payload) const {
  return emit(event, json::dump(payload));
}

std::uint64_t AppHandle::listen(EventListener listener) {
  std::unique_lock lock(listeners_mutex_);
  auto id = next_listener_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void AppHandle::unlisten(std::uint64_t id) {
  std::unique_lock lock(listeners_mutex_);
  listeners_.erase(id);
}

void AppHandle::exit(int code) const { loop_.exit(code); }

}  // namespace zarvo::framework
