#pragma once
// A line-based unified diff ("--- a/path", "+++ b/path", hunks with three
// lines of context, "\ No newline at end of file" where a side's last line
// has no line feed), as `patch` applies it.
#include <string>
#include <string_view>

namespace zarvo::util {

// "(no changes)" when the texts are equal byte for byte. The edit search is
// bounded: past a budget the remaining middle becomes one block of removals
// and additions, still a correct diff, only larger.
std::string render_unified_diff(std::string_view old_text, std::string_view new_text, std::string_view path);

}  // namespace zarvo::util
