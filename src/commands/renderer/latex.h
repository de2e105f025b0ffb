#pragma once
// LaTeX set aside before markdown parsing: every expression becomes an opaque
// placeholder word, and after the HTML is written each placeholder is replaced
// by an element carrying the escaped source for the page's typesetter.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zarvo::commands::renderer {

// Rendered fragments keyed by "D|" or "I|" and the trimmed source.
using LatexCache = std::unordered_map<std::string, std::string>;

struct LatexSegments {
  std::string text;                       // the input with placeholders in place of expressions
  std::vector<std::string> placeholders;  // HTML of placeholder n at index n
};

inline constexpr std::string_view LATEX_PLACEHOLDER_PREFIX = "LATEX_PLACEHOLDER_";

// One expression of a text: its bytes, delimiters included, and its source.
struct LatexExpression {
  std::size_t start, end;
  std::string_view content;
  bool display;
};
// The expressions of `text` outside its fenced code, in text order.
std::vector<LatexExpression> find_latex_expressions(std::string_view text);
// The same, found by one pattern of the four forms run over the text: the
// reading of text that is not well-formed UTF-8, which the pattern reads in
// its own way. On well-formed text the two agree.
std::vector<LatexExpression> find_latex_expressions_by_pattern(std::string_view text);
// `kept_as_written` holds the numbers (sorted) of expressions that a call
// without it made placeholders of and that are to stay as written instead.
LatexSegments find_latex_segments(std::string_view text, LatexCache& cache,
                                  const std::vector<std::size_t>& kept_as_written = {});
// The placeholder whose prefix begins at `at` in `text`: its number below
// `count` and its length, the longest run of digits that names one.
std::optional<std::pair<std::size_t, std::size_t>> placeholder_at(std::string_view text, std::size_t at,
                                                                  std::size_t count);
// Replaces each placeholder word of `html` by its element, in one pass; a
// placeholder is never read as a shorter one followed by digits.
std::string restore_placeholders(std::string_view html, const std::vector<std::string>& placeholders);

// The element of one expression, built once per cache.
const std::string& latex_fragment(std::string_view source, bool display, LatexCache& cache);

// True when the fence language, lower-cased, contains "tex" or "math"
// outside the word "text".
bool is_latex_language(std::string_view language);

}  // namespace zarvo::commands::renderer
