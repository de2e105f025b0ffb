#include "commands/renderer/html_to_markdown.h"

#include "commands/renderer/gumbo_document.h"
#include "commands/renderer/html_text.h"

#include <algorithm>
#include <string>
#include <vector>

namespace zarvo::commands::renderer {

namespace {

constexpr char CELL_END = '\x1f';
constexpr char CAPTION_MARK = '\x1e';  // begins the line of a table's caption
// Lists and quotes nested deeper than this are written as the text of the
// item or the block that holds them: every level indents (or marks) all the
// lines inside it, so their markdown grows as depth times lines, far past
// anything a reader nests.
constexpr int MAX_INDENT_NESTING = 64;

std::string tag_name(const GumboElement& element) {
  if (element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(element.tag);
  GumboStringPiece piece = element.original_tag;
  gumbo_tag_from_original_text(&piece);
  return ascii_lower(std::string_view(piece.data ? piece.data : "", piece.data ? piece.length : 0));
}

std::string attribute(const GumboElement& element, const char* name) {
  const GumboAttribute* attr = gumbo_get_attribute(&element.attributes, name);
  return attr ? attr->value : "";
}

bool is_block(std::string_view name) {
  static const std::vector<std::string_view> blocks = {
      "p", "div", "section", "article", "header", "footer", "nav", "aside", "main", "figure", "figcaption",
      "h1", "h2", "h3", "h4", "h5", "h6", "pre", "blockquote", "ul", "ol", "li", "table", "hr", "dl", "dt", "dd",
      "details", "summary", "form", "fieldset", "address"};
  return std::find(blocks.begin(), blocks.end(), name) != blocks.end();
}

// Whether text appended to `out` would begin a line of the markdown.
// Read from the end: a long line of many text nodes is not read again for each.
bool at_line_start(const std::string& out) {
  for (std::size_t i = out.size(); i > 0; --i) {
    if (out[i - 1] == '\n') return true;
    if (out[i - 1] != ' ') return false;
  }
  return true;
}

// Text outside pre: runs of white space become one space and markdown's own
// characters are escaped, so the text reads back as the same text: inline
// markers anywhere (strike-through's "~" too), "<" and "&" (a tag or an entity otherwise), and what
// would open a block at the start of a line (a heading, a list item, a quote).
// `dollars_pair`: whether the document holds two dollar signs or more.
void append_text(std::string& out, std::string_view text, bool dollars_pair) {
  bool line_start = at_line_start(out);  // white space collapses to spaces, so only the first word can start a line
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f') {
      // White space between blocks (a page's line breaks between list items)
      // starts no line: a space there would shift the next line's indent.
      if (!out.empty() && (out.back() == ' ' || out.back() == '\n')) continue;
      out += ' ';
      continue;
    }
    if (line_start) {
      line_start = false;
      // "-" also before another "-": a line of them is a rule or a heading's underline.
      if (c == '#' || c == '>' || c == '=' ||
          ((c == '-' || c == '+') && (i + 1 == text.size() || text[i + 1] == ' ' || (c == '-' && text[i + 1] == '-')))) {
        out += '\\';
      } else if (c >= '0' && c <= '9') {
        std::size_t end = i;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        if (end < text.size() && (text[end] == '.' || text[end] == ')')) {
          out.append(text.substr(i, end - i));
          out += '\\';
          out += text[end];
          i = end;
          continue;
        }
      }
    }
    // Brackets, and a backslash before a parenthesis, as characters: "\[",
    // "\]", "\(" and "\)" open and close math wherever they stand.
    if (c == '[' || c == ']' || (c == '\\' && i + 1 < text.size() && (text[i + 1] == '(' || text[i + 1] == ')'))) {
      out += c == '[' ? "&#91;" : c == ']' ? "&#93;" : "&#92;";
      continue;
    }
    if (c == '$' && dollars_pair) {
      out += "&#36;";
      continue;
    }
    // "~" strikes text through in pairs and opens a fence in threes.
    if (c == '\\' || c == '*' || c == '_' || c == '`' || c == '~' || c == '<' || c == '&') {
      out += '\\';
    }
    out += c;
  }
}

// The language of a code block: a "language-" or "lang-" class of the pre
// element or of its code element.
std::string code_language(const GumboNode* pre) {
  auto from_class = [](const GumboElement& element) -> std::string {
    std::string classes = attribute(element, "class");
    std::size_t at = 0;
    while (at < classes.size()) {
      std::size_t end = classes.find(' ', at);
      if (end == std::string::npos) end = classes.size();
      std::string_view word = std::string_view(classes).substr(at, end - at);
      for (std::string_view prefix : {"language-", "lang-"}) {
        if (word.starts_with(prefix) && word.size() > prefix.size()) {
          std::string_view name = word.substr(prefix.size());
          // A fence's info string ends at white space and may hold no backtick.
          if (name.find('`') == std::string_view::npos) return std::string(name);
        }
      }
      at = end + 1;
    }
    return {};
  };
  std::string language = from_class(pre->v.element);
  const GumboVector& children = pre->v.element.children;
  for (unsigned i = 0; i < children.length && language.empty(); ++i) {
    const auto* child = static_cast<const GumboNode*>(children.data[i]);
    if (child->type == GUMBO_NODE_ELEMENT && child->v.element.tag == GUMBO_TAG_CODE) {
      language = from_class(child->v.element);
    }
  }
  return language;
}

std::string trim(std::string_view s) {
  std::size_t b = s.find_first_not_of(" \n\t");
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(" \n\t");
  return std::string(s.substr(b, e - b + 1));
}

std::string prefix_lines(std::string_view text, std::string_view first, std::string_view rest) {
  std::string out;
  bool at_start = true;
  bool first_line = true;
  for (char c : text) {
    if (at_start) {
      out += first_line ? first : rest;
      at_start = false;
      first_line = false;
    }
    out += c;
    if (c == '\n') at_start = true;
  }
  if (first_line) out += first;
  return out;
}

// A link's or an image's address as markdown reads it back: in angle
// brackets where it holds white space, angle brackets or parentheses that
// do not pair up; backslashes escaped, and angle brackets inside them.
std::string link_destination(std::string_view href) {
  std::string clean;
  for (char c : href) {
    if (c != '\n' && c != '\r') clean += c == '\t' ? ' ' : c;  // as a browser reads the attribute
  }
  int depth = 0;
  bool paired = true;
  for (char c : clean) {
    if (c == '(') ++depth;
    if (c == ')' && --depth < 0) paired = false;
  }
  paired = paired && depth == 0;
  const bool angle = !paired || clean.find_first_of(" <>") != std::string::npos;
  std::string out = angle ? "<" : "";
  for (char c : clean) {
    if (c == '\\' || (angle && (c == '<' || c == '>'))) out += '\\';
    out += c;
  }
  return angle ? out + ">" : out;
}

// A link's or an image's title, in double quotes.
std::string link_title(std::string_view title) {
  if (title.empty()) return {};
  std::string out = " \"";
  for (char c : title) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Runs of white space (line breaks and cell ends too) as one space.
std::string one_line(std::string_view text) {
  std::string out;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == CELL_END;
    if (!space) out += c;
    else if (!out.empty() && out.back() != ' ') out += ' ';
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// `written`, the markup of an element whose text is `text`, with a space
// before and after it where the text begins or ends with white space: that
// goes outside the markers, where it still parts the words around.
std::string spaced(std::string_view text, const std::string& written) {
  const bool lead = !text.empty() && (text.front() == ' ' || text.front() == '\n');
  const bool trail = !text.empty() && (text.back() == ' ' || text.back() == '\n');
  return (lead ? " " : "") + written + (trail ? " " : "");
}

// Inline markup around an element's text.
std::string around(std::string_view text, std::string_view marker) {
  const std::string inner = trim(text);
  if (inner.empty()) return text.empty() ? std::string() : " ";
  return spaced(text, std::string(marker) + inner + std::string(marker));
}

std::string block(std::string_view body) { return "\n\n" + std::string(body) + "\n\n"; }

std::string table_markdown(std::string_view rows_text) {
  std::vector<std::vector<std::string>> rows;
  std::string caption;
  std::size_t columns = 0;
  for (std::size_t row_start = 0; row_start < rows_text.size();) {
    std::size_t nl = rows_text.find('\n', row_start);
    if (nl == std::string_view::npos) nl = rows_text.size();
    std::string_view row = rows_text.substr(row_start, nl - row_start);
    row_start = nl + 1;
    if (row.starts_with(CAPTION_MARK)) {
      caption = trim(row.substr(1));
      continue;
    }
    if (row.find(CELL_END) == std::string_view::npos) continue;
    std::vector<std::string> cells;
    for (std::size_t c = 0; c < row.size();) {
      std::size_t end = row.find(CELL_END, c);
      if (end == std::string_view::npos) break;
      cells.push_back(trim(row.substr(c, end - c)));
      c = end + 1;
    }
    columns = std::max(columns, cells.size());
    rows.push_back(std::move(cells));
  }
  // The first row heads as many columns as the widest row has: the parser
  // drops the cells of a row past its head's.
  std::string out;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    rows[r].resize(columns);
    out += "|";
    for (const auto& cell : rows[r]) out += " " + cell + " |";
    out += "\n";
    if (r == 0) {
      out += "|";
      for (std::size_t i = 0; i < columns; ++i) out += " --- |";
      out += "\n";
    }
  }
  return block((caption.empty() ? "" : caption + "\n\n") + trim(out));
}

struct Frame {
  const GumboNode* node;
  unsigned next = 0;
  std::string name;
  std::string out;
  int list_index = 0;  // for ol: the number of the next item
  bool code_span = false;  // a code element outside pre, whose text is written as it stands
};

// A code span around `text`: a run of backticks longer than any inside it,
// and a space inside each end where the text would otherwise lose or merge one.
std::string code_span(std::string_view text) {
  std::size_t longest = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '`') {
      ++i;
      continue;
    }
    std::size_t run = 0;
    while (i < text.size() && text[i] == '`') ++run, ++i;
    longest = std::max(longest, run);
  }
  const std::string fence(longest + 1, '`');
  const bool all_spaces = text.find_first_not_of(' ') == std::string_view::npos;
  const bool pad = !text.empty() && !all_spaces &&
                   (text.front() == '`' || text.back() == '`' || (text.front() == ' ' && text.back() == ' '));
  const std::string space = pad ? " " : "";
  return fence + space + std::string(text) + space + fence;
}

