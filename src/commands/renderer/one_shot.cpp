#include "commands/renderer/one_shot.h"

#include <cstdio>

#include <fmt/format.h>

#include "commands/renderer/block_tree.h"
#include "commands/renderer/markdown_streamer.h"
#include "commands/renderer/tag_escape.h"

namespace zarvo::commands::renderer {

std::string render_markdown_html(const MarkdownInput& input) {
  // Sizes only: the text is the user's and stays out of the process's output.
  fmt::print(stderr, "[render_markdown] Called with input len={}\n", input.markdown_text.size());
  if (input.markdown_text.empty()) return "<p></p>";
  try {
    std::string text = escape_unknown_html_tags(input.markdown_text);
    fmt::print(stderr, "[render_markdown] After preprocessing len={}\n", text.size());
    auto streamer = MarkdownStreamer::create(input.dark_mode ? "base16-ocean.dark" : "InspiredGitHub");
    if (!streamer) return error_paragraph("Failed to initialize markdown renderer: ", streamer.error());
    auto [chunk, rest] = streamer->process_whole(text);
    if (!chunk) return error_paragraph("Error processing markdown: ", chunk.error());
    if (!rest) return error_paragraph("Error flushing markdown: ", rest.error());
    std::string html = std::move(chunk->html) + *rest;
    // Returned as it is, not through a conditional whose other side is a
    // literal: that copies the whole HTML (tens of megabytes for a long
    // answer full of code) into fresh pages.
    if (html.empty()) return "<p></p>";
    return html;
  } catch (const std::exception& e) {
    fmt::print(stderr, "[render_markdown] PANIC caught: {}\n", e.what());
  } catch (...) {
    fmt::print(stderr, "[render_markdown] PANIC caught: unknown panic payload\n");
  }
  return "<p class=\"error\">Internal error: Markdown rendering failed</p>";
}

}  // namespace zarvo::commands::renderer
