#pragma once
// Small text helpers of the renderer: the shared HTML escaping, the KaTeX
// test and the document checksum.
#include <string>
#include <string_view>

#include "util/html_escape.h"

namespace zarvo::commands::renderer {

using util::append_escaped_html;
using util::escape_html_attribute;
using util::escape_html_text;

// `text` with ASCII capitals lowered (tag, attribute and scheme names).
std::string ascii_lower(std::string_view text);
// A tag name in lower case, in `buffer`; empty when it is longer than any
// name looked up by it, so that no name costs an allocation.
std::string_view short_lower(std::string_view name, char (&buffer)[16]);

// A raw line-break tag ("<br>", "<br/>" or "<br />"), white space around it
// already trimmed: the one raw HTML the renderer keeps as markup.
bool is_line_break_html(std::string_view trimmed);
// True when the fragment (compared case-insensitively) looks like KaTeX output.
bool is_katex_html(std::string_view fragment);
// KaTeX output that may be kept as markup: it looks like KaTeX and carries
// nothing the page acts on (ids, data attributes, the renderer's block
// classes, buttons), which KaTeX never writes and an answer could forge.
bool is_keepable_katex_html(std::string_view fragment);

// "sha256-" followed by the padded standard base64 of the SHA-256 of `html`.
std::string html_checksum(std::string_view html);

}  // namespace zarvo::commands::renderer
