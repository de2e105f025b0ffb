/*
 * Cuts a plan text into its steps, in order, accepting both LF and CRLF line ends.
 */
#include "runtime/executor/turn_text_helpers.h"

#include "util/text.h"

namespace zarvo::runtime::executor {

std::vector<std::string> split_plan_steps(std::string_view text) {
  std::vector<std::string> steps;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto trimmed = util::trim_unicode(line);
    // "  -- Build it" becomes "Build it": the outer trim exposes the dashes, the second removes
    // the space behind them. Dashes inside a step stay.
    if (!trimmed.empty()) {
      while (trimmed.starts_with('-')) trimmed.remove_prefix(1);
      steps.emplace_back(util::trim_unicode(trimmed));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return steps;
}

}  // namespace zarvo::runtime::executor
