#include "commands/renderer/nesting_cap.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "commands/renderer/html_text.h"

namespace zarvo::commands::renderer {

namespace {

using std::string_view;
constexpr std::size_t NONE = string_view::npos;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(string_view a, string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// What the tree builder does with an HTML element of a name, as far as the
// depth of its stack goes.
enum : std::uint32_t {
  VOID = 1,          // has no content
  BREAKOUT = 2,      // ends SVG or MathML content
  FORMATTING = 4,    // reopened after an end tag of another element closed it
  SPECIAL = 8,       // stops the search of an ordinary end tag
  CLOSES_TO = 16,    // its end tag closes everything above it, while in scope
  HEADING = 32,      // h1 to h6: an end tag closes the nearest of any of them
  TABLE_PART = 64,   // its end tag closes up to it, in table scope
  SCOPE = 128,       // bounds the default scope
  RAW = 256,         // its content is text up to its own end tag
  CLOSES_P = 512,    // its start tag closes an open p
};

struct NameClass {
  string_view name;
  std::uint32_t flags;
};

// Sorted by name. Only names the parser knows are here: to it any other is
// an ordinary element.
constexpr NameClass NAMES[] = {
    {"a", FORMATTING},
    {"address", SPECIAL | CLOSES_TO | CLOSES_P},
    {"applet", SPECIAL | CLOSES_TO | SCOPE},
    {"area", VOID | SPECIAL},
    {"article", SPECIAL | CLOSES_TO | CLOSES_P},
    {"aside", SPECIAL | CLOSES_TO | CLOSES_P},
    {"b", BREAKOUT | FORMATTING},
    {"base", VOID | SPECIAL},
    {"basefont", VOID | SPECIAL},
    {"bgsound", VOID | SPECIAL},
    {"big", BREAKOUT | FORMATTING},
    {"blockquote", BREAKOUT | SPECIAL | CLOSES_TO | CLOSES_P},
    {"body", BREAKOUT | SPECIAL},
    {"br", VOID | BREAKOUT | SPECIAL},
    {"button", SPECIAL | CLOSES_TO},
    {"caption", SPECIAL | TABLE_PART | SCOPE},
    {"center", BREAKOUT | SPECIAL | CLOSES_TO | CLOSES_P},
    {"code", BREAKOUT | FORMATTING},
    {"col", VOID | SPECIAL},
    {"colgroup", SPECIAL},
    {"command", SPECIAL},
    {"dd", BREAKOUT | SPECIAL | CLOSES_TO | CLOSES_P},
    {"details", SPECIAL | CLOSES_TO | CLOSES_P},
    {"dir", SPECIAL | CLOSES_TO | CLOSES_P},
    {"div", BREAKOUT | SPECIAL | CLOSES_TO | CLOSES_P},
    {"dl", BREAKOUT | SPECIAL | CLOSES_TO | CLOSES_P},
    {"dt", BREAKOUT | SPECIAL | CLOSES_TO | CLOSES_P},
    {"em", BREAKOUT | FORMATTING},
    {"embed", VOID | BREAKOUT | SPECIAL},
    {"fieldset", SPECIAL | CLOSES_TO | CLOSES_P},
    {"figcaption", SPECIAL | CLOSES_TO | CLOSES_P},
    {"figure", SPECIAL | CLOSES_TO | CLOSES_P},
    {"font", FORMATTING},
    {"footer", SPECIAL | CLOSES_TO | CLOSES_P},
    {"form", SPECIAL | CLOSES_P},
    {"frame", VOID | SPECIAL},
    {"frameset", SPECIAL},
    {"h1", BREAKOUT | SPECIAL | HEADING | CLOSES_P},
    {"h2", BREAKOUT | SPECIAL | HEADING | CLOSES_P},
    {"h3", BREAKOUT | SPECIAL | HEADING | CLOSES_P},
    {"h4", BREAKOUT | SPECIAL | HEADING | CLOSES_P},
    {"h5", BREAKOUT | SPECIAL | HEADING | CLOSES_P},
    {"h6", BREAKOUT | SPECIAL | HEADING | CLOSES_P},
    {"head", BREAKOUT | SPECIAL},
    {"header", SPECIAL | CLOSES_TO | CLOSES_P},
    {"hgroup", SPECIAL | CLOSES_TO | CLOSES_P},
    {"hr", VOID | BREAKOUT | SPECIAL | CLOSES_P},
    {"html", SPECIAL | SCOPE},
    {"i", BREAKOUT | FORMATTING},
    {"iframe", SPECIAL | RAW},
    {"image", VOID},
    {"img", VOID | BREAKOUT | SPECIAL},
    {"input", VOID | SPECIAL},
    {"isindex", SPECIAL},
    {"keygen", VOID | SPECIAL},
    {"li", BREAKOUT | SPECIAL | CLOSES_TO | CLOSES_P},
    {"link", VOID | SPECIAL},
    {"listing", BREAKOUT | SPECIAL | CLOSES_TO | CLOSES_P},
    {"main", SPECIAL | CLOSES_TO | CLOSES_P},
    {"marquee", SPECIAL | CLOSES_TO | SCOPE},
    {"menu", BREAKOUT | SPECIAL | CLOSES_TO | CLOSES_P},
    {"menuitem", SPECIAL},
    {"meta", VOID | BREAKOUT | SPECIAL},
    {"nav", SPECIAL | CLOSES_TO | CLOSES_P},
    {"nobr", BREAKOUT | FORMATTING},
    {"noembed", SPECIAL | RAW},
    {"noframes", SPECIAL | RAW},
    {"noscript", SPECIAL | RAW},
    {"object", SPECIAL | CLOSES_TO | SCOPE},
    {"ol", BREAKOUT | SPECIAL | CLOSES_TO | CLOSES_P},
    {"p", BREAKOUT | SPECIAL | CLOSES_TO | CLOSES_P},
    {"param", VOID | SPECIAL},
    {"plaintext", SPECIAL | RAW | CLOSES_P},
    {"pre", BREAKOUT | SPECIAL | CLOSES_TO | CLOSES_P},
    {"ruby", BREAKOUT},
    {"s", BREAKOUT | FORMATTING},
    {"script", SPECIAL | RAW},
    {"section", SPECIAL | CLOSES_TO | CLOSES_P},
    {"select", SPECIAL},
    {"small", BREAKOUT | FORMATTING},
    {"source", VOID | SPECIAL},
    {"span", BREAKOUT},
    {"strike", BREAKOUT | FORMATTING},
    {"strong", BREAKOUT | FORMATTING},
    {"style", SPECIAL | RAW},
    {"sub", BREAKOUT},
    {"summary", SPECIAL | CLOSES_TO | CLOSES_P},
    {"sup", BREAKOUT},
    {"table", BREAKOUT | SPECIAL | TABLE_PART | SCOPE | CLOSES_P},
    {"tbody", SPECIAL | TABLE_PART},
    {"td", SPECIAL | TABLE_PART | SCOPE},
    {"template", SPECIAL | CLOSES_TO | SCOPE},
    {"textarea", SPECIAL | RAW},
    {"tfoot", SPECIAL | TABLE_PART},
    {"th", SPECIAL | TABLE_PART | SCOPE},
    {"thead", SPECIAL | TABLE_PART},
    {"title", SPECIAL | RAW},
    {"tr", SPECIAL | TABLE_PART},
    {"track", VOID | SPECIAL},
    {"tt", BREAKOUT | FORMATTING},
    {"u", BREAKOUT | FORMATTING},
    {"ul", BREAKOUT | SPECIAL | CLOSES_TO | CLOSES_P},
    {"var", BREAKOUT},
    {"wbr", VOID | SPECIAL},
    {"xmp", SPECIAL | RAW | CLOSES_P},
};

std::uint32_t name_flags(string_view lowered) {
  auto it = std::lower_bound(std::begin(NAMES), std::end(NAMES), lowered,
                             [](const NameClass& c, string_view n) { return c.name < n; });
  return it != std::end(NAMES) && it->name == lowered ? it->flags : 0;
}

enum class Ns : std::uint8_t { Html, Svg, MathMl };

struct Open {
  string_view name;        // as written
  string_view attributes;  // the rest of the start tag, as written
  string_view lowered;     // a known name in lower case; empty for any other
  std::uint32_t flags = 0;  // of the name as an HTML element
  Ns ns = Ns::Html;
  bool real = false;        // its start tag certainly was markup
  bool ns_sure = false;     // the parser certainly put it in that namespace
  bool still_open = true;   // nothing that may have closed it was passed over
  bool html_below = false;  // HTML content at this entry and down to the nearest one surely open
  bool surely_open() const { return real && still_open; }
  bool known() const { return surely_open() && ns_sure; }
};

bool svg_point(string_view lowered) { return lowered == "foreignobject" || lowered == "desc" || lowered == "title"; }
bool mathml_point(string_view lowered) {
  return lowered == "mi" || lowered == "mo" || lowered == "mn" || lowered == "ms" || lowered == "mtext" ||
         lowered == "annotation-xml";
}

// Where foreign content holds HTML again.
bool integration_point(const Open& e) {
  return (e.ns == Ns::Svg && svg_point(e.lowered)) || (e.ns == Ns::MathMl && mathml_point(e.lowered));
}
bool gives_html(const Open& e) { return e.ns_sure && (e.ns == Ns::Html || integration_point(e)); }

// The kinds of elements that stop an end tag's search. Of an element in a
// namespace the scan is not sure of, either namespace counts.
bool special(const Open& e) {
  if (!e.ns_sure) return (e.flags & SPECIAL) || svg_point(e.lowered) || mathml_point(e.lowered);
  return e.ns == Ns::Html ? (e.flags & SPECIAL) != 0 : integration_point(e);
}
bool maybe_html(const Open& e) { return !e.ns_sure || e.ns == Ns::Html; }
bool scope_bound(const Open& e, string_view lowered) {
  if (maybe_html(e) && ((e.flags & SCOPE) || (lowered == "li" && (e.lowered == "ol" || e.lowered == "ul")) ||
                        (lowered == "p" && e.lowered == "button"))) {
    return true;
  }
  return (!e.ns_sure || e.ns != Ns::Html) && (svg_point(e.lowered) || mathml_point(e.lowered));
}
bool table_bound(const Open& e) {
  return maybe_html(e) && (e.lowered == "table" || e.lowered == "template" || e.lowered == "html");
}
bool named(const Open& e, std::initializer_list<string_view> names) {
  return maybe_html(e) && std::find(names.begin(), names.end(), e.lowered) != names.end();
}

// The places where an end tag may not be markup at all: comments, raw text,
// bogus comments, the insides of tags and quoted attribute values. Each is
// found from every place it could start, also inside another, so that the
// union covers at least what the parser skips. Every search goes forward
// from where the last one of its kind stopped: the whole scan stays linear.
class Unsure {
 public:
  explicit Unsure(string_view html) : html_(html), dq_{'"'}, sq_{'\''} {}

  // Whether a '<' at `at` certainly starts markup, given all that began before it.
  bool sure(std::size_t at) {
    dq_.advance(html_, at, until_);
    sq_.advance(html_, at, until_);
    return at >= until_;
  }
  void comment(std::size_t at) { extend(find_after(comment_close_, "-->", at + 4, 3)); }
  // Where a comment that certainly starts at `at` ends at the earliest.
  std::size_t comment_text_end(std::size_t at) {
    if (html_.compare(at + 4, 1, ">") == 0) return at + 5;
    if (html_.compare(at + 4, 2, "->") == 0) return at + 6;
    return std::min(find_after(comment_close_, "-->", at + 4, 3), find_after(bang_close_, "--!>", at + 4, 4));
  }
  // Where the text of a raw-text element that certainly starts before `from` ends.
  std::size_t raw_text_end(string_view lowered, std::size_t from) const {
    return lowered == "plaintext" ? html_.size() : end_tag(lowered, from);
  }
  void bogus(std::size_t at) {
    extend(find_after(gt_, ">", at, 1));
    if (html_.compare(at, 9, "<![CDATA[") == 0) extend(find_after(cdata_close_, "]]>", at, 3));
  }
  // A tag whose first '>' is at `first_gt`: it lasts to the first '>' after
  // it outside any quoted value.
  void tag(std::size_t first_gt) {
    if (tag_end_ == NONE || first_gt > tag_end_) {
      std::size_t g = first_gt;
      while (g != NONE) {
        std::size_t in = std::max(dq_.holding(html_, g, until_), sq_.holding(html_, g, until_));
        if (in == 0) break;
        g = html_.find('>', in + 1);
      }
      tag_end_ = g == NONE ? html_.size() : g;
    }
    extend(tag_end_ + 1);
  }
  // The text after a start tag of a raw-text element, ending at `from`.
  void raw(std::string_view lowered, std::size_t from) {
    if (lowered == "plaintext") return extend(html_.size());
    if (lowered == "script") return extend(script_end(from));
    std::size_t& memo = raw_ends_[raw_slot(lowered)];
    if (memo == NONE || memo < from) memo = end_tag(lowered, from);
    extend(memo);
  }

 private:
  // Regions opened by `=` and a quote (spaces between allowed) and closed
  // by the next same quote. A region found inside another starts no earlier
  // than its close, so the searches never overlap.
  struct Quotes {
    char quote;
    std::size_t scan = 0;
    std::size_t next_open = NONE;
    std::size_t open = NONE, close = 0;

    void advance(string_view html, std::size_t limit, std::size_t& until) {
      while (true) {
        if (next_open == NONE) {
          std::size_t e = scan < html.size() ? html.find('=', scan) : NONE;
          if (e == NONE) {
            scan = html.size();
            return;
          }
          scan = e + 1;
          std::size_t j = e + 1;
          while (j < html.size() && is_space(html[j])) ++j;
          if (j >= html.size() || html[j] != quote) continue;
          next_open = j;
        }
        if (next_open >= limit) return;
        open = next_open;
        next_open = NONE;
        std::size_t c = html.find(quote, open + 1);
        close = c == NONE ? html.size() : c;
        until = std::max(until, close);
        if (scan <= open) scan = open + 1;
      }
    }
    // The close of the region holding `pos`, 0 when none does.
    std::size_t holding(string_view html, std::size_t pos, std::size_t& until) {
      advance(html, pos, until);
      return open != NONE && open < pos && pos < close ? close : 0;
    }
  };

  void extend(std::size_t end) { until_ = std::max(until_, end); }

  // The end of the first `needle` at or after `from`, the text's end when none.
  std::size_t find_after(std::size_t& memo, string_view needle, std::size_t from, std::size_t length) {
    if (memo == NONE || (memo != html_.size() && memo < from)) {
      std::size_t found = html_.find(needle, from);
      memo = found == NONE ? html_.size() : found;
    }
    return memo == html_.size() ? memo : memo + length;
  }

  // Where the first end tag of `lowered` at or after `from` begins.
  std::size_t end_tag(string_view lowered, std::size_t from) const {
    while (true) {
      std::size_t p = html_.find("</", from);
      if (p == NONE) return html_.size();
      std::size_t after = p + 2 + lowered.size();
      if (after <= html_.size() && same_name(html_.substr(p + 2, lowered.size()), lowered) &&
          (after == html_.size() || is_space(html_[after]) || html_[after] == '/' || html_[after] == '>')) {
        return p;
      }
      from = p + 1;
    }
  }

  // A script ends at its end tag, except inside "<!--" ... "-->" where a
  // nested "<script" may keep it going: such a stretch is skipped whole.
  std::size_t script_end(std::size_t from) {
    if (script_end_ != NONE && from < script_end_) return script_end_;
    std::size_t pos = from;
    std::size_t end = end_tag("script", pos);
    while (true) {
      if (script_comment_ != html_.size() && (script_comment_ == NONE || script_comment_ < pos)) {
        std::size_t found = html_.find("<!--", pos);
        script_comment_ = found == NONE ? html_.size() : found;
      }
      const std::size_t open = script_comment_;
      if (open >= end) break;
      std::size_t close = html_.find("-->", open + 2);
      if (close == NONE) {
        end = html_.size();
        break;
      }
      pos = close + 3;
      if (end < pos) end = end_tag("script", pos);
    }
    script_end_ = end;
    return end;
  }

  static std::size_t raw_slot(string_view lowered) {
    static constexpr string_view names[] = {"style", "textarea", "title", "xmp", "iframe", "noembed", "noframes"};
    for (std::size_t i = 0; i < std::size(names); ++i) {
      if (names[i] == lowered) return i;
    }
    return std::size(names);  // noscript
  }

  string_view html_;
  std::size_t until_ = 0;
  Quotes dq_, sq_;
  std::size_t comment_close_ = NONE, gt_ = NONE, cdata_close_ = NONE, tag_end_ = NONE, script_end_ = NONE, bang_close_ = NONE,
              script_comment_ = NONE;
  std::size_t raw_ends_[8] = {NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE};
};

// The parser's stack of open elements as far as the scan can tell, never
// shallower than the parser's own: what the scan cannot be sure the parser
// closed stays counted, and what the parser may have closed without the scan
// following is no longer closed by name.
class Stack {
 public:
  explicit Stack(std::size_t max_depth) : max_(max_depth) {}

  std::size_t depth() const { return open_.size() + pending_.size(); }

  // Whether the parser certainly is in HTML content now.
  bool html_content() const { return open_.empty() || open_.back().html_below; }
  // Whether an element of the name is open, as far as the scan knows.
  bool holds(std::initializer_list<string_view> names) const {
    return std::any_of(open_.begin(), open_.end(), [&](const Open& e) { return named(e, names); });
  }

  // A start tag; false when it has to be left out.
  bool start(string_view name, string_view attributes, bool sure, bool self_closed) {
    char buffer[16];
    string_view lowered = short_lower(name, buffer);
    const std::uint32_t flags = name_flags(lowered);
    const Open* top = open_.empty() ? nullptr : &open_.back();
    const bool foreign_content = top && top->ns != Ns::Html && !integration_point(*top);
    const bool html_content = this->html_content();

    Open e{name, attributes, {}, flags, Ns::Html, sure};
    if (lowered == "svg" || lowered == "math") {
      e.ns = lowered == "svg" ? Ns::Svg : Ns::MathMl;
      e.ns_sure = html_content;
      if (self_closed) return true;
      return push(e, lowered);
    }
    if (foreign_content && !(flags & BREAKOUT)) {
      e.ns = top->ns;
      // A font element leaves foreign content only with some attributes,
      // and an annotation's content may be either: which one is not known.
      e.ns_sure = top->known() && lowered != "font" && top->lowered != "annotation-xml";
      if (self_closed && e.ns_sure) return true;
      return push(e, lowered);
    }
    e.ns_sure = html_content || (flags & BREAKOUT);
    if ((flags & VOID) && (html_content || (flags & BREAKOUT))) return true;
    if (lowered == "body" || lowered == "head" || (lowered == "html" && html_content)) return true;

    // Implied end tags the parser certainly applies: a p, li, dd/dt,
    // option, cell or row directly open closes when another one starts.
    std::size_t closes = 0;
    if (html_content) {
      auto top_is = [&](std::size_t back, std::initializer_list<string_view> names) {
        if (open_.size() <= back) return false;
        const Open& o = open_[open_.size() - 1 - back];
        return o.known() && o.ns == Ns::Html && std::find(names.begin(), names.end(), o.lowered) != names.end();
      };
      if (lowered == "p" && top_is(0, {"p"})) closes = 1;
      if (lowered == "li" && top_is(0, {"li"})) closes = 1;
      if ((lowered == "dd" || lowered == "dt") && top_is(0, {"dd", "dt"})) closes = 1;
      if ((lowered == "option" || lowered == "optgroup") && top_is(0, {"option"})) closes = 1;
      if ((lowered == "td" || lowered == "th") && top_is(0, {"td", "th"})) closes = 1;
      if (lowered == "tr") closes = top_is(0, {"td", "th"}) ? (top_is(1, {"tr"}) ? 2 : 1) : (top_is(0, {"tr"}) ? 1 : 0);
    }
    if (depth() - closes >= max_) return false;
    if (foreign_content) {
      // The parser closes the foreign elements first.
      std::size_t i = open_.size();
      while (i > 0 && open_[i - 1].ns != Ns::Html && !integration_point(open_[i - 1])) --i;
      forget_from(i);
    }
    if (sure) {
      open_.resize(open_.size() - closes);
    } else if (closes > 0) {
      forget_from(open_.size() - closes);
    }
    forget_implied_closes(lowered, flags);
    return push(e, lowered);
  }

  // An end tag; false when it has to be left out.
  bool end(string_view name, bool sure) {
    char buffer[16];
    string_view lowered = short_lower(name, buffer);
    if (lowered == "html" || lowered == "head" || lowered == "body" || lowered == "br") return true;
    if (dropped_ > 0) {
      --dropped_;
      return false;
    }
    if (open_.empty()) return true;
    if (!sure) {
      // It may close the nearest element of its name and all above it.
      for (std::size_t i = open_.size(); i-- > 0;) {
        if (same_name(open_[i].name, name)) {
          forget_from(i);
          break;
        }
      }
      return true;
    }
    if (open_.back().ns != Ns::Html) {
      // In foreign content the nearest foreign element of the name closes.
      for (std::size_t i = open_.size(); i-- > 0 && open_[i].ns != Ns::Html;) {
        if (!open_[i].ns_sure) return true;
        if (same_name(open_[i].name, name)) {
          if (open_[i].known()) close_through(i);
          return true;
        }
      }
    }
    const std::uint32_t flags = name_flags(lowered);
    if (flags & (CLOSES_TO | TABLE_PART | HEADING)) {
      close_in_scope(name, lowered, flags);
    } else if (flags & SPECIAL) {
      const Open& top = open_.back();
      if (top.known() && top.ns == Ns::Html && same_name(top.name, name)) open_.pop_back();
    } else {
      close_ordinary(name);
    }
    return true;
  }

  // A start tag left out: its end tag goes too.
  void drop() { ++dropped_; }

 private:
  struct Pending {
    string_view name, attributes;
  };

  bool push(Open e, string_view lowered) {
    if (depth() >= max_) return false;
    e.lowered = keep_lowered(lowered);
    open_.push_back(e);
    refresh(open_.size() - 1);
    return true;
  }

  // The lower-case names looked at later, kept for the life of the scan.
  static string_view keep_lowered(string_view lowered) {
    if (lowered.empty()) return {};
    auto it = std::lower_bound(std::begin(NAMES), std::end(NAMES), lowered,
                               [](const NameClass& c, string_view n) { return c.name < n; });
    if (it != std::end(NAMES) && it->name == lowered) return it->name;
    static constexpr string_view others[] = {"annotation-xml", "desc", "foreignobject", "math", "mi",  "mn",
                                             "mo",             "ms",   "mtext",         "svg",  "rb",  "rp",
                                             "rt",             "rtc",  "optgroup",      "option"};
    for (string_view o : others) {
      if (o == lowered) return o;
    }
    return {};
  }

  // Closes entry `i` and all above it. A formatting element closed by
  // another's end tag stays in the parser's list and is opened again with
  // the next text: it keeps counting, except that the parser keeps no more
  // than three alike.
  void close_through(std::size_t i) {
    for (std::size_t j = i + 1; j < open_.size(); ++j) {
      const Open& e = open_[j];
      if (!(e.ns == Ns::Html && (e.flags & FORMATTING))) continue;
      std::size_t alike = 0, first = NONE;
      for (std::size_t k = 0; k < pending_.size(); ++k) {
        if (same_name(pending_[k].name, e.name) && pending_[k].attributes == e.attributes) {
          if (alike++ == 0) first = k;
        }
      }
      if (alike >= 3) pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(first));
      pending_.push_back({e.name, e.attributes});
    }
    open_.resize(i);
  }

  // The parser's current element is one of the entries from this one down
  // to the nearest surely open one (or one the scan does not see, always HTML).
  void refresh(std::size_t i) {
    Open& e = open_[i];
    e.html_below = gives_html(e) && (e.surely_open() || i == 0 || open_[i - 1].html_below);
  }

  // Entries from `i` up that the parser may have closed.
  void forget_from(std::size_t i) {
    for (; i < open_.size(); ++i) {
      open_[i].still_open = false;
      refresh(i);
    }
  }

  // The nearest entry `target` accepts, searching down from the top until
  // `stop` accepts one; NONE when there is none.
  template <class Target, class Stop>
  std::size_t nearest(Target target, Stop stop) const {
    for (std::size_t i = open_.size(); i-- > 0;) {
      if (target(open_[i])) return i;
      if (stop(open_[i])) return NONE;
    }
    return NONE;
  }

  // Elements the parser may close when an element starts, which the scan
  // does not follow: they stay counted but are no longer closed by name.
  void forget_implied_closes(string_view lowered, std::uint32_t flags) {
    if (open_.empty()) return;
    auto forget = [&](std::size_t i, bool inclusive = true) {
      if (i != NONE) forget_from(inclusive ? i : i + 1);
    };
    auto never = [](const Open&) { return false; };
    auto in_scope = [&](std::initializer_list<string_view> names, string_view scope = {}) {
      return nearest([&](const Open& e) { return named(e, names); },
                     [&](const Open& e) { return scope_bound(e, scope); });
    };
    if (flags & CLOSES_P) forget(in_scope({"p"}, "p"));
    if ((flags & HEADING) && maybe_html(open_.back()) && (open_.back().flags & HEADING)) forget(open_.size() - 1);
    // A list item closes the one open unless a special element other than
    // address, div or p stands between.
    auto item_stop = [](const Open& e) { return special(e) && !named(e, {"address", "div", "p"}); };
    if (lowered == "li") forget(nearest([](const Open& e) { return named(e, {"li"}); }, item_stop));
    if (lowered == "dd" || lowered == "dt") forget(nearest([](const Open& e) { return named(e, {"dd", "dt"}); }, item_stop));
    if (lowered == "button") forget(in_scope({"button"}));
    if (lowered == "a") forget(in_scope({"a"}));
    if (lowered == "nobr") forget(in_scope({"nobr"}));
    if (lowered == "select" || lowered == "input" || lowered == "keygen" || lowered == "textarea") {
      forget(nearest([](const Open& e) { return named(e, {"select"}); }, never));
    }
    if ((lowered == "option" || lowered == "optgroup") && named(open_.back(), {"option", "optgroup"})) {
      forget(open_.size() - 1);
    }
    auto table_part = [](std::initializer_list<string_view> names) {
      return [names](const Open& e) { return named(e, names); };
    };
    if (lowered == "td" || lowered == "th") {
      std::size_t at = nearest(table_part({"td", "th", "tr", "tbody", "thead", "tfoot", "table"}), never);
      if (at != NONE) forget(at, named(open_[at], {"td", "th"}));
    } else if (lowered == "tr") {
      // A row closes the open cell and row, or whatever is above the table
      // body or table.
      std::size_t at = nearest(table_part({"td", "th", "tr", "tbody", "thead", "tfoot", "table"}), never);
      if (at != NONE && named(open_[at], {"td", "th", "tr"})) {
        std::size_t row = nearest(table_part({"tr"}), table_part({"table"}));
        forget(row != NONE ? row : at);
      } else {
        forget(at, false);
      }
    } else if (lowered == "table") {
      std::size_t at = nearest(table_part({"table", "td", "th", "caption"}), never);
      if (at != NONE && named(open_[at], {"table"})) forget(at);
    } else if ((flags & TABLE_PART) || lowered == "colgroup" || (lowered == "col" && !named(open_.back(), {"colgroup"}))) {
      forget(nearest(table_part({"table"}), never), false);
    }
    if (lowered == "rb" || lowered == "rtc" || lowered == "rp" || lowered == "rt") forget(in_scope({"ruby"}), false);
    if (lowered == "frameset") forget_from(0);
  }

  // An end tag of an element closed with all above it when it is in scope.
  void close_in_scope(string_view name, string_view lowered, std::uint32_t flags) {
    const bool table_scope = (flags & TABLE_PART) != 0;
    for (std::size_t i = open_.size(); i-- > 0;) {
      const Open& e = open_[i];
      if (maybe_html(e) && same_name(e.name, name)) {
        if (e.known() && (!table_scope || table_below(i))) close_through(i);
        return;
      }
      // Any heading's end tag closes the nearest heading.
      if ((flags & HEADING) && maybe_html(e) && (e.flags & HEADING)) return;
      if (table_scope ? table_bound(e) : scope_bound(e, lowered)) return;
    }
  }

  bool table_below(std::size_t i) const {
    for (std::size_t j = i + 1; j-- > 0;) {
      if (named(open_[j], {"table"})) return open_[j].known();
    }
    return false;
  }

  // Any other end tag, formatting ones included: the nearest element of
  // the name closes with all above it, unless a special element stands
  // between (for a formatting element the parser then moves elements
  // around instead, which never adds to the depth).
  void close_ordinary(string_view name) {
    for (std::size_t i = open_.size(); i-- > 0;) {
      const Open& e = open_[i];
      if (maybe_html(e) && same_name(e.name, name)) {
        if (e.known()) close_through(i);
        return;
      }
      if (special(e)) return;
    }
  }

  std::size_t max_;
  std::vector<Open> open_;
  std::vector<Pending> pending_;
  std::size_t dropped_ = 0;
};

struct TagScan {
  std::size_t end = NONE;  // its closing '>', NONE when the text ends first
  std::size_t cut = NONE;  // where its attribute number `max + 1` starts
  bool self_closing = false;
};

// A tag read from just after its name as the tokenizer reads it: where it
// ends (a '>' inside a quoted value does not end it), whether it carries the
// self-closing slash, and where the attributes past `max` begin.
TagScan scan_tag(string_view html, std::size_t from, std::size_t max) {
  enum State { BeforeName, Name, AfterName, BeforeValue, Double, Single, Unquoted, AfterQuoted, Slash };
  State state = BeforeName;
  std::size_t count = 0;
  TagScan out;
  auto attribute = [&](std::size_t at) {
    if (++count == max + 1) out.cut = at;
    state = Name;
  };
  for (std::size_t i = from; i < html.size(); ++i) {
    const char c = html[i];
    if (c == '>' && state != Double && state != Single) {
      out.end = i;
      out.self_closing = state == Slash;
      return out;
    }
    switch (state) {
      case BeforeName:
      case AfterQuoted:
      case Slash:
        if (c == '/') {
          state = Slash;
        } else if (is_space(c)) {
          state = BeforeName;
        } else {
          attribute(i);
        }
        break;
      case Name:
        if (c == '/') state = Slash;
        else if (c == '=') state = BeforeValue;
        else if (is_space(c)) state = AfterName;
        break;
      case AfterName:
        if (c == '/') state = Slash;
        else if (c == '=') state = BeforeValue;
        else if (!is_space(c)) attribute(i);
        break;
      case BeforeValue:
        if (c == '"') state = Double;
        else if (c == '\'') state = Single;
        else if (!is_space(c)) state = Unquoted;
        break;
      case Double:
        if (c == '"') state = AfterQuoted;
        break;
      case Single:
        if (c == '\'') state = AfterQuoted;
        break;
      case Unquoted:
        if (is_space(c)) state = BeforeName;
        break;
    }
  }
  return out;
}

}  // namespace

std::string cap_html_nesting(std::string_view html, std::size_t max_depth, std::size_t max_attributes) {
  Unsure unsure(html);
  Stack stack(max_depth);
  std::string out;
  std::size_t copied = 0;
  auto leave_out = [&](std::size_t from, std::size_t to) {
    if (out.empty()) out.reserve(html.size());
    out.append(html.substr(copied, from - copied));
    out.push_back(' ');
    copied = to;
  };
  // What the parser certainly reads as text: a comment or the content of a
  // raw-text element whose start certainly was markup. Everything else is
  // scanned for start tags, whatever it may be.
  std::size_t text_until = 0;
  // Where the last tag read through its attributes ends: a '<' before it is
  // inside that tag's attributes when the tag was real.
  std::size_t scanned_until = 0;
  bool frameset = false;
  for (std::size_t at = html.find('<'); at != NONE; at = html.find('<', at + 1)) {
    if (at < text_until) {
      at = text_until - 1;
      continue;
    }
    const bool sure = unsure.sure(at);
    if (html.compare(at, 4, "<!--") == 0) {
      unsure.comment(at);
      if (sure) text_until = unsure.comment_text_end(at);
      continue;
    }
    const char next = at + 1 < html.size() ? html[at + 1] : '\0';
    if (next == '!' || next == '?' ||
        (next == '/' && at + 2 < html.size() && !is_alpha(html[at + 2]) && html[at + 2] != '>')) {
      unsure.bogus(at);
      continue;
    }
    const bool closing = next == '/';
    const std::size_t name_at = at + (closing ? 2 : 1);
    if (name_at >= html.size() || !is_alpha(html[name_at])) continue;
    std::size_t name_end = name_at;
    while (name_end < html.size() && !is_space(html[name_end]) && html[name_end] != '/' && html[name_end] != '>') {
      ++name_end;
    }
    const std::size_t gt = html.find('>', name_end);
    if (gt == NONE) {
      // A tag the text ends inside is dropped by the parser with all after
      // it, but its attributes are compared all the same.
      if (at >= scanned_until) {
        TagScan rest = scan_tag(html, name_end, max_attributes);
        if (rest.cut != NONE) leave_out(rest.cut, html.size());
      }
      break;
    }
    const string_view name = html.substr(name_at, name_end - name_at);
    const string_view inside = html.substr(name_end, gt - name_end);
    unsure.tag(gt);
    TagScan scan;
    if (at >= scanned_until) {
      scan = scan_tag(html, name_end, max_attributes);
      scanned_until = scan.end == NONE ? gt : scan.end;
    }
    bool kept;
    if (closing) {
      kept = stack.end(name, sure);
    } else {
      char buffer[16];
      string_view lowered = short_lower(name, buffer);
      frameset = frameset || lowered == "frameset";
      // Outside select and frameset content, and in HTML content, the
      // parser reads the content of these elements as text.
      const bool raw_text = (name_flags(lowered) & RAW) && sure && !frameset && lowered != "noscript" &&
                            stack.html_content() && !stack.holds({"select", "frameset"});
      kept = stack.start(name, inside, sure, scan.self_closing);
      if (!kept) stack.drop();
      if (name_flags(lowered) & RAW) {
        unsure.raw(lowered, gt + 1);
        if (kept && raw_text) text_until = unsure.raw_text_end(lowered, gt + 1);
      }
    }
    if (!kept) {
      leave_out(at, gt + 1);
    } else if (scan.cut != NONE && scan.end != NONE) {
      // The parser compares each attribute's name with all before it in the
      // tag: past the limit the attributes are left out, the slash kept.
      const std::size_t to = scan.self_closing ? scan.end - 1 : scan.end;
      leave_out(scan.cut, to);
      at = std::max(gt, to) - 1;
      continue;
    }
    at = gt;
  }
  if (out.empty() && copied == 0) return {};
  out.append(html.substr(copied));
  return out;
}

}  // namespace zarvo::commands::renderer
