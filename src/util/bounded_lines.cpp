/*
 * Adds lines while number prefix and text still fit the byte bound, and at the first that does
 * not, stops and appends a note. The bound covers the numbered lines alone; the note comes on top
 * of it.
 */
#include "util/bounded_lines.h"

#include <fmt/format.h>

#include "util/utf8.h"

namespace zarvo::util {

BoundedLines numbered_lines_within(const std::vector<std::string_view>& lines, std::size_t first, std::size_t last,
                                   const BoundedLinesStyle& style) {
  BoundedLines out{std::string(), last, false, 0};
  if (last < lines.size()) out.last_bytes = lines[last].size();
  bool in_part = false;
  for (std::size_t i = first; i <= last && i < lines.size(); ++i) {
    const std::string head = fmt::format("{}{:>4}{}", i != first ? "\n" : "", i + 1, style.separator);
    if (out.content.size() + head.size() + lines[i].size() <= style.max_bytes) {
      out.content += head;
      out.content += lines[i];
      continue;
    }
    out.cut = true;
    in_part = i == first;
    // Past the first line i is greater than first, so i - 1 cannot wrap.
    out.last_shown = in_part ? i : i - 1;
    out.last_bytes = lines[out.last_shown].size();
    if (in_part) {
      const auto part = utf8_prefix_within(lines[i], style.max_bytes > head.size() ? style.max_bytes - head.size() : 0);
      out.content += head;
      out.content += part;
      out.last_bytes = part.size();
    }
    break;
  }
  if (!out.cut) return out;
  const std::size_t shown = out.last_shown + 1;  // its line number
  out.content += fmt::format("\n[Cut at {} bytes {} line {}.", style.max_bytes, in_part ? "inside" : "after", shown);
  if (shown <= last) out.content += fmt::format(" To read on, ask for lines {}-{}{}.", shown + 1, last + 1, style.range_hint);
  if (in_part && !style.long_line_hint.empty()) out.content += " " + fmt::format(fmt::runtime(style.long_line_hint), shown);
  out.content += "]";
  return out;
}

}  // namespace zarvo::util
