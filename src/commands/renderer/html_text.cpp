/*
 * Holds ASCII lowering, tests on HTML fragments and a checksum. The test for keepable KaTeX first
 * asks the looser KaTeX test, which searches a lowered copy of the fragment.
 */
#include "commands/renderer/html_text.h"

#include <openssl/sha.h>
#include <re2/re2.h>

#include <array>

#include "util/base64.h"

namespace zarvo::commands::renderer {

// The result points into the caller's `buffer` and lives no longer than it. Sixteen characters
// just fit, as no terminator is written; seventeen give an empty view.
std::string_view short_lower(std::string_view name, char (&buffer)[16]) {
  if (name.size() > sizeof buffer) return {};
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    buffer[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return {buffer, name.size()};
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_katex_html(std::string_view fragment) {
  std::string lower = ascii_lower(fragment);
  // The quote is left unclosed so that longer class names such as "katex-display" match too.
  for (std::string_view needle : {"class=\"katex", "class='katex", "katex-mathml", "katex-html", "<math"}) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  return false;
}

bool is_line_break_html(std::string_view trimmed) {
  return trimmed == "<br>" || trimmed == "<br/>" || trimmed == "<br />";
}

bool is_keepable_katex_html(std::string_view fragment) {
  if (!is_katex_html(fragment)) return false;
  // A separator is required before "id", so "grid=" passes, whereas "data-" and "block-" rule a
  // fragment out wherever they stand, even in its visible text.
  static const RE2 hooks(R"((?i)(?:[\s"'/]id\s*=|data-|block-|<\s*(?:button|pre|table)))");
  return !RE2::PartialMatch(re2::StringPiece(fragment.data(), fragment.size()), hooks);
}

std::string html_checksum(std::string_view html) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(html.data()), html.size(), digest.data());
  return "sha256-" + util::base64_encode(digest.data(), digest.size());
}

}  // namespace zarvo::commands::renderer
