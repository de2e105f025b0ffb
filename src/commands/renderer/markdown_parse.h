#pragma once
// One markdown text parsed by cmark-gfm with the renderer's extensions.
#include <cmark-gfm.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::commands::renderer {

// The extensions switched on for parsing (the streamer's `parser_options`).
enum ParserOption : std::uint32_t {
  PARSE_TABLES = 1u << 0,
  PARSE_FOOTNOTES = 1u << 1,
  PARSE_STRIKETHROUGH = 1u << 2,
  PARSE_TASKLISTS = 1u << 3,
};
inline constexpr std::uint32_t DEFAULT_PARSER_OPTIONS = PARSE_TABLES | PARSE_FOOTNOTES | PARSE_STRIKETHROUGH | PARSE_TASKLISTS;

class ParsedMarkdown {
 public:
  ParsedMarkdown(std::string_view text, std::uint32_t options);
  ~ParsedMarkdown();
  ParsedMarkdown(const ParsedMarkdown&) = delete;
  ParsedMarkdown& operator=(const ParsedMarkdown&) = delete;

  cmark_node* root() const { return root_; }
  // The HTML of `node` and its descendants; raw HTML nodes are written as they
  // stand and soft breaks as hard breaks.
  std::string render_html(cmark_node* node) const;

 private:
  cmark_parser* parser_ = nullptr;
  cmark_node* root_ = nullptr;
  int cmark_options_ = 0;
};

// The type name of a node as cmark-gfm gives it ("table", "strikethrough"...).
std::string_view node_type_name(cmark_node* node);

// The numbers (sorted, below `count`) of the LaTeX placeholders that the
// parse put where the HTML writer makes an attribute of the text: a link's or
// an image's address or title, an image's description. No element can stand
// there, so those expressions are to stay as written.
std::vector<std::size_t> placeholders_in_attributes(cmark_node* root, std::size_t count);

}  // namespace zarvo::commands::renderer
