#pragma once
// Ignore files in gitignore syntax and the stack of them that applies to a
// directory during a walk: deeper files and higher-precedence kinds decide
// first, and within one file the last matching line wins.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::commands::files {

struct IgnoreRule {
  std::string pattern;  // without "!", the leading "/" and the trailing "/"
  bool negated = false;
  bool directory_only = false;
  bool anchored = false;  // matched against the whole path below the file's folder
};

struct IgnoreFile {
  // Inside the walk: the file's folder below the root ("" for the root).
  // Above it: the path from the file's folder down to the root, ending "/".
  std::string base;
  bool above_root = false;
  // Which kind of file decides first: custom (0), ".ignore" (1),
  // ".gitignore" (2), git's exclude file (3), the global excludes (4).
  int kind = 0;
  std::vector<IgnoreRule> rules;
};

// The rules of one file's text; blank lines and comments skipped.
std::vector<IgnoreRule> parse_ignore_text(std::string_view text);

// Ignored (true), explicitly kept (false) or not mentioned (none).
std::optional<bool> match_ignore_rules(const std::vector<IgnoreRule>& rules, std::string_view path_below,
                                       std::string_view name, bool is_directory);

// One level of the stack; `parent` holds the outer levels.
struct IgnoreStack {
  std::shared_ptr<const IgnoreStack> parent;
  std::vector<IgnoreFile> files;  // the ignore files of one folder
  // Whether `relative` (below the walk root) is ignored by the stack.
  static bool ignored(const IgnoreStack* stack, std::string_view relative, std::string_view name, bool is_directory);
};

}  // namespace zarvo::commands::files
