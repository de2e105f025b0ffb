#pragma once
// A whole markdown text as a tree of blocks: the operations a stream session
// turns into "markdown-stream" events, ending with the checksum of the HTML
// the incremental path makes of the same text.
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/renderer/markdown_error.h"
#include "commands/renderer/render_ops.h"

namespace zarvo::commands::renderer {

class MarkdownStreamer;

// The deepest the block tree goes, the root counted: a page that builds the
// tree element by element cannot take the nesting a text may ask for
// (thousands of quote marks), while its HTML parser caps the one-shot HTML.
// The blocks past it go in as text of the deepest block kept.
inline constexpr std::size_t MAX_BLOCK_DEPTH = 256;

// `cancelled` is asked between top-level blocks, and while the checksum's
// HTML is rendered; once it says yes the operations so far come back,
// without the checksum.
std::expected<std::vector<RenderOp>, MarkdownError> render_document(MarkdownStreamer& streamer,
                                                                    std::string_view markdown,
                                                                    const std::function<bool()>& cancelled = {});
// process_chunk over the whole text, then flush; `cancelled` stops it early
// (the HTML is then incomplete).
std::expected<std::string, MarkdownError> finish_document(MarkdownStreamer& streamer, std::string_view text,
                                                          const std::function<bool()>& cancelled = {});

// The render job of a stream session: preprocesses, renders and sends every
// operation in order (or one error append to "root").
void process_markdown_for_stream(std::string_view markdown, bool dark_mode, RenderOpChannel& channel);

}  // namespace zarvo::commands::renderer
