#include "x_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <cstring>
#include <thread>

namespace zarvo::testing {

std::size_t Screenshot::count_colour(unsigned char r, unsigned char g, unsigned char b) const {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
    if (rgb[i] == r && rgb[i + 1] == g && rgb[i + 2] == b) ++n;
  }
  return n;
}

bool Screenshot::save_png(const std::filesystem::path& file) const {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, width, height, width * 3,
                                               nullptr, nullptr);
  GError* error = nullptr;
  bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  if (error) g_error_free(error);
  g_object_unref(pixbuf);
  return saved;
}

XDisplay::XDisplay() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  server_pid_ = ::fork();
  if (server_pid_ == 0) {
    // -displayfd: the server writes its display number here once it listens.
    if (fds[1] == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else {
      ::dup2(fds[1], 3);
    }
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string number;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline && number.find('\n') == std::string::npos) {
    pollfd pfd{fds[0], POLLIN, 0};
    if (::poll(&pfd, 1, 200) <= 0) continue;
    char buf[32];
    auto n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (number.find('\n') == std::string::npos) {
    error_ = "Xvfb did not start (is the xvfb package installed?)";
    return;
  }
  name_ = ":" + number.substr(0, number.find('\n'));
  display_ = XOpenDisplay(name_.c_str());
  if (!display_) error_ = "cannot open " + name_;
}

XDisplay::~XDisplay() {
  if (display_) XCloseDisplay(display_);
  if (server_pid_ > 0) {
    ::kill(server_pid_, SIGTERM);
    ::waitpid(server_pid_, nullptr, 0);
  }
}

std::optional<Window> XDisplay::wait_window(const std::string& title, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    Window root_return, parent;
    Window* children = nullptr;
    unsigned count = 0;
    std::optional<Window> found;
    if (XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children, &count)) {
      for (unsigned i = 0; i < count && !found; ++i) {
        char* name = nullptr;
        if (XFetchName(display_, children[i], &name) && name) {
          XWindowAttributes attrs;
          if (title == name && XGetWindowAttributes(display_, children[i], &attrs) && attrs.map_state == IsViewable) {
            found = children[i];
          }
          XFree(name);
        }
      }
      if (children) XFree(children);
    }
    if (found) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

XWindowAttributes XDisplay::attributes(Window window) {
  XWindowAttributes attrs{};
  XGetWindowAttributes(display_, window, &attrs);
  return attrs;
}

Screenshot XDisplay::screenshot() {
  Window root = DefaultRootWindow(display_);
  XWindowAttributes attrs = attributes(root);
  Screenshot shot;
  shot.width = attrs.width;
  shot.height = attrs.height;
  XImage* image = XGetImage(display_, root, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
  if (!image) return shot;
  shot.rgb.reserve(static_cast<std::size_t>(attrs.width) * attrs.height * 3);
  for (int y = 0; y < attrs.height; ++y) {
    for (int x = 0; x < attrs.width; ++x) {
      unsigned long pixel = XGetPixel(image, x, y);  // a 24-bit TrueColor screen: 0xRRGGBB
      shot.rgb.push_back(static_cast<unsigned char>((pixel >> 16) & 0xff));
      shot.rgb.push_back(static_cast<unsigned char>((pixel >> 8) & 0xff));
      shot.rgb.push_back(static_cast<unsigned char>(pixel & 0xff));
    }
  }
  XDestroyImage(image);
  return shot;
}

Window XDisplay::focus_own_window() {
  Window w = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 900, 10, 100, 100, 0, 0, 0);
  XMapWindow(display_, w);
  XSync(display_, False);
  for (int i = 0; i < 50 && attributes(w).map_state != IsViewable; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  XSetInputFocus(display_, w, RevertToParent, CurrentTime);
  XSync(display_, False);
  return w;
}

Window XDisplay::top_level_of(Window window) {
  Window root = DefaultRootWindow(display_);
  while (window != None && window != root && window != PointerRoot) {
    Window root_return, parent;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, window, &root_return, &parent, &children, &count)) return None;
    if (children) XFree(children);
    if (parent == root) return window;
    window = parent;
  }
  return window;
}

Window XDisplay::focused_top_level() {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display_, &focus, &revert);
  return top_level_of(focus);
}

void XDisplay::request_close(Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display_, window, False, NoEventMask, &event);
  XFlush(display_);
}

}  // namespace zarvo::testing
