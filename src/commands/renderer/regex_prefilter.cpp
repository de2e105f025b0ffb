#include "commands/renderer/regex_prefilter.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "commands/renderer/oniguruma_library.h"
#include "util/utf8.h"

namespace zarvo::commands::renderer {

namespace {

using Bytes = std::array<std::uint64_t, 4>;

void add(Bytes& set, unsigned c) { set[(c >> 6) & 3] |= std::uint64_t{1} << (c & 63); }
void add_range(Bytes& set, unsigned lo, unsigned hi) {
  for (unsigned c = lo; c <= hi; ++c) add(set, c);
}
void add_all(Bytes& set, const Bytes& other) {
  for (std::size_t i = 0; i < 4; ++i) set[i] |= other[i];
}
bool has(const Bytes& set, unsigned c) { return (set[(c >> 6) & 3] >> (c & 63)) & 1; }
void add_high(Bytes& set) { add_range(set, 0x80, 0xFF); }
// Every ASCII byte not in `set`, and every byte past ASCII (which begins or
// continues characters the set may not hold).
Bytes complement(const Bytes& set) {
  Bytes out{};
  for (unsigned c = 0; c < 0x80; ++c)
    if (!has(set, c)) add(out, c);
  add_high(out);
  return out;
}
Bytes ascii_only(Bytes set) {
  set[2] = set[3] = 0;
  return set;
}
bool any_high(const Bytes& set) { return set[2] || set[3]; }

// Where the "[:name:]" or "[:^name:]" at source[at], inside a class, ends,
// or npos where the "[:" there is not one. The library reads a "[:" that
// ":]" does not close soon as a class inside the class, or as a '[' that
// stands for itself, by rules the readers here do not follow: they give up
// on the pattern there.
std::size_t posix_bracket_end(std::string_view source, std::size_t at) {
  std::size_t j = at + 2;
  if (j < source.size() && source[j] == '^') ++j;
  const std::size_t name = j;
  while (j < source.size() && std::isalpha(static_cast<unsigned char>(source[j]))) ++j;
  if (j == name || source.substr(j, 2) != ":]") return std::string_view::npos;
  return j + 2;
}

std::string utf8(unsigned long cp) {
  std::string out;
  auto byte = [&](unsigned long b) { out += static_cast<char>(b); };
  if (cp < 0x80) {
    byte(cp);
  } else if (cp < 0x800) {
    byte(0xC0 | (cp >> 6));
    byte(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    byte(0xE0 | (cp >> 12));
    byte(0x80 | ((cp >> 6) & 0x3F));
    byte(0x80 | (cp & 0x3F));
  } else {
    byte(0xF0 | (cp >> 18));
    byte(0x80 | ((cp >> 12) & 0x3F));
    byte(0x80 | ((cp >> 6) & 0x3F));
    byte(0x80 | (cp & 0x3F));
  }
  return out;
}

// The first byte of a code point's UTF-8 form.
unsigned lead_byte(unsigned long cp) { return static_cast<unsigned char>(utf8(cp)[0]); }

// What a match can begin with, as texts of up to PREFIX_BYTES bytes: a
// complete one is a whole match of the part it was read from (what follows
// it comes from the next part), the others may go on with anything. A lone
// empty text that may go on means "anything at all".
constexpr std::size_t PREFIX_BYTES = StartFilter::PREFIX_BYTES;
constexpr std::size_t MAX_PREFIXES = 2048;

struct Prefix {
  std::string text;
  bool complete = true;
  auto operator<=>(const Prefix&) const = default;
};
using Prefixes = std::vector<Prefix>;

Prefixes anything() { return {Prefix{"", false}}; }
Prefixes nothing_consumed() { return {Prefix{"", true}}; }

// Sorted, without repeats, each text within PREFIX_BYTES, and at most
// MAX_PREFIXES of them (texts are cut shorter until they fit: a shorter text
// that may go on stands for all the longer ones).
void normalize(Prefixes& set) {
  for (auto& p : set) {
    if (p.text.size() >= PREFIX_BYTES) {
      p.text.resize(PREFIX_BYTES);
      p.complete = false;
    }
  }
  for (std::size_t cut = PREFIX_BYTES;; --cut) {
    std::sort(set.begin(), set.end());
    set.erase(std::unique(set.begin(), set.end()), set.end());
    if (set.size() <= MAX_PREFIXES) return;
    if (cut == 0) {
      set = anything();
      return;
    }
    for (auto& p : set) {
      if (p.text.size() >= cut) {
        p.text.resize(cut - 1);
        p.complete = false;
      }
    }
  }
}

Prefixes concat(const Prefixes& a, const Prefixes& b) {
  Prefixes out;
  for (const auto& x : a) {
    if (!x.complete) {
      out.push_back(x);
      continue;
    }
    if (b.size() * a.size() > 16 * MAX_PREFIXES) {
      out.push_back(Prefix{x.text, false});  // too many to spell out: x, then anything
      continue;
    }
    for (const auto& y : b) out.push_back(Prefix{x.text + y.text, y.complete});
  }
  normalize(out);
  return out;
}

// Where a match may begin, as places of which one must hold (none: nowhere).
// More than MAX_PLACES are joined into one that holds wherever any did: a
// looser condition, never a wrong one.
using Side = StartFilter::Side;
using Place = StartFilter::Place;
using Places = std::vector<Place>;
constexpr std::size_t MAX_PLACES = 8;

Side any_side() { return Side{Bytes{~0ull, ~0ull, ~0ull, ~0ull}, true}; }
Side side_of(const Bytes& bytes, bool edge = false) { return Side{bytes, edge}; }
bool is_any(const Side& side) {
  return side.edge && std::all_of(side.bytes.begin(), side.bytes.end(), [](std::uint64_t w) { return w == ~0ull; });
}
bool is_none(const Side& side) {
  return !side.edge && std::all_of(side.bytes.begin(), side.bytes.end(), [](std::uint64_t w) { return w == 0; });
}
void join(Side& into, const Side& other) {
  add_all(into.bytes, other.bytes);
  into.edge = into.edge || other.edge;
}
Side meet(const Side& a, const Side& b) {
  Side out;
  for (std::size_t k = 0; k < 4; ++k) out.bytes[k] = a.bytes[k] & b.bytes[k];
  out.edge = a.edge && b.edge;
  return out;
}

Places anywhere_at_all() { return {Place{any_side(), any_side()}}; }
bool is_anywhere(const Places& places) {
  return places.size() == 1 && is_any(places[0].before) && is_any(places[0].at);
}

// Whether every place `a` lets through, `b` does.
bool within(const Side& a, const Side& b) {
  if (a.edge && !b.edge) return false;
  for (std::size_t k = 0; k < 4; ++k) {
    if (a.bytes[k] & ~b.bytes[k]) return false;
  }
  return true;
}

void simplify(Places& places) {
  // First what leaves the condition as it is: a place another holds
  // wherever it does adds nothing, and two with the same side before (or
  // at) are one with their other sides joined. Alternations of many
  // branches (a keyword list after `^\s*`, a class after a look-ahead) give
  // many such places, which joined all into one would hold almost anywhere.
  for (std::size_t i = 0; i < places.size(); ++i) {
    for (std::size_t j = 0; j < places.size();) {
      Place& kept = places[i];
      const Place& other = places[j];
      bool merged = false;
      if (j == i) {
      } else if (within(other.before, kept.before) && within(other.at, kept.at)) {
        merged = true;
      } else if (other.before == kept.before) {
        join(kept.at, other.at);
        merged = true;
      } else if (other.at == kept.at) {
        join(kept.before, other.before);
        merged = true;
      }
      if (!merged) {
        ++j;
        continue;
      }
      places.erase(places.begin() + static_cast<std::ptrdiff_t>(j));
      if (j < i) --i;
      j = 0;  // the joined place may now hold others
    }
  }
  for (const auto& p : places) {
    if (is_any(p.before) && is_any(p.at)) {
      places = anywhere_at_all();
      return;
    }
  }
  if (places.size() <= MAX_PLACES) return;
  Place all;
  for (const auto& p : places) join(all.before, p.before), join(all.at, p.at);
  places = {all};
}

Places either(Places a, const Places& b) {
  a.insert(a.end(), b.begin(), b.end());
  simplify(a);
  return a;
}

Places both(const Places& a, const Places& b) {
  Places out;
  for (const auto& x : a) {
    for (const auto& y : b) {
      Place p{meet(x.before, y.before), meet(x.at, y.at)};
      if (!is_none(p.before) && !is_none(p.at)) out.push_back(p);
    }
  }
  simplify(out);
  return out;
}

// ASCII word bytes, and the other ASCII bytes.
Bytes ascii_word_bytes() {
  Bytes set{};
  add_range(set, 'a', 'z'), add_range(set, 'A', 'Z'), add_range(set, '0', '9'), add(set, '_');
  return set;
}
Bytes with_high(Bytes set) {
  add_high(set);
  return set;
}

// The places of the zero-width items. Past ASCII the byte before a place
// ends a character this reader does not decode, so those bytes always pass.
Places line_start() {
  Bytes nl{};
  add(nl, '\n'), add(nl, '\r');
  return {Place{side_of(nl, true), any_side()}};
}
Places line_end() {
  Bytes nl{};
  add(nl, '\n'), add(nl, '\r');
  return {Place{any_side(), side_of(nl, true)}};
}
Places word_boundary(bool boundary) {
  Bytes word = with_high(ascii_word_bytes());
  Bytes other = complement(ascii_word_bytes());  // holds every byte past ASCII
  if (boundary) return {Place{side_of(word), side_of(other, true)}, Place{side_of(other, true), side_of(word)}};
  return {Place{side_of(word), side_of(word)}, Place{side_of(other, true), side_of(other, true)}};
}

}  // namespace

// One pass over a pattern's source; every construct it does not know makes
// the whole answer "no filter".
class PatternReader {
 public:
  explicit PatternReader(std::string_view source) : s_(source) {}

  std::optional<StartFilter> read() {
    if (s_.size() > StartFilter::MAX_SOURCE_BYTES) return std::nullopt;
    // Case folding is taken as on everywhere once any group turns it on: that
    // can only add bytes, which keeps the filter safe.
    case_folding_ = folds_anywhere();
    if (failed_ || position_dependent()) return std::nullopt;
    Part whole = alternation(0, true);
    if (failed_ || i_ != s_.size()) return std::nullopt;
    Places where = either(whole.consumes, whole.empty);
    if (whole.nullable) {
      // Its bytes tell nothing; only its anchors and look-arounds can.
      if (is_anywhere(where)) return std::nullopt;
      StartFilter filter;
      filter.first_ = Bytes{~0ull, ~0ull, ~0ull, ~0ull};
      filter.places_ = std::move(where);
      filter.has_places_ = true;
      filter.matches_empty_ = true;
      filter.settle();
      return filter;
    }
    if (case_folding_) add_high(whole.first);  // folds that reach past ASCII (K, long s, ligatures)
    StartFilter filter;
    filter.first_ = whole.first;
    // Texts are worth checking only when none is empty (an empty one lets
    // anything through).
    bool spelled = !whole.pre.empty();
    for (const auto& p : whole.pre) spelled = spelled && !p.text.empty();
    if (spelled) {
      for (const auto& p : whole.pre) {
        std::uint32_t key = 0;
        for (char c : p.text) key = key << 8 | static_cast<unsigned char>(c);
        filter.prefixes_[p.text.size() - 1].push_back(key);
      }
      for (auto& list : filter.prefixes_) std::sort(list.begin(), list.end());
      filter.has_prefixes_ = true;
      filter.folded_ = case_folding_;
    }
    narrow(filter);
    if (!is_anywhere(where)) {
      filter.places_ = std::move(where);
      filter.has_places_ = true;
    }
    if (top_single_) {
      filter.not_after_ = lead_.not_after;
      filter.after_ = lead_.after;
      filter.after_set_ = lead_.after_set;
      filter.boundary_ = lead_.boundary;
      filter.not_boundary_ = lead_.not_boundary;
    }
    filter.settle();
    return filter;
  }

