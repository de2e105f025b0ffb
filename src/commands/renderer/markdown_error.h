#pragma once
// The renderer's one error type, with the texts users see.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace zarvo::commands::renderer {

struct MarkdownError {
  enum class Kind {
    BufferOverflow,
    ParseError,
    IoError,
    SyntaxHighlightingFailed,
    HtmlConversionFailed,
    ThemeNotFound,
    LatexRenderingFailed,
  };
  Kind kind;
  std::string payload;  // the size in decimal for BufferOverflow; empty for HtmlConversionFailed

  static MarkdownError theme_not_found(std::string name) { return {Kind::ThemeNotFound, std::move(name)}; }
  static MarkdownError buffer_overflow(std::size_t size) { return {Kind::BufferOverflow, std::to_string(size)}; }
  static MarkdownError highlighting_failed(std::string line) {
    return {Kind::SyntaxHighlightingFailed, std::move(line)};
  }

  // The text shown to users.
  std::string text() const;
  // The variant name with the payload in parentheses.
  std::string debug() const;
};

// The error paragraph the page shows: `prefix` (ours) and the error's text,
// escaped, because an error may quote the answer's own text.
std::string error_paragraph(std::string_view prefix, const MarkdownError& error);

}  // namespace zarvo::commands::renderer
