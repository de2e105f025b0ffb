// Agent paths, line selections, search queries, globs and diffs: every text
// parser of the linked-folder tools on arbitrary input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/linked_folders/folder_search.h"
#include "commands/linked_folders/mount_paths.h"
#include "commands/linked_folders/path_guards.h"
#include "util/glob.h"
#include "util/regex.h"
#include "util/unified_diff.h"

using namespace zarvo;

// Cuts the input at its first newline and hands the two halves to the parsers in pairs: path and
// folder name, pattern and subject, old and new text. Results are dropped except the regex match,
// whose bounds are checked, so elsewhere a run fails only by crashing.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto split = input.find('\n');
  std::string_view first = input.substr(0, split);
  // With no newline, split is npos and split + 1 would wrap to 0, making second the whole input,
  // so that case gets an empty text instead.
  std::string_view second = split == std::string_view::npos ? std::string_view{} : input.substr(split + 1);

  std::vector<commands::linked_folders::LinkedFolderRecord> folders(2);
  folders[0].name = "Notes";
  folders[1].name = std::string(second.substr(0, 16));
  (void)commands::linked_folders::split_mount_path(first, folders);
  (void)commands::linked_folders::parse_line_range(first, 1000);
  (void)commands::linked_folders::build_match_expression(input);
  (void)commands::linked_folders::is_protected_location(input);
  (void)commands::linked_folders::normalize_lexically(std::string(first));

  for (bool fold : {false, true}) {
    if (auto glob = util::Glob::compile(first, {.ascii_case_insensitive = fold})) (void)glob->matches(second);
  }
  if (auto regex = util::Regex::compile(util::regex_escape(first), {.caseless = true})) {
    auto hit = regex->find(second);
    // An end equal to second.size() is accepted, since a match may reach the end of the text.
    if (hit && *hit && ((*hit)->start > (*hit)->end || (*hit)->end > second.size())) __builtin_trap();
  }
  if (input.size() < 4096) (void)util::render_unified_diff(first, second, "f.txt");
  return 0;
}