std::string tidy(std::string_view text);

// How many of the elements that change how their content is written are
// open around the one being finished (itself included), and what holds for
// the whole document.
struct Open {
  int pre = 0;
  int code = 0;  // code elements outside pre
  int link = 0;
  int cell = 0;  // table cells
  // Bold, italic and struck text: inside one of a kind, another adds
  // nothing the reader sees, and its markers would double the run
  // ("****", "~~~~"), which reads as no markup at all.
  int bold = 0;
  int italic = 0;
  int struck = 0;
  // Two dollar signs may enclose math, also when they lie in text apart
  // (around a link, in two items of a paragraph); a document with fewer
  // keeps an amount's sign as written.
  bool dollars_pair = false;
};

// Counts `f` among the open elements (`step` 1) as it opens, or no longer
// (`step` -1) once it is finished.
void count_open(Open& open, const Frame& f, int step) {
  const std::string& n = f.name;
  if (n == "pre") open.pre += step;
  if (n == "a") open.link += step;
  if (n == "td" || n == "th") open.cell += step;
  if (n == "strong" || n == "b") open.bold += step;
  if (n == "em" || n == "i") open.italic += step;
  if (n == "del" || n == "s" || n == "strike") open.struck += step;
  if (f.code_span) open.code += step;
}

std::string finish(const Frame& f, const Frame* parent, const Open& open) {
  const std::string& n = f.name;
  const GumboElement& el = f.node->v.element;
  if (open.pre > 0 && n != "pre") return n == "br" ? "\n" : f.out;
  // Inside a code span markup is text: only the text is kept.
  if (open.code > (f.code_span ? 1 : 0)) return n == "br" ? " " : f.out;
  // A link's text is one line: blocks inside it (a card's heading and
  // paragraph) are their text.
  if (open.link > (n == "a" ? 1 : 0) && (is_block(n) || n == "br")) return " " + one_line(f.out) + " ";
  if (n == "script" || n == "style" || n == "head" || n == "template" || n == "noscript" || n == "title") return {};
  if (n.size() == 2 && n[0] == 'h' && n[1] >= '1' && n[1] <= '6') {
    std::string text = trim(f.out);
    // A cell holds one line of inline text, where "#" would show as written.
    if (open.cell > 0) return " " + one_line(text) + " ";
    // A run of "#" that ends the line would close the heading and be dropped.
    if (text.ends_with('#') && !text.ends_with("\\#")) text.insert(text.size() - 1, 1, '\\');
    return block(std::string(static_cast<std::size_t>(n[1] - '0'), '#') + " " + text);
  }
  if (n == "p") return block(trim(f.out));
  if (n == "br") return "  \n";
  if (n == "hr") return block("---");
  if (n == "strong" || n == "b") return open.bold > 1 ? f.out : around(f.out, "**");
  if (n == "em" || n == "i") return open.italic > 1 ? f.out : around(f.out, "*");
  if (n == "del" || n == "s" || n == "strike") return open.struck > 1 ? f.out : around(f.out, "~~");
  if (n == "code") return f.out.empty() ? std::string() : code_span(f.out);
  if (n == "pre") {
    std::string code = f.out;
    while (!code.empty() && code.back() == '\n') code.pop_back();
    // In a cell, whose text is one line, a fence is no block but its
    // backticks, and a renderer that opens a block at them breaks the
    // table: the code goes in a span, its line breaks as spaces.
    if (open.cell > 0) {
      for (char& c : code) {
        if (c == '\n' || c == '\r') c = ' ';
      }
      return code.empty() ? std::string() : " " + code_span(code) + " ";
    }
    std::string fence = code.find("```") == std::string::npos ? "```" : "~~~~";
    return block(fence + code_language(f.node) + "\n" + code + "\n" + fence);
  }
  if (n == "a") {
    std::string href = attribute(el, "href");
    std::string text = one_line(f.out);
    if (text.empty() && href.empty()) return f.out.empty() ? std::string() : " ";
    if (href.empty()) return spaced(f.out, text);
    return spaced(f.out, "[" + text + "](" + link_destination(href) + link_title(attribute(el, "title")) + ")");
  }
  // A checkbox leading an item (a task list, as pages and renderers write
  // one) keeps its state as the item's marker; elsewhere it has no text.
  if (n == "input") {
    const bool leads = parent && (parent->name == "li" || parent->name == "p") &&
                       parent->out.find_first_not_of(" \n") == std::string::npos;
    if (!leads || ascii_lower(attribute(el, "type")) != "checkbox") return {};
    return gumbo_get_attribute(&el.attributes, "checked") ? "[x] " : "[ ] ";
  }
  if (n == "img") {
    std::string alt;  // read back as text, like any other
    append_text(alt, attribute(el, "alt"), open.dollars_pair);
    return "![" + trim(alt) + "](" + link_destination(attribute(el, "src")) + link_title(attribute(el, "title")) + ")";
  }
  if (n == "blockquote") return block(prefix_lines(tidy(f.out), "> ", "> "));
  if (n == "ul" || n == "ol") {
    std::string body = trim(f.out);
    // A list inside a list item stays attached to the item's text.
    bool nested = parent && parent->name == "li";
    return nested ? "\n" + body + "\n" : block(body);
  }
  if (n == "li") {
    bool ordered = parent && parent->name == "ol";
    std::string marker = ordered ? std::to_string(parent->list_index) + ". " : "- ";
    std::string indent(marker.size(), ' ');
    std::string body = trim(f.out);
    // Blank lines inside an item shrink to one line feed so the list stays tight.
    std::string tight;
    for (char c : body) {
      if (c == '\n' && tight.size() >= 1 && tight.back() == '\n') continue;
      tight += c;
    }
    return prefix_lines(tight, marker, indent) + "\n";
  }
  if (n == "td" || n == "th") {
    std::string cell = trim(f.out);
    std::string flat;
    for (char c : cell) {
      if (c == '\n') flat += ' ';
      else if (c == '|') flat += "\\|";
      else flat += c;
    }
    return flat + CELL_END;
  }
  if (n == "tr") {
    std::string row;
    for (char c : f.out) {
      if (c != '\n') row += c;
    }
    return row + "\n";
  }
  if (n == "caption") return "\n" + std::string(1, CAPTION_MARK) + one_line(f.out) + "\n";
  if (n == "table") return table_markdown(f.out);
  if (is_block(n)) return block(f.out);
  return f.out;
}

