#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/files/image_worker.h"
#include "commands/files/pdf_reader.h"
#include "framework/bridge.h"
#include "lib/app_run.h"
#include "lib/app_setup.h"
#include "util/freed_memory.h"

namespace {

// Which of standard input, output and error the caller left closed, each
// given /dev/null in its place: the next file opened would otherwise take its
// number, and the bridge would read a database or a socket as its input, or
// console lines land in whatever file took 1 or 2.
std::array<bool, 3> fill_closed_standard_streams() {
  std::array<bool, 3> closed{};
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    closed[static_cast<std::size_t>(fd)] = true;
    // The lowest free number is this one: every lower one is open.
    (void)::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  }
  return closed;
}

#ifdef ZARVO_DESKTOP_BINARY
// The window lives in a binary of its own beside this one: linking the web
// view's libraries costs the headless bridge some 100 ms of start-up.
bool display_is_set() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

// Replaces this process with the desktop binary; returns only when it cannot.
void exec_desktop(char** argv) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  auto desktop = self.parent_path() / ZARVO_DESKTOP_BINARY;
  if (::access(desktop.c_str(), X_OK) != 0) return;
  ::execv(desktop.c_str(), argv);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const auto closed = fill_closed_standard_streams();
  // A PDF reader child runs nothing of the application.
  if (argc >= 2 && argv[1] == zarvo::commands::files::PDF_READER_FLAG) {
    return zarvo::commands::files::run_pdf_reader_child();
  }
  // Nor does an image worker.
  if (argc >= 2 && argv[1] == zarvo::commands::files::IMAGE_WORKER_FLAG) {
    return zarvo::commands::files::run_image_worker_child(argc - 2, argv + 2);
  }
  zarvo::util::bound_freed_memory_kept();
  zarvo::lib::RunOptions options;
  bool asked_headless = false;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--headless") {
      asked_headless = true;
      continue;
    }
    options.args.push_back(std::move(arg));
  }
#ifdef ZARVO_DESKTOP_BINARY
  if (!asked_headless) {
    if (display_is_set()) {
      exec_desktop(argv);
    } else {
      std::fprintf(stderr, "zarvo: no display is set; serving the headless bridge on standard input and output\n");
      asked_headless = true;
    }
  }
#endif
  options.headless = zarvo::lib::choose_headless(asked_headless);
  // The bridge has nothing to serve without them: that is a failure, not a
  // page that closed its input at once or reads no answers.
  if (options.headless && closed[0]) {
    std::fprintf(stderr, "zarvo: standard input is closed: the bridge has nothing to read\n");
    return zarvo::framework::BRIDGE_INPUT_FAILED_EXIT_CODE;
  }
  if (options.headless && closed[1]) {
    std::fprintf(stderr, "zarvo: standard output is closed: the bridge has nowhere to answer\n");
    return zarvo::lib::kFatalExitCode;
  }
  int code = zarvo::lib::app_run(options);
  // Worker lanes and long tasks may still be running; the state they need is
  // on disk, so leave without waiting for them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
