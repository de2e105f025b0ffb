#pragma once
// Small text helpers of the renderer: HTML escaping, the KaTeX test and the
// document checksum.
#include <string>
#include <string_view>

namespace zarvo::commands::renderer {

// "&", "<" and ">" as entities; quotes stay.
std::string escape_html_text(std::string_view text);
void append_escaped_html(std::string& out, std::string_view text);
// As escape_html_text, and a double quote as "&quot;".
std::string escape_html_attribute(std::string_view text);

// `text` with ASCII capitals lowered (tag, attribute and scheme names).
std::string ascii_lower(std::string_view text);

// True when the fragment (compared case-insensitively) looks like KaTeX output.
bool is_katex_html(std::string_view fragment);

// "sha256-" followed by the padded standard base64 of the SHA-256 of `html`.
std::string html_checksum(std::string_view html);

}  // namespace zarvo::commands::renderer
