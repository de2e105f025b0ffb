#pragma once
// A private X display for the desktop tests: an Xvfb server started on a free
// display number, with what a user of it would do: find a window by its title,
// look at the screen, move the focus and ask a window to close.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <X11/Xlib.h>

namespace zarvo::testing {

struct Screenshot {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;  // 3 bytes a pixel, rows top to bottom
  std::size_t count_colour(unsigned char r, unsigned char g, unsigned char b) const;
  bool save_png(const std::filesystem::path& file) const;
};

class XDisplay {
 public:
  // Starts Xvfb; `error()` says why when it could not.
  XDisplay();
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  bool ok() const { return display_ != nullptr; }
  const std::string& error() const { return error_; }
  // ":N", for DISPLAY.
  const std::string& name() const { return name_; }

  // The top-level window whose title is `title` once it is viewable.
  std::optional<Window> wait_window(const std::string& title, std::chrono::milliseconds timeout);
  XWindowAttributes attributes(Window window);
  Screenshot screenshot();
  // A window of the test's own, mapped and given the focus.
  Window focus_own_window();
  // The window that has the input focus, reported as the top-level window
  // that contains it.
  Window focused_top_level();
  // What the close button does: WM_DELETE_WINDOW through WM_PROTOCOLS.
  void request_close(Window window);

 private:
  Window top_level_of(Window window);

  int server_pid_ = -1;
  Display* display_ = nullptr;
  std::string name_;
  std::string error_;
};

}  // namespace zarvo::testing
