/*
 * Lists the files a sandbox run left in its output folder and copies them into the app's
 * attachments. Collecting walks the folder and records metadata only; saving later turns each
 * recorded virtual path back into a relative one, opens the file again below the output folder,
 * and writes the copy's location into the same record. The run directory must therefore still
 * exist when the copies are made. Both steps share one convention: with a null `skipped` the first
 * problem fails the call, otherwise a problem with a single entry is noted there and the rest goes
 * on.
 */
#include "sandbox/execute/outputs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "commands/files/mime_types.h"
#include "sandbox/execute/node/tree_walk.h"
#include "util/file_access.h"
#include "util/ids.h"
#include "util/time.h"
#include "util/utf8.h"

namespace zarvo::sandbox {

namespace fs = std::filesystem;

namespace {

// A file name holds at most 255 bytes, and the copy's name adds 10 to the
// output's ("_", the id, "."): a long name that was valid in the output folder
// is cut, whole characters only, the extension kept where it fits, rather than
// failing the execution.
constexpr std::size_t FILE_NAME_MAX_BYTES = 255;
constexpr std::size_t ADDED_NAME_BYTES = 10;
// With this cap a cut extension still leaves the stem 255 - 10 - 64 = 181 bytes.
constexpr std::size_t LONGEST_KEPT_EXTENSION = 64;

// The extension is cut first because the stem gets whatever room is left. A 250-byte stem with
// "txt" makes 263 bytes, so the stem is cut to at most 242 and the full name is at most 242 + 10 +
// 3 = 255.
void fit_attachment_name(std::string& stem, std::string& extension) {
  if (stem.size() + extension.size() + ADDED_NAME_BYTES <= FILE_NAME_MAX_BYTES) return;
  if (extension.size() > LONGEST_KEPT_EXTENSION) extension = util::utf8_prefix_within(extension, LONGEST_KEPT_EXTENSION);
  stem = util::utf8_prefix_within(stem, FILE_NAME_MAX_BYTES - ADDED_NAME_BYTES - extension.size());
}

constexpr std::string_view OCTET_STREAM = "application/octet-stream";

std::string last_component(std::string_view name) {
  auto slash = name.find_last_of('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

}  // namespace

// Goes by the extension alone and does not read the file. Invalid UTF-8, a missing extension and
// an unknown one all end in the generic binary type, so the caller has no failure to handle.
std::string mime_type_for_name(std::string_view name) {
  if (!util::is_valid_utf8(name)) return std::string(OCTET_STREAM);
  auto extension = commands::files::path_extension(last_component(name));
  if (!extension || extension->empty()) return std::string(OCTET_STREAM);
  auto type = commands::files::mime_type_for_extension(*extension);
  return type ? std::string(*type) : std::string(OCTET_STREAM);
}

// The size bound covers the sum of the kept files, not each file. Even with `skipped` given, a
// failure to open or list the output folder itself is still returned as an error.
std::expected<std::vector<SandboxOutputFile>, std::string> collect_sandbox_outputs(const SandboxExecutionLayout& layout,
                                                                                   std::uint64_t max_output_bytes,
                                                                                   std::vector<std::string>* skipped) {
  std::vector<SandboxOutputFile> files;
  struct stat root_info {};
  // The code could have put a link to a host folder in place of /output:
  // the folder is looked at, and walked, without following one.
  if (::lstat(layout.output.c_str(), &root_info) != 0) return files;  // never created: no outputs
  if (S_ISLNK(root_info.st_mode)) {
    if (!skipped) return std::unexpected(std::string("Sandbox output symlinks are not allowed: /output"));
    skipped->push_back("/output: symlinks are not allowed");
    return files;
  }
  std::uint64_t total = 0;
  std::size_t entries = 0;
  // The end of the walk once the count is reached with `skipped`: not an error.
  const std::string count_reached = fmt::format("Sandbox output holds more than {} entries", MAX_OUTPUT_ENTRIES);
  // Dereferences `skipped`, so it may be called only after a null check. Returning success is what
  // lets the walk continue with the next entry.
  auto skip = [&](const TreeEntry& e, std::string why) -> std::expected<void, std::string> {
    skipped->push_back(fmt::format("/output/{}: {}", util::utf8_lossy(e.relative), why));
    return {};
  };
  // The output folder is passed relative to the run's root so that its own level is opened without
  // following a link too; the lstat above cannot cover a swap that happens after it.
  auto walked = walk_tree_beneath(layout.root, layout.output.lexically_relative(layout.root),
                                  "Failed to inspect sandbox output: ",
                          [&](const TreeEntry& e) -> std::expected<void, std::string> {
    // Folders, links and unreadable entries count as well as files, so a tree of empty folders
    // also meets the bound. The first entry past the bound ends the walk, and what was collected
    // before it is kept when `skipped` is given.
    if (++entries > MAX_OUTPUT_ENTRIES) {
      if (skipped) skipped->push_back(fmt::format("/output/{} and what follows: {}", util::utf8_lossy(e.relative), count_reached));
      return std::unexpected(count_reached);
    }
    switch (e.kind) {
      case TreeEntryKind::Link:
        if (skipped) return skip(e, "symlinks are not allowed");
        return std::unexpected(
            fmt::format("Sandbox output symlinks are not allowed: /output/{}", util::utf8_lossy(e.relative)));
      case TreeEntryKind::Unreadable:
        if (skipped) return skip(e, e.problem);
        return std::unexpected(
            fmt::format("Failed to inspect sandbox output: /output/{}: {}", util::utf8_lossy(e.relative), e.problem));
      case TreeEntryKind::Directory:
        // The folder gives no record of its own; success here makes the walk go into it.
        return {};
      case TreeEntryKind::Other:
        return {};  // a pipe or a device is not a file the code hands back
      case TreeEntryKind::File:
        break;
    }
    const auto size = static_cast<std::uint64_t>(e.info.st_size);
    // The first test keeps `total + size` from wrapping round to a small number that would pass
    // the second. With a bound of 100 and a total of 90, a 20-byte file is refused, but the total
    // stays 90, so a later 10-byte file still fits.
    if (size > std::numeric_limits<std::uint64_t>::max() - total || total + size > max_output_bytes) {
      if (skipped) return skip(e, fmt::format("outputs past maxOutputBytes ({}) are not kept", max_output_bytes));
      if (size > std::numeric_limits<std::uint64_t>::max() - total) {
        return std::unexpected(std::string("Sandbox output size overflowed"));
      }
      return std::unexpected(
          fmt::format("Sandbox output exceeds maxOutputBytes: {} > {}", total + size, max_output_bytes));
    }
    total += size;
    SandboxOutputFile file;
    // A name that is not UTF-8 cannot be handed on as text, so a fixed one stands in; the path
    // below keeps a lossy form of the original.
    file.name = util::is_valid_utf8(e.name) ? e.name : std::string("output");
    file.sandbox_path = "/output/" + util::utf8_lossy(e.relative);
    file.size_bytes = size;
    // Times before 1970 leave the field unset. Otherwise 12 s and 345678901 ns give 12000 + 345 =
    // 12345 ms.
    if (e.info.st_mtim.tv_sec >= 0) {
      file.modified_ms = static_cast<std::int64_t>(e.info.st_mtim.tv_sec) * 1000 + e.info.st_mtim.tv_nsec / 1000000;
    }
    file.mime_type = mime_type_for_name(e.name);
    files.push_back(std::move(file));
    return {};
  });
  // The entry bound is told apart by its exact text. The walk's own failures start with the prefix
  // passed above, so they cannot be mistaken for it.
  if (!walked && !(skipped && walked.error() == count_reached)) return std::unexpected(walked.error());
  // Paths are ordered by their bytes. Two different names can become the same lossy path, and the
  // stable sort keeps those in walk order.
  std::stable_sort(files.begin(), files.end(),
                   [](const auto& a, const auto& b) { return a.sandbox_path < b.sandbox_path; });
  return files;
}

// The inverse of the path built while collecting: "/output/a//./b.txt" gives a/b.txt, relative to
// the output folder. Empty and "." pieces are dropped, so "/output/" alone gives an empty path
// rather than an error.
std::expected<fs::path, std::string> parse_sandbox_output_path(std::string_view sandbox_path) {
  auto invalid = [&] { return std::unexpected(fmt::format("Invalid sandbox output path: {}", sandbox_path)); };
  if (!sandbox_path.starts_with("/output/")) return invalid();
  std::string_view rest = sandbox_path.substr(8);
  if (rest.starts_with("/") || rest.starts_with("\\")) return invalid();
  fs::path out;
  std::size_t start = 0;
  // `start` may equal the size, where substr is still valid and gives an empty last piece; the
  // next step puts it past the size and ends the loop.
  while (start <= rest.size()) {
    auto end = rest.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = rest.size();
    auto piece = rest.substr(start, end - start);
    // A colon is an ordinary character of a name here ("a:b.txt").
    if (piece == "..") return invalid();
    if (!piece.empty() && piece != ".") out /= std::string(piece);
    start = end + 1;
  }
  return out;
}

// The id becomes a single folder name below the date. This is stricter than the check on file
// names: ".." is refused anywhere, so "a..b" fails too.
std::expected<void, std::string> check_attachment_conversation_id(std::string_view conversation_id) {
  // "." would store into the date's folder itself; past a component's length
  // the folder cannot be made.
  if (conversation_id.empty() || conversation_id == "." || conversation_id.size() > FILE_NAME_MAX_BYTES ||
      conversation_id.find_first_of("/\\") != std::string_view::npos ||
      conversation_id.find("..") != std::string_view::npos || conversation_id.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string("Invalid conversation id for sandbox output attachments"));
  }
  return {};
}

// On success each remaining output has its `path` set, and with `skipped` the ones that failed are
// removed from `outputs`. Without it the call returns at the first failure, and copies already
// written stay on disk with their `path` set.
std::expected<void, std::string> save_output_attachments(const fs::path& data_dir, const SandboxExecutionLayout& layout,
                                                         std::string_view conversation_id,
                                                         std::vector<SandboxOutputFile>& outputs,
                                                         std::vector<std::string>* skipped) {
  // The conversation and the attachment folder are the run's, not one
  // output's: a failure there fails every copy.
  if (outputs.empty()) return {};
  // Checked before any file is opened, and returned as an error even when `skipped` is given.
  if (auto checked = check_attachment_conversation_id(conversation_id); !checked) return checked;
  struct Failure {
    std::string text;
  };
  // The attachment folder is opened once per date, not once per file.
  std::optional<util::Fd> folder;
  std::string folder_date;
  auto save_one = [&](SandboxOutputFile& output) -> std::expected<void, Failure> {
    auto relative = parse_sandbox_output_path(output.sandbox_path);
    if (!relative) return std::unexpected(Failure{relative.error()});
    if (output.name.find('\0') != std::string::npos) {
      return std::unexpected(Failure{"Invalid output filename: null byte detected"});
    }
    // Only the part after the last slash names the copy: "a/b.txt" gives "b.txt", and "a/" gives
    // an empty name, which is refused next.
    const std::string base = last_component(output.name);
    if (base.empty() || !util::is_valid_utf8(base)) return std::unexpected(Failure{"Invalid output filename"});
    // The name is one component: only a separator or a whole "." or ".."
    // could lead elsewhere; "v1..v2.txt" is an ordinary name.
    if (base.find('\\') != std::string::npos || base == "." || base == "..") {
      return std::unexpected(Failure{"Invalid output filename: path traversal detected"});
    }
    // Opened before the attachment folder, so an unreadable first output does not leave an empty
    // folder behind.
    auto source = util::open_regular_file_beneath(layout.output, *relative);
    if (!source) {
      return std::unexpected(Failure{fmt::format("Failed to read sandbox output attachment: {}", source.error().text)});
    }
    // Read again for each file: when a run of copies passes midnight, later files go to the new
    // day's folder, and the same value goes into their `path`.
    const std::string date = util::local_time_text(std::chrono::system_clock::now(), "%Y-%m-%d");
    if (!folder || date != folder_date) {
      auto data = util::open_directory(data_dir);
      if (!data) {
        return std::unexpected(Failure{fmt::format("Could not get app data directory: {}", data.error().text) });
      }
      // Level by level from the data folder, never through a link: a link
      // planted at any level cannot carry the copy out of the data folder.
      auto opened =
          util::open_dirs_beneath(std::move(*data), {"app", "attachments", date, std::string(conversation_id)}, true);
      if (!opened) {
        // An error without a system code is given ENOENT, so the message does not end in the text
        // for "no error".
        const int e = opened.error().error ? opened.error().error : ENOENT;
        // These are the codes an open gives when a level is a link or is not a folder.
        if (e == ELOOP || e == ENOTDIR) {
          return std::unexpected(Failure{"Access denied: sandbox output attachment path escapes app data" });
        }
        return std::unexpected(
            Failure{fmt::format("Failed to create sandbox output attachments directory: {}", std::strerror(e)) });
      }
      folder = std::move(*opened);
      folder_date = date;
    }
    const auto dot = base.find_last_of('.');
    // A leading dot does not start an extension: ".profile" is all stem and is stored as
    // ".profile_<id>.bin", while "a.tar.gz" splits into "a.tar" and "gz".
    std::string stem = (dot == std::string::npos || dot == 0) ? base : base.substr(0, dot);
    std::string extension = (dot == std::string::npos || dot == 0) ? std::string() : base.substr(dot + 1);
    if (stem.empty()) stem = "output";
    if (extension.empty()) extension = "bin";
    // Must come after the defaults are filled in, so that their bytes count toward the length as
    // well.
    fit_attachment_name(stem, extension);
    const std::string file_name = fmt::format("{}_{}.{}", stem, util::new_uuid_v4().substr(0, 8), extension);
    // O_EXCL makes a name that is already taken fail instead of overwriting an earlier attachment.
    util::Fd target(::openat(folder->get(), file_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!target || !util::copy_contents(source->fd.get(), target.get())) {
      // The text is taken before unlinkat, which can change errno. The unlink then removes a
      // partly written copy, and runs only when this call created the file.
      const std::string cause = std::strerror(errno);
      if (target) ::unlinkat(folder->get(), file_name.c_str(), 0);
      return std::unexpected(Failure{fmt::format("Failed to write sandbox output attachment: {}", cause) });
    }
    // Set last, so an output has this path only once its copy is complete. The path is relative to
    // the data folder.
    output.path = fmt::format("app/attachments/{}/{}/{}", date, conversation_id, file_name);
    return {};
  };
  std::vector<SandboxOutputFile> kept;
  for (auto& output : outputs) {
    auto saved = save_one(output);
    if (saved) {
      if (skipped) kept.push_back(output);
      continue;
    }
    if (!skipped) return std::unexpected(std::move(saved.error().text));
    skipped->push_back(fmt::format("{}: {}", output.sandbox_path, saved.error().text));
  }
  // Replaced only after the loop, since the loop still iterates over `outputs`.
  if (skipped) outputs = std::move(kept);
  return {};
}

}  // namespace zarvo::sandbox
