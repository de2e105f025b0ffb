#include "commands/renderer/markdown_parse.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "commands/renderer/latex.h"

namespace zarvo::commands::renderer {

namespace {

// The parser marks the characters that start an extension's inline (a
// strikethrough's tildes, a table's bars) in one table of the process as it
// begins a document's inlines, and clears them when it is done: a parse
// finishing on another thread meanwhile would leave "~~x~~" plain text. The
// library does both through its exported function, which this program's own
// definition below stands in for: it marks them and never clears them, since
// every parser here attaches the same extensions. Where the library's calls do
// not reach it (as the probe in `ensure_extensions` sees), inline parsing
// runs one at a time instead.
using ManageSpecialCharacters = void (*)(cmark_parser*, int);
std::atomic<bool> special_characters_kept{false};

std::mutex& inline_parse_mutex() {
  static std::mutex mutex;
  return mutex;
}

void ensure_extensions() {
  static std::once_flag once;
  std::call_once(once, [] {
    cmark_gfm_core_extensions_ensure_registered();
    cmark_parser* probe = cmark_parser_new(CMARK_OPT_DEFAULT);
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension("strikethrough")) {
      cmark_parser_attach_syntax_extension(probe, ext);
    }
    cmark_parser_feed(probe, "~~x~~", 5);
    cmark_node* root = cmark_parser_finish(probe);
    cmark_node_free(root);
    cmark_parser_free(probe);
  });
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
  // Finishing parses the inlines (see `special_characters_kept`).
  if (special_characters_kept.load(std::memory_order_relaxed)) {
    root_ = cmark_parser_finish(parser_);
  } else {
    std::lock_guard lock(inline_parse_mutex());
    root_ = cmark_parser_finish(parser_);
  }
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

std::vector<std::size_t> placeholders_in_attributes(cmark_node* root, std::size_t count) {
  std::vector<std::size_t> found;
  auto look = [&](const char* text) {
    if (!text) return;
    const std::string_view s(text);
    for (std::size_t at = 0; (at = s.find(LATEX_PLACEHOLDER_PREFIX, at)) != std::string_view::npos;) {
      auto placeholder = placeholder_at(s, at, count);
      if (placeholder) found.push_back(placeholder->first);
      at += placeholder ? placeholder->second : LATEX_PLACEHOLDER_PREFIX.size();
    }
  };
  cmark_iter* iter = cmark_iter_new(root);
  std::size_t images = 0;  // open around the node: its text is a description
  for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(iter);
    const cmark_node_type type = cmark_node_get_type(node);
    if (type == CMARK_NODE_LINK || type == CMARK_NODE_IMAGE) {
      if (ev == CMARK_EVENT_EXIT) {
        if (type == CMARK_NODE_IMAGE) --images;
        continue;
      }
      look(cmark_node_get_url(node));
      look(cmark_node_get_title(node));
      if (type == CMARK_NODE_IMAGE) ++images;
    } else if (images > 0 && ev == CMARK_EVENT_ENTER) {
      look(cmark_node_get_literal(node));
    }
  }
  cmark_iter_free(iter);
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

}  // namespace zarvo::commands::renderer

extern "C" void cmark_manage_extensions_special_characters(cmark_parser* parser, int add) {
  using namespace zarvo::commands::renderer;
  static const auto library =
      reinterpret_cast<ManageSpecialCharacters>(dlsym(RTLD_NEXT, "cmark_manage_extensions_special_characters"));
  if (!library) return;  // not linked to the library, so never called by it
  if (add) {
    library(parser, 1);
    special_characters_kept.store(true, std::memory_order_relaxed);
  }
}
