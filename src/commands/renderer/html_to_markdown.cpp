#include "commands/renderer/html_to_markdown.h"

#include "commands/renderer/gumbo_document.h"
#include "commands/renderer/html_text.h"
#include "util/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>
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
  // With nothing between the parentheses, a title after it would be read as
  // the address.
  if (clean.empty()) return "<>";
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

// Bold, italic and struck text. Whether a marker opens or closes depends on
// the characters beside it, and the one after an element comes from the
// element that follows: each end of a run is written as a placeholder byte
// and settled once the text around it is whole (`settle_markers`). The
// bytes occur in no UTF-8, and the parser gives the page's text and
// attributes as UTF-8 only (it replaces what is not), so no text is taken
// for a marker.
enum Emphasis { BOLD, ITALIC, STRUCK };
constexpr char OPEN_MARK[] = {'\xF8', '\xF9', '\xFA'};
constexpr char CLOSE_MARK[] = {'\xFB', '\xFC', '\xFD'};
constexpr std::string_view MARKS = "\xF8\xF9\xFA\xFB\xFC\xFD";
// Before a link's "[", where a "!" of the text before it (which may come
// from another element, or meet it once markers around the link are dropped)
// would make the link an image; settled with the markers.
constexpr char LINK_MARK = '\xFE';
// The markers a kind is written with, in the order tried; the empty one
// writes the text alone. "_" opens and closes in fewer places than "*", but
// it stays apart from an asterisk beside it ("*a*_(b)_" where "*a***(b)**"
// would not open the bold).
constexpr std::string_view FORMS[][3] = {{"**", "__", ""}, {"*", "_", ""}, {"~~", "", ""}};

// Inline markup of `kind` around an element's text.
std::string around(std::string_view text, Emphasis kind) {
  const std::string inner = trim(text);
  if (inner.empty()) return text.empty() ? std::string() : " ";
  // Blocks inside (paragraphs, a heading, a list) would put the markers on
  // lines of their own or before a heading's "#", where they show as text:
  // only one paragraph has them around its text.
  if (inner.find("\n\n") != std::string::npos) return std::string(text);
  if (text.starts_with("\n\n")) {
    const std::size_t digits = inner.find_first_not_of("0123456789");
    const bool block_mark = std::string_view("#>-+*|`~").find(inner[0]) != std::string_view::npos ||
                            (digits > 0 && digits < inner.size() && (inner[digits] == '.' || inner[digits] == ')'));
    return block_mark ? std::string(text) : "\n\n" + (OPEN_MARK[kind] + inner + CLOSE_MARK[kind]) + "\n\n";
  }
  return spaced(text, OPEN_MARK[kind] + inner + CLOSE_MARK[kind]);
}

// A character beside a marker as the delimiter rules of markdown read it;
// the start and the end of the text are white space.
enum class Beside { SPACE, PUNCTUATION, OTHER };

Beside beside(char32_t c) {
  // The reader's white space is the space separators with tab, line feed,
  // form feed and carriage return (the other line and paragraph separators
  // count as letters); its punctuation is ASCII's, symbols included, and
  // Unicode's punctuation categories.
  if (util::is_unicode_whitespace(c) && c != 0x0B && c != 0x85 && c != 0x2028 && c != 0x2029) return Beside::SPACE;
  const bool punctuation = c < 0x80 ? std::ispunct(static_cast<int>(c)) != 0 : u_ispunct(static_cast<UChar32>(c));
  return punctuation ? Beside::PUNCTUATION : Beside::OTHER;
}

// A run of one marker character as the reader takes it: its length and
// whether it can open or close emphasis.
struct Delimiters {
  char c;
  std::size_t length;
  bool can_open, can_close;
};

Delimiters delimiters(char c, std::size_t length, Beside before, Beside after) {
  const bool left = after != Beside::SPACE && (after != Beside::PUNCTUATION || before != Beside::OTHER);
  const bool right = before != Beside::SPACE && (before != Beside::PUNCTUATION || after != Beside::OTHER);
  if (c != '_') return {c, length, left, right};
  // "_" takes part in no word: it opens or closes inside one only beside punctuation.
  return {c, length, left && (!right || before == Beside::PUNCTUATION),
          right && (!left || after == Beside::PUNCTUATION)};
}

