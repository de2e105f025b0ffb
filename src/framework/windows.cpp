/*
 * Keeps the known windows by label, with the focused one, and passes focus and close on to the
 * host's hooks. One mutex guards all of it, but hooks and handlers are copied under the lock and
 * called outside it, so they may call back into the registry without deadlock.
 */
#include "framework/windows.h"

namespace zarvo::framework {

void WindowRegistry::create(WindowConfig config) {
  std::lock_guard lock(mutex_);
  auto label = config.label;
  // A label already known gets the new configuration; its focus is left alone.
  windows_.insert_or_assign(label, std::move(config));
}

bool WindowRegistry::exists(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return windows_.find(label) != windows_.end();
}

std::optional<WindowConfig> WindowRegistry::config(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> WindowRegistry::labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [label, config] : windows_) out.push_back(label);
  return out;
}

bool WindowRegistry::focus(std::string_view label) {
  Host host;
  {
    std::lock_guard lock(mutex_);
    if (windows_.find(label) == windows_.end()) return false;
    host = host_;
  }
  // Without a focus hook the request succeeds; a hook that refuses leaves the previous focus in
  // place.
  if (host.focus && !host.focus(label)) return false;
  std::lock_guard lock(mutex_);
  focused_ = std::string(label);
  return true;
}

std::optional<std::string> WindowRegistry::focused() const {
  std::lock_guard lock(mutex_);
  return focused_;
}

void WindowRegistry::on_event(EventHandler handler) {
  std::lock_guard lock(mutex_);
  handlers_.push_back(std::move(handler));
}

void WindowRegistry::request_close(std::string_view label) {
  std::vector<EventHandler> handlers;
  Host host;
  {
    std::lock_guard lock(mutex_);
    if (windows_.find(label) == windows_.end()) return;
    handlers = handlers_;
    host = host_;
  }
  WindowEvent event{WindowEventKind::CloseRequested};
  // All handlers share one event, so each still runs after another has prevented the close. One
  // added meanwhile first sees the next request.
  for (auto& handler : handlers) handler(label, event);
  if (event.default_prevented) return;
  {
    std::lock_guard lock(mutex_);
    windows_.erase(std::string(label));
    if (focused_ == label) focused_.reset();
  }
  if (host.close) host.close(label);
}

void WindowRegistry::set_host(Host host) {
  std::lock_guard lock(mutex_);
  host_ = std::move(host);
}

}  // namespace zarvo::framework
