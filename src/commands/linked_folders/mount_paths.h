#pragma once
// Agent paths over linked folders: "mount name/relative path", where the
// mount name is a folder's name; line selections; file entries for the
// agent-path results.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/linked_folders/folder_records.h"
#include "json/json.h"

namespace zarvo::commands::linked_folders {

struct MountPath {
  LinkedFolderRecord folder;
  std::string relative_path;
};

TextResult<MountPath> split_mount_path(std::string_view path, const std::vector<LinkedFolderRecord>& folders);

// First and last line (1-based, inclusive) of a selection such as "10" or "10-15".
TextResult<std::pair<std::uint64_t, std::uint64_t>> parse_line_range(std::string_view selection,
                                                                     std::uint64_t line_count);

// Decimal digits with an optional leading "+", within 64 bits.
std::optional<std::uint64_t> parse_line_number(std::string_view text);

json::Json file_entries_to_json(const std::vector<LinkedFolderFileRecord>& files, bool details);

}  // namespace zarvo::commands::linked_folders