// Whether the reader may pair `opener` with `closer`: not when one of them
// could both open and close and their lengths add up to a multiple of three,
// unless both lengths are ("*a**b*" is one emphasis around "a**b").
bool may_pair(const Delimiters& opener, const Delimiters& closer) {
  if (!opener.can_close && !closer.can_open) return true;
  return (opener.length + closer.length) % 3 != 0 || (opener.length % 3 == 0 && closer.length % 3 == 0);
}

// The bold, italic and struck runs of a text written with placeholders
// (`around`), and the markers each is to be written with.
class EmphasisRuns {
 public:
  explicit EmphasisRuns(std::string_view text);
  // Gives each run the first of its kind's markers that the reader pairs
  // as meant, given the characters beside them (the markers of other runs
  // there included), or none.
  void settle();
  std::string written() const;

 private:
  static constexpr std::size_t NONE = std::string::npos;
  struct Mark {
    std::size_t at;  // placed before plain_[at]
    std::size_t run;
    bool open;
  };
  struct Run {
    Emphasis kind;
    std::size_t parent;  // the run it lies in, or NONE
    std::size_t open_mark, close_mark = NONE;
    int form = 0;
  };

  std::string_view form(std::size_t m) const { return FORMS[runs_[marks_[m].run].kind][runs_[marks_[m].run].form]; }
  std::pair<std::size_t, std::size_t> place(std::size_t m) const;
  Beside text_beside(std::size_t at, bool after, bool past_tildes) const;
  Delimiters delimiters_of(std::size_t m) const;
  bool one_delimiter_run(std::size_t a, std::size_t b) const;
  bool pairs(const Run& run) const;

  std::string plain_;  // the text without its placeholders
  std::vector<Mark> marks_;
  std::vector<Run> runs_;
};

EmphasisRuns::EmphasisRuns(std::string_view text) {
  std::vector<std::size_t> open_runs;
  for (char c : text) {
    const std::size_t code = MARKS.find(c);
    if (code == std::string_view::npos) {
      plain_ += c;
    } else if (code < 3) {
      const auto kind = static_cast<Emphasis>(code);
      // Touching runs of one kind ("*a**b*") would read as other markup:
      // the run that just closed here goes on.
      if (!marks_.empty() && !marks_.back().open && marks_.back().at == plain_.size() &&
          runs_[marks_.back().run].kind == kind) {
        open_runs.push_back(marks_.back().run);
        marks_.pop_back();
        continue;
      }
      runs_.push_back(Run{kind, open_runs.empty() ? NONE : open_runs.back(), marks_.size()});
      open_runs.push_back(runs_.size() - 1);
      marks_.push_back(Mark{plain_.size(), runs_.size() - 1, true});
    } else if (!open_runs.empty()) {
      runs_[open_runs.back()].close_mark = marks_.size();
      marks_.push_back(Mark{plain_.size(), open_runs.back(), false});
      open_runs.pop_back();
    }
  }
  for (Run& run : runs_) {
    if (run.close_mark == NONE) run.form = 2;
  }
}

// The marks at the place of mark `m`: [first, last].
std::pair<std::size_t, std::size_t> EmphasisRuns::place(std::size_t m) const {
  std::size_t first = m, last = m;
  while (first > 0 && marks_[first - 1].at == marks_[m].at) --first;
  while (last + 1 < marks_.size() && marks_[last + 1].at == marks_[m].at) ++last;
  return {first, last};
}

// The character of the text before or after the marks at `at`. Beside an
// asterisk or an underscore the reader looks past tildes (it skips the
// characters of strike-through there); a link's mark writes nothing.
Beside EmphasisRuns::text_beside(std::size_t at, bool after, bool past_tildes) const {
  const auto* bytes = reinterpret_cast<const uint8_t*>(plain_.data());
  const auto size = static_cast<int32_t>(plain_.size());
  auto i = static_cast<int32_t>(at);
  auto skipped = [&](char c) { return c == LINK_MARK || (past_tildes && c == '~'); };
  while ((after ? i < size : i > 0) && skipped(plain_[after ? i : i - 1])) i += after ? 1 : -1;
  if (after ? i == size : i == 0) return Beside::SPACE;
  UChar32 c = 0;
  if (after) {
    U8_NEXT_OR_FFFD(bytes, i, size, c);
  } else {
    U8_PREV_OR_FFFD(bytes, 0, i, c);
  }
  return beside(static_cast<char32_t>(c));
}

