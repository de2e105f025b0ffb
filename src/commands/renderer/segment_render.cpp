#include "commands/renderer/segment_render.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "commands/renderer/custom_block.h"
#include "commands/renderer/highlighter.h"
#include "commands/renderer/html_text.h"
#include "commands/renderer/markdown_parse.h"
#include "commands/renderer/sanitizer.h"
#include "commands/renderer/segment_scan.h"
#include "util/base64.h"
#include "util/text.h"

namespace zarvo::commands::renderer {

namespace {

// Custom blocks render their content as markdown, which may hold custom blocks
// again; deeper than this the content is shown as text.
constexpr int MAX_CUSTOM_BLOCK_DEPTH = 16;
thread_local int custom_block_depth = 0;

std::string insert_data_raw(std::string html, std::string_view tag, std::string_view raw) {
  std::size_t at = html.find(tag);
  if (at != std::string::npos) {
    html.insert(at + tag.size(), " data-raw=\"" + util::base64_encode(raw) + "\"");
  }
  return html;
}

std::string latex_block(std::string_view code, std::string_view language, LatexCache& cache) {
  std::string_view t = util::trim_unicode(code);
  auto inner = [&](std::size_t cut) { return util::trim_unicode(t.substr(cut, t.size() - 2 * cut)); };
  if (t.size() >= 4 && t.starts_with("$$") && t.ends_with("$$")) return latex_fragment(inner(2), true, cache);
  if (t.size() >= 4 && t.starts_with("\\[") && t.ends_with("\\]")) return latex_fragment(inner(2), true, cache);
  if (t.size() >= 4 && t.starts_with("\\(") && t.ends_with("\\)")) return latex_fragment(inner(2), false, cache);
  bool display = t.find('\n') != std::string_view::npos || is_latex_language(language);
  return latex_fragment(t, display, cache);
}

bool looks_like_latex(std::string_view code, std::string_view language) {
  std::string_view t = util::trim_unicode(code);
  if (t.size() >= 2 && ((t.starts_with("$$") && t.ends_with("$$")) || (t.starts_with("\\[") && t.ends_with("\\]")) ||
                        (t.starts_with("\\(") && t.ends_with("\\)")))) {
    return true;
  }
  return is_latex_language(language);
}

std::expected<std::string, MarkdownError> code_block_html(std::string_view code, std::string_view info,
                                                          RenderContext ctx) {
  if (auto fence = parse_custom_fence(info)) {
    std::string content;
    if (fence->type == "snippet" || fence->type == "assistant") {
      content = std::string(code);
    } else if (custom_block_depth >= MAX_CUSTOM_BLOCK_DEPTH) {
      content = "<pre>" + escape_html_text(code) + "</pre>";
    } else {
      ++custom_block_depth;
      RenderContext inner = ctx;
      inner.notes = nullptr;  // a block's content is a text of its own
      auto rendered = render_think_segment(code, inner);
      --custom_block_depth;
      if (!rendered) return std::unexpected(rendered.error());
      content = std::move(*rendered);
    }
    std::string id;
    if (fence->id) {
      id = *fence->id;
    } else {
      ++*ctx.block_counter;
      id = fence->type + "-" + std::to_string(*ctx.block_counter);
    }
    return custom_block_container(*fence, id, content);
  }
  if (looks_like_latex(code, info)) return latex_block(code, info, *ctx.latex_cache);
  return highlighted_code_block(code, info, *ctx.theme);
}

// What the sanitiser does to links, for output that skips it: every link
// opens without handing the page over (rel), and one whose address was
// emptied (a scheme outside the list) has no href at all, since an empty one
// reloads the page. Here every "<a " is the markdown writer's own: text and
// code are escaped, and raw HTML sends the segment through the sanitiser.
std::string with_safe_links(std::string html) {
  constexpr std::string_view LINK = "<a href=\"";
  constexpr std::string_view REL = " rel=\"noopener noreferrer\"";
  if (html.find(LINK) == std::string::npos) return html;
  std::string out;
  out.reserve(html.size() + 64);
  std::size_t copied = 0;
  for (std::size_t at = 0; (at = html.find(LINK, at)) != std::string::npos;) {
    std::size_t value = at + LINK.size();
    std::size_t quote = html.find('"', value);  // the writer percent-encodes quotes in addresses
    if (quote == std::string::npos) break;
    if (html.compare(quote + 1, REL.size(), REL) == 0) {
      at = quote + 1;  // a custom block's content, rendered already
      continue;
    }
    out.append(html, copied, at - copied);
    if (quote == value) {
      out += "<a";
    } else {
      out.append(html, at, quote + 1 - at);
    }
    out += REL;
    copied = at = quote + 1;
  }
  out.append(html, copied);
  return out;
}

}  // namespace

std::string highlighted_code_block(std::string_view code, std::string_view language, const Theme& theme) {
  LineHighlighter highlighter(find_grammar(language), theme);
  std::string body = theme_start_snippet(theme);
  std::size_t at;
  while ((at = body.find("background-color:")) != std::string::npos && body.compare(at - 2, 2, "/*") != 0) {
    body.replace(at, 17, "/*background-color:*/");
  }
  body += "<code>";
  std::size_t start = 0;
  while (start < code.size()) {
    std::size_t nl = code.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? code.size() : nl + 1;
    auto regions = highlighter.highlight(code.substr(start, end - start));
    if (!regions) return "<pre><code>" + escape_html_text(code) + "</code></pre>";
    append_styled_line(body, *regions);
    start = end;
  }
  body += "</code></pre>";
  body = insert_data_raw(std::move(body), "<pre", code);
  return "<div class=\"code-block-wrapper\">\n  \n  " + body + "\n</div>";
}

std::expected<PostProcessed, MarkdownError> post_process_html(ParsedMarkdown& doc, RenderContext ctx,
                                                             bool wrap_tables) {
  PostProcessed result;
  struct Change {
    cmark_node* node;
    enum Kind { CodeBlock, HtmlBlock, HtmlInline, Table } kind;
  };
  std::vector<Change> changes;
  cmark_iter* iter = cmark_iter_new(doc.root());
  int table_depth = 0;
  cmark_event_type ev;
  while ((ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE) {
    cmark_node* node = cmark_iter_get_node(iter);
    cmark_node_type type = cmark_node_get_type(node);
    if (wrap_tables && node_type_name(node) == "table") {
      if (ev == CMARK_EVENT_ENTER) {
        if (table_depth++ == 0) changes.push_back({node, Change::Table});
      } else {
        --table_depth;
      }
      continue;
    }
    if (ev != CMARK_EVENT_ENTER) continue;
    std::string_view type_name = node_type_name(node);
    if (type == CMARK_NODE_IMAGE || type == CMARK_NODE_FOOTNOTE_REFERENCE || type == CMARK_NODE_FOOTNOTE_DEFINITION ||
        type_name == "tasklist") {
      result.untrusted_markup = true;  // the sanitiser shapes these (remote images, ids, inputs)
    }
    if (type == CMARK_NODE_LINK) {
      const char* url = cmark_node_get_url(node);
      if (url && !is_allowed_url(url, UrlUse::Link)) cmark_node_set_url(node, "");
    }
    if (type == CMARK_NODE_CODE_BLOCK) {
      changes.push_back({node, Change::CodeBlock});
    } else if (type == CMARK_NODE_HTML_BLOCK || type == CMARK_NODE_HTML_INLINE) {
      // Raw HTML in a table cell is shown as text as it is anywhere else: kept,
      // it could pass for the renderer's own markup (an action button, a code
      // block's id and copy text).
      changes.push_back({node, type == CMARK_NODE_HTML_BLOCK ? Change::HtmlBlock : Change::HtmlInline});
    }
  }
  cmark_iter_free(iter);
  // A table is written once what its cells hold has been rewritten.
  std::stable_partition(changes.begin(), changes.end(), [](const Change& c) { return c.kind != Change::Table; });

  for (const auto& change : changes) {
    cmark_node* node = change.node;
    switch (change.kind) {
      case Change::CodeBlock: {
        const char* literal = cmark_node_get_literal(node);
        std::string_view code = literal ? literal : "";
        std::string info;
        int fence_length = 0, fence_offset = 0;
        char fence_char = 0;
        if (cmark_node_get_fenced(node, &fence_length, &fence_offset, &fence_char)) {
          const char* raw_info = cmark_node_get_fence_info(node);
          info = raw_info ? raw_info : "";
        }
        auto html = code_block_html(code, info, ctx);
        if (!html) return std::unexpected(html.error());
        cmark_node* replacement = cmark_node_new(CMARK_NODE_HTML_BLOCK);
        cmark_node_set_literal(replacement, html->c_str());
        cmark_node_replace(node, replacement);
        cmark_node_free(node);
        break;
      }
      case Change::HtmlBlock:
      case Change::HtmlInline: {
        const char* literal = cmark_node_get_literal(node);
        std::string_view raw = literal ? literal : "";
        if (is_line_break_html(util::trim_unicode(raw)) || is_keepable_katex_html(raw)) {
          result.untrusted_markup = true;
          break;
        }
        if (change.kind == Change::HtmlBlock) {
          cmark_node_set_literal(node, escape_html_text(raw).c_str());
        } else {
          // Shown as text; a tag written over lines keeps its line breaks,
          // as prose (and the tag escaped before parsing) does.
          for (std::string_view rest = raw;;) {
            const std::size_t nl = rest.find('\n');
            cmark_node* text = cmark_node_new(CMARK_NODE_TEXT);
            cmark_node_set_literal(text, std::string(rest.substr(0, nl)).c_str());
            cmark_node_insert_before(node, text);
            if (nl == std::string_view::npos) break;
            cmark_node_insert_before(node, cmark_node_new(CMARK_NODE_SOFTBREAK));
            rest.remove_prefix(nl + 1);
          }
          cmark_node_free(node);
        }
        break;
      }
      case Change::Table: {
        std::string table = doc.render_html(node);
        while (!table.empty() && table.back() == '\n') table.pop_back();
        // The copy text is what the page shows, cleaned as the table is.
        const std::string shown = ctx.latex_placeholders ? restore_placeholders(table, *ctx.latex_placeholders) : table;
        table = insert_data_raw(table, "<table", sanitize_rendered_html(shown));
        std::string wrapped = "<div class=\"table-wrapper\">\n  \n  " + table + "\n</div>";
        cmark_node* replacement = cmark_node_new(CMARK_NODE_HTML_BLOCK);
        cmark_node_set_literal(replacement, wrapped.c_str());
        cmark_node_replace(node, replacement);
        cmark_node_free(node);
        break;
      }
    }
  }
  return result;
}

std::expected<std::string, MarkdownError> render_markdown_segment(std::string_view text, RenderContext ctx,
                                                                  bool wrap_tables) {
  LatexSegments latex;
  std::optional<ParsedMarkdown> parsed;
  auto parse = [&](const std::vector<std::size_t>& kept_as_written) {
    latex = find_latex_segments(text, *ctx.latex_cache, kept_as_written);
    if (ctx.parser_options & PARSE_FOOTNOTES) latex.text = with_footnote_stand_ins(latex.text, ctx.notes);
    // Before the segment's own: where a label is defined twice the first counts.
    if (ctx.link_definitions && !ctx.link_definitions->empty()) latex.text.insert(0, *ctx.link_definitions + "\n");
    parsed.emplace(latex.text, ctx.parser_options);
  };
  parse({});
  if (!latex.placeholders.empty()) {
    if (auto misplaced = placeholders_in_attributes(parsed->root(), latex.placeholders.size()); !misplaced.empty()) {
      parse(misplaced);
    }
  }
  ParsedMarkdown& doc = *parsed;
  ctx.latex_placeholders = &latex.placeholders;
  std::vector<cmark_node*> stand_ins = drop_footnote_stand_ins(doc.root());
  auto processed = post_process_html(doc, ctx, wrap_tables);
  if (!processed) {
    for (cmark_node* node : stand_ins) cmark_node_free(node);
    return std::unexpected(processed.error());
  }
  std::string html = doc.render_html(doc.root());
  for (cmark_node* node : stand_ins) cmark_node_free(node);
  // A segment that kept no raw HTML, has no image, footnote, task box or
  // LaTeX element holds only the parser's escaped output and markup of our
  // own, with link addresses already checked: the sanitiser would give it
  // back unchanged in meaning, so it is skipped. Anything else passes it.
  if (!processed->untrusted_markup && latex.placeholders.empty()) return with_safe_links(std::move(html));
  html = restore_placeholders(html, latex.placeholders);
  return sanitize_rendered_html(html);
}

}  // namespace zarvo::commands::renderer
