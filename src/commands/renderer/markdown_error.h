#pragma once
// The renderer's one error type, with the texts users see.
#include <cstdint>
#include <string>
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
  static MarkdownError highlighting_failed(std::string line) {
    return {Kind::SyntaxHighlightingFailed, std::move(line)};
  }

  // The text shown to users.
  std::string text() const;
  // The variant name with the payload in parentheses.
  std::string debug() const;
};

}  // namespace zarvo::commands::renderer