// The delimiter run of mark `m`: the marks next to it at its place that
// write its character (one that writes nothing is not there), with what the
// reader finds beside them; another run's marker there is punctuation.
Delimiters EmphasisRuns::delimiters_of(std::size_t m) const {
  const char c = form(m)[0];
  const bool past_tildes = c != '~';
  const auto [first, last] = place(m);
  std::size_t length = form(m).size();
  auto look = [&](int step) -> std::optional<Beside> {
    bool in_run = true;
    for (std::size_t j = m; step < 0 ? j > first : j < last;) {
      j += step;
      const std::string_view f = form(j);
      if (f.empty()) continue;
      if (in_run && f[0] == c) {
        length += f.size();
        continue;
      }
      in_run = false;
      if (!(past_tildes && f[0] == '~')) return Beside::PUNCTUATION;
    }
    return std::nullopt;
  };
  const auto before = look(-1), after = look(1);
  return delimiters(c, length, before.value_or(text_beside(marks_[m].at, false, past_tildes)),
                    after.value_or(text_beside(marks_[m].at, true, past_tildes)));
}

// Whether marks `a` and `b` (after `a`) write one delimiter run.
bool EmphasisRuns::one_delimiter_run(std::size_t a, std::size_t b) const {
  if (marks_[a].at != marks_[b].at) return false;
  for (std::size_t j = a + 1; j < b; ++j) {
    if (!form(j).empty() && form(j)[0] != form(a)[0]) return false;
  }
  return true;
}

bool EmphasisRuns::pairs(const Run& run) const {
  const Delimiters opener = delimiters_of(run.open_mark), closer = delimiters_of(run.close_mark);
  if (!opener.can_open || !closer.can_close || !may_pair(opener, closer)) return false;
  // An opener that can also close first closes what is open before it: a
  // run around it of the same character that it may pair with ("***a** b**c***"
  // would end the italic at "c").
  if (!opener.can_close) return true;
  for (std::size_t a = run.parent; a != NONE; a = runs_[a].parent) {
    const std::size_t m = runs_[a].open_mark;
    if (form(m).empty() || form(m)[0] != opener.c || one_delimiter_run(m, run.open_mark)) continue;
    if (may_pair(delimiters_of(m), opener)) return false;
  }
  return true;
}

void EmphasisRuns::settle() {
  // A run that changes its markers changes what the runs at its two places
  // see, and what the runs inside those meet around them: they are checked
  // again. A run only moves on through its forms, so this ends; runs nest no
  // deeper than their three kinds and a place holds a few marks, so each run
  // is checked a few times only.
  std::vector<std::size_t> pending(runs_.size());
  for (std::size_t r = 0; r < runs_.size(); ++r) pending[r] = runs_.size() - 1 - r;
  std::vector<bool> queued(runs_.size(), true);
  while (!pending.empty()) {
    Run& run = runs_[pending.back()];
    queued[pending.back()] = false;
    pending.pop_back();
    if (FORMS[run.kind][run.form].empty() || pairs(run)) continue;
    ++run.form;
    for (std::size_t m : {run.open_mark, run.close_mark}) {
      const auto [first, last] = place(m);
      for (std::size_t j = first; j <= last; ++j) {
        const Run& near = runs_[marks_[j].run];
        for (std::size_t k = near.open_mark; k <= std::min(near.close_mark, marks_.size() - 1); ++k) {
          if (!queued[marks_[k].run]) {
            queued[marks_[k].run] = true;
            pending.push_back(marks_[k].run);
          }
        }
      }
    }
  }
}

std::string EmphasisRuns::written() const {
  std::string out;
  out.reserve(plain_.size() + marks_.size() * 2);
  std::size_t m = 0;
  for (std::size_t i = 0; i <= plain_.size(); ++i) {
    for (; m < marks_.size() && marks_[m].at == i; ++m) out += form(m);
    if (i < plain_.size()) out += plain_[i];
  }
  return out;
}

