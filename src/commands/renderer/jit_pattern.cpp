#include "commands/renderer/jit_pattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <charconv>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "commands/renderer/regex_prefilter.h"
#include "util/text.h"

namespace zarvo::commands::renderer {

namespace {

// A search the JIT gives up on goes to Oniguruma, under its own limits.
constexpr std::uint32_t MATCH_LIMIT = 1000000;
constexpr std::size_t JIT_STACK_START = 32 * 1024;
constexpr std::size_t JIT_STACK_MAX = 512 * 1024;

// Larger patterns (a user's grammar may hold anything) are left to
// Oniguruma: the translation looks groups up by walking them.
constexpr std::size_t MAX_SOURCE_BYTES = 64 * 1024;
constexpr std::size_t MAX_GROUPS = 1000;
constexpr int MAX_CLASS_DEPTH = 16;
// From this many words a list of them is written as a tree of their shared
// beginnings: PCRE2 tries a list's words one after another, and grammars
// hold lists of a hundred keywords that a search tries at every place.
constexpr std::size_t MIN_TREE_WORDS = 8;
// Longer words keep the list (the tree is written by a walk as deep as its
// longest word).
constexpr std::size_t MAX_TREE_WORD = 64;
// What a list's branches may spell out for its tree (`h[1-6]` is six words).
constexpr std::size_t MAX_SPELLED_WORDS = 64;
constexpr std::size_t MAX_LIST_WORDS = 4096;
// A form is looked for on a line only without this many texts at most.
constexpr std::size_t MAX_ABSENT_TEXTS = 8;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Both digits, both small letters or both capitals: the ends of a range
// whose characters are known without a table.
bool same_kind(char a, char b) {
  auto kind = [](char x) {
    if (x >= '0' && x <= '9') return 1;
    if (x >= 'a' && x <= 'z') return 2;
    return x >= 'A' && x <= 'Z' ? 3 : 0;
  };
  return kind(a) != 0 && kind(a) == kind(b);
}
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_word(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// Under case folding, characters past ASCII take ASCII letters: alone
// (U+212A "k", U+017F "s"), and several at once ("ss", "st", "ff", "fi",
// "fl", "ffi", "ffl"), in either case.
constexpr std::string_view LETTERS_FOLDED_TO_ALONE = "kKsS";
constexpr std::string_view LETTERS_OF_LONGER_FOLDS = "sSfFiIlLtT";

// The length of the class of all text past ASCII, as grammars write it,
// at `at` in `s`; 0 where there is none.
std::size_t past_ascii_class_at(std::string_view s, std::size_t at) {
  for (std::string_view beyond : {"[^\\x00-\\x7F]", "[^\\x00-\\x7f]"}) {
    if (s.substr(at).starts_with(beyond)) return beyond.size();
  }
  return 0;
}

// Words as a tree of their shared beginnings, each branch's next characters
// in byte order: `if|ifdef|else` as `else|if(?:def)?`. It matches the same
// texts as the list; which of them a search takes first can differ, so it
// stands in for a list only where that cannot matter.
struct WordTree {
  std::map<char, WordTree> next;
  bool ends = false;

  void add(std::string_view word) {
    WordTree* node = this;
    for (char c : word) node = &node->next[c];
    node->ends = true;
  }
  // Whether `goes_on(last, next)` holds wherever a word ends and a longer
  // one goes on: `last` the word's last character, `next` the longer one's
  // next.
  template <class GoesOn>
  bool every_longer(GoesOn goes_on, char last = '\0') const {
    for (const auto& [c, tree] : next) {
      if (ends && !goes_on(last, c)) return false;
      if (!tree.every_longer(goes_on, c)) return false;
    }
    return true;
  }
  // The words as one group: `(?:else|if(?:def)?)`, or `(else|if(?:def)?)`.
  void write_group(std::string& out, bool capturing) const {
    out += capturing ? "(" : "(?:";
    write_branches(out);
    out += ')';
  }

 private:
  void write_branches(std::string& out) const {
    bool first = true;
    for (const auto& [c, tree] : next) {
      if (!first) out += '|';
      first = false;
      out += c;
      tree.write_rest(out);
    }
  }
  // What follows the characters so far: nothing where a word ends here
  // alone, else one branch or a group of them, optional where a word ends.
  void write_rest(std::string& out) const {
    if (next.empty()) return;
    if (!ends && next.size() == 1) return write_branches(out);
    out += "(?:";
    write_branches(out);
    out += ends ? ")?" : ")";
  }
};

// The group a call `\g<digits>` at `at` names, or 0 for any other call.
int call_target(std::string_view s, std::size_t at) {
  if (!s.substr(at).starts_with("\\g<")) return 0;
  std::size_t close = s.find('>', at + 3);
  if (close == std::string_view::npos) return 0;
  int group = 0;
  auto [end, error] = std::from_chars(s.data() + at + 3, s.data() + close, group);
  return error == std::errc() && end == s.data() + close && group > 0 ? group : 0;
}

// Reads an Oniguruma pattern and writes its PCRE2 form, refusing whatever it
// does not know to mean the same on ASCII text.
class Translator {
 public:
  explicit Translator(std::string_view source) : s_(source) {}

  std::optional<Pcre2Form> run() {
    if (s_.size() > MAX_SOURCE_BYTES ||
        std::any_of(s_.begin(), s_.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80 || c == '\0'; })) {
      return std::nullopt;
    }
    // Under case folding a character past ASCII may fold to ASCII letters
    // (U+00DF to "ss"), in Oniguruma alone.
    folding_ = s_.find("(?i") != std::string_view::npos;
    if (folding_) {
      for (std::size_t at = s_.find("\\x"); at != std::string_view::npos; at = s_.find("\\x", at + 2)) {
        if (at + 2 < s_.size() && s_[at + 2] >= '8') return std::nullopt;
      }
    }
    if (!scan()) return std::nullopt;
    if (!translate()) return std::nullopt;
    Pcre2Form form{std::move(out_), {}, {}};
    if (copies_) form.groups = std::move(pcre_groups_);
    form.absent_texts.assign(absent_texts_.begin(), absent_texts_.end());
    return form;
  }

 private:
  // A group as the first reading finds it: where it opens and closes, and
  // whether a repeat applies to it.
  struct Span {
    std::size_t open = 0, close = 0;
    int number = 0;  // 0 for a group that does not capture
    bool named = false, repeated = false;
    bool called = false;  // some call names it
    int inner = 0;  // capturing groups inside
  };

  // The first reading: the groups, the calls and whether the pattern refers
  // back to a group's text.
  bool scan() {
    std::vector<std::size_t> open;
    int groups = 0;
    for (std::size_t i = 0; i < s_.size();) {
      const char c = s_[i];
      if (c == '\\') {
        if (i + 1 >= s_.size()) return false;
        const char e = s_[i + 1];
        if ((e >= '1' && e <= '9') || e == 'k') back_references_ = true;
        if (e == 'g') called_.push_back(i);
        i += 2;
      } else if (c == '[') {
        i = class_end(i, 0);
        if (i == std::string_view::npos) return false;
      } else if (c == '(') {
        if (spans_.size() == MAX_GROUPS) return false;
        Span span{i};
        std::string_view rest = s_.substr(i);
        const bool named = rest.starts_with("(?<") && rest.size() > 3 && is_word(rest[3]);
        if (!rest.starts_with("(?") || named) {
          span.number = ++groups;
          span.named = named;
          for (std::size_t outer : open) spans_[outer].inner += spans_[outer].number > 0;
        }
        open.push_back(spans_.size());
        spans_.push_back(span);
        ++i;
      } else if (c == ')') {
        if (open.empty()) return false;
        Span& span = spans_[open.back()];
        open.pop_back();
        span.close = i;
        const char q = i + 1 < s_.size() ? s_[i + 1] : '\0';
        span.repeated = q == '*' || q == '+' || (q == '{' && i + 2 < s_.size() && (is_digit(s_[i + 2]) || s_[i + 2] == ','));
        ++i;
      } else {
        ++i;
      }
    }
    return open.empty();
  }

  // Past the class that opens at `at` (classes inside it included).
  std::size_t class_end(std::size_t at, int depth) const {
    if (depth == MAX_CLASS_DEPTH) return std::string_view::npos;
    std::size_t j = at + 1;
    if (j < s_.size() && s_[j] == '^') ++j;
    if (j < s_.size() && s_[j] == ']') ++j;
    while (j < s_.size()) {
      if (s_[j] == '\\') {
        j += 2;
      } else if (s_[j] == '[') {
        std::size_t posix = s_.substr(j).starts_with("[:") ? s_.find(":]", j + 2) : std::string_view::npos;
        j = posix != std::string_view::npos ? posix + 2 : class_end(j, depth + 1);
        if (j == std::string_view::npos) return j;
      } else if (s_[j] == ']') {
        return j + 1;
      } else {
        ++j;
      }
    }
    return std::string_view::npos;
  }

  const Span* group_span(int number) const {
    for (const Span& span : spans_) {
      if (span.number == number) return &span;
    }
    return nullptr;
  }

  // Whether each capturing group inside `group` needs a text to match; if
  // so, those texts (one list of each group's) become the form's absent
  // texts: on a line without them no such group takes part anywhere, so
  // PCRE2's forgetting what a call captured in them changes nothing.
  bool inner_groups_need_texts(const Span& group) {
    std::set<std::string> texts;
    for (const Span& inner : spans_) {
      if (inner.number == 0 || inner.open <= group.open || inner.open >= group.close) continue;
      const RequiredTexts needed = analyse_required_texts(s_.substr(inner.open, inner.close + 1 - inner.open));
      if (needed.empty() || needed.folded) return false;
      texts.insert(needed.lists.front().begin(), needed.lists.front().end());
    }
    if (texts.size() > MAX_ABSENT_TEXTS) return false;
    absent_texts_.insert(texts.begin(), texts.end());
    return true;
  }

  // Whether the call at `at` of group `number`, from outside it, can be
  // written as a copy of the group: Oniguruma keeps what a call captures as
  // the group's own, PCRE2 does not, so the copy captures in its place and
  // the group's value is the last of the two that took part. That holds
  // where the call comes before the group with no repeat around both (the
  // group, if it took part, took part last), the group holds no group of
  // its own, no text refers back to a group (the copies shift the numbers)
  // and no option can differ between the two places.
  bool copyable(std::size_t at, int number) {
    const Span* group = group_span(number);
    if (!group || group->named || at > group->open || back_references_ || folding_) return false;
    if (group->inner > 0 && !inner_groups_need_texts(*group)) return false;
    return std::none_of(spans_.begin(), spans_.end(), [&](const Span& span) {
      return span.repeated && span.open < at && span.close > group->close;
    });
  }

  bool translate() {
    // With a copy anywhere, every group called is named and every call is
    // by name: the copies shift the groups' numbers.
    for (std::size_t at : called_) {
      const Span* group = group_span(call_target(s_, at));
      if (!group) return false;
      spans_[static_cast<std::size_t>(group - spans_.data())].called = true;
      if (at < group->open) copies_ = true;
    }
    while (i_ < s_.size()) {
      if (!step()) return false;
    }
    return open_.empty();
  }

  bool step() {
    const char c = s_[i_];
    const std::size_t at = i_;
    previous_item_at_ = item_at_;
    item_at_ = std::string_view::npos;
    switch (c) {
      case '\\':
        if (!escape()) return false;
        item_at_ = at;
        return true;
      case '[':
        if (!char_class()) return false;
        item_at_ = at;
        return true;
      case '(': return open_group();
      case ')':
        if (open_.empty()) return false;
        open_.pop_back();
        open_heads_.pop_back();
        out_ += ')';
        ++i_;
        branch_start_ = false;
        return true;
      case '|':
        out_ += '|';
        ++i_;
        branch_start_ = true;
        return true;
      case '{': return interval();
      case '*':
      case '+':
      case '?':
        out_ += c;
        ++i_;
        if (c != '?' && possessive_is_same(at, previous_item_at_)) out_ += '+';
        return true;
      default:
        out_ += c;
        ++i_;
        branch_start_ = false;
        item_at_ = c == '.' || c == '^' || c == '$' ? std::string_view::npos : at;
        return true;
    }
  }

  // Whether the greedy repeat at `at`, of the one character item at `item`,
  // finds what it would find possessive: what follows it (past the ends of
  // plain groups) is a look-ahead whose every match begins with a character
  // the item cannot match, so no match can follow a character the repeat
  // gave back. A search then stops giving them back one by one
  // (`([$_[:alpha:]][$_[:alnum:]]*)(?=\s*[=:])` on each identifier of a
  // line).
  bool possessive_is_same(std::size_t at, std::size_t item) const {
    if (item == std::string_view::npos || at + 1 >= s_.size()) return false;
    if (s_[at + 1] == '?' || s_[at + 1] == '+') return false;  // lazy, or possessive already
    std::bitset<128> repeated;
    if (!item_members(item, repeated)) return false;
    // Past the rest of the branch and the end of each plain group around it.
    std::size_t next = at + 1;
    for (std::size_t k = open_heads_.size(); next < s_.size() && (s_[next] == ')' || s_[next] == '|');) {
      if (k == 0) return false;
      const OpenHead& open = open_heads_[--k];
      const bool named = open.head.starts_with("(?<") && open.head.size() > 3 && is_word(open.head[3]);
      if (open.head != "(" && open.head != "(?:" && !named) return false;
      const Span* span = span_at(open.at);
      if (!span || span->called || span->repeated) return false;
      next = span->close + 1;
      if (next < s_.size() && s_[next] == '?') return false;
    }
    if (!s_.substr(next).starts_with("(?=")) return false;
    const Span* look = span_at(next);
    if (!look) return false;
    std::bitset<128> first;
    bool may_be_empty = false;
    if (!first_characters(next + 3, look->close, first, may_be_empty, 0) || may_be_empty) return false;
    return (with_other_cases(repeated) & with_other_cases(first)).none();
  }

  // The characters the item at `at` (a class, a class escape or a
  // character) matches, into `into`; false where not known.
  bool item_members(std::size_t at, std::bitset<128>& into) const {
    if (s_[at] == '[' || s_[at] == '\\') {
      std::size_t end = at;
      return class_members(end, into);
    }
    const auto c = static_cast<unsigned char>(s_[at]);
    if (c >= 128) return false;
    into[c] = true;
    return true;
  }

  std::bitset<128> with_other_cases(std::bitset<128> set) const {
    if (!folding_) return set;
    for (char c = 'a'; c <= 'z'; ++c) {
      const auto lower = static_cast<std::size_t>(c), upper = static_cast<std::size_t>(c - 'a' + 'A');
      if (set[lower] || set[upper]) set[lower] = set[upper] = true;
    }
    return set;
  }

  // The characters a match of source[from, to) (a group's text) can begin
  // with, into `into`, and whether it can match nothing at all; false where
  // not known (a look-around, an anchor or a construct read no further at
  // the front).
  bool first_characters(std::size_t from, std::size_t to, std::bitset<128>& into, bool& may_be_empty,
                        int depth) const {
    if (depth > MAX_CLASS_DEPTH) return false;
    bool branch_done = false;  // this branch's front is known
    for (std::size_t at = from; at <= to;) {
      if (at == to || s_[at] == '|') {
        if (!branch_done) may_be_empty = true;
        branch_done = false;
        ++at;
        continue;
      }
      std::size_t end = 0;
      std::bitset<128> item;
      bool item_may_be_empty = false;
      if (branch_done) {
        // Past the branch's front: only where it ends matters.
        if (s_[at] == '(') {
          const Span* span = span_at(at);
          if (!span) return false;
          end = span->close + 1;
        } else if (s_[at] == '[') {
          end = class_end(at, 0);
          if (end == std::string_view::npos) return false;
        } else {
          end = at + (s_[at] == '\\' ? 2 : 1);
        }
        at = std::min(end, to);
        continue;
      }
      const char c = s_[at];
      if (c == '(') {
        std::string_view rest = s_.substr(at);
        const Span* span = span_at(at);
        if (!span) return false;
        std::size_t body = 0;
        if (rest.starts_with("(?:")) {
          body = at + 3;
        } else if (!rest.starts_with("(?")) {
          body = at + 1;
        } else {
          return false;
        }
        if (!first_characters(body, span->close, item, item_may_be_empty, depth + 1)) return false;
        end = span->close + 1;
      } else if (c == '[' || c == '\\') {
        if (c == '\\') {
          if (at + 1 >= to) return false;
          const char e = s_[at + 1];
          if (is_word(e) && !std::string_view("wdsh").contains(e)) return false;  // anchors, references, codes...
        }
        end = at;
        if (!class_members(end, item)) return false;
      } else if (c == '.' || c == '^' || c == '$' || c == ')' || static_cast<unsigned char>(c) >= 0x80) {
        return false;
      } else {
        item[static_cast<unsigned char>(c)] = true;
        end = at + 1;
      }
      // A repeat that may take none leaves the front to what follows.
      bool optional = false;
      if (end < to && (s_[end] == '*' || s_[end] == '?')) {
        optional = true;
        ++end;
      } else if (end < to && s_[end] == '+') {
        ++end;
      } else if (end < to && s_[end] == '{') {
        if (end + 1 >= to || !is_digit(s_[end + 1])) return false;
        optional = s_[end + 1] == '0';
        end = s_.find('}', end);
        if (end == std::string_view::npos || end >= to) return false;
        ++end;
      }
      if (end < to && (s_[end] == '?' || s_[end] == '+')) ++end;  // lazy or possessive: the same front
      into |= item;
      branch_done = !optional && !item_may_be_empty;
      at = end;
    }
    return true;
  }

  // `\` outside a class.
  bool escape() {
    if (i_ + 1 >= s_.size()) return false;
    const char e = s_[i_ + 1];
    i_ += 2;
    branch_start_ = false;
    switch (e) {
      case 'h': out_ += "[0-9A-Fa-f]"; return true;
      case 'H': out_ += "[^0-9A-Fa-f]"; return true;
      case 'v': out_ += "\\x0B"; return true;
      case 'd': case 'D': case 'w': case 'W': case 's': case 'S': case 'b': case 'B':
      case 'A': case 'z': case 'Z': case 'G': case 'n': case 't': case 'r': case 'f': case 'a': case 'e':
        out_ += '\\';
        out_ += e;
        return true;
      case 'x': return hex_escape();
      case 'p':
      case 'P': {
        auto name = property();
        if (!name) return false;
        out_ += e == 'p' ? "[[:" : "[[:^";
        out_ += *name;
        out_ += ":]]";
        return true;
      }
      case 'k': return named_reference();
      case 'g': return call();
      default: break;
    }
    if (e >= '1' && e <= '9') {
      // One digit only: a longer number is a reference or an octal code
      // depending on the groups, by rules the libraries do not share.
      if (i_ < s_.size() && is_digit(s_[i_])) return false;
      out_ += '\\';
      out_ += e;
      return true;
    }
    if (is_word(e)) return false;  // other letters mean other things in each
    out_ += '\\';
    out_ += e;
    return true;
  }

  // `{name}` at i_ after `\p`: a property that is a POSIX class on ASCII
  // text, outside case folding (where Oniguruma folds the property and the
  // class apart).
  std::optional<std::string_view> property() {
    if (folding_ || i_ >= s_.size() || s_[i_] != '{') return std::nullopt;
    std::size_t close = s_.find('}', i_);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string name = util::ascii_lower(s_.substr(i_ + 1, close - i_ - 1));
    for (std::string_view known : {"alnum", "alpha", "digit", "lower", "space", "upper", "xdigit"}) {
      if (name == known) {
        i_ = close + 1;
        return known;
      }
    }
    return std::nullopt;
  }

  bool hex_escape() {
    if (i_ + 1 >= s_.size() || !is_hex(s_[i_]) || !is_hex(s_[i_ + 1])) return false;
    out_ += "\\x";
    out_ += s_.substr(i_, 2);
    i_ += 2;
    return true;
  }

  bool named_reference() {
    std::string_view name;
    if (!read_name(name) || is_digit(name.front()) || name.front() == '-') return false;
    out_ += "\\k<";
    out_ += name;
    out_ += '>';
    return true;
  }

  bool call() {
    const std::size_t at = i_ - 2;
    const int group = call_target(s_, at);
    std::string_view name;
    if (group == 0 || !read_name(name)) return false;
    const bool inside = std::find(open_.begin(), open_.end(), group) != open_.end() || group == copy_of_;
    if (inside) {
      // A group's call of itself, over a group with no groups inside: the
      // call's captures are then the group's own in both.
      const Span* span = group_span(group);
      if (!span || (span->inner > 0 && !inner_groups_need_texts(*span))) return false;
      out_ += copies_ ? group_name("\\g<", group) + ">" : "\\g<" + std::string(name) + ">";
      return true;
    }
    if (copy_of_ != 0 || !copyable(at, group)) return false;
    const Span* span = group_span(group);
    Translator body(s_);
    body.spans_ = spans_;
    body.copies_ = true;
    body.copy_of_ = group;
    body.folding_ = folding_;
    body.groups_ = group;  // the groups inside are numbered on from it
    body.i_ = span->open + 1;
    body.s_ = s_.substr(0, span->close);
    while (body.i_ < body.s_.size()) {
      if (!body.step()) return false;
    }
    if (!body.open_.empty()) return false;
    absent_texts_.insert(body.absent_texts_.begin(), body.absent_texts_.end());
    pcre_groups_.push_back(group);
    pcre_groups_.insert(pcre_groups_.end(), body.pcre_groups_.begin(), body.pcre_groups_.end());
    out_ += '(';
    out_ += body.out_;
    out_ += ')';
    return true;
  }

  static std::string group_name(std::string_view head, int group) { return std::string(head) + "zg" + std::to_string(group); }

  // `<name>` at i_.
  bool read_name(std::string_view& name) {
    if (i_ >= s_.size() || s_[i_] != '<') return false;
    std::size_t close = s_.find('>', i_);
    if (close == std::string_view::npos || close == i_ + 1) return false;
    name = s_.substr(i_ + 1, close - i_ - 1);
    if (!std::all_of(name.begin(), name.end(), [](char c) { return is_word(c) || c == '-'; })) return false;
    i_ = close + 1;
    return true;
  }

  bool open_group() {
    std::string_view rest = s_.substr(i_);
    auto opens = [&](std::string_view head, int group) {
      out_ += head;
      open_heads_.push_back({head.substr(0, std::min<std::size_t>(head.size(), 4)), i_});
      i_ += head.size();
      open_.push_back(group);
      branch_start_ = true;
      return true;
    };
    if (!rest.starts_with("(?")) {
      const int group = new_group();
      if (copies_ && group_span(group)->called) {
        out_ += group_name("(?<", group) + ">";
        open_heads_.push_back({"(", i_});
        ++i_;
        open_.push_back(group);
        branch_start_ = true;
        return true;
      }
      const bool list_may_follow = i_ + 1 < s_.size() && (is_word(s_[i_ + 1]) || s_[i_ + 1] == '-');
      if (list_may_follow && !group_span(group)->called && word_tree(true)) return true;
      return opens("(", group);
    }
    if (rest.starts_with("(?:") && word_tree()) return true;
    for (std::string_view head : {"(?:", "(?=", "(?!", "(?<=", "(?<!", "(?>", "(?i:", "(?-i:"}) {
      if (rest.starts_with(head)) return opens(head, 0);
    }
    for (std::string_view option : {"(?i)", "(?-i)"}) {
      if (!rest.starts_with(option)) continue;
      // Oniguruma reads an option set inside a branch as a group over the
      // rest of the enclosing group, alternatives and all; at a branch's
      // start both read it alike.
      if (!branch_start_) return false;
      out_ += option;
      i_ += option.size();
      return true;
    }
    if (rest.starts_with("(?<") && rest.size() > 3 && (is_word(rest[3]))) {
      std::size_t close = rest.find('>');
      if (close == std::string_view::npos) return false;
      std::string_view name = rest.substr(3, close - 3);
      if (!std::all_of(name.begin(), name.end(), is_word) || is_digit(name.front())) return false;
      return opens(rest.substr(0, close + 1), new_group());
    }
    return false;  // comments, conditionals, absent groups, other options...
  }

  // `(?:` (or, `capturing`, `(`) at i_ over nothing but a list of words,
  // written as their tree where the order of the words cannot change what
  // is found: no word begins another (so at most one can match at any
  // place), or what follows refuses each longer word's going on after the
  // shorter (so at most one can match with it), or the list lies in a
  // look-ahead that captures nothing, with no atomic group or possessive
  // repeat between (the look-ahead only asks whether any way through
  // matches). Nothing is written otherwise.
  bool word_tree(bool capturing = false) {
    std::vector<std::string> words;
    std::size_t at = i_ + (capturing ? 1 : 3);
    for (;;) {
      if (!spelled_words(at, words)) return false;
      if (at >= s_.size()) return false;
      if (s_[at++] == ')') break;  // else `|`
    }
    const std::size_t close = at - 1;
    if (words.size() < MIN_TREE_WORDS) return false;
    // A look-behind needs branches of one length in PCRE2, which a tree may
    // not keep.
    for (const auto& open : open_heads_) {
      if (open.head == "(?<=" || open.head == "(?<!") return false;
    }
    if (!prefix_free(words) && !guarded_after(words, close) && !only_asked_whether(close)) return false;
    WordTree tree;
    for (std::string_view word : words) tree.add(word);
    tree.write_group(out_, capturing);
    i_ = close + 1;
    branch_start_ = false;
    return true;
  }

  // The words one branch of a list at `at` spells, added to `words`, with
  // `at` moved to the `|` or `)` after it: letters, digits, `_` and `-`,
  // small classes of them (`overflow-[xy]`, `h[1-6]`) and an optional last
  // one (`counters?`), as the words they stand for. False for a branch
  // of anything else, or one of too many words or too long a word.
  bool spelled_words(std::size_t& at, std::vector<std::string>& words) const {
    std::vector<std::string> spelled = {""};
    const std::size_t begin = at;
    while (at < s_.size() && s_[at] != '|' && s_[at] != ')') {
      std::string choices;
      if (is_word(s_[at]) || s_[at] == '-') {
        choices = s_[at++];
      } else if (s_[at] == '[') {
        for (++at; at < s_.size() && s_[at] != ']'; ++at) {
          const char c = s_[at];
          if (at + 2 < s_.size() && s_[at + 1] == '-' && s_[at + 2] != ']') {
            const char to = s_[at + 2];
            if (!same_kind(c, to) || c > to) return false;
            for (char k = c; k <= to; ++k) choices += k;
            at += 2;
          } else if (is_word(c)) {
            choices += c;
          } else {
            return false;
          }
        }
        if (at >= s_.size() || choices.empty()) return false;
        ++at;
      } else {
        return false;
      }
      const bool optional = at < s_.size() && s_[at] == '?';
      if (optional) {
        // Only a last item may be optional (`s?`, or `s??`, which tries
        // without first: a tree stands only where the order cannot matter).
        // A repeat after it, or more after it, is left to the list.
        ++at;
        if (at < s_.size() && s_[at] == '?') ++at;
        if (at < s_.size() && s_[at] != '|' && s_[at] != ')') return false;
      }
      std::vector<std::string> longer;
      for (const std::string& w : spelled) {
        for (char c : choices) longer.push_back(w + c);
        if (optional) longer.push_back(w);
      }
      if (longer.size() > MAX_SPELLED_WORDS) return false;
      spelled = std::move(longer);
    }
    if (at == begin || at - begin > MAX_TREE_WORD || words.size() + spelled.size() > MAX_LIST_WORDS) return false;
    for (std::string& w : spelled) {
      if (w.empty()) return false;
      words.push_back(std::move(w));
    }
    return true;
  }

  // Whether no word begins another (any two alike ignoring case, where the
  // pattern folds case somewhere).
  bool prefix_free(const std::vector<std::string>& words) const {
    std::vector<std::string> keys;
    keys.reserve(words.size());
    for (const std::string& w : words) keys.push_back(folding_ ? util::ascii_lower(w) : w);
    std::sort(keys.begin(), keys.end());
    for (std::size_t k = 1; k < keys.size(); ++k) {
      if (keys[k].starts_with(keys[k - 1])) return false;
    }
    return true;
  }

  // Whether what follows the group closing at `close` refuses, after any
  // word that begins another, the character the longer goes on with: then at
  // most one word can match at a place with what follows, as where no word
  // begins another. `\b` refuses a word character after a word ending in
  // one; `(?!` with one class or class escape refuses what the class holds.
  bool guarded_after(const std::vector<std::string>& words, std::size_t close) const {
    std::bitset<128> refused;
    bool after_word_only = false;  // `\b`: only after a word character
    std::size_t end = close + 1;
    std::string_view rest = s_.substr(end);
    if (rest.starts_with("\\b")) {
      for (int c = 0; c < 128; ++c) refused[static_cast<std::size_t>(c)] = is_word(static_cast<char>(c));
      after_word_only = true;
      end += 2;
    } else if (rest.starts_with("(?!")) {
      end += 3;
      if (!class_members(end, refused) || end >= s_.size() || s_[end] != ')') return false;
      ++end;
    } else {
      return false;
    }
    if (end < s_.size() && std::string_view("*+?{").find(s_[end]) != std::string_view::npos) return false;
    // Under case folding a longer word may go on with either case.
    auto refuses = [&](char c) {
      const auto at = static_cast<std::size_t>(static_cast<unsigned char>(c));
      return at < 128 && refused[at] && refused[at ^ (is_letter(c) ? 0x20 : 0)];
    };
    WordTree tree;
    for (const std::string& w : words) tree.add(folding_ ? util::ascii_lower(w) : w);
    return tree.every_longer([&](char last, char next) { return (!after_word_only || is_word(last)) && refuses(next); });
  }

  // The ASCII characters of the class or class escape at `at` (moved past
  // it) into `into`, for classes of plain characters, ranges of letters or
  // digits (or up to an escaped mark, `A-\[`), `\w`, `\d`, `\h`, `\s`, the
  // POSIX classes of letters and digits and text past ASCII
  // (`[^\x00-\x7F]`, which under folding takes "k" and "s" too, unless
  // `written_only` asks for the ASCII characters written alone); false for
  // any other (a negated class among them).
  bool class_members(std::size_t& at, std::bitset<128>& into, bool written_only = false) const {
    auto add_escape = [&](char e) {
      if (e == 'w' || e == 'd' || e == 'h' || e == 's') {
        for (int c = 0; c < 128; ++c) {
          const char ch = static_cast<char>(c);
          const bool member = e == 'w'   ? is_word(ch)
                              : e == 'd' ? is_digit(ch)
                              : e == 'h' ? is_hex(ch)
                                         : std::string_view(" \t\n\v\f\r").contains(ch);
          if (member) into[static_cast<std::size_t>(c)] = true;
        }
        return true;
      }
      if (is_word(e) || static_cast<unsigned char>(e) >= 0x80) return false;
      into[static_cast<std::size_t>(e)] = true;
      return true;
    };
    if (at + 1 < s_.size() && s_[at] == '\\') {
      if (!add_escape(s_[at + 1])) return false;
      at += 2;
      return true;
    }
    if (at >= s_.size() || s_[at] != '[' || (at + 1 < s_.size() && s_[at + 1] == '^')) return false;
    for (std::size_t j = at + 1; j < s_.size();) {
      const char c = s_[j];
      if (c == ']' && j > at + 1) {
        at = j + 1;
        return true;
      }
      if (c == '\\') {
        if (j + 1 >= s_.size() || !add_escape(s_[j + 1])) return false;
        j += 2;
      } else if (c == '[') {
        std::string_view rest = s_.substr(j);
        bool known = false;
        if (const std::size_t beyond = past_ascii_class_at(s_, j)) {
          if (folding_ && !written_only) {
            for (char k : LETTERS_FOLDED_TO_ALONE) into[static_cast<std::size_t>(k)] = true;
          }
          j += beyond;
          continue;
        }
        for (std::string_view name : {"[:alnum:]", "[:alpha:]", "[:digit:]", "[:word:]"}) {
          if (!rest.starts_with(name)) continue;
          auto member = [&](char ch) {
            if (name == "[:alpha:]") return is_letter(ch);
            if (name == "[:digit:]") return is_digit(ch);
            if (name == "[:word:]") return is_word(ch);
            return is_letter(ch) || is_digit(ch);  // [:alnum:]
          };
          for (int k = 0; k < 128; ++k) {
            if (member(static_cast<char>(k))) into[static_cast<std::size_t>(k)] = true;
          }
          j += name.size();
          known = true;
          break;
        }
        if (!known) return false;
      } else if (j + 3 < s_.size() && s_[j + 1] == '-' && s_[j + 2] == '\\' && !is_word(s_[j + 3]) &&
                 static_cast<unsigned char>(s_[j + 3]) < 0x80) {
        const char to = s_[j + 3];
        if (static_cast<unsigned char>(c) >= 0x80 || c > to) return false;
        for (int k = c; k <= to; ++k) into[static_cast<std::size_t>(k)] = true;
        j += 4;
      } else if (j + 2 < s_.size() && s_[j + 1] == '-' && s_[j + 2] != ']') {
        const char to = s_[j + 2];
        if (!same_kind(c, to) || c > to) return false;
        for (char k = c; k <= to; ++k) into[static_cast<std::size_t>(k)] = true;
        j += 3;
      } else if (c == '&' || static_cast<unsigned char>(c) >= 0x80) {
        return false;
      } else {
        into[static_cast<std::size_t>(c)] = true;
        ++j;
      }
    }
    return false;
  }

  // Whether the group closing at `close` lies in a look-ahead whose match
  // is asked for and nothing else: it captures and calls nothing, and no
  // group between it and the list, nor the list, is atomic or possessive.
  bool only_asked_whether(std::size_t close) const {
    if (copy_of_ != 0) return false;  // where a copy stands is not known here
    if (possessive_after(close)) return false;
    for (std::size_t k = open_heads_.size(); k-- > 0;) {
      const OpenHead& open = open_heads_[k];
      if (open.head == "(?=" || open.head == "(?!") {
        const Span* span = span_at(open.at);
        if (!span) return false;
        auto within = [&](std::size_t at) { return at > span->open && at < span->close; };
        return std::none_of(spans_.begin(), spans_.end(), [&](const Span& s) { return s.number > 0 && within(s.open); }) &&
               std::none_of(called_.begin(), called_.end(), within);
      }
      if (open.head != "(?:" && open.head != "(?i:" && open.head != "(?-i") return false;
      const Span* span = span_at(open.at);
      if (!span || possessive_after(span->close)) return false;
    }
    return false;
  }

  // Whether a possessive repeat applies to what closes at `close`.
  bool possessive_after(std::size_t close) const {
    if (close + 2 >= s_.size()) return false;
    const char q = s_[close + 1];
    return (q == '*' || q == '+' || q == '?') && s_[close + 2] == '+';
  }

  const Span* span_at(std::size_t open) const {
    auto it = std::lower_bound(spans_.begin(), spans_.end(), open, [](const Span& s, std::size_t at) { return s.open < at; });
    return it != spans_.end() && it->open == open ? &*it : nullptr;
  }

  int new_group() {
    ++groups_;
    pcre_groups_.push_back(groups_);
    return groups_;
  }

  // `{` outside a class: an interval, or a plain brace where none can begin.
  bool interval() {
    std::size_t j = i_ + 1;
    std::size_t min_begin = j;
    while (j < s_.size() && is_digit(s_[j])) ++j;
    const bool has_min = j > min_begin;
    bool has_comma = false, has_max = false;
    if (j < s_.size() && s_[j] == ',') {
      has_comma = true;
      std::size_t max_begin = ++j;
      while (j < s_.size() && is_digit(s_[j])) ++j;
      has_max = j > max_begin;
    }
    const bool closed = j < s_.size() && s_[j] == '}';
    if (!has_min && !has_comma) {
      // `{` not followed by a number: a brace in both.
      out_ += "\\{";
      ++i_;
      branch_start_ = false;
      return true;
    }
    if (!closed || (!has_min && !has_max)) return false;  // `{1,2x`, `{,}`: read apart
    std::string body(s_.substr(i_ + 1, j - i_ - 1));
    if (!has_min) body.insert(0, "0");  // Oniguruma's `{,n}`
    i_ = j + 1;
    out_ += '{';
    out_ += body;
    out_ += '}';
    if (i_ < s_.size()) {
      // Oniguruma reads `{n}?` as optional and `{n,m}+` as repeated again,
      // not as lazy and possessive.
      if (s_[i_] == '+') return false;
      if (s_[i_] == '?' && !has_comma) return false;
    }
    return true;
  }

  // `[` ... `]`, as one class with no class inside.
  bool char_class() {
    const std::size_t open = i_;
    ++i_;
    branch_start_ = false;
    out_ += '[';
    const bool negated = i_ < s_.size() && s_[i_] == '^';
    if (negated) {
      out_ += '^';
      ++i_;
    }
    class_past_ascii_ = class_folds_to_k_ = false;
    bool first = true, has_item = false;  // a leading `]` is the class's own
    const std::size_t items = i_;  // where the class's first item begins
    while (i_ < s_.size()) {
      const char c = s_[i_];
      // Set escapes and named classes are items of their own, never a
      // range's end: `-` right before one is read apart.
      after_dash_ = i_ > items && s_[i_ - 1] == '-' && (i_ - 1 > items);
      if (c == ']' && !first) {
        if (!has_item) return false;  // what was left of the class is only text past ASCII
        out_ += ']';
        ++i_;
        // Under case folding Oniguruma lets a class take, as one of its
        // characters, the letters a character of it folds to: a class
        // holding U+00DF (`\w`, `[:alpha:]`) matches "ss" at once, so that
        // `(?i)[\w]x` matches all of "ssx". Such a class finds the same as
        // its ASCII part where each of those letters alone is in it, and it
        // is a whole branch of a look-around (which asks only whether it
        // matches) or repeated without bound (each letter is tried alone
        // first, reaching every place the pair reaches); anywhere else it
        // is left to Oniguruma.
        const bool same_as_ascii = holds_folded_letters(open) &&
                                   (branch_of_lookaround(open) || ends_lookahead_branch() || unbounded_repeat());
        if (folding_ && !negated && class_past_ascii_ && !same_as_ascii) return false;
        return true;
      }
      first = false;
      if (c == '[') {
        // Text past ASCII, a class of its own inside this one, adds nothing
        // on an ASCII line. Under case folding its characters take ASCII
        // letters (see LETTERS_FOLDED_TO_ALONE). It is left out there too,
        // but not from a negated class (which would refuse those letters),
        // the class then counting as one holding letters past ASCII, which
        // must hold "k" and "s" as well.
        const std::size_t beyond = past_ascii_class_at(s_, i_);
        if (beyond > 0 && (!folding_ || !negated) && !after_dash_ && !ends_range(beyond)) {
          i_ += beyond;
          if (folding_) class_past_ascii_ = class_folds_to_k_ = true;
          continue;
        }
        if (!posix_class()) return false;
        has_item = true;
        continue;
      }
      has_item = true;
      if (c == '&' && i_ + 1 < s_.size() && s_[i_ + 1] == '&') return false;
      if (c == '\\') {
        if (!class_escape()) return false;
        continue;
      }
      out_ += c;
      ++i_;
    }
    return false;
  }

  // Whether the class opening at `open` and ending at i_ is a whole branch
  // of a look-around.
  bool branch_of_lookaround(std::size_t open) const {
    if (open_heads_.empty() || i_ >= s_.size() || (s_[i_] != ')' && s_[i_] != '|')) return false;
    const OpenHead& look = open_heads_.back();
    const bool ahead = look.head == "(?=" || look.head == "(?!";
    const bool behind = look.head == "(?<=" || look.head == "(?<!";
    if (!ahead && !behind) return false;
    return open == look.at + (ahead ? 3 : 4) || (open > 0 && s_[open - 1] == '|');
  }

  // Whether the class ending at i_ ends a branch of a look-ahead: nothing
  // follows it there, other than the ends of plain groups, each unrepeated
  // and ending a branch of its own. (What it matched there is then not seen:
  // a look-ahead asks only whether it matches.)
  bool ends_lookahead_branch() const {
    if (i_ >= s_.size() || (s_[i_] != ')' && s_[i_] != '|')) return false;
    for (auto it = open_heads_.rbegin(); it != open_heads_.rend(); ++it) {
      if (it->head == "(?=" || it->head == "(?!") return true;
      if (it->head != "(?:") return false;
      const Span* span = span_at(it->at);
      if (!span || span->close + 1 >= s_.size() || (s_[span->close + 1] != '|' && s_[span->close + 1] != ')')) {
        return false;
      }
    }
    return false;
  }

  // Whether a repeat without an upper bound (`*`, `+`, lazy or possessive)
  // follows at i_.
  bool unbounded_repeat() const { return i_ < s_.size() && (s_[i_] == '*' || s_[i_] == '+'); }

  // Whether the class opening at `open` holds, in both cases, each letter
  // of the longer folds, and the letters folded to alone where it holds
  // text past ASCII written as a class.
  bool holds_folded_letters(std::size_t open) const {
    std::size_t at = open;
    std::bitset<128> members;
    if (class_members(at, members, true)) {
      members = with_other_cases(members);
      for (char c : LETTERS_FOLDED_TO_ALONE) {
        if (class_folds_to_k_ && !members[static_cast<std::size_t>(c)]) return false;
      }
      for (char c : LETTERS_OF_LONGER_FOLDS) {
        if (!members[static_cast<std::size_t>(c)]) return false;
      }
      return true;
    }
    // Classes the reader does not list: those whose named parts hold every letter.
    std::string_view text = s_.substr(open, i_ - open);
    for (std::string_view letters : {"\\w", "[:alpha:]", "[:alnum:]", "[:word:]", "[:graph:]", "[:print:]", "\\S", "\\D"}) {
      if (text.find(letters) != std::string_view::npos) return true;
    }
    return false;
  }

  bool posix_class() {
    std::string_view rest = s_.substr(i_);
    if (!rest.starts_with("[:")) return false;
    std::size_t close = rest.find(":]", 2);
    if (close == std::string_view::npos) return false;
    std::string_view name = rest.substr(2, close - 2);
    const bool negated = name.starts_with('^');
    if (negated) name.remove_prefix(1);
    if (std::find(POSIX_BRACKET_NAMES.begin(), POSIX_BRACKET_NAMES.end(), name) == POSIX_BRACKET_NAMES.end()) return false;
    if (after_dash_ || ends_range(close + 2)) return false;
    // Under folding Oniguruma widens a negated class by the letters that
    // fold into it ("[[:^lower:]]" takes every letter).
    if (negated && folding_) return false;
    // Classes that hold letters past ASCII, some of which fold to ASCII text.
    for (std::string_view wide : {"alnum", "alpha", "graph", "lower", "print", "upper", "word"}) {
      if (name == wide) class_past_ascii_ = true;
    }
    if (name == "punct") {
      // Oniguruma's punctuation leaves out the ASCII symbols $+<=>^`|~.
      if (negated) return false;
      out_ += R"(!"#%&'()*,\-./:;?@\[\\\]_{})";
      i_ += close + 2;
      return true;
    }
    out_ += rest.substr(0, close + 2);
    i_ += close + 2;
    return true;
  }

  // Whether a class item ending before s_[i_ + length] begins a range.
  bool ends_range(std::size_t length) const {
    std::size_t after = i_ + length;
    return after + 1 < s_.size() && s_[after] == '-' && s_[after + 1] != ']';
  }

  bool class_escape() {
    if (i_ + 1 >= s_.size()) return false;
    const char e = s_[i_ + 1];
    switch (e) {
      case 'h':
      case 'H':
      case 'd':
      case 'D':
      case 'w':
      case 'W':
      case 's':
      case 'S':
        if (after_dash_ || ends_range(2)) return false;
        if (e == 'w' || e == 'W' || e == 'S' || e == 'D' || e == 'H') class_past_ascii_ = true;
        if (e == 'h') out_ += "0-9A-Fa-f";
        else if (e == 'H') out_ += "[:^xdigit:]";
        else {
          out_ += '\\';
          out_ += e;
        }
        i_ += 2;
        return true;
      case 'v':
        out_ += "\\x0B";
        i_ += 2;
        return true;
      case 'n': case 't': case 'r': case 'f': case 'a': case 'e': case 'b':
        out_ += '\\';
        out_ += e;
        i_ += 2;
        return true;
      case 'x': {
        i_ += 2;
        return hex_escape();
      }
      default:
        break;
    }
    if (is_word(e)) return false;
    out_ += '\\';
    out_ += e;
    i_ += 2;
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::string out_;
  int groups_ = 0;
  std::vector<int> open_;  // the groups open, by number; 0 for one that does not capture
  struct OpenHead {
    std::string_view head;  // its first characters: "(", "(?:", "(?=", "(?<=", ...
    std::size_t at;         // where it opens in the source
  };
  std::vector<OpenHead> open_heads_;  // beside `open_`
  // Where the item just written began, if it was one character item (a
  // class, a class escape or a character), and the one before.
  std::size_t item_at_ = std::string_view::npos, previous_item_at_ = std::string_view::npos;
  bool class_past_ascii_ = false;  // the class being read holds letters past ASCII
  bool class_folds_to_k_ = false;  // ... among them ones folding to "k" and "s" alone
  std::set<std::string> absent_texts_;  // see Pcre2Form
  std::vector<Span> spans_;
  std::vector<std::size_t> called_;  // where each call begins
  bool back_references_ = false;
  bool copies_ = false;  // some call is written as a copy of its group
  int copy_of_ = 0;      // the group whose copy this translator writes, if any
  std::vector<int> pcre_groups_;  // the Oniguruma group each PCRE2 group stands for
  bool branch_start_ = true;
  bool folding_ = false;  // the pattern ignores case somewhere
  bool after_dash_ = false;  // in a class, the item at i_ follows a `-` that is not the class's first
};

// A thread's room for searches: the match data grows to the pattern with the
// most groups, and the JIT's stack is its own.
struct Scratch {
  pcre2_match_data* data = nullptr;
  std::uint32_t pairs = 0;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* stack = nullptr;
  Scratch() {
    context = pcre2_match_context_create(nullptr);
    stack = pcre2_jit_stack_create(JIT_STACK_START, JIT_STACK_MAX, nullptr);
    if (context) {
      pcre2_set_match_limit(context, MATCH_LIMIT);
      if (stack) pcre2_jit_stack_assign(context, nullptr, stack);
    }
  }
  ~Scratch() {
    if (data) pcre2_match_data_free(data);
    if (context) pcre2_match_context_free(context);
    if (stack) pcre2_jit_stack_free(stack);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  pcre2_match_data* room(std::uint32_t wanted) {
    if (!data || pairs < wanted) {
      if (data) pcre2_match_data_free(data);
      pairs = std::max(wanted, pairs * 2);
      data = pcre2_match_data_create(pairs, nullptr);
      if (!data) pairs = 0;
    }
    return data;
  }
};

}  // namespace

std::optional<Pcre2Form> ascii_pcre2_form(std::string_view oniguruma_source) {
  return Translator(oniguruma_source).run();
}

struct JitPattern::Code {
  pcre2_code* code = nullptr;
  std::vector<std::string> absent_texts;  // see Pcre2Form
  std::uint32_t groups = 0;  // PCRE2's, with the whole match
  std::vector<int> oniguruma_group;  // of each PCRE2 group past the whole match, where they differ
  std::size_t oniguruma_groups = 0;  // with the whole match
  ~Code() {
    if (code) pcre2_code_free(code);
  }
};

JitPattern::JitPattern(std::unique_ptr<Code> code) : code_(std::move(code)) {}
JitPattern::~JitPattern() = default;

namespace {

// A look-behind is spread into at most this many branches.
constexpr std::size_t MAX_SPREAD_WAYS = 64;
// And the largest count of a repeat written out so.
constexpr std::size_t MAX_SPREAD_REPEAT = 8;

// Past the item of a PCRE2 pattern that begins at `at` (an escape, a class,
// a group, a character), or npos where the pattern ends first.
std::size_t item_end(std::string_view s, std::size_t at) {
  const std::size_t npos = std::string_view::npos;
  if (s[at] == '\\') {
    if (at + 1 >= s.size()) return npos;
    const char e = s[at + 1];
    char close = '\0';  // of an escape that runs on: `\g<name>`, `\x{41}`
    if (e == 'g' || e == 'k') close = '>';
    if ((e == 'x' || e == 'p' || e == 'P') && at + 2 < s.size() && s[at + 2] == '{') close = '}';
    if (close == '\0') return e == 'x' ? std::min(at + 4, s.size()) : at + 2;
    const std::size_t end = s.find(close, at + 2);
    return end == npos ? npos : end + 1;
  }
  if (s[at] == '[') {
    std::size_t j = at + 1;
    if (j < s.size() && s[j] == '^') ++j;
    if (j < s.size() && s[j] == ']') ++j;
    while (j < s.size() && s[j] != ']') {
      if (s[j] == '\\') {
        j += 2;
      } else if (s.substr(j).starts_with("[:")) {
        const std::size_t end = s.find(":]", j + 2);
        if (end == npos) return npos;
        j = end + 2;
      } else {
        ++j;
      }
    }
    return j < s.size() ? j + 1 : npos;
  }
  if (s[at] == '(') {
    int depth = 0;
    for (std::size_t j = at; j < s.size();) {
      if (s[j] == '\\' || s[j] == '[') {
        j = item_end(s, j);
        if (j == npos) return npos;
        continue;
      }
      if (s[j] == '(') ++depth;
      if (s[j] == ')' && --depth == 0) return j + 1;
      ++j;
    }
    return npos;
  }
  return at + 1;
}

// Past a repeat at `at` (`*`, `+`, `?`, `{n,m}`, lazy or possessive), or `at`.
std::size_t repeat_end(std::string_view s, std::size_t at) {
  if (at >= s.size()) return at;
  std::size_t j = at;
  if (s[j] == '*' || s[j] == '+' || s[j] == '?') {
    ++j;
  } else if (s[j] == '{') {
    std::size_t k = j + 1;
    while (k < s.size() && (is_digit(s[k]) || s[k] == ',')) ++k;
    if (k == j + 1 || k >= s.size() || s[k] != '}') return at;
    j = k + 1;
  } else {
    return at;
  }
  if (j < s.size() && (s[j] == '?' || s[j] == '+')) ++j;
  return j;
}

// The counts of its item that the repeat `q` (`?`, `{n,m}`, `{n}`, lazy or
// not) lets through, or none for any other (unbounded, possessive) and past
// MAX_SPREAD_REPEAT.
std::optional<std::pair<std::size_t, std::size_t>> bounded_counts(std::string_view q) {
  if (q.empty() || q.ends_with('+')) return std::nullopt;
  if (q.size() > 1 && q.ends_with('?')) q.remove_suffix(1);  // lazy: the same ways, in another order
  if (q == "?") return std::pair<std::size_t, std::size_t>{0, 1};
  if (!q.starts_with('{') || !q.ends_with('}')) return std::nullopt;
  std::string_view inside = q.substr(1, q.size() - 2);
  const std::size_t comma = inside.find(',');
  auto number = [](std::string_view digits) -> std::optional<std::size_t> {
    if (digits.empty() || digits.size() > 2) return std::nullopt;
    std::size_t n = 0;
    for (char c : digits) n = n * 10 + static_cast<std::size_t>(c - '0');
    return n;
  };
  auto low = number(inside.substr(0, comma));
  auto high = comma == std::string_view::npos ? low : number(inside.substr(comma + 1));
  if (!low || !high || *low > *high || *high > MAX_SPREAD_REPEAT) return std::nullopt;
  return std::pair{*low, *high};
}

// Each of `starts` followed by each of `ends`, or none past `room` ways.
std::optional<std::vector<std::string>> followed_by(const std::vector<std::string>& starts,
                                                    const std::vector<std::string>& ends, std::size_t room) {
  if (starts.size() * ends.size() > room) return std::nullopt;
  std::vector<std::string> ways;
  ways.reserve(starts.size() * ends.size());
  for (const std::string& start : starts) {
    for (const std::string& end : ends) ways.push_back(start + end);
  }
  return ways;
}

// `way` written `count` times over as a fixed repeat (in a group where it
// is more than one item).
std::string times(const std::string& way, std::size_t count) {
  if (count == 0 || way.empty()) return "";
  if (count == 1) return way;
  const std::string item = item_end(way, 0) == way.size() ? way : "(?:" + way + ")";
  return item + "{" + std::to_string(count) + "}";
}

// The ways through `body`, a look-behind's text: its branches, with each
// unrepeated `(?:` group in them spread over them, and each item under a
// bounded repeat written out as each count of it. None past MAX_SPREAD_WAYS
// or past MAX_CLASS_DEPTH groups deep, or for text it does not read (an
// option set inside).
std::optional<std::vector<std::string>> ways_through(std::string_view body, bool& spread, int depth = 0) {
  if (depth > MAX_CLASS_DEPTH) return std::nullopt;
  std::vector<std::string> all;
  std::vector<std::string> branch = {""};
  auto end_branch = [&] {
    all.insert(all.end(), branch.begin(), branch.end());
    branch = {""};
    return all.size() <= MAX_SPREAD_WAYS;
  };
  for (std::size_t at = 0; at < body.size();) {
    if (body[at] == '|') {
      if (!end_branch()) return std::nullopt;
      ++at;
      continue;
    }
    const std::size_t end = item_end(body, at);
    if (end == std::string_view::npos) return std::nullopt;
    const std::size_t after = repeat_end(body, end);
    std::string_view item = body.substr(at, after - at);
    if (item.starts_with("(?i") || item.starts_with("(?-i")) return std::nullopt;
    std::vector<std::string> choices;
    const auto counts = after == end ? std::nullopt : bounded_counts(body.substr(end, after - end));
    if (item.starts_with("(?:") && (after == end || counts)) {
      auto inner = ways_through(body.substr(at + 3, end - at - 4), spread, depth + 1);
      if (!inner) return std::nullopt;
      spread = spread || inner->size() > 1;
      choices = std::move(*inner);
    } else {
      choices = {std::string(body.substr(at, (counts ? end : after) - at))};
    }
    if (counts && (counts->first != counts->second || choices.size() > 1)) {
      // Each count of the item: one way written that many times over,
      // several spread over each place.
      std::vector<std::string> repeated;
      if (choices.size() == 1) {
        for (std::size_t k = counts->first; k <= counts->second; ++k) repeated.push_back(times(choices[0], k));
      } else {
        std::vector<std::string> run = {""};
        for (std::size_t k = 0;; ++k) {
          if (k >= counts->first) repeated.insert(repeated.end(), run.begin(), run.end());
          if (k == counts->second) break;
          auto longer = followed_by(run, choices, MAX_SPREAD_WAYS);
          if (!longer) return std::nullopt;
          run = std::move(*longer);
        }
        if (repeated.size() > MAX_SPREAD_WAYS) return std::nullopt;
      }
      choices = std::move(repeated);
      spread = true;
    } else if (counts) {
      choices = {std::string(item)};
    }
    auto longer = followed_by(branch, choices, MAX_SPREAD_WAYS - all.size());
    if (!longer) return std::nullopt;
    branch = std::move(*longer);
    at = after;
  }
  if (!end_branch()) return std::nullopt;
  return all;
}

// Whether a look-behind's text captures or refers to nothing, and sets no
// option: only then is it asked whether some way through it ends here, and
// nothing else.
bool asks_only_whether(std::string_view body) {
  for (std::size_t at = 0; at < body.size(); ++at) {
    if (body[at] == '\\') {
      const char e = at + 1 < body.size() ? body[at + 1] : '\0';
      if (is_digit(e) || e == 'g' || e == 'k') return false;
      ++at;
    } else if (body[at] == '[') {
      const std::size_t end = item_end(body, at);
      if (end == std::string_view::npos) return false;
      at = end - 1;
    } else if (body[at] == '(') {
      std::string_view rest = body.substr(at);
      const bool plain = rest.starts_with("(?:") || rest.starts_with("(?=") || rest.starts_with("(?!") ||
                         rest.starts_with("(?<=") || rest.starts_with("(?<!") || rest.starts_with("(?>");
      if (!plain) return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> spread_lookbehinds(std::string_view s) {
  std::string out;
  bool any = false;
  for (std::size_t at = 0; at < s.size();) {
    std::string_view rest = s.substr(at);
    if (!rest.starts_with("(?<=") && !rest.starts_with("(?<!")) {
      const std::size_t end = s[at] == '\\' || s[at] == '[' ? item_end(s, at) : at + 1;
      if (end == std::string_view::npos) return std::nullopt;
      out += s.substr(at, end - at);
      at = end;
      continue;
    }
    const std::size_t end = item_end(s, at);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view body = s.substr(at + 4, end - at - 5);
    bool spread = false;
    auto ways = asks_only_whether(body) ? ways_through(body, spread) : std::nullopt;
    if (ways && spread) {
      out += rest.substr(0, 4);
      for (std::size_t k = 0; k < ways->size(); ++k) {
        if (k > 0) out += '|';
        out += (*ways)[k];
      }
      out += ')';
      any = true;
    } else {
      out += s.substr(at, end - at);
    }
    at = end;
  }
  if (!any) return std::nullopt;
  return out;
}

std::unique_ptr<JitPattern> JitPattern::compile(std::string_view oniguruma_source) {
  auto form = ascii_pcre2_form(oniguruma_source);
  if (!form) return nullptr;
  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  if (!context) return nullptr;
  pcre2_set_newline(context, PCRE2_NEWLINE_LF);
  int error = 0;
  PCRE2_SIZE offset = 0;
  auto code = std::make_unique<Code>();
  auto compiled = [&](const std::string& pattern) {
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                         PCRE2_MULTILINE | PCRE2_NEVER_UTF | PCRE2_NEVER_BACKSLASH_C, &error, &offset, context);
  };
  code->code = compiled(form->pattern);
  if (!code->code && error == PCRE2_ERROR_LOOKBEHIND_NOT_FIXED_LENGTH) {
    if (auto spread = spread_lookbehinds(form->pattern)) code->code = compiled(*spread);
  }
  pcre2_compile_context_free(context);
  if (!code->code || pcre2_jit_compile(code->code, PCRE2_JIT_COMPLETE) != 0) return nullptr;
  code->absent_texts = std::move(form->absent_texts);
  std::uint32_t captures = 0;
  pcre2_pattern_info(code->code, PCRE2_INFO_CAPTURECOUNT, &captures);
  code->groups = captures + 1;
  if (!form->groups.empty()) {
    if (form->groups.size() != captures) return nullptr;
    code->oniguruma_groups = static_cast<std::size_t>(*std::max_element(form->groups.begin(), form->groups.end())) + 1;
    code->oniguruma_group = std::move(form->groups);
  }
  return std::unique_ptr<JitPattern>(new JitPattern(std::move(code)));
}

JitPattern::Result JitPattern::search(std::string_view line, std::size_t from, std::size_t limit,
                                      std::vector<std::pair<int, int>>& groups) const {
  for (const std::string& t : code_->absent_texts) {
    if (line.substr(0, limit).find(t) != std::string_view::npos) return Result::Failed;
  }
  thread_local Scratch scratch;
  pcre2_match_data* data = scratch.room(code_->groups);
  if (!data || !scratch.context) return Result::Failed;
  int rc = pcre2_jit_match(code_->code, reinterpret_cast<PCRE2_SPTR>(line.data()), limit, from, 0, data, scratch.context);
  if (rc == PCRE2_ERROR_NOMATCH) return Result::NoMatch;
  if (rc <= 0) return Result::Failed;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  auto taken = [&](std::uint32_t g) {
    return g < static_cast<std::uint32_t>(rc) && ovector[2 * g] != PCRE2_UNSET;
  };
  auto range = [&](std::uint32_t g) {
    return std::pair<int, int>(static_cast<int>(ovector[2 * g]), static_cast<int>(ovector[2 * g + 1]));
  };
  if (code_->oniguruma_group.empty()) {
    groups.resize(code_->groups);
    for (std::uint32_t g = 0; g < code_->groups; ++g) groups[g] = taken(g) ? range(g) : std::pair<int, int>(-1, -1);
    return Result::Matched;
  }
  // A group and its copies, in the order they lie in the pattern, which is
  // the order they took part in: the last one that took part is the group's.
  groups.assign(code_->oniguruma_groups, {-1, -1});
  groups[0] = range(0);
  for (std::uint32_t g = 1; g < code_->groups; ++g) {
    if (taken(g)) groups[static_cast<std::size_t>(code_->oniguruma_group[g - 1])] = range(g);
  }
  return Result::Matched;
}

}  // namespace zarvo::commands::renderer
