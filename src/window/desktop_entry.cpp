/*
 * Builds a desktop entry for a URL scheme, writes it under the user's data folder and then runs
 * xdg-mime to make it the default handler. The steps depend on that order, and the first failure
 * ends the registration with a message. The helper program is started directly with an argument
 * vector, so no shell reads its arguments, and it is polled so that a hanging one cannot block the
 * caller past the timeout for long.
 */
#include "window/desktop_entry.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

// POSIX has the program declare this itself; the child is given the same environment through it.
extern char** environ;

namespace zarvo::window {

namespace {

// An Exec argument: quoted, with the characters that quoting reserves escaped,
// then the string-value escape of the backslash and the field-code escape of
// '%'; the desktop reads them back in the opposite order.
std::expected<std::string, std::string> exec_argument(std::string_view arg) {
  // Two passes, because the entry is unescaped twice when read. For /opt/a$b%c the first gives
  // "/opt/a\$b%c" with its quotes, and the second doubles the backslash and the percent sign:
  // "/opt/a\\$b%%c".
  std::string quoted = "\"";
  for (char c : arg) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return std::unexpected(fmt::format("the path {} cannot be written into a desktop entry", arg));
    }
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

// Runs argv without a shell, output discarded; its exit status, or an error.
std::expected<int, std::string> run_quietly(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  // The pointers refer into args, which must stay unchanged until the spawn returns. The cast is
  // needed only for the C signature.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) return std::unexpected(fmt::format("cannot run {}: {}", args[0], std::strerror(rc)));
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // A child ended by a signal has no exit status; 128 plus the signal number is given, as shells
    // do, so SIGTERM (15) becomes 143.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0 && errno != EINTR) return std::unexpected(fmt::format("waiting for {} failed", args[0]));
    // Checked after the wait, so even a zero timeout looks at the child once. On expiry the child
    // is killed and then waited for, since it would otherwise remain as a zombie.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return std::unexpected(fmt::format("{} did not finish in time", args[0]));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

std::expected<std::string, std::string> desktop_entry_text(std::string_view product_name,
                                                           const std::filesystem::path& executable,
                                                           std::string_view scheme) {
  auto exec = exec_argument(executable.native());
  if (!exec) return std::unexpected(exec.error());
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={} %u\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "MimeType=x-scheme-handler/{};\n",
      product_name, *exec, scheme);
}

std::expected<void, std::string> register_url_scheme(const std::filesystem::path& data_home,
                                                     std::string_view product_name,
                                                     const std::filesystem::path& executable,
                                                     std::string_view scheme, std::chrono::milliseconds timeout) {
  auto text = desktop_entry_text(product_name, executable, scheme);
  if (!text) return std::unexpected(text.error());
  auto folder = data_home / "applications";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", folder.string(), ec.message()));
  auto file = folder / kDesktopEntryName;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << *text;
    // Writes are buffered, so an error such as a full disk may appear only at the flush; the
    // stream is tested after it for that reason.
    out.flush();
    if (!out) return std::unexpected(fmt::format("cannot write {}", file.string()));
  }
  // The block above has closed the file, so xdg-mime finds the complete entry. If this step fails,
  // the written file stays in place.
  auto status = run_quietly({"xdg-mime", "default", std::string(kDesktopEntryName),
                             fmt::format("x-scheme-handler/{}", scheme)},
                            timeout);
  if (!status) return std::unexpected(status.error());
  if (*status != 0) return std::unexpected(fmt::format("xdg-mime failed with status {}", *status));
  return {};
}

}  // namespace zarvo::window