// `text` with the placeholders of `around` written as markers that pair up
// where they stand, a "!" before a link escaped (unless it already is), and a
// backslash before one written as a reference.
std::string settle_markers(std::string_view text) {
  std::string written(text);
  if (text.find_first_of(MARKS) != std::string_view::npos) {
    EmphasisRuns runs(text);
    runs.settle();
    written = runs.written();
  }
  if (written.find(LINK_MARK) == std::string::npos) return written;
  std::string out;
  out.reserve(written.size() + 8);
  for (char c : written) {
    if (c != LINK_MARK) {
      out += c;
      continue;
    }
    const std::size_t bang = out.size() - (out.ends_with('!') ? 1 : 0);
    std::size_t backslashes = 0;
    while (backslashes < bang && out[bang - 1 - backslashes] == '\\') ++backslashes;
    if (bang < out.size() && backslashes % 2 == 0) out.insert(bang, 1, '\\');
    // A backslash of the text right before the "[": LaTeX knows no escapes,
    // and "\\[" would open a display formula there.
    if (bang == out.size() && backslashes >= 2 && backslashes % 2 == 0) {
      out.resize(out.size() - 2);
      out += "&#92;";
    }
  }
  return out;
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
  // The text of a code span that ends `out` but is not written into it yet:
  // two spans side by side would read as one run of backticks between two
  // texts, so one right after another is written as one span with it, once
  // something else comes (`write_pending_code`).
  std::optional<std::string> pending_code{};
};

// The longest run of backticks in `text`.
std::size_t longest_backtick_run(std::string_view text) {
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
  return longest;
}

// A code span around `text`: a run of backticks longer than any inside it,
// and a space inside each end where the text would otherwise lose or merge one.
std::string code_span(std::string_view text) {
  const std::string fence(longest_backtick_run(text) + 1, '`');
  const bool all_spaces = text.find_first_not_of(' ') == std::string_view::npos;
  const bool pad = !text.empty() && !all_spaces &&
                   (text.front() == '`' || text.back() == '`' || (text.front() == ' ' && text.back() == ' '));
  const std::string space = pad ? " " : "";
  return fence + space + std::string(text) + space + fence;
}

void write_pending_code(Frame& frame) {
  if (!frame.pending_code) return;
  frame.out += code_span(*frame.pending_code);
  frame.pending_code.reset();
}

std::string tidy(std::string_view text);

// The fence a line of markdown opens or closes a code block with, past its
// indentation: a run of three backticks or more (with no backtick after it,
// which a code span's run would have) or "~~~~", as this converter writes
// them; else empty.
std::string_view fence_of(std::string_view line) {
  const std::size_t at = line.find_first_not_of(' ');
  if (at == std::string_view::npos) return {};
  const std::string_view rest = line.substr(at);
  if (rest.starts_with("~~~~")) return "~~~~";
  const std::size_t run = std::min(rest.find_first_not_of('`'), rest.size());
  if (run >= 3 && rest.find('`', run) == std::string_view::npos) return rest.substr(0, run);
  return {};
}

// `line` past the marks of the quotes and items around its text: their
// indentation, ">" and the markers this converter writes ("- ", "1. ").
std::string_view past_containers(std::string_view line) {
  for (;;) {
    line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
    if (line.starts_with('>')) {
      line.remove_prefix(1);
    } else if (line.starts_with("- ")) {
      line.remove_prefix(2);
    } else {
      const std::size_t digits = std::min(line.find_first_not_of("0123456789"), line.size());
      if (digits == 0 || !line.substr(digits).starts_with(". ")) return line;
      line.remove_prefix(digits + 2);
    }
  }
}

// Whether a line of an item's text belongs to a quote or a list inside the
// item: those lines begin with their marks, and the item's own text never
// does (its markers are escaped).
bool nested_line(std::string_view line) { return past_containers(line).size() != line.size(); }

// The fence for a code block of `code` that nothing in it closes: three
// backticks, which a reader may close at three anywhere in a line; else
// four tildes, closed by a line that begins with tildes; else a run of
// backticks longer than any in the code.
std::string code_fence(std::string_view code) {
  if (code.find("```") == std::string_view::npos) return "```";
  bool tilde_line = false;
  for (std::size_t at = 0; at <= code.size() && !tilde_line;) {
    std::size_t nl = code.find('\n', at);
    if (nl == std::string_view::npos) nl = code.size();
    const std::string_view line = code.substr(at, nl - at);
    at = nl + 1;
    tilde_line = line.substr(std::min(line.find_first_not_of(' '), line.size())).starts_with("~~~");
  }
  if (!tilde_line) return "~~~~";
  return std::string(std::max<std::size_t>(longest_backtick_run(code) + 1, 4), '`');
}


