/*
 * Turns a MarkdownError into words by switching on its kind and splicing in the payload, once as a
 * sentence and once as a variant name; the HTML paragraph is built from the sentence form.
 */
#include "commands/renderer/markdown_error.h"

#include <fmt/format.h>

#include "util/html_escape.h"

namespace zarvo::commands::renderer {

std::string MarkdownError::text() const {
  switch (kind) {
    // The payload is already decimal text, so a size of 2048 reads "size 2048 exceeded maximum".
    case Kind::BufferOverflow: return fmt::format("Markdown buffer overflow: size {} exceeded maximum", payload);
    case Kind::ParseError: return "Markdown parse error: " + payload;
    case Kind::IoError: return "IO error during markdown processing: " + payload;
    case Kind::SyntaxHighlightingFailed: return "Failed to syntax highlight line: " + payload;
    case Kind::HtmlConversionFailed: return "Failed to convert syntax-highlighted code to HTML";
    case Kind::ThemeNotFound: return "Syntax highlighting theme not found: " + payload;
    case Kind::LatexRenderingFailed: return "LaTeX rendering failed for: " + payload;
  }
  // Reached only if `kind` holds no listed enumerator; a new Kind needs its own case in both
  // switches, or its text comes out empty.
  return {};
}

std::string MarkdownError::debug() const {
  switch (kind) {
    case Kind::BufferOverflow: return "BufferOverflow(" + payload + ")";
    case Kind::ParseError: return "ParseError(" + payload + ")";
    case Kind::IoError: return "IoError(" + payload + ")";
    case Kind::SyntaxHighlightingFailed: return "SyntaxHighlightingFailed(" + payload + ")";
    case Kind::HtmlConversionFailed: return "HtmlConversionFailed";
    case Kind::ThemeNotFound: return "ThemeNotFound(" + payload + ")";
    case Kind::LatexRenderingFailed: return "LatexRenderingFailed(" + payload + ")";
  }
  return {};
}

std::string error_paragraph(std::string_view prefix, const MarkdownError& error) {
  std::string html = "<p class=\"error\">";
  // Appended unescaped, so markup in the prefix stays markup and it must never carry input text.
  html += prefix;
  util::append_escaped_html(html, error.text());
  html += "</p>";
  return html;
}

}  // namespace zarvo::commands::renderer
