#include "commands/renderer/markdown_parse.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>

#include <cstdlib>
#include <mutex>

namespace zarvo::commands::renderer {

namespace {

void ensure_extensions() {
  static std::once_flag once;
  std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
}

std::mutex& inline_parse_mutex() {
  static std::mutex mutex;
  return mutex;
}

void attach(cmark_parser* parser, const char* name) {
  if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) cmark_parser_attach_syntax_extension(parser, ext);
}

}  // namespace

ParsedMarkdown::ParsedMarkdown(std::string_view text, std::uint32_t options) {
  ensure_extensions();
  cmark_options_ = CMARK_OPT_UNSAFE | CMARK_OPT_HARDBREAKS;
  if (options & PARSE_FOOTNOTES) cmark_options_ |= CMARK_OPT_FOOTNOTES;
  parser_ = cmark_parser_new(cmark_options_);
  if (options & PARSE_TABLES) attach(parser_, "table");
  if (options & PARSE_STRIKETHROUGH) attach(parser_, "strikethrough");
  if (options & PARSE_TASKLISTS) attach(parser_, "tasklist");
  cmark_parser_feed(parser_, text.data(), text.size());
  // Finishing parses the inlines, for which the parser marks the characters
  // that start an extension's inline (a strikethrough's tildes) in one table
  // of the process, and clears them at the end: a parse finishing on another
  // thread meanwhile would leave "~~x~~" plain text. The lines were read above,
  // apart.
  std::lock_guard lock(inline_parse_mutex());
  root_ = cmark_parser_finish(parser_);
}

ParsedMarkdown::~ParsedMarkdown() {
  if (root_) cmark_node_free(root_);
  if (parser_) cmark_parser_free(parser_);
}

std::string ParsedMarkdown::render_html(cmark_node* node) const {
  char* html = cmark_render_html(node, cmark_options_, cmark_parser_get_syntax_extensions(parser_));
  std::string out(html ? html : "");
  std::free(html);
  return out;
}

std::string_view node_type_name(cmark_node* node) {
  const char* name = cmark_node_get_type_string(node);
  return name ? name : "";
}

}  // namespace zarvo::commands::renderer