 private:
  struct Part {
    Bytes first{};
    bool nullable = true;
    bool zero_width = true;  // consumes nothing whatever happens (anchors, look-arounds, options)
    Prefixes pre = nothing_consumed();
    // Where a match that consumes can begin, where an empty one can, and
    // what the last byte of a match that consumes can be; `placed` once they
    // are worked out (else they follow from `first`).
    Places consumes;
    Places empty = anywhere_at_all();
    Side tail;
    bool placed = false;
  };
  // Conditions on the place of a match, from the zero-width items that lead
  // the pattern's only branch.
  struct Lead {
    Bytes not_after{}, after{};
    bool after_set = false, boundary = false, not_boundary = false;
  };
  struct Branch {
    std::size_t begin, end;
    Bytes first;
    bool nullable;
  };
  struct LeadGroup {
    std::size_t begin = 0, end = 0;  // its body, between the parentheses
    std::vector<Branch> branches;
  };

  // Whether leaving this alternative out could change the others: a group of
  // its own would renumber the captures after it, and options standing alone
  // ("(?i)") reach into the alternatives after it. Parentheses inside a
  // class are taken as groups too, which only gives up more often.
  static bool stands_alone(std::string_view t) {
    for (std::size_t k = 0; k < t.size(); ++k) {
      if (t[k] == '\\') {
        ++k;
        continue;
      }
      if (t[k] != '(') continue;
      if (k + 1 >= t.size() || t[k + 1] != '?') return false;
      char n = k + 2 < t.size() ? t[k + 2] : '\0';
      if (n == '\'' || n == 'P') return false;
      if (n == '<' && (k + 3 >= t.size() || (t[k + 3] != '=' && t[k + 3] != '!'))) return false;
      std::size_t j = k + 2;
      while (j < t.size() && (t[j] == 'i' || t[j] == 'm' || t[j] == 'x' || t[j] == '-')) ++j;
      if (j > k + 2 && j < t.size() && t[j] == ')') return false;
    }
    return true;
  }

  // For each byte a match can begin with, the pattern with the alternatives
  // of its first group that cannot begin with that byte left out: Oniguruma
  // tries a group's alternatives in order, and one whose first byte does not
  // fit fails at once, so leaving it out finds the same match, without the
  // trying.
  void narrow(StartFilter& filter) const {
    constexpr std::size_t MIN_ALTERNATIVES = 8;
    if (!top_single_ || !lead_group_ || lead_group_->branches.size() < MIN_ALTERNATIVES) return;
    const auto& branches = lead_group_->branches;
    // Those that cannot be left out are kept, ended by an assertion that
    // fails, "(?!)": their groups keep their numbers, their options reach on;
    // such an alternative fails at its first byte there anyway.
    std::vector<bool> alone(branches.size());
    for (std::size_t k = 0; k < branches.size(); ++k)
      alone[k] = stands_alone(s_.substr(branches[k].begin, branches[k].end - branches[k].begin));
    std::map<std::vector<bool>, std::uint8_t> forms;
    for (unsigned c = 0; c < 256; ++c) {
      if (!has(filter.first_, c)) continue;
      if (c >= 0x80 && case_folding_) continue;  // folds are not modelled: the whole pattern
      std::vector<bool> kept(branches.size());
      std::size_t count = 0;
      for (std::size_t k = 0; k < branches.size(); ++k) {
        kept[k] = branches[k].nullable || has(branches[k].first, c);
        count += kept[k];
      }
      if (count == branches.size()) continue;
      auto [it, fresh] = forms.try_emplace(kept, static_cast<std::uint8_t>(filter.narrowed_.size() + 1));
      if (fresh) {
        if (filter.narrowed_.size() >= 250) return;
        std::string source(s_.substr(0, lead_group_->begin));
        bool first = true;
        for (std::size_t k = 0; k < branches.size(); ++k) {
          if (!kept[k] && alone[k]) continue;
          if (!first) source += '|';
          source += s_.substr(branches[k].begin, branches[k].end - branches[k].begin);
          // After the alternative, not before it: options leading it reach
          // into the later ones, and would not from behind an assertion.
          if (!kept[k]) source += "(?!)";
          first = false;
        }
        // With none left the form matches nothing there; the first bytes
        // already turn such places away.
        source += s_.substr(lead_group_->end);
        filter.narrowed_.push_back(std::move(source));
      }
      filter.narrowed_of_[c] = it->second;
    }
  }

  bool folds_anywhere() {
    // Looks for an option group turning `i` on, and refuses extended syntax,
    // whose spaces and comments the reader would take as text.
    for (std::size_t k = 0; k + 2 < s_.size(); ++k) {
      if (s_[k] == '\\') {
        ++k;
        continue;
      }
      if (s_[k] != '(' || s_[k + 1] != '?') continue;
      bool on = true;
      for (std::size_t j = k + 2; j < s_.size(); ++j) {
        char c = s_[j];
        if (c == '-') {
          on = false;
        } else if (c == 'i') {
          if (on) return true;
        } else if (c == 'x') {
          if (on) failed_ = true;
        } else if (c != 'm') {
          break;
        }
      }
    }
    return false;
  }

  // \G holds where the search began and \K moves the match's start: a
  // pattern tried place by place would answer otherwise, even inside a
  // look-around.
  bool position_dependent() const {
    for (std::size_t k = 0; k + 1 < s_.size(); ++k) {
      if (s_[k] != '\\') continue;
      if (s_[k + 1] == 'G' || s_[k + 1] == 'K') return true;
      ++k;
    }
    return false;
  }

  // Passes over a look-around's body (what it holds does not change where a
  // match can begin), leaving the reader at its ')'; with `branch`, over the
  // rest of an alternative, up to its '|' or ')'.
  void skip_body(bool branch = false) {
    int depth = 0;
    while (!at_end()) {
      char c = peek();
      if (branch && depth == 0 && c == '|') return;
      if (c == '\\') {
        i_ += 2;
      } else if (c == '[') {
        skip_class();
      } else if (c == '(') {
        char k = peek(1), k2 = peek(2);
        if (k == '*' || (k == '?' && (k2 == '{' || k2 == '(' || k2 == '~'))) return fail();
        if (k == '?' && k2 == '#') {
          // A comment ends at its first ")" not escaped.
          while (!at_end() && peek() != ')') i_ += peek() == '\\' ? 2 : 1;
          if (at_end()) return fail();
          ++i_;
          continue;
        }
        ++depth;
        ++i_;
      } else if (c == ')') {
        if (depth == 0) return;
        --depth;
        ++i_;
      } else {
        ++i_;
      }
      if (failed_) return;
    }
    if (!branch || depth > 0) fail();  // the pattern's end closes an alternative, not a group
  }

  void skip_class() {
    int depth = 0;
    while (!at_end()) {
      char c = peek();
      if (c == '[' && depth > 0 && peek(1) == ':') {
        std::size_t end = posix_bracket_end(s_, i_);
        if (end == std::string_view::npos) return fail();
        i_ = end;
      } else if (c == '[') {
        ++depth;
        ++i_;
        if (peek() == '^') ++i_;
        if (peek() == ']') ++i_;  // a ']' first in a class is text
      } else if (c == ']') {
        ++i_;
        if (--depth == 0) return;
      } else if (c == '\\') {
        i_ += 2;
      } else {
        ++i_;
      }
    }
    fail();
  }

  // "[:name:]" inside a class, the reader at its '['.
  bool posix_class(Bytes& members, bool& high_members, bool& high_literal) {
    std::size_t close = s_.find(":]", i_ + 2);
    if (close == std::string_view::npos) return false;
    std::string_view name = s_.substr(i_ + 2, close - i_ - 2);
    bool negated = !name.empty() && name[0] == '^';
    if (negated) name.remove_prefix(1);
    Bytes set{};
    bool unicode = true;  // also holds characters past ASCII
    if (name == "alpha") {
      add_range(set, 'a', 'z'), add_range(set, 'A', 'Z');
    } else if (name == "digit") {
      add_range(set, '0', '9');
    } else if (name == "alnum") {
      add_range(set, 'a', 'z'), add_range(set, 'A', 'Z'), add_range(set, '0', '9');
    } else if (name == "word") {
      add_range(set, 'a', 'z'), add_range(set, 'A', 'Z'), add_range(set, '0', '9'), add(set, '_');
    } else if (name == "upper" || name == "lower") {
      // One case, or both where case folds. Taking both always would be too
      // many members for a negated class, which then refuses the other case.
      if (name == "lower" || case_folding_) add_range(set, 'a', 'z');
      if (name == "upper" || case_folding_) add_range(set, 'A', 'Z');
    } else if (name == "space") {
      add_range(set, '\t', '\r'), add(set, ' ');
    } else if (name == "blank") {
      add(set, '\t'), add(set, ' ');
    } else if (name == "xdigit") {
      add_range(set, '0', '9'), add_range(set, 'a', 'f'), add_range(set, 'A', 'F');
      unicode = false;
    } else if (name == "punct" || name == "graph" || name == "print") {
      add_range(set, 0x21, 0x7E);
      if (name == "print") add(set, ' ');
    } else if (name == "cntrl") {
      add_range(set, 0, 0x1F), add(set, 0x7F);
    } else if (name == "ascii") {
      add_range(set, 0, 0x7F);
      unicode = false;
    } else {
      return false;
    }
    if (unicode) add_high(set);
    if (negated) {
      set = complement(set);
      high_literal = true;
    }
    high_members = high_members || any_high(set);
    for (unsigned c = 0; c < 0x80; ++c)
      if (has(set, c)) add_folded(members, c);
    if (any_high(set)) add_high(members);
    i_ = close + 2;
    return true;
  }