std::string tidy(std::string_view text) {
  std::string out;
  int newlines = 0;
  for (char c : text) {
    if (c == '\n') {
      while (!out.empty() && out.back() == ' ' && !(out.size() >= 2 && out[out.size() - 2] == ' ')) out.pop_back();
      if (++newlines > 2) continue;
    } else {
      newlines = 0;
    }
    out += c;
  }
  return trim(out);
}

}  // namespace

std::string convert_html_to_markdown(std::string_view html) {
  GumboDocument doc(html, false);
  std::vector<Frame> stack;
  stack.push_back(Frame{doc.root(), 0, "html", {}, 1});
  Open open;
  open.dollars_pair = std::ranges::count(html, '$') > 1;
  int indent_depth = 0;  // lists and quotes open
  std::string result;
  while (!stack.empty()) {
    Frame& top = stack.back();
    const GumboVector& children = top.node->v.element.children;
    if (top.next >= children.length) {
      Frame* parent = stack.size() >= 2 ? &stack[stack.size() - 2] : nullptr;
      std::string converted = finish(top, parent, open);
      count_open(open, top, -1);
      if (top.name == "ul" || top.name == "ol" || top.name == "blockquote") --indent_depth;
      bool item = top.name == "li";
      stack.pop_back();
      if (stack.empty()) {
        result = std::move(converted);
      } else {
        stack.back().out += converted;
        if (item) ++stack.back().list_index;
      }
      continue;
    }
    const auto* child = static_cast<const GumboNode*>(children.data[top.next++]);
    switch (child->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        if (open.pre > 0) {
          top.out += child->v.text.text;
        } else if (open.code > 0) {
          // A code span's text as it stands; its line breaks are spaces.
          for (const char* c = child->v.text.text; *c; ++c) top.out += (*c == '\n' || *c == '\r' || *c == '\t') ? ' ' : *c;
        } else {
          append_text(top.out, child->v.text.text, open.dollars_pair);
        }
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        Frame frame{child, 0, tag_name(child->v.element), {}, 1};
        if (frame.name == "ol") {
          std::string start = attribute(child->v.element, "start");
          if (!start.empty() && start.size() < 9 && start.find_first_not_of("0123456789") == std::string::npos) {
            frame.list_index = std::stoi(start);
          }
        }
        frame.code_span = frame.name == "code" && open.pre == 0;
        if (frame.name == "ul" || frame.name == "ol" || frame.name == "li") {
          if (indent_depth >= MAX_INDENT_NESTING) {
            frame.name = "span";
            if (!top.out.empty() && top.out.back() != ' ') top.out += ' ';
          } else if (frame.name != "li") {
            ++indent_depth;
          }
        } else if (frame.name == "blockquote") {
          if (indent_depth >= MAX_INDENT_NESTING) {
            frame.name = "div";
          } else {
            ++indent_depth;
          }
        }
        count_open(open, frame, 1);
        stack.push_back(std::move(frame));
        break;
      }
      default:
        break;
    }
  }
  return tidy(result);
}

}  // namespace zarvo::commands::renderer
