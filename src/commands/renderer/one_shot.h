#pragma once
// Whole texts in one call: markdown to HTML on a fresh streamer, and HTML to
// markdown.
#include <string>

#include "json/record.h"

namespace zarvo::commands::renderer {

struct MarkdownInput {
  std::string markdown_text;
  bool dark_mode = false;
};

struct HtmlInput {
  std::string html;
};

struct HtmlToMarkdownResult {
  std::string markdown;
};

// Never fails: problems come back as an error paragraph.
std::string render_markdown_html(const MarkdownInput& input);

}  // namespace zarvo::commands::renderer

namespace zarvo::json {

template <>
struct Record<commands::renderer::MarkdownInput> {
  using T = commands::renderer::MarkdownInput;
  static constexpr auto layout =
      record<T>("MarkdownInput", field("markdownText", &T::markdown_text).alias("markdown_text"),
                field("darkMode", &T::dark_mode).alias("dark_mode"));
};

template <>
struct Record<commands::renderer::HtmlInput> {
  using T = commands::renderer::HtmlInput;
  static constexpr auto layout = record<T>("HtmlInput", field("html", &T::html));
};

template <>
struct Record<commands::renderer::HtmlToMarkdownResult> {
  using T = commands::renderer::HtmlToMarkdownResult;
  static constexpr auto layout = record<T>("HtmlToMarkdownResult", field("markdown", &T::markdown));
};

}  // namespace zarvo::json
