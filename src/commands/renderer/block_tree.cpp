#include "commands/renderer/block_tree.h"

#include <cmark-gfm-core-extensions.h>

#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "commands/renderer/html_text.h"
#include "commands/renderer/latex.h"
#include "commands/renderer/markdown_parse.h"
#include "commands/renderer/markdown_streamer.h"
#include "commands/renderer/sanitizer.h"
#include "commands/renderer/tag_escape.h"
#include "util/text.h"

namespace zarvo::commands::renderer {

namespace {

bool is_leaf(cmark_node* node) {
  switch (cmark_node_get_type(node)) {
    case CMARK_NODE_TEXT:
    case CMARK_NODE_SOFTBREAK:
    case CMARK_NODE_LINEBREAK:
    case CMARK_NODE_CODE:
    case CMARK_NODE_HTML_INLINE:
    case CMARK_NODE_HTML_BLOCK:
    case CMARK_NODE_THEMATIC_BREAK:
    case CMARK_NODE_CODE_BLOCK:
    case CMARK_NODE_FOOTNOTE_REFERENCE:
      return true;
    default:
      return false;
  }
}

// Items of a tight list hold their text directly, as the HTML writer shows
// them: their paragraphs are not blocks of their own.
bool is_tight_item_paragraph(cmark_node* node) {
  if (cmark_node_get_type(node) != CMARK_NODE_PARAGRAPH) return false;
  cmark_node* item = cmark_node_parent(node);
  if (!item || cmark_node_get_type(item) != CMARK_NODE_ITEM) return false;
  cmark_node* list = cmark_node_parent(item);
  return list && cmark_node_get_list_tight(list);
}

std::string literal(cmark_node* node) {
  const char* text = cmark_node_get_literal(node);
  return text ? text : "";
}

}  // namespace

std::expected<std::string, MarkdownError> finish_document(MarkdownStreamer& streamer, std::string_view text,
                                                          const std::function<bool()>& cancelled) {
  streamer.set_stop_check(cancelled);
  auto html = [&]() -> std::expected<std::string, MarkdownError> {
    auto [chunk, rest] = streamer.process_whole(text);
    if (!chunk) return std::unexpected(chunk.error());
    if (!rest) return std::unexpected(rest.error());
    return std::move(chunk->html) + *rest;
  }();
  streamer.set_stop_check({});
  return html;
}

std::expected<std::vector<RenderOp>, MarkdownError> render_document(MarkdownStreamer& streamer,
                                                                    std::string_view markdown,
                                                                    const std::function<bool()>& cancelled) {
  streamer.reset_incremental_state();
  LatexSegments latex = find_latex_segments(markdown, streamer.latex_cache());
  std::vector<RenderOp> ops;
  {
    std::optional<ParsedMarkdown> parsed(std::in_place, latex.text, streamer.parser_options());
    if (!latex.placeholders.empty()) {
      if (auto misplaced = placeholders_in_attributes(parsed->root(), latex.placeholders.size()); !misplaced.empty()) {
        latex = find_latex_segments(markdown, streamer.latex_cache(), misplaced);
        parsed.emplace(latex.text, streamer.parser_options());
      }
    }
    ParsedMarkdown& doc = *parsed;
    ops.push_back(BlockOpen{"root", "", "div", {"renderer"}, json::Json{{"data-kind", "root"}}});
    std::vector<std::string> stack{"root"};
    std::string pending;
    bool pending_raw = false;  // raw HTML of the model is in `pending`
    auto top = [&]() -> std::string { return stack.empty() ? "root" : stack.back(); };
    // A fragment that holds raw HTML of the model (it looked like KaTeX) passes
    // the sanitiser; the rest is escaped text and markup of our own.
    auto flush = [&] {
      if (pending.empty()) return;
      std::string html = restore_placeholders(pending, latex.placeholders);
      if (pending_raw) html = sanitize_rendered_html(html);
      pending.clear();
      pending_raw = false;
      if (!html.empty()) ops.push_back(StreamAppend{top(), std::move(html), false});
    };
    // Blocks entered past the depth bound and not yet left: they open no
    // block, and what they hold goes to the deepest block kept, a block of
    // them set off by a line break from the text before it.
    std::size_t flattened = 0;
    auto open = [&](cmark_node* node) {
      if (stack.size() >= MAX_BLOCK_DEPTH) {
        ++flattened;
        if ((cmark_node_get_type(node) & CMARK_NODE_TYPE_MASK) == CMARK_NODE_TYPE_BLOCK && !pending.empty() &&
            !pending.ends_with("<br/>"))
          pending += "<br/>";
        return;
      }
      flush();
      BlockShape block = streamer.block_shape_for_tag(node);
      ops.push_back(BlockOpen{block.id, top(), block.tag, block.classes, block.attributes});
      stack.push_back(block.id);
    };
    auto close = [&] {
      if (flattened > 0) {
        --flattened;
        return;
      }
      flush();
      if (stack.empty()) return;
      ops.push_back(BlockClose{stack.back()});
      stack.pop_back();
    };

    cmark_iter* iter = cmark_iter_new(doc.root());
    cmark_event_type ev;
    while ((ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE) {
      cmark_node* node = cmark_iter_get_node(iter);
      cmark_node_type type = cmark_node_get_type(node);
      if (type == CMARK_NODE_DOCUMENT) continue;
      if (cancelled && ev == CMARK_EVENT_ENTER && cmark_node_parent(node) == doc.root() && cancelled()) {
        cmark_iter_free(iter);
        return ops;
      }
      if (!is_leaf(node)) {
        if (is_tight_item_paragraph(node)) continue;
        if (ev == CMARK_EVENT_ENTER) {
          open(node);
          if (node_type_name(node) == "tasklist") {
            pending += cmark_gfm_extensions_get_tasklist_item_checked(node)
                           ? "<input type=\"checkbox\" checked disabled />"
                           : "<input type=\"checkbox\" disabled />";
          }
        } else {
          close();
        }
        continue;
      }
      // The parser's walk leaves a footnote reference as it enters it: it is
      // written once.
      if (ev == CMARK_EVENT_EXIT) continue;
      switch (type) {
        case CMARK_NODE_TEXT: append_escaped_html(pending, literal(node)); break;
        case CMARK_NODE_CODE:
          pending += "<code>";
          append_escaped_html(pending, literal(node));
          pending += "</code>";
          break;
        case CMARK_NODE_HTML_INLINE:
        case CMARK_NODE_HTML_BLOCK: {
          std::string raw = literal(node);
          if (is_keepable_katex_html(raw)) {
            pending += raw;
            pending_raw = true;
          } else if (is_line_break_html(util::trim_unicode(raw))) {
            pending += "<br/>";  // a break the text asks for, as on the other paths
          } else if (type == CMARK_NODE_HTML_INLINE) {
            // A tag written over lines breaks where the text's lines do.
            for (std::string_view rest = raw;;) {
              const std::size_t nl = rest.find('\n');
              append_escaped_html(pending, rest.substr(0, nl));
              if (nl == std::string_view::npos) break;
              pending += "<br/>";
              rest.remove_prefix(nl + 1);
            }
          } else append_escaped_html(pending, raw);
          break;
        }
        case CMARK_NODE_FOOTNOTE_REFERENCE:
          pending += "<sup>[";
          append_escaped_html(pending, literal(node));
          pending += "]</sup>";
          break;
        case CMARK_NODE_SOFTBREAK:
        case CMARK_NODE_LINEBREAK: pending += "<br/>"; break;
        case CMARK_NODE_THEMATIC_BREAK: pending += "<hr/>"; break;
        case CMARK_NODE_CODE_BLOCK:
          open(node);
          append_escaped_html(pending, literal(node));
          close();
          break;
        default: break;
      }
    }
    cmark_iter_free(iter);
    flush();
    while (!stack.empty()) close();
  }
  if (cancelled && cancelled()) return ops;
  auto html = finish_document(streamer, latex.text, cancelled);
  if (cancelled && cancelled()) return ops;
  if (!html) return std::unexpected(html.error());
  ops.push_back(Checksum{html_checksum(restore_placeholders(*html, latex.placeholders))});
  return ops;
}

void process_markdown_for_stream(std::string_view markdown, bool dark_mode, RenderOpChannel& channel) {
  // Only sizes are logged: the text is the user's and stays out of the logs.
  fmt::print(stderr, "[markdown_stream] Processing markdown len={}\n", markdown.size());
  std::string text = escape_unknown_html_tags(markdown);
  fmt::print(stderr, "[markdown_stream] After preprocessing len={}\n", text.size());
  auto error_append = [&](const MarkdownError& error) {
    channel.send(StreamAppend{"root", error_paragraph("", error), false});
  };
  auto streamer = MarkdownStreamer::create(dark_mode ? "base16-ocean.dark" : "InspiredGitHub");
  if (!streamer) {
    error_append(streamer.error());
    return;
  }
  auto ops = render_document(*streamer, text, [&] { return channel.receiver_closed(); });
  if (!ops) {
    error_append(ops.error());
    return;
  }
  for (auto& op : *ops) channel.send(std::move(op));
}

}  // namespace zarvo::commands::renderer