  bool at_end() const { return i_ >= s_.size(); }
  char peek(std::size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
  void fail() {
    failed_ = true;
    i_ = s_.size();
  }

  Part alternation(int depth, bool top, std::vector<Branch>* branches = nullptr) {
    Part out;
    out.nullable = false;
    out.pre.clear();
    out.empty.clear();
    out.placed = true;
    bool first_branch = true;
    for (;;) {
      std::size_t begin = i_;
      Part branch = sequence(depth, top && first_branch);
      if (failed_) return out;
      if (branches) branches->push_back(Branch{begin, i_, branch.first, branch.nullable});
      add_all(out.first, branch.first);
      out.consumes = either(std::move(out.consumes), branch.consumes);
      out.empty = either(std::move(out.empty), branch.empty);
      join(out.tail, branch.tail);
      if (!around_) {
        // Normalised once the branches could be too many, and at the end:
        // after every branch, a long list of keywords cost its square.
        out.pre.insert(out.pre.end(), branch.pre.begin(), branch.pre.end());
        if (out.pre.size() > MAX_PREFIXES) normalize(out.pre);
      }
      out.nullable = out.nullable || branch.nullable;
      out.zero_width = (first_branch || out.zero_width) && branch.zero_width;
      if (peek() != '|' || at_end()) break;
      ++i_;
      first_branch = false;
      if (top) top_single_ = false;
    }
    if (!around_) normalize(out.pre);
    return out;
  }

  Part sequence(int depth, bool leading) {
    const std::size_t sequence_start = i_;
    Part out;
    out.placed = true;
    bool consumed_before = false;  // an item that may consume came before this one
    while (!at_end() && peek() != '|' && peek() != ')') {
      Lead item_lead;
      bool plain_assertion = false;  // a lone zero-width item with no quantifier
      std::size_t item_start = i_;
      leads_sequence_ = item_start == sequence_start;
      Part item = atom(depth, leading && !consumed_before ? &item_lead : nullptr, plain_assertion);
      bool quantified = !failed_ && quantifier(item);
      if (quantified) plain_assertion = false;
      if (failed_) {
        // Once the sequence must consume, what follows cannot change where a
        // match begins: the rest (whatever it holds) is passed over.
        if (out.nullable) return out;
        failed_ = false;
        i_ = item_start;
        candidate_.reset();
        skip_body(true);
        if (failed_) return out;
        out.pre = concat(out.pre, anything());
        out.tail = any_side();  // the match ends in what was passed over
        return out;
      }
      if (leading && !consumed_before && plain_assertion) merge(item_lead);
      if (leading && !consumed_before && !item.zero_width && !quantified && candidate_) {
        lead_group_ = std::move(*candidate_);  // the first thing the pattern consumes
      }
      candidate_.reset();
      if (out.nullable) add_all(out.first, item.first);
      // A match that consumes begins where the items before matched empty
      // and this one consumes; its last byte is this item's, or (when this
      // one matched empty) the one before's.
      if (!item.nullable) item.empty.clear();
      out.consumes = either(std::move(out.consumes), both(out.empty, item.consumes));
      out.empty = both(out.empty, item.empty);
      if (item.nullable) {
        join(item.tail, out.tail);
      }
      out.tail = item.tail;
      if (!around_) out.pre = concat(out.pre, item.pre);
      out.nullable = out.nullable && item.nullable;
      out.zero_width = out.zero_width && item.zero_width;
      if (!item.zero_width) consumed_before = true;
    }
    return out;
  }

  void merge(const Lead& lead) {
    add_all(lead_.not_after, lead.not_after);
    if (lead.after_set) {
      if (lead_.after_set) {
        for (std::size_t k = 0; k < 4; ++k) lead_.after[k] &= lead.after[k];
      } else {
        lead_.after = lead.after;
        lead_.after_set = true;
      }
    }
    lead_.boundary = lead_.boundary || lead.boundary;
    lead_.not_boundary = lead_.not_boundary || lead.not_boundary;
  }

  // Reads the quantifiers after an item; true when there was one.
  bool quantifier(Part& item) {
    bool any = read_quantifiers(item);
    if (any && !around_) {
      // Repeated, each text may go on with another round; left out, the
      // item consumes nothing.
      for (auto& p : item.pre) p.complete = false;
      if (item.nullable) item.pre.push_back(Prefix{"", true});
      normalize(item.pre);
    }
    if (any && item.nullable) item.empty = anywhere_at_all();
    return any;
  }

  bool read_quantifiers(Part& item) {
    bool any = false;
    for (;;) {
      char c = peek();
      if (c == '*' || c == '?') {
        ++i_;
        item.nullable = true;
      } else if (c == '+') {
        ++i_;
      } else if (c == '{') {
        // An interval is {n}, {n,}, {,m} or {n,m}; anything else is text.
        std::size_t j = i_ + 1, low_digits = 0;
        while (j < s_.size() && s_[j] >= '0' && s_[j] <= '9') ++j, ++low_digits;
        std::size_t low_end = j;
        if (j < s_.size() && s_[j] == ',') {
          ++j;
          while (j < s_.size() && s_[j] >= '0' && s_[j] <= '9') ++j;
        }
        if (j >= s_.size() || s_[j] != '}' || j == i_ + 1) return any;
        if (j == i_ + 2 && s_[i_ + 1] == ',') return any;  // "{,}" is text
        bool zero = low_digits == 0;
        if (!zero) {
          zero = true;
          for (std::size_t k = i_ + 1; k < low_end; ++k)
            if (s_[k] != '0') zero = false;
        }
        if (zero) item.nullable = true;
        i_ = j + 1;
      } else {
        return any;
      }
      any = true;
    }
  }

  Part literal(unsigned char c) {
    Part p;
    p.nullable = p.zero_width = false;
    if (c >= 0x80) {
      // A character past ASCII: its lead byte; case folding could match it
      // with ASCII text ("ss" for a sharp s), which the filter does not model.
      if (case_folding_) fail();
      add(p.first, c);
      std::size_t n = util::utf8_sequence_length(c);
      if (i_ + n - 1 > s_.size()) return fail(), p;
      p.pre = {Prefix{std::string(s_.substr(i_ - 1, n)), true}};
      i_ += n - 1;  // the rest of the character
      return p;
    }
    add_folded(p.first, c);
    p.pre = {Prefix{std::string(1, fold(c)), true}};
    return p;
  }

  char fold(unsigned c) const {
    return static_cast<char>(case_folding_ && c < 0x80 ? std::tolower(static_cast<int>(c)) : static_cast<int>(c));
  }

  // The bytes of a class as one-byte texts, when they are few and ASCII.
  Prefixes singles(const Bytes& set) const {
    if (any_high(set)) return anything();
    Prefixes out;
    for (unsigned c = 0; c < 0x80; ++c)
      if (has(set, c)) out.push_back(Prefix{std::string(1, fold(c)), true});
    normalize(out);
    if (out.size() > 32) return anything();
    return out;
  }

  void add_folded(Bytes& set, unsigned c) {
    add(set, c);
    if (case_folding_ && c < 0x80 && std::isalpha(static_cast<int>(c))) {
      add(set, static_cast<unsigned>(std::tolower(static_cast<int>(c))));
      add(set, static_cast<unsigned>(std::toupper(static_cast<int>(c))));
    }
  }

  static Bytes class_of(char letter) {
    Bytes set{};
    switch (letter) {
      case 'w':
        add_range(set, 'a', 'z');
        add_range(set, 'A', 'Z');
        add_range(set, '0', '9');
        add(set, '_');
        add_high(set);
        break;
      case 'd':
        add_range(set, '0', '9');
        add_high(set);  // other scripts' digits
        break;
      case 's':
        add_range(set, '\t', '\r');
        add(set, ' ');
        add_high(set);  // no-break and other spaces
        break;
      case 'h':
        add_range(set, '0', '9');
        add_range(set, 'a', 'f');
        add_range(set, 'A', 'F');
        break;
      default:
        break;
    }
    return set;
  }

  // A hexadecimal number of `min`..`max` digits at the reader.
  std::optional<unsigned long> hex(std::size_t min, std::size_t max) {
    unsigned long value = 0;
    std::size_t n = 0;
    while (n < max && std::isxdigit(static_cast<unsigned char>(peek()))) {
      char c = peek();
      value = value * 16 + static_cast<unsigned long>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
      ++i_, ++n;
    }
    if (n < min) return std::nullopt;
    return value;
  }

  // An escape naming one character (after the backslash), or none with the
  // reader left where it was. "\x" with no hex digit is the code 0 to
  // Oniguruma ("[a\x-z]" holds "@"), and at the pattern's end the letter.
  std::optional<unsigned long> escaped_char() {
    const std::size_t start = i_;
    auto v = escaped_char_at();
    if (!v) i_ = start;
    return v;
  }

  std::optional<unsigned long> escaped_char_at() {
    char c = peek();
    switch (c) {
      case 't': ++i_; return '\t';
      case 'n': ++i_; return '\n';
      case 'r': ++i_; return '\r';
      case 'f': ++i_; return '\f';
      case 'x': {
        ++i_;
        if (peek() == '{') {
          ++i_;
          auto v = hex(1, 8);
          if (!v || peek() != '}') return std::nullopt;
          ++i_;
          return v;
        }
        if (auto v = hex(1, 2)) return v;
        return at_end() ? 'x' : 0;
      }
      case 'u': {
        ++i_;
        return hex(4, 4);
      }
      default:
        return std::nullopt;
    }
  }

  // One character of a bracketed class, at the reader: an escape naming a
  // character, an escaped punctuation mark, "\\b" (backspace in a class), a
  // character past ASCII (answered as `past_ascii`) or a plain one; none when
  // the reader does not model it.
  std::optional<unsigned long> class_literal(unsigned long past_ascii) {
    const char c = peek();
    if (c == '\\') {
      ++i_;
      if (auto v = escaped_char()) return v;
      const char e = peek();
      if (static_cast<unsigned char>(e) < 0x80 && !std::isalnum(static_cast<unsigned char>(e)) && e != '\0') {
        ++i_;
        return static_cast<unsigned char>(e);
      }
      if (e == 'b') {
        ++i_;
        return 8;
      }
      return std::nullopt;
    }
    if (static_cast<unsigned char>(c) >= 0x80) {
      const std::size_t n = util::utf8_sequence_length(static_cast<unsigned char>(c));
      if (i_ + n > s_.size()) return std::nullopt;
      i_ += n;
      return past_ascii;
    }
    ++i_;
    return static_cast<unsigned char>(c);
  }

  // A bracketed class, the reader past its '['.
  Part bracket(Lead* lead) {
    Part p;
    p.nullable = p.zero_width = false;
    bool negated = false;
    if (peek() == '^') {
      negated = true;
      ++i_;
    }
    if (peek() == ']') return fail(), p;  // a leading ']' read as text: not modelled
    Bytes members{};
    bool high_members = false;
    // Members past ASCII other than those of \w, \d and \s, whose case
    // folds (some to two ASCII letters) the filter does not model.
    bool high_literal = false;
    // Whether `members` holds more than the class matches: fine for where a
    // match may begin, not for what a negative look-behind refuses.
    bool widened = false;
    while (!at_end() && peek() != ']') {
      char c = peek();
      if (c == '[' && peek(1) == ':') {
        if (!posix_class(members, high_members, high_literal)) return fail(), p;
        continue;
      }
      if (c == '[' && !negated && !in_class_) {
        // A class inside a class adds its members. Under case folding a
        // negated one also holds characters past ASCII that fold to ASCII
        // letters (the Kelvin sign, the long s), which the outer class then
        // matches as those letters: all ASCII letters are taken in.
        ++i_;
        in_class_ = true;
        Part inner = bracket(nullptr);
        in_class_ = false;
        if (failed_) return p;
        add_all(members, inner.first);
        high_members = high_members || any_high(inner.first);
        if (case_folding_) {
          for (unsigned k = 'a'; k <= 'z'; ++k) add_folded(members, k);
          widened = true;
        }
        continue;
      }
      if (c == '[' || (c == '&' && peek(1) == '&')) return fail(), p;  // deeper nesting, intersections
      if (c == '\\') {
        const char e = peek(1);
        if (e == 'w' || e == 'd' || e == 's' || e == 'h') {
          i_ += 2;
          Bytes cls = class_of(e);
          high_members = high_members || any_high(cls);
          add_all(members, cls);
          continue;
        }
        if (e == 'W' || e == 'D' || e == 'S' || e == 'H') {
          i_ += 2;
          add_all(members, complement(class_of(static_cast<char>(std::tolower(e)))));
          high_members = high_literal = true;
          continue;
        }
      }
      // Only whether a member lies past ASCII matters here.
      auto member = class_literal(0x80);
      if (!member) return fail(), p;
      const unsigned long cp = *member;
      // A range "a-z": the '-' is text when it ends the class.
      if (peek() == '-' && peek(1) != ']' && peek(1) != '\0') {
        ++i_;
        if (peek() == '[') return fail(), p;
        // A range ending past ASCII may reach any character there.
        auto end = class_literal(0x10FFFF);
        if (!end) return fail(), p;
        const unsigned long hi = *end;
        if (hi < cp) return fail(), p;
        unsigned lo = static_cast<unsigned>(cp);
        if (lo < 0x80) {
          for (unsigned k = lo; k <= std::min<unsigned long>(hi, 0x7F); ++k) add_folded(members, k);
        }
        if (hi >= 0x80) high_members = high_literal = true;
        continue;
      }
      if (cp >= 0x80) {
        high_members = high_literal = true;
      } else {
        add_folded(members, static_cast<unsigned>(cp));
      }
    }
    if (at_end()) return fail(), p;
    ++i_;  // ']'
    if (case_folding_ && high_literal) return fail(), p;
    if (high_members) add_high(members);
    if (lead) {
      if (!widened) lead->not_after = ascii_only(members);
      if (!negated && !high_members && !case_folding_) {
        lead->after = members;
        lead->after_set = true;
      }
    }
    p.first = negated ? complement(members) : members;
    p.pre = negated ? anything() : singles(members);
    if (negated && lead) *lead = Lead{};
    return p;
  }

  // A look-behind's body: when it is one character or class, the bytes
  // before a match it allows or refuses.
  Part look_behind(int depth, bool negative, Lead* lead) {
    std::size_t start = i_;
    Lead inner;
    Part body;
    bool simple = false;
    if (peek() == '[') {
      ++i_;
      body = bracket(&inner);
      simple = !failed_ && peek() == ')';
      failed_ = false;  // a class it cannot read is passed over with the rest
    } else {
      // One character: a plain one, or an escaped punctuation mark (which
      // folds to itself).
      std::size_t length = 0;
      if (std::string_view("\\()|.^$*+?[").find(peek()) == std::string_view::npos &&
          static_cast<unsigned char>(peek()) < 0x80 && peek(1) == ')') {
        length = 1;
      } else if (peek() == '\\' && static_cast<unsigned char>(peek(1)) < 0x80 &&
                 !std::isalnum(static_cast<unsigned char>(peek(1))) && peek(1) != '\0' && peek(2) == ')') {
        length = 2;
      }
      if (length > 0) {
        const auto c = static_cast<unsigned char>(peek(length - 1));
        i_ += length;
        inner.not_after = Bytes{};
        add_folded(inner.not_after, c);
        if (!case_folding_) {
          inner.after = inner.not_after;
          inner.after_set = true;
        }
        simple = true;
      }
    }
    if (!simple) {
      inner = Lead{};
      i_ = start;
      skip_body();
    }
    if (failed_) return body;
    Part out;  // zero-width
    out.placed = true;
    if (!negative) {
      // The byte before the place is the last of the body's match (or, for
      // an empty one, what its own anchors want before it).
      std::size_t end = i_;
      i_ = start;
      ++around_;
      Part behind = alternation(depth + 1, false);
      --around_;
      Side before = any_side();
      if (!failed_ && i_ == end) {
        before = behind.tail;
        for (const auto& place : behind.empty) join(before, place.before);
        if (case_folding_) add_high(before.bytes);
      }
      failed_ = false;
      i_ = end;
      out.empty = {Place{before, any_side()}};
    } else if (simple) {
      out.empty = {Place{side_of(complement(ascii_only(inner.not_after)), true), any_side()}};
    }
    if (simple && lead) {
      if (negative) {
        lead->not_after = inner.not_after;
      } else if (inner.after_set) {
        lead->after = inner.after;
        lead->after_set = true;
      }
    }
    return out;
  }

  // One item at the reader, its quantifier not included. `plain_assertion`
  // is set for zero-width items whose condition `lead` then holds.
  Part atom(int depth, Lead* lead, bool& plain_assertion) {
    Part p = atom_of(depth, lead, plain_assertion);
    if (!p.placed && !p.zero_width) {
      // One character: it begins with one of its first bytes and ends with
      // the last byte of a character it matches (a continuation byte past
      // ASCII, any byte past ASCII under case folding).
      Bytes at = p.first;
      if (case_folding_) add_high(at);
      Bytes last = at;
      if (any_high(last)) add_high(last);
      p.consumes = {Place{any_side(), side_of(at)}};
      p.empty.clear();
      p.tail = side_of(last);
      p.placed = true;
    }
    return p;
  }

  static Part zero_width_at(Places places) {
    Part p;
    p.empty = std::move(places);
    p.placed = true;
    return p;
  }

  Part atom_of(int depth, Lead* lead, bool& plain_assertion) {
    if (depth > StartFilter::MAX_DEPTH) return fail(), Part{};
    auto c = static_cast<unsigned char>(peek());
    if (c == '(') return group(depth, lead, plain_assertion);
    if (c == '[') {
      ++i_;
      return bracket(nullptr);
    }
    if (c == '.') {
      ++i_;
      Part p;
      p.nullable = p.zero_width = false;
      p.first = Bytes{~0ull, ~0ull, ~0ull, ~0ull};
      p.pre = anything();
      return p;
    }
    if (c == '^' || c == '$') {
      ++i_;
      plain_assertion = true;
      return zero_width_at(c == '^' ? line_start() : line_end());
    }
    if (c == '*' || c == '+' || c == '?') {
      // A quantifier with nothing before it: not modelled.
      return fail(), Part{};
    }
    if (c == '\\') {
      ++i_;
      char e = peek();
      if (e == '\0') return fail(), Part{};
      switch (e) {
        case 'b':
        case 'B':
          ++i_;
          plain_assertion = true;
          if (lead) (e == 'b' ? lead->boundary : lead->not_boundary) = true;
          return zero_width_at(word_boundary(e == 'b'));
        case 'A':
        case 'z':
        case 'Z': {
          ++i_;
          plain_assertion = true;
          if (e == 'A') return zero_width_at({Place{side_of(Bytes{}, true), any_side()}});
          if (e == 'z') return zero_width_at({Place{any_side(), side_of(Bytes{}, true)}});
          return zero_width_at(line_end());  // the end, or before a line end there
        }
        case 'w':
        case 'd':
        case 's':
        case 'h': {
          ++i_;
          Part p;
          p.nullable = p.zero_width = false;
          p.first = class_of(e);
          p.pre = singles(p.first);
          return p;
        }
        case 'W':
        case 'D':
        case 'S':
        case 'H': {
          ++i_;
          Part p;
          p.nullable = p.zero_width = false;
          p.first = complement(class_of(static_cast<char>(std::tolower(e))));
          p.pre = anything();
          return p;
        }
        default:
          break;
      }
      if (auto v = escaped_char()) {
        if (*v >= 0x80) {
          if (case_folding_) return fail(), Part{};
          Part p;
          p.nullable = p.zero_width = false;
          add(p.first, lead_byte(*v));
          p.pre = {Prefix{utf8(*v), true}};
          return p;
        }
        Part p;
        p.nullable = p.zero_width = false;
        add_folded(p.first, static_cast<unsigned>(*v));
        p.pre = {Prefix{std::string(1, fold(static_cast<unsigned>(*v))), true}};
        return p;
      }
      if (failed_) return Part{};
      auto ec = static_cast<unsigned char>(e);
      // Any other letter or digit escape (\G, \K, back-references, \p, \R,
      // \X, \k, \g, octal...) is beyond the filter.
      if (ec < 0x80 && std::isalnum(ec)) return fail(), Part{};
      ++i_;
      if (ec >= 0x80) return literal(ec);
      Part p;
      p.nullable = p.zero_width = false;
      add(p.first, ec);
      p.pre = {Prefix{std::string(1, static_cast<char>(ec)), true}};
      return p;
    }
    ++i_;
    return literal(c);
  }

  // A group's alternatives, kept when it may be the first thing consumed.
  Part group_body(int depth, Lead* lead) {
    if (!lead) return alternation(depth + 1, false);
    LeadGroup group;
    group.begin = i_;
    Part body = alternation(depth + 1, false, &group.branches);
    group.end = i_;
    if (!failed_) candidate_ = std::move(group);
    return body;
  }

  Part group(int depth, Lead* lead, bool& plain_assertion) {
    const bool leads = leads_sequence_;
    ++i_;  // '('
    Part body;
    if (peek() != '?') {
      body = group_body(depth, lead);
    } else {
      ++i_;
      char k = peek();
      if (k == ':' || k == '>') {
        ++i_;
        body = group_body(depth, lead);
      } else if (k == '=' || k == '!') {
        ++i_;
        body = Part{};
        std::size_t start = i_;
        if (k == '=') {
          // Its body begins where the match does.
          ++around_;
          Part inner = alternation(depth + 1, false);
          --around_;
          if (!failed_ && peek() == ')') {
            body.empty = either(inner.consumes, inner.empty);
          } else {
            failed_ = false;
            i_ = start;
          }
        }
        if (i_ == start) skip_body();
      } else if (k == '<' && (peek(1) == '=' || peek(1) == '!')) {
        bool negative = peek(1) == '!';
        i_ += 2;
        body = look_behind(depth, negative, lead);
        if (!failed_) plain_assertion = true;
      } else if (k == '<' || k == '\'') {
        char close = k == '<' ? '>' : '\'';
        ++i_;
        while (!at_end() && peek() != close) {
          auto n = static_cast<unsigned char>(peek());
          if (!(std::isalnum(n) || n == '_')) return fail(), body;
          ++i_;
        }
        if (at_end()) return fail(), body;
        ++i_;
        body = alternation(depth + 1, false);
      } else if (k == '#') {
        while (!at_end() && peek() != ')') i_ += peek() == '\\' ? 2 : 1;  // to its first ")" not escaped
        if (at_end()) return fail(), body;
        ++i_;
        return Part{};
      } else if (k == 'i' || k == 'm' || k == '-') {
        // Options, for the rest of the group or for a group of their own.
        while (peek() == 'i' || peek() == 'm' || peek() == '-') ++i_;
        if (peek() == ')') {
          // Standing alone they reach to the end of the group they are in,
          // its later alternatives included: "a(?i)b|c" is "a(?i:b|c)", so
          // after other items the rest of that group is their body (its ')'
          // stays the group's). Leading their alternative they reach as far
          // as over each later one. Their effect is taken whole-pattern (see
          // read).
          ++i_;
          if (leads) return Part{};  // the same as over each later alternative
          return alternation(depth + 1, false);
        }
        if (peek() != ':') return fail(), body;
        ++i_;
        body = alternation(depth + 1, false);
      } else {
        return fail(), body;  // conditionals, absent groups, callouts...
      }
    }
    if (failed_) return body;
    if (peek() != ')') return fail(), body;
    ++i_;
    return body;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  bool failed_ = false;
  bool case_folding_ = false;
  bool in_class_ = false;  // reading a class inside a class
  bool top_single_ = true;
  bool leads_sequence_ = false;  // the item being read is the first of its alternative
  // Inside a look-around's body, read for its places only: the texts a match
  // begins with come from what the match itself consumes.
  int around_ = 0;
  Lead lead_;
  std::optional<LeadGroup> candidate_, lead_group_;
};

std::optional<StartFilter> analyse_pattern_start(std::string_view source) { return PatternReader(source).read(); }

void StartFilter::settle() {
  Bytes starts = ascii_only(first_);
  if (has_places_) {
    Bytes at_some_place{};
    for (const auto& place : places_) add_all(at_some_place, place.at.bytes);
    for (std::size_t k = 0; k < 4; ++k) starts[k] &= at_some_place[k];
  }
  ascii_starts_ = starts;
  for (unsigned c = 0; c < 0x80; ++c) never_starts_[c] = !has(starts, c);
}

PatternStart::~PatternStart() {
  for (auto* reg : narrowed_)
    if (reg) onig_->free_regex(reg);
}

int PatternStart::search(re_pattern_buffer* whole, std::string_view text, std::size_t from, std::size_t limit,
                         re_registers* region, OnigMatchParamStruct* param,
                         OnigMatchParamStruct* attempt_param, bool place_by_place) const {
  auto walk = place_by_place ? filtered_search_place_by_place : filtered_search;
  const StartFilter* filter = filter_for(text, limit);
  if (!filter) {
    const auto* s = reinterpret_cast<const OnigUChar*>(text.data());
    return onig_->search(whole, s, s + limit, s + from, s + limit, region, ONIG_OPTION_NONE, param);
  }
  // The narrower forms are the whole pattern's.
  if (filter != &filter_ || filter_.narrowed_.empty()) {
    return walk(*onig_, whole, *filter, text, from, limit, region, param, nullptr, attempt_param);
  }
  // Compiled on first use: most patterns of a grammar never run, and a
  // keyword list's forms are many.
  std::call_once(compiled_, [this] {
    for (const auto& narrowed : filter_.narrowed_) {
      const std::string form = without_folding_in_lookbehinds(narrowed);
      OnigRegex reg = nullptr;
      OnigErrorInfo info;
      const auto* p = reinterpret_cast<const OnigUChar*>(form.data());
      if (onig_->compile(&reg, p, p + form.size(), options_, onig_->utf8, onig_->syntax, &info) != ONIG_NORMAL) {
        reg = nullptr;
      }
      narrowed_.push_back(reg);
    }
  });
  return walk(*onig_, whole, filter_, text, from, limit, region, param, narrowed_.data(), attempt_param);
}

namespace {

// Reads a pattern for the literal texts its matches must hold. It claims a
// text only where it understands everything around it: a literal character
// counts when nothing makes it optional, a group's texts when the group must
// occur, a look-ahead's too (it sees text at or after the match's start); a
// negative look-around or a look-behind (which sees text before the start)
// adds nothing. Anything it does not model fails the whole analysis.
class RequiredReader {
 public:
  explicit RequiredReader(std::string_view source) : s_(source) {}

  RequiredTexts read() {
    if (s_.size() > StartFilter::MAX_SOURCE_BYTES) return {};
    // A leading "(?i)" reaches over the whole pattern.
    if (s_.starts_with("(?i)")) {
      folded_ = true;
      i_ = 4;
    }
    Lists lists = alternation(0);
    if (failed_ || i_ != s_.size()) return {};
    // Lists of many texts cost more to look for than they save.
    std::erase_if(lists, [](const auto& list) { return list.empty() || list.size() > MAX_TEXTS; });
    if (lists.empty()) return {};
    return {std::move(lists), folded_};
  }

 private:
  static constexpr std::size_t MAX_TEXTS = 64;
  using Lists = std::vector<std::vector<std::string>>;

  static std::size_t shortest(const std::vector<std::string>& list) {
    std::size_t n = std::string::npos;
    for (const auto& t : list) n = std::min(n, t.size());
    return n;
  }

  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }

  Lists alternation(int depth) {
    if (depth > StartFilter::MAX_DEPTH) {
      failed_ = true;
      return {};
    }
    // The body of a positive look-behind, outside any other: its branches
    // are kept with the texts each needs.
    const bool behind_body = behind_body_;
    behind_body_ = false;
    std::vector<Lists> branches;
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    spans.emplace_back(i_, 0);
    branches.push_back(sequence(depth));
    spans.back().second = i_;
    while (!failed_ && at('|')) {
      ++i_;
      spans.emplace_back(i_, 0);
      branches.push_back(sequence(depth));
      spans.back().second = i_;
    }
    branch_counts_.emplace_back(spans.front().first, branches.size());
    if (behind_body && !failed_ && branches.size() > 1) {
      for (std::size_t k = 0; k < branches.size(); ++k) {
        Lists needed = branches[k];
        std::erase_if(needed, [](const auto& list) { return list.empty() || list.size() > MAX_TEXTS; });
        if (!needed.empty()) behind_branches_.push_back({behind_bodies_.size(), k, {std::move(needed), folded_}});
      }
      behind_bodies_.push_back(std::move(spans));
    }
    if (branches.size() == 1) return std::move(branches[0]);
    // A match goes through one branch: it holds one text of any list of that
    // branch, so one list from each, joined, is a list the match holds.
    std::vector<std::string> joined;
    for (const auto& branch : branches) {
      if (branch.empty()) return {};
      const auto& best = *std::max_element(branch.begin(), branch.end(),
                                           [](const auto& a, const auto& b) { return shortest(a) < shortest(b); });
      for (const auto& t : best) {
        if (std::find(joined.begin(), joined.end(), t) == joined.end()) joined.push_back(t);
      }
    }
    return {std::move(joined)};
  }

  Lists sequence(int depth) {
    Lists out;
    std::string run;  // literal characters that follow each other
    auto flush = [&] {
      if (!run.empty()) out.push_back({run});
      run.clear();
    };
    while (!failed_ && i_ < s_.size() && !at('|') && !at(')')) {
      std::optional<char> literal;
      Lists inner;
      const std::size_t item_begin = i_;
      if (!item(depth, literal, inner)) {
        failed_ = true;
        return {};
      }
      std::size_t least = 1;
      bool quantified = quantifiers(least);
      if (failed_) return {};
      if (quantified && s_[item_begin] == '(') quantified_groups_.push_back(item_begin);
      if (literal && !quantified) {
        run += *literal;
        continue;
      }
      if (literal && least > 0) run += *literal;
      flush();
      if (least > 0) {
        for (auto& list : inner) out.push_back(std::move(list));
      }
    }
    flush();
    return out;
  }

  // The quantifiers after an item, with the fewest times it occurs; false
  // when there are none.
  bool quantifiers(std::size_t& least) {
    bool any = false;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '*' || c == '?') {
        // After another quantifier '?' makes it lazy; taken as optional all the same.
        least = 0;
        unbounded_ += c == '*';
      } else if (c == '+') {
        // Possessive after another quantifier, at least once alone: no fewer.
        ++unbounded_;
      } else if (c == '{') {
        // {n}, {n,} and {n,m} (and {,m}); anything else is a literal brace.
        std::size_t j = i_ + 1, low = 0;
        bool lower = false, comma = false, upper = false;
        for (; j < s_.size() && s_[j] != '}'; ++j) {
          if (s_[j] == ',' && !comma) {
            comma = true;
          } else if (std::isdigit(static_cast<unsigned char>(s_[j]))) {
            (comma ? upper : lower) = true;
            if (!comma) low = std::min<std::size_t>(low * 10 + static_cast<std::size_t>(s_[j] - '0'), 1000);
          } else {
            break;
          }
        }
        if (j >= s_.size() || s_[j] != '}' || (!lower && !upper)) break;
        // A range is taken as "maybe never": its bounds may come reversed.
        least = lower && !upper ? least * low : 0;
        unbounded_ += comma && !upper;
        i_ = j;
      } else {
        break;
      }
      any = true;
      ++i_;
    }
    return any;
  }

