/*
 * Gives each sandbox execution a private run folder and later removes aged ones, together with old
 * audit records. claim_execution_id has to come before create_execution_layout, because it refuses
 * a folder that already exists while the latter accepts one and fills it. While the ".active"
 * marker is present, cleanup_old_executions leaves the run alone whatever its age. Folders are
 * opened relative to descriptors rather than by full path, and errors come back as message text,
 * except in clear_execution_active, which reports nothing.
 */
#include "sandbox/execute/layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "util/file_access.h"
#include "util/ids.h"

namespace zarvo::sandbox {

namespace fs = std::filesystem;

namespace {

// Used both to create a run and to recognise one during cleanup. A name added here makes run
// folders that lack it look incomplete, so cleanup would leave them in place. execution_layout_at
// spells out the same names and must be kept in step.
constexpr std::array<std::string_view, 6> LAYOUT_FOLDERS{"input", "work", "output", "tmp", "mounts", "logs"};

std::string errno_text(int error) { return std::strerror(error); }

std::int64_t cutoff_seconds(std::chrono::system_clock::time_point now, std::uint64_t max_age_seconds) {
  const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Capping the age at half the range keeps the cast and the subtraction from overflowing. The
  // result is never below 0: at second 1000000 an age of 604800 gives 395200, and an age of
  // 2000000 gives 0.
  const auto age = static_cast<std::int64_t>(std::min<std::uint64_t>(max_age_seconds, INT64_MAX / 2));
  return std::max<std::int64_t>(0, now_s - age);
}

// Modified at or before the cut-off (whole seconds and nanoseconds compared).
bool is_old(const struct stat& info, std::int64_t cutoff) {
  // With a cut-off of 395200, a time of 395199.9 is old and so is exactly 395200.0, but one
  // nanosecond later is not.
  if (info.st_mtim.tv_sec != cutoff) return info.st_mtim.tv_sec < cutoff;
  return info.st_mtim.tv_nsec == 0;
}

bool is_dir_at(int dir_fd, const std::string& name, bool follow) {
  struct stat info {};
  // Any failure, a missing entry included, reads as "not a folder".
  if (::fstatat(dir_fd, name.c_str(), &info, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISDIR(info.st_mode);
}

}  // namespace

fs::path executions_root(const fs::path& data_dir) { return data_dir / "sandbox" / "executions"; }
fs::path audit_dir(const fs::path& data_dir) { return data_dir / "sandbox" / "audit"; }

// The id becomes a folder name and the stem of an audit file name. Without "/" and "." it can
// neither add a path level nor be "..".
bool is_valid_execution_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (unsigned char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string new_execution_id(const std::optional<std::string>& requested) {
  // A requested id is not checked here; claim_execution_id and create_execution_layout both
  // validate it. A generated one is 5 + 32 = 37 characters and passes that check.
  if (requested) return *requested;
  std::string id = "exec_";
  for (char c : util::new_uuid_v4()) {
    if (c != '-') id.push_back(c);
  }
  return id;
}

std::expected<void, std::string> claim_execution_id(const fs::path& data_dir, std::string_view execution_id) {
  if (!is_valid_execution_id(execution_id)) return std::unexpected(std::string(INVALID_EXECUTION_ID));
  const std::string id(execution_id);
  const auto in_use = [&] { return fmt::format("sandbox execution id `{}` is already in use", id); };
  std::error_code ec;
  // The error code is not read, because opening the folder right after reports the failure.
  fs::create_directories(data_dir, ec);
  auto base = util::open_directory(data_dir);
  if (!base) return std::unexpected(fmt::format("failed to open the data folder: {}", errno_text(base.error().error)));
  // Opened on a duplicate descriptor, since the call takes ownership and `base` is needed again
  // below. Before any audit record exists this folder may be missing, and then there is nothing to
  // look up.
  if (auto audit = util::open_dirs_beneath(util::Fd(::dup(base->get())), {"sandbox", "audit"}, false)) {
    struct stat info {};
    // Only ENOENT shows that the id is free. Any other failure leaves it unknown and counts as in
    // use. The check comes before the folder is made, so a refused id leaves no empty run folder
    // behind.
    if (::fstatat(audit->get(), (id + ".json").c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
      return std::unexpected(in_use());
    }
  }
  auto root = util::open_dirs_beneath(std::move(*base), {"sandbox", "executions"}, true);
  if (!root) {
    // An error value of 0 carries no reason, so ENOENT stands in to give the message some text.
    return std::unexpected(fmt::format("failed to create sandbox directory `{}`: {}", executions_root(data_dir).string(),
                                       errno_text(root.error().error ? root.error().error : ENOENT)));
  }
  // The parent folders may already exist, but this last level must be new, so it is made with a
  // plain mkdirat that fails on an existing entry. Mode 0700 keeps other users out.
  if (::mkdirat(root->get(), id.c_str(), 0700) != 0) {
    if (errno == EEXIST) return std::unexpected(in_use());
    return std::unexpected(fmt::format("failed to create sandbox directory `{}`: {}",
                                       (executions_root(data_dir) / id).string(), errno_text(errno)));
  }
  return {};
}

SandboxExecutionLayout execution_layout_at(const fs::path& root) {
  SandboxExecutionLayout layout;
  layout.root = root;
  layout.input = root / "input";
  layout.work = root / "work";
  layout.output = root / "output";
  layout.tmp = root / "tmp";
  layout.mounts = root / "mounts";
  layout.logs = root / "logs";
  layout.request_file = root / "request.json";
  layout.policy_file = root / "policy.json";
  return layout;
}

std::expected<void, LayoutFolderError> create_layout_folders(int root_fd) {
  for (auto name : LAYOUT_FOLDERS) {
    // Each round works on a duplicate, so `root_fd` stays open and remains the caller's. Folders
    // made before a failure are left in place.
    auto sub = util::open_dirs_beneath(util::Fd(::dup(root_fd)), {std::string(name)}, true);
    if (!sub) return std::unexpected(LayoutFolderError{std::string(name), sub.error().error ? sub.error().error : ENOENT});
  }
  return {};
}

std::expected<SandboxExecutionLayout, std::string> create_execution_layout(const fs::path& data_dir,
                                                                         std::string_view execution_id) {
  if (!is_valid_execution_id(execution_id)) return std::unexpected(std::string(INVALID_EXECUTION_ID));
  SandboxExecutionLayout layout = execution_layout_at(executions_root(data_dir) / std::string(execution_id));
  auto folder_error = [&](const fs::path& folder, int error) {
    return fmt::format("failed to create sandbox directory `{}`: {}", folder.string(), errno_text(error));
  };
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  auto base = util::open_directory(data_dir);
  if (!base) return std::unexpected(folder_error(layout.root, base.error().error));
  // Here the run folder may already exist, as it does after claim_execution_id.
  auto root = util::open_dirs_beneath(std::move(*base), {"sandbox", "executions", std::string(execution_id)}, true);
  if (!root) return std::unexpected(folder_error(layout.root, root.error().error ? root.error().error : ENOENT));
  if (auto made = create_layout_folders(root->get()); !made) {
    return std::unexpected(folder_error(layout.root / made.error().folder, made.error().error));
  }
  return layout;
}

std::expected<void, std::string> mark_execution_active(const SandboxExecutionLayout& layout) {
  // With create_dirs off, a missing run folder is an error and is not made anew. Cleanup looks
  // only at whether the marker exists as a regular file, not at its content.
  auto written = util::write_file_beneath(layout.root, ".active", "active", {.create_dirs = false, .sync = false});
  if (!written) return std::unexpected(written.error().text);
  return {};
}

void clear_execution_active(const SandboxExecutionLayout& layout) noexcept {
  // Every failure is ignored, a missing marker included.
  ::unlink((layout.root / ".active").c_str());
}

std::expected<std::uint64_t, std::string> cleanup_old_executions(const fs::path& root, std::uint64_t max_age_seconds,
                                                                 std::chrono::system_clock::time_point now) {
  struct stat root_info {};
  if (::stat(root.c_str(), &root_info) != 0) {
    // No folder yet means no run has been stored, which is a normal result of 0 and not an error.
    if (errno == ENOENT) return 0;
    return std::unexpected(fmt::format("Failed to inspect sandbox executions directory: {}", errno_text(errno)));
  }
  if (!S_ISDIR(root_info.st_mode)) return std::unexpected(std::string("Sandbox executions path is not a directory"));
  const auto cutoff = cutoff_seconds(now, max_age_seconds);
  auto dir = util::open_directory(root);
  if (!dir) return std::unexpected(fmt::format("Failed to list sandbox executions: {}", dir.error().text));
  auto names = util::list_names(dir->get());
  if (!names) return std::unexpected(fmt::format("Failed to list sandbox executions: {}", errno_text(names.error())));
  std::uint64_t removed = 0;
  for (const auto& name : *names) {
    // Only entries that look like a run are candidates: a valid id, a real folder and all six
    // subfolders. Anything else found here is skipped.
    if (!is_valid_execution_id(name)) continue;
    struct stat info {};
    if (::fstatat(dir->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      // Stops the whole pass. Runs removed before this point stay removed, but their count is not
      // returned.
      return std::unexpected(fmt::format("Failed to inspect sandbox execution `{}`: {}", name, errno_text(errno)));
    }
    if (!S_ISDIR(info.st_mode)) continue;
    auto entry = util::open_dirs_beneath(util::Fd(::dup(dir->get())), {name}, false);
    if (!entry) continue;
    bool complete = true;
    for (auto folder : LAYOUT_FOLDERS) {
      // Not through a link: a folder that is one does not make an execution.
      if (!is_dir_at(entry->get(), std::string(folder), false)) {
        complete = false;
        break;
      }
    }
    if (!complete) continue;
    struct stat marker {};
    // A marker protects a run of any age, so one left behind keeps its folder until it is deleted.
    if (::fstatat(entry->get(), ".active", &marker, 0) == 0 && S_ISREG(marker.st_mode)) continue;
    // The age is that of the run folder itself, which changes when a direct entry is added or
    // removed. Deleting the marker therefore renews it, while writing inside "work" or "output"
    // does not.
    if (!is_old(info, cutoff)) continue;
    auto gone = util::remove_tree_beneath(root, name);
    if (!gone) {
      return std::unexpected(fmt::format("Failed to remove old sandbox execution `{}`: {}", name, gone.error().text));
    }
    ++removed;
  }
  return removed;
}

std::expected<std::uint64_t, std::string> cleanup_old_audit_records(const fs::path& audit_folder,
                                                                    std::uint64_t max_age_seconds,
                                                                    std::chrono::system_clock::time_point now) {
  struct stat root_info {};
  if (::stat(audit_folder.c_str(), &root_info) != 0) {
    if (errno == ENOENT) return 0;
    return std::unexpected(fmt::format("Failed to inspect sandbox audit directory: {}", errno_text(errno)));
  }
  if (!S_ISDIR(root_info.st_mode)) return std::unexpected(std::string("Sandbox audit path is not a directory"));
  const auto cutoff = cutoff_seconds(now, max_age_seconds);
  auto dir = util::open_directory(audit_folder);
  if (!dir) return std::unexpected(fmt::format("Failed to list sandbox audits: {}", dir.error().text));
  auto names = util::list_names(dir->get());
  if (!names) return std::unexpected(fmt::format("Failed to list sandbox audits: {}", errno_text(names.error())));
  std::uint64_t removed = 0;
  for (const auto& name : *names) {
    if (name.size() < 5 || !name.ends_with(".json")) continue;
    struct stat info {};
    if (::fstatat(dir->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(fmt::format("Failed to inspect sandbox audit `{}`: {}", name, errno_text(errno)));
    }
    // Folders and links are passed over even when their name ends in ".json".
    if (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)) continue;
    if (!is_old(info, cutoff)) continue;
    // Removes the name relative to the open folder, so the entry is taken from the same directory
    // that was listed. As with executions, the first failure ends the pass.
    if (::unlinkat(dir->get(), name.c_str(), 0) != 0) {
      return std::unexpected(fmt::format("Failed to remove sandbox audit `{}`: {}", name, errno_text(errno)));
    }
    ++removed;
  }
  return removed;
}

}  // namespace zarvo::sandbox
