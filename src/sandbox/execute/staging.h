#pragma once
// Staging before the sandboxed process starts: input files written into the
// input folder, and each mounted linked folder copied whole under "mounts".
// The copy of a mount that may be written records the hash of every file it
// copied: that baseline, not the linked folder as it is after the run, is
// what change detection compares with, so an edit the user makes meanwhile
// is never taken for one to undo.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "sandbox/execute/layout.h"
#include "sandbox/sandbox_records.h"

namespace zarvo::api {
struct SandboxFilesystemPolicy;
}

namespace zarvo::sandbox {

// A file read through `path` is refused above this size.
inline constexpr std::uint64_t MAX_INPUT_PATH_BYTES = 256ull << 20;

std::expected<std::string, std::string> validate_input_file_name(std::string_view name);

// The canonical path of an application-data file that an input may name:
// only below "app/" (uploads, attachments) and "artifacts/", never the
// settings stores or the database beside them, and not through a link that
// leads out of those folders.
std::expected<std::filesystem::path, std::string> resolve_sandbox_input_path(const std::filesystem::path& data_dir,
                                                                             std::string_view path);

std::expected<void, std::string> stage_input_files(const std::filesystem::path& data_dir,
                                                   const std::filesystem::path& input_dir,
                                                   const std::vector<SandboxInputFile>& inputs);

struct StagedMount {
  SandboxMountInfo info;
  std::filesystem::path source_root;
  std::filesystem::path staged_root;
  // Relative path (as bytes) -> content hash of each file as copied (read-write mounts).
  std::map<std::string, std::string> baseline;
  std::vector<std::string> skipped;  // entries left out of the copy, as MountCopy has them
};

std::vector<SandboxMountInfo> public_mount_infos(const std::vector<StagedMount>& mounts);

struct MountCopy {
  std::uint64_t file_count = 0;
  std::uint64_t skipped_symlinks = 0;
  // "{relative path}: {why}" of each entry the walk could not copy (nested
  // too deep, unreadable): not in the copy, as links are not.
  std::vector<std::string> skipped;
  std::map<std::string, std::string> baseline;  // filled when asked for
};

std::expected<MountCopy, std::string> copy_mount_tree(const std::filesystem::path& source_root,
                                                      const std::filesystem::path& staged_root, bool record_baseline);

// The part of a linked folder that staging reads.
struct MountFolder {
  std::string id;
  std::string root_path;
  bool allow_write = false;
};
using MountFolderLookup =
    std::function<std::expected<std::optional<MountFolder>, std::string>(const std::string& folder_id)>;

// The effective policy's mounts; with write-backs disabled every mount is read-only.
std::expected<std::vector<StagedMount>, std::string> stage_mounts(const api::SandboxFilesystemPolicy& filesystem,
                                                                  const SandboxExecutionLayout& layout,
                                                                  const MountFolderLookup& lookup);

}  // namespace zarvo::sandbox