  // One item: a literal character, or what must hold inside it.
  bool item(int depth, std::optional<char>& literal, Lists& inner) {
    char c = s_[i_];
    switch (c) {
      case '(':
        return group(depth, inner);
      case '[':
        return skip_class();
      case '.':
      case '^':
      case '$':
        ++i_;
        return true;
      case '*':
      case '+':
      case '?':
        return false;
      case '{':
      case '}':
        ++i_;  // a brace not read as a quantifier: left unclaimed
        return true;
      case '\\':
        return escape(literal);
      default:
        if (static_cast<unsigned char>(c) >= 0x80) {
          // A character past ASCII is several bytes, which a quantifier
          // would take together: left unclaimed.
          i_ += util::utf8_sequence_length(static_cast<unsigned char>(c));
          return true;
        }
        literal = folded_ && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        ++i_;
        return true;
    }
  }

  bool group(int depth, Lists& inner) {
    const std::size_t begin = i_;
    ++i_;  // '('
    bool keep = true, negative_ahead = false, behind = false, positive_behind = false;
    if (at('?')) {
      std::string_view rest = s_.substr(i_);
      if (rest.starts_with("?:") || rest.starts_with("?>") || rest.starts_with("?=")) {
        i_ += 2;
      } else if (rest.starts_with("?!")) {
        i_ += 2;
        keep = false;
        negative_ahead = true;
      } else if (rest.starts_with("?<=") || rest.starts_with("?<!")) {
        positive_behind = rest.starts_with("?<=");
        i_ += 3;
        keep = false;
        behind = true;
      } else if (rest.starts_with("?<")) {
        ++captures_;
        std::size_t close = s_.find('>', i_);
        if (close == std::string_view::npos) return false;
        for (std::size_t k = i_ + 2; k < close; ++k) {
          if (!std::isalnum(static_cast<unsigned char>(s_[k])) && s_[k] != '_') return false;
        }
        i_ = close + 1;
      } else {
        return false;  // options, comments, conditionals, absence...
      }
    } else {
      ++captures_;
    }
    const std::size_t captures_before = captures_, unbounded_before = unbounded_;
    if (negative_ahead || behind) ++inside_;
    behind_body_ = positive_behind && behind_depth_ == 0;
    behind_depth_ += positive_behind;
    Lists body = alternation(depth + 1);
    behind_depth_ -= positive_behind;
    if (negative_ahead || behind) --inside_;
    if (failed_ || !at(')')) return false;
    ++i_;
    // A negative look-ahead that can scan ahead without bound, outside the
    // others and the look-behinds (where it could be tried before the
    // search's start), with no group of its own (taking it out would
    // renumber the groups after it).
    if (negative_ahead && inside_ == 0 && captures_ == captures_before && unbounded_ > unbounded_before) {
      std::erase_if(body, [](const auto& list) { return list.empty() || list.size() > MAX_TEXTS; });
      if (!body.empty()) lookaheads_.push_back({begin, i_, {std::move(body), folded_}});
    }
    if (keep) inner = std::move(body);
    return true;
  }

