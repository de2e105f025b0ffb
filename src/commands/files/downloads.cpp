#include "commands/files/downloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "commands/files/atomic_write.h"
#include "commands/files/mime_types.h"
#include "util/base64.h"
#include "util/child_process.h"
#include "util/file_access.h"

namespace zarvo::commands::files {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int code) { return std::strerror(code); }

// "app/..." after backslashes become slashes names a file below the data folder.
std::optional<std::string> app_data_shorthand(std::string_view path) {
  std::string forward(path);
  std::replace(forward.begin(), forward.end(), '\\', '/');
  if (!forward.starts_with("app/")) return std::nullopt;
  return forward;
}

TextResult<fs::path> source_target(const TextResult<fs::path>& app_data, std::string_view path) {
  auto shorthand = app_data_shorthand(path);
  if (!shorthand) return fs::path(std::string(path));
  if (!app_data) return std::unexpected("Could not get app data directory: " + app_data.error());
  return *app_data / *shorthand;
}

struct NameParts {
  std::string stem;
  std::optional<std::string> extension;
};
NameParts split_name(const std::string& name) {
  auto extension = path_extension(name);
  if (!extension) return {name, std::nullopt};
  return {name.substr(0, name.size() - extension->size() - 1), extension};
}

// Creates the first free name exclusively and lets `fill` write it (0 or an
// errno): two saves of one name at the same moment each get their own file,
// and a failed fill leaves no partial file behind.
template <class Fill>
TextResult<fs::path> save_new_download(const fs::path& downloads, const std::string& name, Fill fill) {
  // A fresh account may have no Downloads folder yet.
  std::error_code made;
  fs::create_directories(downloads, made);
  NameParts parts = split_name(name);
  std::optional<std::string_view> extension;
  if (parts.extension) extension = *parts.extension;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    fs::path target = next_free_download_path(downloads, name, parts.stem, extension);
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // taken meanwhile: the next number
      return std::unexpected(errno_text(errno));
    }
    int code = fill(fd);
    if (::close(fd) != 0 && code == 0) code = errno;
    if (code != 0) {
      ::unlink(target.c_str());
      return std::unexpected(errno_text(code));
    }
    return target;
  }
  return std::unexpected(errno_text(EEXIST));
}

}  // namespace

DesktopLauncher& desktop_launcher() {
  static DesktopLauncher launcher = [](const std::vector<std::string>& argv) { return util::spawn_detached(argv); };
  return launcher;
}

fs::path next_free_download_path(const fs::path& downloads, std::string_view name, std::string_view stem,
                                 std::optional<std::string_view> extension) {
  fs::path candidate = downloads / std::string(name);
  std::error_code ec;
  for (std::uint64_t n = 1; fs::exists(fs::status(candidate, ec)) || fs::is_symlink(fs::symlink_status(candidate, ec));
       ++n) {
    candidate = downloads / (extension ? fmt::format("{} ({}).{}", stem, n, *extension) : fmt::format("{} ({})", stem, n));
  }
  return candidate;
}

std::string file_uri(const fs::path& path) {
  std::string uri = "file://";
  for (unsigned char c : path.native()) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      uri.push_back(static_cast<char>(c));
    } else {
      uri += fmt::format("%{:02X}", c);
    }
  }
  return uri;
}

TextResult<void> reveal_in_file_manager(const fs::path& path) {
  // The file manager's own selection call on the session bus; the URI's
  // escaping keeps commas (dbus-send's list separator) out of it.
  auto started = desktop_launcher()({"dbus-send", "--session", "--type=method_call",
                                     "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                     "org.freedesktop.FileManager1.ShowItems", "array:string:" + file_uri(path),
                                     "string:"});
  if (!started) return std::unexpected("Failed to reveal file: " + started.error());
  return {};
}

namespace {

// The file is saved by now: a desktop without a file manager to show it
// must not turn the saved download into a failure.
void reveal_saved_download(const fs::path& target) {
  if (auto shown = reveal_in_file_manager(target); !shown) console("[Download] {}", shown.error());
}

}  // namespace

TextResult<std::string> download_blob_file(const TextResult<fs::path>& downloads, std::string_view filename,
                                           std::string_view base64_content, std::string_view mime_type) {
  auto bytes = util::base64_decode(base64_content);
  if (!bytes) return std::unexpected("Failed to decode base64: " + bytes.error());
  if (!downloads) return std::unexpected("Could not get Downloads directory: " + downloads.error());
  std::string_view name = filename.substr(filename.find_last_of("/\\") + 1);
  if (name.empty() || name == "." || name == "..") return std::unexpected(std::string("Invalid filename"));
  auto target = save_new_download(*downloads, std::string(name),
                                  [&](int fd) { return util::write_all(fd, *bytes) ? 0 : errno; });
  if (!target) return std::unexpected("Failed to write file: " + target.error());
  console("[Download] Saved blob to: {} ({})", target->string(), mime_type);
  reveal_saved_download(*target);
  return target->string();
}

TextResult<std::string> download_file_to_downloads(const TextResult<fs::path>& app_data,
                                                   const TextResult<fs::path>& downloads,
                                                   std::string_view source_path) {
  auto source = source_target(app_data, source_path);
  if (!source) return std::unexpected(source.error());
  std::error_code ec;
  if (!fs::exists(fs::status(*source, ec))) return std::unexpected("Source file does not exist: " + std::string(source_path));
  if (!downloads) return std::unexpected("Could not get Downloads directory: " + downloads.error());
  std::string name = source->filename().string();
  if (name.empty() || name == "." || name == "..") return std::unexpected(std::string("Could not get filename"));
  // A pipe or device under the name would stall the copy or never end it.
  auto from = util::open_regular_file(*source);
  if (!from) return std::unexpected("Failed to copy file: " + from.error().text);
  auto target = save_new_download(*downloads, name, [&from](int to) { return util::copy_contents(from->fd.get(), to) ? 0 : errno; });
  if (!target) return std::unexpected("Failed to copy file: " + target.error());
  reveal_saved_download(*target);
  return target->string();
}

TextResult<void> open_file_with_default_app(const TextResult<fs::path>& app_data, std::string_view path) {
  auto target = source_target(app_data, path);
  if (!target) return std::unexpected(target.error());
  // One argument, no shell: nothing in the name can start another command.
  // A name that begins with "-" must not read as an option.
  std::string item = target->string();
  if (item.starts_with("-")) item = "./" + item;
  auto started = desktop_launcher()({"xdg-open", item});
  if (!started) return std::unexpected("Failed to open file: " + started.error());
  return {};
}

}  // namespace zarvo::commands::files
