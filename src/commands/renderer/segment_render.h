#pragma once
// A complete piece of markdown to sanitised HTML: LaTeX set aside, parsed,
// rewritten by the post-processor (code blocks, custom blocks, raw HTML,
// tables), written, LaTeX put back, sanitised.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "commands/renderer/latex.h"
#include "commands/renderer/markdown_error.h"

namespace zarvo::commands::renderer {

class Theme;
class ParsedMarkdown;
struct FootnoteScope;

// What one render works with; the cache and counter belong to the caller.
struct RenderContext {
  const Theme* theme;
  std::uint32_t parser_options;
  LatexCache* latex_cache;
  std::uint32_t* block_counter;
  // What is known of the answer's footnotes outside this segment; absent,
  // every reference without a definition here is taken as defined elsewhere.
  const FootnoteScope* notes = nullptr;
  // Link definitions made before this segment (lines of markdown), which its
  // references may use.
  const std::string* link_definitions = nullptr;
  // The elements of the segment's LaTeX placeholders: a table's copy text
  // shows its formulas as the table does.
  const std::vector<std::string>* latex_placeholders = nullptr;
};

struct PostProcessed {
  // The tree holds markup the sanitiser must shape: raw HTML that was kept,
  // images, footnotes or task boxes.
  bool untrusted_markup = false;
};

// Rewrites the parsed tree in place (the post-processor); link addresses
// outside the allowed schemes are emptied on the way.
std::expected<PostProcessed, MarkdownError> post_process_html(ParsedMarkdown& doc, RenderContext ctx,
                                                             bool wrap_tables);

// `render_segment` (tables wrapped) and `render_think_segment` (not wrapped).
std::expected<std::string, MarkdownError> render_markdown_segment(std::string_view text, RenderContext ctx,
                                                                  bool wrap_tables);
inline std::expected<std::string, MarkdownError> render_think_segment(std::string_view text, RenderContext ctx) {
  return render_markdown_segment(text, ctx, false);
}

// The highlighted block of a fenced code block that is neither custom nor
// LaTeX: wrapper, pre with data-raw, code with one styled span per region.
std::string highlighted_code_block(std::string_view code, std::string_view language, const Theme& theme);

}  // namespace zarvo::commands::renderer
