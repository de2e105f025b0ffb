#pragma once
// The window registry. Without a desktop window (the headless bridge) a window
// is a label with a focus flag; the page host fills in the real thing.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::framework {

enum class WindowEventKind { CloseRequested, Focused, Destroyed };

struct WindowEvent {
  WindowEventKind kind;
  bool default_prevented = false;
  void prevent_default() { default_prevented = true; }
};

struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  int width = 0, height = 0, min_width = 0, min_height = 0;
};

class WindowRegistry {
 public:
  using EventHandler = std::function<void(std::string_view label, WindowEvent&)>;
  // Hooks of a real page host: how focus and close are carried out.
  struct Host {
    std::function<bool(std::string_view label)> focus;
    std::function<void(std::string_view label)> close;
  };

  void create(WindowConfig config);
  bool exists(std::string_view label) const;
  std::optional<WindowConfig> config(std::string_view label) const;
  std::vector<std::string> labels() const;
  // Gives `label` the input focus; false when it does not exist or the host
  // refuses.
  bool focus(std::string_view label);
  std::optional<std::string> focused() const;

  void on_event(EventHandler handler);
  // A close request from the user: handlers run, then the window closes
  // unless one of them prevented it.
  void request_close(std::string_view label);
  void set_host(Host host);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, WindowConfig, std::less<>> windows_;
  std::optional<std::string> focused_;
  std::vector<EventHandler> handlers_;
  Host host_;
};

}  // namespace zarvo::framework
