#include "sandbox/execute/write_back.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "commands/linked_folders/file_write.h"
#include "commands/linked_folders/folder_records.h"
#include "sandbox/execute/outputs.h"
#include "sandbox/execute/node/tree_walk.h"
#include "util/blake3.h"
#include "util/file_access.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/unified_diff.h"
#include "util/utf8.h"

namespace zarvo::sandbox {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view PROTECTED_REASON = "Protected paths cannot be written back.";
constexpr std::string_view NOT_TEXT_REASON = "Only UTF-8 text changes can be written back from the sandbox.";
constexpr std::string_view NOT_TEXT_NAME_REASON = "Files whose names are not UTF-8 cannot be written back from the sandbox.";
constexpr std::string_view UNREADABLE_REASON = "The sandbox copy could not be read here: ";

std::string new_request_id() {
  std::string id = "wb_";
  for (char c : util::new_uuid_v4()) {
    if (c != '-') id.push_back(c);
  }
  return id;
}

// A regular file of the staged copy, found by the walk: hashed in pieces.
struct StagedFile {
  std::string hash;
  std::uint64_t size = 0;
};

std::expected<StagedFile, std::string> hash_file_at(int parent_fd, const std::string& name) {
  util::Fd fd(::openat(parent_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(std::string(std::strerror(errno)));
  util::Blake3 hasher;
  StagedFile file;
  std::string buffer(1 << 18, '\0');
  while (true) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (n == 0) break;
    hasher.update(buffer.data(), static_cast<std::size_t>(n));
    file.size += static_cast<std::uint64_t>(n);
  }
  file.hash = hasher.hex_digest().substr(0, 16);
  return file;
}

// A change that is listed for the user to see but carries no texts.
void make_skipped(PersistedSandboxWriteBackRequest& r, std::string reason) {
  r.status = SandboxWriteBackStatus::Skipped;
  r.is_text = false;
  r.diff.reset();
  r.original_text.reset();
  r.proposed_text.reset();
  r.reason = std::move(reason);
}

std::string file_too_large_reason(std::uint64_t max_file_bytes) {
  return fmt::format("Files over {} bytes cannot be written back from the sandbox.", max_file_bytes);
}

std::string over_budget_reason(std::uint64_t budget) {
  return fmt::format("The run's changes exceed the {} bytes one run may propose for review; this one was not kept.",
                     budget);
}

// The bytes of `relative` below `root`, no link followed on the way.
std::expected<std::string, std::string> read_beneath(const fs::path& root, const std::string& relative,
                                                     std::uint64_t max_bytes) {
  auto bytes = util::read_regular_file_beneath(root, relative, max_bytes);
  if (!bytes) return std::unexpected(bytes.error().text);
  return std::move(*bytes);
}

}  // namespace

bool is_protected_write_back_path(std::string_view relative_path) {
  static constexpr std::string_view PATTERNS[] = {".git/", ".git", ".svn/", ".svn", ".hg/", ".hg",
                                                  "node_modules/", "node_modules", ".env", ".ssh/", ".gnupg/"};
  std::string path(relative_path);
  std::replace(path.begin(), path.end(), '\\', '/');
  path = util::to_lower_unicode(path);
  for (auto pattern : PATTERNS) {
    if (path.starts_with(pattern) || path.find("/" + std::string(pattern)) != std::string::npos) return true;
  }
  return false;
}

std::string short_content_hash(std::string_view bytes) { return util::blake3_hex(bytes).substr(0, 16); }

PersistedSandboxWriteBackRequest build_write_back_request(const std::string& folder_id, const std::string& mount_name,
                                                          const std::string& relative_path,
                                                          SandboxWriteBackOperation operation,
                                                          const std::optional<std::string>& original,
                                                          const std::optional<std::string>& staged,
                                                          const std::optional<std::string>& original_hash) {
  PersistedSandboxWriteBackRequest r;
  r.id = new_request_id();
  r.folder_id = folder_id;
  r.mount_name = mount_name;
  r.relative_path = relative_path;
  r.sandbox_path = fmt::format("/mnt/{}/{}", mount_name, relative_path);
  r.operation = operation;
  r.mime_type = mime_type_for_name(relative_path);
  if (original) {
    r.original_hash = short_content_hash(*original);
    if (util::is_valid_utf8(*original)) r.original_text = *original;
  }
  if (original_hash) r.original_hash = *original_hash;
  std::optional<std::string> proposed;
  if (staged && util::is_valid_utf8(*staged)) proposed = *staged;
  r.size_bytes = staged ? staged->size() : original ? original->size() : 0;
  const bool original_is_text = !original || util::is_valid_utf8(*original);
  if (is_protected_write_back_path(relative_path)) {
    r.status = SandboxWriteBackStatus::Skipped;
    r.is_text = operation == SandboxWriteBackOperation::Delete ? (original && original_is_text)
                                                               : (proposed.has_value() && original_is_text);
    r.reason = std::string(PROTECTED_REASON);
    return r;
  }
  if (operation == SandboxWriteBackOperation::Delete) {
    r.status = SandboxWriteBackStatus::Pending;
    r.is_text = r.original_text.has_value();
    if (r.original_text) r.diff = util::render_unified_diff(*r.original_text, "", relative_path);
    return r;
  }
  if (proposed) {
    r.status = SandboxWriteBackStatus::Pending;
    r.is_text = true;
    r.diff = util::render_unified_diff(r.original_text.value_or(""), *proposed, relative_path);
    r.proposed_text = std::move(proposed);
    return r;
  }
  r.status = SandboxWriteBackStatus::Skipped;
  r.is_text = false;
  r.reason = std::string(NOT_TEXT_REASON);
  return r;
}

std::expected<std::vector<PersistedSandboxWriteBackRequest>, std::string> detect_mount_changes(
    const std::vector<StagedMount>& mounts, std::uint64_t max_file_bytes, std::uint64_t proposal_budget_bytes) {
  std::vector<PersistedSandboxWriteBackRequest> requests;
  std::uint64_t budget_left = proposal_budget_bytes;
  for (const auto& mount : mounts) {
    if (mount.info.effective_mode != SandboxMountMode::ReadWrite) continue;
    // The copy lies in the run's folder, where the code could have swapped
    // it (or the folder of copies) for a link to a host folder: it is walked
    // from the run's folder without following one, and a link found there
    // ends the detection rather than reading host files as the code's.
    const fs::path& staged_root = mount.staged_root;
    const fs::path run_root = staged_root.parent_path().parent_path();
    if (struct stat info {}; ::lstat(staged_root.c_str(), &info) != 0) {
      return std::unexpected(fmt::format("Failed to resolve path `{}`: {}", staged_root.string(), std::strerror(errno)));
    }
    // The copy after the run: regular files only; links the code made are
    // ignored. Paths stay the bytes the file system has, so each is found
    // again by its own name; one that is not text is listed, never applied.
    std::map<std::string, StagedFile> after;
    // Entries the walk could not read (folders nested too deep, a file the
    // code made unreadable), with why: what lies in them is not known, so
    // nothing there is taken for deleted.
    std::map<std::string, std::string> unreadable;
    auto walked = walk_tree_beneath(run_root, staged_root.lexically_relative(run_root), "Failed to inspect staged tree: ",
                            [&](const TreeEntry& e) -> std::expected<void, std::string> {
      if (e.kind == TreeEntryKind::Unreadable) {
        unreadable[e.relative] = e.problem;
        return {};
      }
      if (e.kind != TreeEntryKind::File) return {};
      auto file = hash_file_at(e.parent_fd, e.name);
      if (!file) {
        unreadable[e.relative] = file.error();
        return {};
      }
      after[e.relative] = std::move(*file);
      return {};
    });
    if (!walked) return std::unexpected(walked.error());
    // The key itself or a folder it lies in, looked up one level at a time.
    auto within_unreadable = [&](const std::string& key) {
      for (std::size_t end = key.size(); end != std::string::npos; end = key.rfind('/', end - 1)) {
        if (unreadable.contains(key.substr(0, end))) return true;
        if (end == 0) break;
      }
      return false;
    };
    auto listed_only = [&](const std::string& key, SandboxWriteBackOperation operation,
                           const std::optional<std::string>& baseline_hash, std::uint64_t size, std::string reason) {
      auto r = build_write_back_request(mount.info.folder_id, mount.info.mount_name, util::utf8_lossy(key), operation,
                                        std::nullopt, std::nullopt, baseline_hash);
      r.size_bytes = size;
      make_skipped(r, std::move(reason));
      requests.push_back(std::move(r));
    };
    for (const auto& [key, why] : unreadable) {
      listed_only(key, mount.baseline.contains(key) ? SandboxWriteBackOperation::Update : SandboxWriteBackOperation::Create,
                  mount.baseline.contains(key) ? std::optional(mount.baseline.at(key)) : std::nullopt, 0,
                  fmt::format("{}{}.", UNREADABLE_REASON, why));
    }

    std::map<std::string, int> keys;  // sorted union: 1 baseline, 2 after, 3 both
    for (const auto& [k, _] : mount.baseline) keys[k] |= 1;
    for (const auto& [k, _] : after) keys[k] |= 2;
    for (const auto& [key, where] : keys) {
      const auto operation = where == 2   ? SandboxWriteBackOperation::Create
                             : where == 1 ? SandboxWriteBackOperation::Delete
                                          : SandboxWriteBackOperation::Update;
      if (where == 1 && within_unreadable(key)) continue;  // listed above with its folder
      std::optional<std::string> baseline_hash;
      if (where & 1) baseline_hash = mount.baseline.at(key);
      if (where == 3 && after[key].hash == *baseline_hash) continue;  // unchanged by the code
      if (!util::is_valid_utf8(key)) {
        listed_only(key, operation, baseline_hash, (where & 2) ? after[key].size : 0, std::string(NOT_TEXT_NAME_REASON));
        continue;
      }
      std::optional<std::string> staged_bytes;
      std::optional<std::string> skip_reason;
      if (where & 2) {
        // Sizes are known from the hashing walk: a file past a bound is never read.
        const std::uint64_t size = after[key].size;
        if (size > max_file_bytes) {
          skip_reason = file_too_large_reason(max_file_bytes);
        } else if (size > budget_left) {
          skip_reason = over_budget_reason(proposal_budget_bytes);
        } else {
          // A file the walk hashed but that cannot be read back now is
          // listed with why, never the end of the run.
          auto bytes = read_beneath(run_root, (staged_root.lexically_relative(run_root) / key).string(), max_file_bytes);
          if (!bytes) {
            skip_reason = fmt::format("{}{}.", UNREADABLE_REASON, bytes.error());
          } else {
            staged_bytes = std::move(*bytes);
          }
        }
      }
      if (skip_reason) {
        listed_only(key, operation, baseline_hash, after[key].size, std::move(*skip_reason));
        continue;
      }
      std::optional<std::string> original;
      if (where & 1) {
        // The old text comes from the linked folder only while it is still
        // what was staged; after a user's edit the request keeps the staged
        // hash, so applying it meets the linked folder's conflict check.
        auto current = read_beneath(mount.source_root, key, max_file_bytes);
        if (current && short_content_hash(*current) == *baseline_hash) original = std::move(*current);
      }
      auto r = build_write_back_request(mount.info.folder_id, mount.info.mount_name, key, operation, original,
                                        staged_bytes, baseline_hash);
      // Measured as written, escapes included; a skipped request keeps only
      // its small fields, which are counted too.
      std::uint64_t cost = json::write_text(r).size();
      if (cost > budget_left) {
        // A request refused for its own reason keeps that reason.
        make_skipped(r, r.status == SandboxWriteBackStatus::Skipped ? r.reason.value_or("")
                                                                    : over_budget_reason(proposal_budget_bytes));
        cost = json::write_text(r).size();
      }
      budget_left -= std::min(cost, budget_left);
      requests.push_back(std::move(r));
    }
  }
  std::stable_sort(requests.begin(), requests.end(),
                   [](const auto& a, const auto& b) { return a.sandbox_path < b.sandbox_path; });
  return requests;
}

}  // namespace zarvo::sandbox