  bool skip_class() {
    ++i_;  // '['
    int depth = 1;
    if (at('^')) ++i_;
    if (at(']')) ++i_;  // a leading ']' is a member
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\\') {
        i_ += 2;
        continue;
      }
      if (c == '[') {
        if (i_ + 1 < s_.size() && s_[i_ + 1] == ':') {
          std::size_t end = posix_bracket_end(s_, i_);
          if (end == std::string_view::npos) return false;
          i_ = end;
          continue;
        }
        ++depth;
        ++i_;
        if (at('^')) ++i_;
        if (at(']')) ++i_;
        continue;
      }
      ++i_;
      if (c == ']' && --depth == 0) return true;
    }
    return false;
  }

  // Skips `open`...`close` at the reader (a name or a code point).
  bool skip_delimited(char open, char close) {
    if (!at(open)) return false;
    std::size_t end = s_.find(close, i_ + 1);
    if (end == std::string_view::npos) return false;
    i_ = end + 1;
    return true;
  }

  bool escape(std::optional<char>& literal) {
    if (i_ + 1 >= s_.size()) return false;
    char c = s_[i_ + 1];
    i_ += 2;
    if (c == 'n') {
      literal = '\n';
      return true;
    }
    if (c == 't') {
      literal = '\t';
      return true;
    }
    if (std::string_view("wWsSdDhHbBAzZGRNOXyYrfvae").find(c) != std::string_view::npos) return true;
    if (c == 'x') {
      if (at('{')) return skip_delimited('{', '}');
      for (int k = 0; k < 2 && i_ < s_.size() && std::isxdigit(static_cast<unsigned char>(s_[i_])); ++k) ++i_;
      return true;
    }
    if (c == 'u') {
      for (int k = 0; k < 4; ++k) {
        if (!(i_ < s_.size() && std::isxdigit(static_cast<unsigned char>(s_[i_])))) return false;
        ++i_;
      }
      return true;
    }
    if (c == 'o' || c == 'p' || c == 'P') return skip_delimited('{', '}');
    if (c == 'k' || c == 'g') return skip_delimited('<', '>') || skip_delimited('\'', '\'');
    if (c >= '1' && c <= '9') {
      // A back-reference (or an octal code): some text, not known here.
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
      return true;
    }
    if (static_cast<unsigned char>(c) >= 0x80 || std::isalnum(static_cast<unsigned char>(c))) return false;
    literal = c;  // escaped punctuation stands for itself
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  bool failed_ = false;
  bool folded_ = false;
  std::size_t captures_ = 0;
  std::size_t unbounded_ = 0;  // repeats without an upper bound read so far
  int inside_ = 0;  // negative look-aheads and look-behinds the reader is in
  int behind_depth_ = 0;  // positive look-behinds the reader is in
  bool behind_body_ = false;  // the next alternation is the body of the outermost one

 public:
  bool understood() const { return !failed_ && i_ == s_.size(); }
  bool folded() const { return folded_; }
  struct Lookahead {
    std::size_t begin, end;
    RequiredTexts texts;
  };
  // After `read`: the negative look-aheads that need texts, in the order of the source.
  std::vector<Lookahead> lookaheads_;
  struct BehindBranch {
    std::size_t body, branch;  // by behind_bodies_, and by the body's branches
    RequiredTexts texts;
  };
  // After `read`: the bodies of outermost positive look-behinds of more than
  // one branch (each branch's place in the source), and the branches in them
  // that need texts, in the order of the source.
  std::vector<std::vector<std::pair<std::size_t, std::size_t>>> behind_bodies_;
  std::vector<BehindBranch> behind_branches_;
  // After `read`: where each alternation (a group's body, or the whole
  // pattern) begins, and its branches.
  std::vector<std::pair<std::size_t, std::size_t>> branch_counts_;
  std::vector<std::size_t> quantified_groups_;  // where each group with a quantifier begins
  bool single_branch_at(std::size_t begin) const {
    return std::any_of(branch_counts_.begin(), branch_counts_.end(),
                       [&](const auto& count) { return count.first == begin && count.second == 1; });
  }
};

}  // namespace