// An item's text with its blank lines shrunk away, so that the list stays
// tight; but not inside code, whose lines are kept as they are, and the line
// after a quote, a list or a table inside the item keeps a blank line before
// it: it would go on inside that quote, the last item of that list, or as
// rows of that table.
std::string tight_item(std::string_view body) {
  std::string out;
  std::string_view fence;  // of the code block the lines are in
  bool after_nested = false;
  bool after_table = false;  // the last line is a table's row, and a blank line followed it
  bool in_table = false;
  for (std::size_t at = 0; at <= body.size();) {
    std::size_t nl = body.find('\n', at);
    if (nl == std::string_view::npos) nl = body.size();
    const std::string_view line = body.substr(at, nl - at);
    at = nl + 1;
    if (!fence.empty()) {
      out += line;
      out += '\n';
      if (past_containers(line) == fence) fence = {};
      after_nested = nested_line(line);
      in_table = false;
      continue;
    }
    if (line.empty()) {
      after_table = in_table;
      continue;
    }
    const bool nested = nested_line(line);
    if ((after_nested && !nested) || after_table) out += '\n';
    out += line;
    out += '\n';
    fence = fence_of(past_containers(line));
    after_nested = nested;
    in_table = line.starts_with('|');
    after_table = false;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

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
    // Its markers are settled here, so that the "#" test sees how the line ends.
    std::string text = settle_markers(trim(f.out));
    // A cell holds one line of inline text, where "#" would show as written.
    if (open.cell > 0) return " " + one_line(text) + " ";
    // A run of "#" that ends the line would close the heading and be dropped.
    if (text.ends_with('#') && !text.ends_with("\\#")) text.insert(text.size() - 1, 1, '\\');
    return block(std::string(static_cast<std::size_t>(n[1] - '0'), '#') + " " + text);
  }
  if (n == "p") return block(trim(f.out));
  if (n == "br") return "  \n";
  if (n == "hr") return block("---");
  if (n == "strong" || n == "b") return open.bold > 1 ? f.out : around(f.out, BOLD);
  if (n == "em" || n == "i") return open.italic > 1 ? f.out : around(f.out, ITALIC);
  if (n == "del" || n == "s" || n == "strike") return open.struck > 1 ? f.out : around(f.out, STRUCK);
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
    const std::string fence = code_fence(code);
    return block(fence + code_language(f.node) + "\n" + code + "\n" + fence);
  }
  if (n == "a") {
    std::string href = attribute(el, "href");
    std::string text = one_line(f.out);
    if (text.empty() && href.empty()) return f.out.empty() ? std::string() : " ";
    if (href.empty()) return spaced(f.out, text);
    const std::string mark = open.code > 0 || open.pre > 0 ? "" : std::string(1, LINK_MARK);
    return spaced(f.out, mark + "[" + text + "](" + link_destination(href) + link_title(attribute(el, "title")) + ")");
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
    // The renderer moves a remote image's address out of "src" until the
    // user lets it load.
    std::string src = attribute(el, "src");
    if (src.empty()) src = attribute(el, "data-remote-src");
    return "![" + trim(alt) + "](" + link_destination(src) + link_title(attribute(el, "title")) + ")";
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
    return prefix_lines(tight_item(body), marker, indent) + "\n";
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
  std::string_view fence;  // of the code block the lines are in, whose lines stay as they are
  bool blank_before = false;
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(at, nl - at);
    const bool last = nl == text.size();
    at = nl + 1;
    const std::string_view bare = past_containers(line);
    if (!fence.empty()) {
      if (bare == fence) fence = {};
    } else {
      // One space ending a line is dropped; two or more are a line break.
      if (line.ends_with(' ') && !line.ends_with("  ")) line.remove_suffix(1);
      if (line.empty() && !last) {
        if (!blank_before) out += '\n';
        blank_before = true;
        continue;
      }
      blank_before = false;
      fence = fence_of(bare);
    }
    out += line;
    if (!last) out += '\n';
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
      write_pending_code(top);
      // A code span (or code inside one, which is only its text) goes to
      // its parent as text, to be written there.
      if (top.code_span && top.name == "code" && parent) {
        count_open(open, top, -1);
        if (open.code > 0) {
          parent->out += top.out;
        } else if (!top.out.empty()) {
          if (parent->pending_code) {
            *parent->pending_code += top.out;
          } else {
            parent->pending_code = std::move(top.out);
          }
        }
        stack.pop_back();
        continue;
      }
      if (parent) write_pending_code(*parent);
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
        write_pending_code(top);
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
        if (!frame.code_span) write_pending_code(top);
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
  return settle_markers(tidy(result));
}

}  // namespace zarvo::commands::renderer