RequiredTexts analyse_required_texts(std::string_view source) { return RequiredReader(source).read(); }

std::optional<UnneededLookaheads> analyse_unneeded_lookaheads(std::string_view source) {
  RequiredReader reader(source);
  reader.read();
  if (!reader.understood() || reader.lookaheads_.empty()) return std::nullopt;
  UnneededLookaheads out;
  std::size_t at = 0;
  for (auto& lookahead : reader.lookaheads_) {
    out.without.append(source.substr(at, lookahead.begin - at));
    out.without += "(?:)";
    at = lookahead.end;
    out.texts.push_back(std::move(lookahead.texts));
  }
  out.without.append(source.substr(at));
  return out;
}

namespace {

// Look-behind branches looked at for each pattern, and at most how many are
// left out where a text lacks theirs (a filter for each set of them).
constexpr std::size_t MAX_LOOKED_AT_BRANCHES = 16;
constexpr std::size_t MAX_OPTIONAL_BRANCHES = 3;

// Whether each list has a text that occurs whole in text[0, limit).
bool occurs_before(const RequiredTexts& texts, std::string_view text, std::size_t limit) {
  limit = std::min(limit, text.size());
  for (const auto& list : texts.lists) {
    bool found = std::any_of(list.begin(), list.end(), [&](const std::string& t) {
      return memmem(text.data(), limit, t.data(), t.size()) != nullptr;
    });
    if (!found) return false;
  }
  return true;
}

bool has_ascii_letter(const RequiredTexts& texts) {
  for (const auto& list : texts.lists) {
    for (const auto& t : list) {
      if (std::any_of(t.begin(), t.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); })) {
        return true;
      }
    }
  }
  return false;
}

// The source with the given look-behind branches left out; a body left with
// none holds everywhere, which only lets more places through.
std::string without_branches(std::string_view source, const RequiredReader& reader,
                             const std::vector<std::size_t>& left_out) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t body = 0; body < reader.behind_bodies_.size(); ++body) {
    auto dropped = [&](std::size_t branch) {
      return std::any_of(left_out.begin(), left_out.end(), [&](std::size_t k) {
        return reader.behind_branches_[k].body == body && reader.behind_branches_[k].branch == branch;
      });
    };
    const auto& spans = reader.behind_bodies_[body];
    bool any = false;
    for (std::size_t j = 0; j < spans.size(); ++j) any = any || dropped(j);
    if (!any) continue;
    out.append(source.substr(at, spans.front().first - at));
    bool first = true;
    for (std::size_t j = 0; j < spans.size(); ++j) {
      if (dropped(j)) continue;
      if (!first) out += '|';
      first = false;
      out.append(source.substr(spans[j].first, spans[j].second - spans[j].first));
    }
    at = spans.back().second;
  }
  out.append(source.substr(at));
  return out;
}

// Where the class (or \\w, \\d, \\h) at source[at] ends, or npos.
std::size_t class_end(std::string_view source, std::size_t at) {
  if (at + 1 < source.size() && source[at] == '\\' && std::string_view("wdh").find(source[at + 1]) != std::string_view::npos) {
    return at + 2;
  }
  if (at >= source.size() || source[at] != '[') return std::string_view::npos;
  std::size_t j = at + 1;
  // A ']' first in a class, an inner one too, stands for itself.
  auto past_its_start = [&] {
    if (j < source.size() && source[j] == '^') ++j;
    if (j < source.size() && source[j] == ']') ++j;
  };
  past_its_start();
  for (int depth = 1; j < source.size();) {
    if (source[j] == '\\') {
      j += 2;
    } else if (source[j] == '[' && j + 1 < source.size() && source[j + 1] == ':') {
      j = posix_bracket_end(source, j);
      if (j == std::string_view::npos) return j;
    } else if (source[j] == '[') {
      ++depth;
      ++j;
      past_its_start();
    } else if (source[j++] == ']' && --depth == 0) {
      return j;
    }
  }
  return std::string_view::npos;
}

// Whether a class's body holds only characters case folding leaves alone
// (and \w, whose characters fold among themselves, and which ends every
// text a character folds to): ASCII other than letters, \w, \d, \s, with a
// '-' only at either end (no range that could take in letters).
bool folds_to_itself(std::string_view body) {
  if (body.empty() || body.front() == '^') return false;
  for (std::size_t k = 0; k < body.size(); ++k) {
    const auto c = static_cast<unsigned char>(body[k]);
    if (c == '\\') {
      if (k + 1 >= body.size()) return false;
      const auto e = static_cast<unsigned char>(body[k + 1]);
      bool ok = e == 'w' || e == 'd' || e == 's' || (e < 0x80 && std::ispunct(e));
      if (!ok) return false;
      ++k;
      continue;
    }
    if (c >= 0x80 || std::isalpha(c) || c == '[' || c == ']') return false;
    if (c == '-' && k != 0 && k + 1 != body.size()) return false;
  }
  return true;
}

}  // namespace

std::string without_unread_groups(std::string_view source, std::size_t kept) {
  std::string out;
  out.reserve(source.size() + 16);
  std::size_t group = 0;
  // The groups open where `out` has their bracket, and whether each was
  // made non-capturing.
  std::vector<std::pair<std::size_t, bool>> open;
  for (std::size_t i = 0; i < source.size();) {
    const char c = source[i];
    if (c == '\\') {
      if (i + 1 >= source.size()) return std::string(source);
      const char e = source[i + 1];
      // \1-\9 and \k name groups by number or name, \g calls them.
      if ((e >= '1' && e <= '9') || e == 'k' || e == 'g') return std::string(source);
      out.append(source.substr(i, 2));
      i += 2;
      continue;
    }
    if (c == '[') {
      std::size_t end = class_end(source, i);
      if (end == std::string_view::npos) return std::string(source);
      out.append(source.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == '(') {
      std::string_view rest = source.substr(i);
      if (!rest.starts_with("(?") && !rest.starts_with("(*")) {
        const bool unread = ++group > kept;
        open.emplace_back(out.size(), unread);
        out += unread ? "(?:" : "(";
        ++i;
        continue;
      }
      // Named groups, conditionals, callouts and comments are left to the
      // library, and so is extended syntax, where text is not what it seems.
      if (rest.starts_with("(*") || rest.starts_with("(?(") || rest.starts_with("(?#") || rest.starts_with("(?'") ||
          rest.starts_with("(?P") || (rest.starts_with("(?<") && !rest.starts_with("(?<=") && !rest.starts_with("(?<!"))) {
        return std::string(source);
      }
      for (std::size_t k = 2; k < rest.size() && (std::isalpha(static_cast<unsigned char>(rest[k])) || rest[k] == '-');
           ++k) {
        if (rest[k] == 'x') return std::string(source);
      }
      open.emplace_back(out.size(), false);
    } else if (c == ')') {
      if (open.empty()) return std::string(source);
      auto [at, unread] = open.back();
      open.pop_back();
      // A repeated group keeps capturing: the library takes a non-capturing
      // one for its body, and a body of anchors alone cannot be repeated.
      if (unread && i + 1 < source.size() && std::string_view("?*+{").find(source[i + 1]) != std::string_view::npos) {
        out.erase(at + 1, 2);
      }
    }
    out += c;
    ++i;
  }
  return open.empty() ? out : std::string(source);
}

std::string without_folding_in_lookbehinds(std::string_view source) {
  if (!source.starts_with("(?i)")) return std::string(source);
  std::string out;
  for (std::size_t i = 0; i < source.size();) {
    if (source[i] == '\\') {
      out.append(source.substr(i, 2));
      i += 2;
      continue;
    }
    if (source[i] == '[') {
      std::size_t end = class_end(source, i);
      if (end == std::string_view::npos) return std::string(source);
      out.append(source.substr(i, end - i));
      i = end;
      continue;
    }
    std::string_view rest = source.substr(i);
    if (rest.starts_with("(?<!") || rest.starts_with("(?<=")) {
      std::size_t open = i + 4, end = class_end(source, open);
      if (end != std::string_view::npos && source[open] == '[' && end < source.size() && source[end] == ')' &&
          folds_to_itself(source.substr(open + 1, end - open - 2))) {
        out += "(?-i:";
        out.append(source.substr(i, end + 1 - i));
        out += ')';
        i = end + 1;
        continue;
      }
    }
    out += source[i++];
  }
  return out;
}

namespace {

// The ASCII characters `item` (a class) matches, compiled as the pattern is.
std::optional<Bytes> ascii_members(const OnigurumaLibrary& onig, std::string_view item, unsigned options) {
  std::string source = "\\A(?:" + std::string(item) + ")";
  OnigRegex reg = nullptr;
  OnigErrorInfo info;
  const auto* p = reinterpret_cast<const OnigUChar*>(source.data());
  if (onig.compile(&reg, p, p + source.size(), options, onig.utf8, onig.syntax, &info) != ONIG_NORMAL) {
    return std::nullopt;
  }
  OnigRegion* region = onig.region_new();
  OnigMatchParam* param = onig.match_param_new();
  onig.match_param_init(param);
  Bytes members{};
  for (unsigned c = 0; c < 0x80; ++c) {
    const auto byte = static_cast<OnigUChar>(c);
    if (onig.match(reg, &byte, &byte + 1, &byte, region, ONIG_OPTION_NONE, param) == 1) add(members, c);
  }
  onig.match_param_free(param);
  onig.region_free(region, 1);
  onig.free_regex(reg);
  return members;
}

// Whether the source holds a back-reference, a call, \G or \K.
bool refers_to_a_group_or_the_start(std::string_view source) {
  for (std::size_t k = 0; k + 1 < source.size(); ++k) {
    if (source[k] != '\\') continue;
    const char e = source[k + 1];
    if (e == 'k' || e == 'g' || e == 'G' || e == 'K' || (e >= '1' && e <= '9')) return true;
    ++k;
  }
  return false;
}

// A pattern that leads, inside groups of one branch, with a class F and then
// a repeat without bound of a class C (`F C*`, `F C+`, lazy or possessive),
// with nothing after that refers to a group or to where the search began: a
// match at p (F, C..., then the rest at some q) means one at p - 1 where the
// character there is of F and the one at p of C, the same q serving. The
// ASCII characters of F and of C, the fewest characters the run takes, and
// where the rest of the pattern begins when the groups around the run close
// right after it (npos otherwise); none when the pattern is not so led.
struct LeadingRun {
  Bytes first, rest;
  std::size_t min = 1;
  std::size_t after = std::string_view::npos;
};
std::optional<LeadingRun> leading_run(std::string_view source, const RequiredReader& reader,
                                      const OnigurumaLibrary& onig, unsigned options) {
  if (!reader.understood()) return std::nullopt;
  if (refers_to_a_group_or_the_start(source)) return std::nullopt;
  // Under case folding a class can match two letters as one (ß as "ss"),
  // and F's match at p would then take the character after it too.
  if (reader.folded()) return std::nullopt;
  std::size_t at = 0, groups = 0;
  if (!reader.single_branch_at(at)) return std::nullopt;
  for (; at < source.size() && source[at] == '('; ++groups) {
    // A group that may be left out lets a match begin without the run.
    const auto& quantified = reader.quantified_groups_;
    if (std::find(quantified.begin(), quantified.end(), at) != quantified.end()) return std::nullopt;
    if (source.substr(at, 3) == "(?:") {
      at += 3;
    } else if (at + 1 < source.size() && source[at + 1] != '?') {
      at += 1;
    } else {
      return std::nullopt;
    }
    if (!reader.single_branch_at(at)) return std::nullopt;
  }
  const std::size_t f_end = class_end(source, at);
  if (f_end == std::string_view::npos) return std::nullopt;
  const std::size_t c_end = class_end(source, f_end);
  if (c_end == std::string_view::npos || c_end >= source.size() || (source[c_end] != '*' && source[c_end] != '+')) {
    return std::nullopt;
  }
  // A lazy or possessive mark may follow; a bound after it is not read.
  std::size_t after = c_end + 1;
  if (after < source.size() && (source[after] == '?' || source[after] == '+')) ++after;
  if (after < source.size() && source[after] == '{') return std::nullopt;
  auto f = ascii_members(onig, source.substr(at, f_end - at), options);
  auto c = ascii_members(onig, source.substr(f_end, c_end - f_end), options);
  if (!f || !c) return std::nullopt;
  LeadingRun run{*f, *c, source[c_end] == '+' ? 2u : 1u};
  if (source.substr(after, groups) == std::string(groups, ')')) run.after = after + groups;
  return run;
}

// Where an assertion at `at` (a look-around, `\b`, `\B` or `^`, not
// repeated) ends, or npos when there is none there.
std::size_t assertion_end(std::string_view source, std::size_t at) {
  std::size_t end = std::string_view::npos;
  const std::string_view rest = source.substr(at);
  if (rest.starts_with("\\b") || rest.starts_with("\\B")) {
    end = at + 2;
  } else if (rest.starts_with("^")) {
    end = at + 1;
  } else if (rest.starts_with("(?=") || rest.starts_with("(?!") || rest.starts_with("(?<=") || rest.starts_with("(?<!")) {
    for (std::size_t j = at, depth = 0; j < source.size(); ++j) {
      if (source[j] == '\\') {
        ++j;
      } else if (source[j] == '[') {
        j = class_end(source, j);
        if (j == std::string_view::npos) return j;
        --j;
      } else if (source[j] == '(') {
        ++depth;
      } else if (source[j] == ')' && --depth == 0) {
        end = j + 1;
        break;
      }
    }
  }
  if (end < source.size() && std::string_view("*+?{").find(source[end]) != std::string_view::npos) {
    return std::string_view::npos;
  }
  return end;
}

// A pattern of one branch that leads with a repeat without bound of a
// class (`\s*`, `[ \t]+`, lazy or possessive), after nothing but
// assertions (`(?<=[(,])\s*`), with nothing in it that refers to a group or
// to where the search began: a match at p is the repeat over the
// characters p..q, then the rest of the pattern matching at q on its own
// (the assertions consume nothing, and the filter answers for them at p).
// The class's ASCII characters, the fewest the repeat takes, and the filter
// of the rest; none when the pattern is not so led or the rest has no
// filter.
struct LeadingRepeat {
  Bytes members;
  std::size_t min = 0;
  StartFilter rest;
};
std::optional<LeadingRepeat> leading_repeat(std::string_view source, const RequiredReader& reader,
                                            const OnigurumaLibrary& onig, unsigned options) {
  if (!reader.understood() || reader.folded() || !reader.single_branch_at(0)) return std::nullopt;
  if (refers_to_a_group_or_the_start(source)) return std::nullopt;
  std::size_t begin = 0;
  for (std::size_t end; (end = assertion_end(source, begin)) != std::string_view::npos;) begin = end;
  const std::size_t item_end = source.substr(begin).starts_with("\\s") ? begin + 2 : class_end(source, begin);
  if (item_end == std::string_view::npos || item_end >= source.size()) return std::nullopt;
  if (source[item_end] != '*' && source[item_end] != '+') return std::nullopt;
  std::size_t after = item_end + 1;
  if (after < source.size() && (source[after] == '?' || source[after] == '+')) ++after;
  if (after >= source.size() || source[after] == '{') return std::nullopt;
  auto members = ascii_members(onig, source.substr(begin, item_end - begin), options);
  if (!members) return std::nullopt;
  auto rest = analyse_pattern_start(source.substr(after));
  if (!rest) return std::nullopt;
  return LeadingRepeat{*members, source[item_end] == '+' ? 1u : 0u, std::move(*rest)};
}

// The ASCII punctuation character the source is, as itself or escaped,
// which matches that character alone whatever the options; else 0.
char one_punctuation_character(std::string_view source) {
  auto punctuation = [](char c) { return c > 0 && c < 0x7F && std::ispunct(static_cast<unsigned char>(c)); };
  if (source.size() == 2 && source[0] == '\\' && punctuation(source[1])) return source[1];
  bool plain = source.size() == 1 && punctuation(source[0]) &&
               std::string_view("\\^$.|?*+()[{#").find(source[0]) == std::string_view::npos;
  return plain ? source[0] : 0;
}

}  // namespace

bool StartFilter::run_may_end_well(std::string_view text, std::size_t at, std::size_t limit) const {
  if (!after_run_ || at >= limit) return true;
  const auto first = static_cast<unsigned char>(text[at]);
  if (first >= 0x80) return true;  // the classes are known for ASCII only
  if (!has(run_first_, first)) return false;
  for (std::size_t k = at + 1;; ++k) {
    if (k >= at + run_min_ && after_run_->may_start(text, k, limit) && after_run_->rest_may_follow(text, k, limit)) {
      return true;
    }
    if (k >= limit) return false;
    const auto c = static_cast<unsigned char>(text[k]);
    if (c >= 0x80) return true;
    if (!has(run_rest_, c)) return false;
  }
}

bool StartFilter::rest_may_follow(std::string_view text, std::size_t at, std::size_t limit) const {
  if (!after_repeat_) return true;
  for (std::size_t k = at;; ++k) {
    if (k >= at + repeat_min_ && after_repeat_->may_start(text, k, limit)) return true;
    if (k >= limit) return false;
    const auto c = static_cast<unsigned char>(text[k]);
    if (c >= 0x80) return true;  // the class is known for ASCII only
    if (!has(repeat_, c)) return false;
  }
}

std::unique_ptr<PatternStart> PatternStart::prepare(std::string_view source, const OnigurumaLibrary& onig,
                                                    unsigned options) {
  auto filter = analyse_pattern_start(source);
  // Look-behind branches that need texts: those whose leaving out alone
  // changes the filter are the ones worth looking for the texts of.
  RequiredReader reader(source);
  if (source.size() <= StartFilter::MAX_SOURCE_BYTES) reader.read();
  static const std::vector<RequiredReader::BehindBranch> no_branches;
  const auto& branches = reader.understood() ? reader.behind_branches_ : no_branches;
  std::vector<std::size_t> optional;
  for (std::size_t k = 0; k < branches.size() && k < MAX_LOOKED_AT_BRANCHES && optional.size() < MAX_OPTIONAL_BRANCHES;
       ++k) {
    // Texts past ASCII, or letters under case folding, could be spelled
    // otherwise in the text: such a branch is kept.
    const RequiredTexts& texts = branches[k].texts;
    if (texts.folded && has_ascii_letter(texts)) continue;
    bool ascii = true;
    for (const auto& list : texts.lists) {
      for (const auto& t : list) {
        ascii = ascii && std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      }
    }
    if (!ascii) continue;
    if (analyse_pattern_start(without_branches(source, reader, {k})) != filter) optional.push_back(k);
  }
  if (!filter && optional.empty()) return nullptr;
  std::unique_ptr<PatternStart> start(new PatternStart);
  if (filter) {
    start->filter_ = std::move(*filter);
    start->whole_filtered_ = true;
  }
  for (std::size_t k : optional) {
    RequiredTexts texts = branches[k].texts;
    texts.folded = false;  // no letters: case does not matter
    start->optional_.push_back(std::move(texts));
  }
  for (std::size_t mask = 1; mask < (std::size_t{1} << optional.size()); ++mask) {
    std::vector<std::size_t> left_out;
    for (std::size_t j = 0; j < optional.size(); ++j) {
      if (mask >> j & 1) left_out.push_back(optional[j]);
    }
    auto form = analyse_pattern_start(without_branches(source, reader, left_out));
    if (form) {
      // Its narrower forms would be of another pattern: the whole one is tried.
      form->narrowed_.clear();
      form->narrowed_of_.fill(0);
    }
    start->forms_.push_back(std::move(form));
  }
  auto run = leading_run(source, reader, onig, options);
  auto repeat = leading_repeat(source, reader, onig, options);
  std::shared_ptr<const StartFilter> after_repeat, after_run;
  if (repeat) after_repeat = std::make_shared<const StartFilter>(std::move(repeat->rest));
  if (run && run->after < source.size()) {
    // The rest is read as a pattern of its own, itself perhaps led by a
    // repeat (`[a-z_]\w*\s*=`).
    const std::string_view rest_source = source.substr(run->after);
    if (auto rest = analyse_pattern_start(rest_source)) {
      RequiredReader rest_reader(rest_source);
      rest_reader.read();
      if (auto rest_repeat = leading_repeat(rest_source, rest_reader, onig, options)) {
        rest->repeat_ = rest_repeat->members;
        rest->repeat_min_ = rest_repeat->min;
        rest->after_repeat_ = std::make_shared<const StartFilter>(std::move(rest_repeat->rest));
      }
      after_run = std::make_shared<const StartFilter>(std::move(*rest));
    }
  }
  const char one_character = one_punctuation_character(source);
  auto set = [&](StartFilter& f) {
    f.one_character_ = one_character;
    if (run) {
      f.run_first_ = run->first;
      f.run_rest_ = run->rest;
      f.run_min_ = run->min;
      f.after_run_ = after_run;
      f.run_ = true;
    }
    if (repeat) {
      f.repeat_ = repeat->members;
      f.repeat_min_ = repeat->min;
      f.after_repeat_ = after_repeat;
    }
  };
  set(start->filter_);
  for (auto& form : start->forms_) {
    if (form) set(*form);
  }
  start->onig_ = &onig;
  start->options_ = options;
  return start;
}

const StartFilter* PatternStart::filter_for(std::string_view text, std::size_t limit) const {
  // A branch whose texts the text lacks cannot match anywhere in it: the
  // pattern finds there what it finds without it.
  std::size_t mask = 0;
  for (std::size_t k = 0; k < optional_.size(); ++k) {
    if (!occurs_before(optional_[k], text, limit)) mask |= std::size_t{1} << k;
  }
  if (mask && forms_[mask - 1]) return &*forms_[mask - 1];
  return whole_filter();
}

namespace {

// Bytes of code and prose from the most common to the least (counted over
// source files, documents, scripts and style sheets, letters in lower case).
constexpr std::string_view COMMON_BYTES =
    " etrsnoai\nldcupmhf.:)(g_b`,vy;-\"\t/w=k0x{}'1*j>[]#<2&\\q|!436z8+597?%$@^~";

// How rare a byte is in such text: higher for rarer. Capitals are rarer
// than any small letter; a byte the list lacks is the rarest.
constexpr std::array<std::uint8_t, 256> BYTE_RARITY = [] {
  std::array<std::uint8_t, 256> rarity{};
  rarity.fill(255);
  for (std::size_t k = 0; k < COMMON_BYTES.size(); ++k) {
    const auto c = static_cast<unsigned char>(COMMON_BYTES[k]);
    rarity[c] = static_cast<std::uint8_t>(k);
    if (c >= 'a' && c <= 'z') rarity[c - 'a' + 'A'] = static_cast<std::uint8_t>(k + COMMON_BYTES.size());
  }
  return rarity;
}();

// The first occurrence of `t` in text at or after `from`. It is looked for by
// its rarest byte: memchr passes over a long line many bytes at a time, and a
// keyword's first letter turns up everywhere in code, each time a false start.
std::size_t find_text(std::string_view text, std::string_view t, std::size_t from) {
  if (t.size() < 2) return text.find(t, from);
  if (from >= text.size() || text.size() - from < t.size()) return std::string_view::npos;
  std::size_t rare = 0;
  for (std::size_t k = 1; k < t.size(); ++k) {
    if (BYTE_RARITY[static_cast<unsigned char>(t[k])] > BYTE_RARITY[static_cast<unsigned char>(t[rare])]) rare = k;
  }
  const char* begin = text.data();
  const char* end = begin + text.size();
  for (const char* p = begin + from + rare; p + (t.size() - rare) <= end;) {
    p = static_cast<const char*>(std::memchr(p, t[rare], static_cast<std::size_t>(end - p) - (t.size() - rare - 1)));
    if (!p) break;
    const char* start = p - rare;
    if (std::memcmp(start, t.data(), t.size()) == 0) return static_cast<std::size_t>(start - begin);
    ++p;
  }
  return std::string_view::npos;
}

}  // namespace

bool RequiredTextCursor::may_match(const RequiredTexts& texts, std::string_view text, std::size_t from,
                                   std::size_t limit) {
  limit = std::min(limit, text.size());
  if (texts.folded) {
    Next& high = past_ascii_;
    if (high.searched_from > from || (high.at != std::string_view::npos && high.at < from)) {
      auto p = std::find_if(text.begin() + static_cast<std::ptrdiff_t>(std::min(from, text.size())), text.end(),
                            [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
      high.searched_from = from;
      high.at = p == text.end() ? std::string_view::npos : static_cast<std::size_t>(p - text.begin());
    }
    if (high.at != std::string_view::npos && high.at < limit) return true;
  }
  std::size_t count = 0;
  for (const auto& list : texts.lists) count += list.size();
  if (next_.size() != count) next_.assign(count, Next{std::string_view::npos, 0});
  std::size_t k = 0;
  for (const auto& list : texts.lists) {
    bool found = false;
    for (const auto& t : list) {
      Next& next = next_[k++];
      if (found) continue;
      // The first occurrence at or after `from` ends first among those there.
      if (next.searched_from > from || (next.at != std::string_view::npos && next.at < from)) {
        next.searched_from = from;
        next.at = find_text(text, t, from);
      }
      found = next.at != std::string_view::npos && next.at + t.size() <= limit;
    }
    if (!found) return false;
  }
  return true;
}

namespace {

// How far the walk over a text's places moves from `at`: a character.
std::size_t walk_step(std::string_view text, std::size_t at) {
  return util::utf8_sequence_length(static_cast<unsigned char>(text[at]));
}

// Whether the walk from `from` tries the place `at` (before `limit`).
bool lets_through(const StartFilter& filter, std::string_view text, std::size_t at, std::size_t from,
                  std::size_t limit) {
  return !filter.never_starts(static_cast<unsigned char>(text[at])) && filter.may_start(text, at, limit) &&
         !filter.continues_a_run(text, at, from, limit) && filter.rest_may_follow(text, at, limit) &&
         filter.run_may_end_well(text, at, limit);
}

// Whether the walk from `from`, at the place `at`, goes on to try `place`.
bool on_the_walk(const StartFilter& filter, std::string_view text, std::size_t at, std::size_t place,
                 std::size_t from, std::size_t limit) {
  while (at < place) at += walk_step(text, at);
  return at == place && place < limit && lets_through(filter, text, place, from, limit);
}

// filtered_search, with `one_search` as it goes, without it place by place.
int walk_places(const OnigurumaLibrary& onig, re_pattern_buffer* reg, const StartFilter& filter,
                std::string_view text, std::size_t from, std::size_t limit, re_registers* region,
                OnigMatchParamStruct* param, re_pattern_buffer* const* narrowed, OnigMatchParamStruct* attempt_param,
                bool one_search) {
  const auto* s = reinterpret_cast<const OnigUChar*>(text.data());
  std::size_t attempts = 0, first_at = 0;
  // A pattern that can match the empty text may match at the end too.
  const bool at_end_too = filter.matches_empty();
  for (std::size_t at = from; at < limit || (at_end_too && at == limit);) {
    while (at < limit && filter.never_starts(static_cast<unsigned char>(text[at]))) ++at;
    if (at == limit && !at_end_too) break;
    auto c = at < limit ? static_cast<unsigned char>(text[at]) : 0;
    std::size_t step = at < limit ? util::utf8_sequence_length(c) : 1;
    if (!filter.may_start(text, at, limit) || filter.continues_a_run(text, at, from, limit) ||
        !filter.rest_may_follow(text, at, limit) || !filter.run_may_end_well(text, at, limit)) {
      at += step;
      continue;
    }
    // Where the filter lets most places through, Oniguruma's own search
    // (which may know a text the match must hold) does better from here.
    ++attempts;
    bool dense = attempts > StartFilter::DENSE_AFTER && attempts * 4 > at - from;
    if (dense || attempts > StartFilter::MAX_ATTEMPTS) {
      return onig.search(reg, s, s + limit, s + at, s + limit, region, ONIG_OPTION_NONE, param);
    }
    // The place holds the one character the pattern is: the match is there,
    // without the library's set-up for a match.
    if (filter.one_character() && at < limit && text[at] == filter.one_character() &&
        onig.region_resize(region, 1) == ONIG_NORMAL) {
      region->beg[0] = static_cast<int>(at);
      region->end[0] = static_cast<int>(at + 1);
      return static_cast<int>(at);
    }
    re_pattern_buffer* form = reg;
    if (std::uint8_t k = at < limit ? filter.narrowed_form(c) : 0; narrowed && k && narrowed[k - 1]) form = narrowed[k - 1];
    // A second place close behind the first that failed: more follow
    // close, and one search from here, which sets up the library's match
    // state once for all the places it tries, costs less than a match at
    // each. Its retries are bounded as one place's: where none of its
    // places needed more, each would have answered alone as it did in the
    // search, so its leftmost match (or none) is what this walk finds from
    // here. Where it runs out, or stops where this walk would not try, the
    // walk goes on place by place.
    if (one_search && attempt_param && attempts == 2 && at < limit && at - first_at <= StartFilter::CLOSE_PLACES) {
      int r = onig.search(reg, s, s + limit, s + at, s + limit, region, ONIG_OPTION_NONE, attempt_param);
      if (r == ONIG_MISMATCH) return r;
      if (r >= 0 && on_the_walk(filter, text, at, static_cast<std::size_t>(r), from, limit)) return r;
    }
    if (attempts == 1) first_at = at;
    int r = onig.match(form, s, s + limit, s + at, region, ONIG_OPTION_NONE, attempt_param ? attempt_param : param);
    if (r >= 0) return static_cast<int>(at);
    if (r == ONIG_MISMATCH) {
      at += step;
      continue;
    }
    // A place that needs more than its share of retries: the plain search
    // from here decides, under the search's own limits.
    if (attempt_param && (r == ONIGERR_RETRY_LIMIT_IN_MATCH_OVER || r == ONIGERR_RETRY_LIMIT_IN_SEARCH_OVER)) {
      return onig.search(reg, s, s + limit, s + at, s + limit, region, ONIG_OPTION_NONE, param);
    }
    return r;
  }
  return ONIG_MISMATCH;
}

}  // namespace

int filtered_search(const OnigurumaLibrary& onig, re_pattern_buffer* reg, const StartFilter& filter,
                    std::string_view text, std::size_t from, std::size_t limit, re_registers* region,
                    OnigMatchParamStruct* param, re_pattern_buffer* const* narrowed,
                    OnigMatchParamStruct* attempt_param) {
  return walk_places(onig, reg, filter, text, from, limit, region, param, narrowed, attempt_param, true);
}

int filtered_search_place_by_place(const OnigurumaLibrary& onig, re_pattern_buffer* reg, const StartFilter& filter,
                                   std::string_view text, std::size_t from, std::size_t limit, re_registers* region,
                                   OnigMatchParamStruct* param, re_pattern_buffer* const* narrowed,
                                   OnigMatchParamStruct* attempt_param) {
  return walk_places(onig, reg, filter, text, from, limit, region, param, narrowed, attempt_param, false);
}

}  // namespace zarvo::commands::renderer
