#pragma once
// Where a pattern's matches can begin, worked out from its source, so that a
// search passes over the places where none can and tries the pattern only at
// the others. Oniguruma tries a big keyword alternation, or a pattern led by a
// look-behind, at nearly every byte of a line; most of those bytes cannot even
// begin one of its words.
//
// A pattern that can match the empty text (led by `\s*`, or made only of
// look-arounds) could match anywhere by its bytes alone; its anchors and
// look-arounds (`^`, `\b`, `(?<=[;}])`, `(?=\W)`...) still tell what the byte
// before a place, or at it, must be, and only those places are tried.
//
// The analysis only answers for patterns it fully understands; for anything else (back-references, \G, \K, Unicode
// properties, subexpression calls, conditionals, extended syntax, a literal
// outside ASCII under case folding...) it gives no filter, and the pattern is
// searched the plain way.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Oniguruma's types by their tags (OnigRegex, OnigRegion, OnigMatchParam), so
// that this header does not bring in its own, whose names clash with the C
// library's regex header.
struct re_pattern_buffer;
struct re_registers;
struct OnigMatchParamStruct;

namespace zarvo::commands::renderer {

struct OnigurumaLibrary;

class StartFilter {
 public:
  // Sources longer than this, or nested deeper, are not analysed.
  static constexpr std::size_t MAX_SOURCE_BYTES = 256 * 1024;
  static constexpr int MAX_DEPTH = 100;
  // At most this many places are tried one by one in a search; the rest of
  // the line then goes to one plain search, under its own retry limit.
  static constexpr std::size_t MAX_ATTEMPTS = 2048;
  // Past this many places tried, a search where one place in four or more
  // gets through goes on as one plain search.
  static constexpr std::size_t DENSE_AFTER = 16;
  // A second place this close behind a first that failed is searched from
  // with one search rather than tried alone.
  static constexpr std::size_t CLOSE_PLACES = 2;
  // The longest beginning of a match that is spelled out.
  static constexpr std::size_t PREFIX_BYTES = 4;

  // What the byte before a place, or the byte at it, may be; `edge` stands
  // for the text's start (before) or the end the search sees (at).
  struct Side {
    std::array<std::uint64_t, 4> bytes{};
    bool edge = false;
    bool operator==(const Side&) const = default;
  };
  // A place where a match may begin: both sides hold.
  struct Place {
    Side before, at;
    bool operator==(const Place&) const = default;
  };
  bool operator==(const StartFilter&) const = default;

  // Whether the pattern can match the empty text: then a match may also
  // begin at the end the search sees.
  bool matches_empty() const { return matches_empty_; }

  // Whether a match could begin at `at` (a character start up to `limit`,
  // the end of the text the search sees).
  bool may_start(std::string_view text, std::size_t at, std::size_t limit) const {
    if (at >= limit) return matches_empty_ && in_places(text, at, limit);
    if (has_places_ && !in_places(text, at, limit)) return false;
    auto c = static_cast<unsigned char>(text[at]);
    if (!has(first_, c)) return false;
    if (has_prefixes_ && !begins_with_a_prefix(text, at, limit)) return false;
    if (at > 0) {
      auto before = static_cast<unsigned char>(text[at - 1]);
      if (has(not_after_, before)) return false;
      if (after_set_ && before < 0x80 && !has(after_, before)) return false;
    } else if (after_set_) {
      return false;  // a look-behind for one character needs one before
    }
    if (boundary_ || not_boundary_) {
      // Word characters are known here for ASCII only; other text passes.
      int prev = at == 0 ? 0 : ascii_word(static_cast<unsigned char>(text[at - 1]));
      int next = ascii_word(c);
      if (prev >= 0 && next >= 0) {
        if (boundary_ && prev == next) return false;
        if (not_boundary_ && prev != next) return false;
      }
    }
    return true;
  }

  // Whether a match beginning at `at` (before `limit`) would mean one
  // beginning at the place before it, which a search from `from` meets
  // first: the pattern leads with a run (`[a-z_][a-z0-9_]*`) whose first
  // character the one before `at` can be and whose later ones the one at
  // `at` can, and nothing after the run looks at where it began. A search
  // passes over such a place.
  bool continues_a_run(std::string_view text, std::size_t at, std::size_t from, std::size_t limit) const {
    if (!run_ || at <= from || at >= limit) return false;
    auto before = static_cast<unsigned char>(text[at - 1]), c = static_cast<unsigned char>(text[at]);
    return before < 0x80 && c < 0x80 && has(run_first_, before) && has(run_rest_, c);
  }

  bool leads_with_a_run() const { return run_; }

  // Whether the rest of a pattern led by a run (`[a-z_][a-z0-9_]*`, in
  // groups that close right after it) can begin at one of the places the
  // run from `at` can end: a match beginning at `at` is the run over some
  // of the characters there and then the rest. True for a pattern not so
  // led.
  bool run_may_end_well(std::string_view text, std::size_t at, std::size_t limit) const;

  // Whether the rest of a pattern led by a repeat of a class (`\s*`,
  // `[ \t]++`...) can begin somewhere along the run of that class's
  // characters from `at`: a match beginning at `at` is the repeat over some
  // of them and then the rest. True for a pattern not so led.
  bool rest_may_follow(std::string_view text, std::size_t at, std::size_t limit) const;
  bool leads_with_a_repeat() const { return after_repeat_ != nullptr; }
  // The one ASCII punctuation character the pattern is and nothing else
  // (`;`, `\{`), or 0: wherever the text holds it, that is the match.
  char one_character() const { return one_character_; }

  // Whether no match can begin at an ASCII byte `c` wherever it stands (it
  // begins no match, or no place lets it be the byte at): a search passes
  // over such bytes without asking `may_start` at each.
  bool never_starts(unsigned char c) const { return never_starts_[c]; }

  // Which narrower form serves a place that begins with `c` (1-based), or 0.
  std::uint8_t narrowed_form(unsigned char c) const { return narrowed_of_[c]; }

 private:
  friend class PatternReader;
  using Bytes = std::array<std::uint64_t, 4>;
  static bool has(const Bytes& set, unsigned char c) { return (set[c >> 6] >> (c & 63)) & 1; }
  // 1 for an ASCII word character, 0 for other ASCII, -1 past ASCII.
  static int ascii_word(unsigned char c) {
    if (c >= 0x80) return -1;
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }

  static bool holds(const Side& side, bool edge, unsigned char c) { return edge ? side.edge : has(side.bytes, c); }
  bool in_places(std::string_view text, std::size_t at, std::size_t limit) const {
    for (const auto& place : places_) {
      if (holds(place.before, at == 0, at == 0 ? 0 : static_cast<unsigned char>(text[at - 1])) &&
          holds(place.at, at >= limit, at >= limit ? 0 : static_cast<unsigned char>(text[at]))) {
        return true;
      }
    }
    return false;
  }

  bool begins_with_a_prefix(std::string_view text, std::size_t at, std::size_t limit) const {
    std::uint32_t key = 0;
    for (std::size_t n = 1; n <= PREFIX_BYTES && at + n <= limit; ++n) {
      auto b = static_cast<unsigned char>(text[at + n - 1]);
      // Past ASCII, case folding can turn text into the letters the texts
      // hold (a Kelvin sign for k): such a place is tried.
      if (b >= 0x80 && folded_) return true;
      if (folded_ && b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + ('a' - 'A'));
      key = key << 8 | b;
      const auto& list = prefixes_[n - 1];
      if (!list.empty() && std::binary_search(list.begin(), list.end(), key)) return true;
    }
    return false;
  }

  Bytes first_{};
  // The texts a match can begin with, by length, their bytes packed; when
  // they are known, a place whose text begins with none of them is passed.
  std::array<std::vector<std::uint32_t>, PREFIX_BYTES> prefixes_;
  bool has_prefixes_ = false;
  bool folded_ = false;  // the texts are lower case and compared without case
  // Narrower forms of the pattern for places by their first byte (1-based
  // into narrowed_, 0 for the whole pattern).
  std::array<std::uint8_t, 256> narrowed_of_{};
  std::vector<std::string> narrowed_;
  friend class PatternStart;
  Bytes not_after_{};  // bytes that cannot stand right before a match
  Bytes after_{};      // with after_set_: the only ASCII bytes that can
  bool after_set_ = false;
  bool boundary_ = false, not_boundary_ = false;
  // With has_places_, the only places where a match can begin, from the
  // anchors and look-arounds before (or instead of) what it consumes.
  std::vector<Place> places_;
  bool has_places_ = false;
  bool matches_empty_ = false;
  // The ASCII characters a leading run begins with and goes on with, when
  // the pattern leads with one.
  Bytes run_first_{}, run_rest_{};
  bool run_ = false;
  // The fewest characters the run takes, and the filter of what follows it
  // (null where unknown).
  std::size_t run_min_ = 1;
  std::shared_ptr<const StartFilter> after_run_;
  // The ASCII characters of a leading repeat, the fewest it takes, and the
  // filter of the pattern after it.
  Bytes repeat_{};
  std::size_t repeat_min_ = 0;
  std::shared_ptr<const StartFilter> after_repeat_;
  char one_character_ = 0;
  // The ASCII bytes a match can begin with at some place, from `first_`
  // and the places (see `settle`); every byte until then.
  Bytes ascii_starts_{~0ull, ~0ull, ~0ull, ~0ull};
  // By byte, the ASCII ones outside `ascii_starts_`: a search asks at each
  // byte it passes over, where one load does better than a test of the
  // range and of a bit.
  std::array<bool, 256> never_starts_{};
  void settle();
};

// The filter for a pattern's source (Oniguruma's default syntax, compiled
// with no options), or none when the analysis cannot prove one.
std::optional<StartFilter> analyse_pattern_start(std::string_view source);

// onig_search's answer for text[from, limit) (the match's start, ONIG_MISMATCH
// or an error code), found by trying the pattern only where `filter` lets a
// match begin: the leftmost match there is the one the plain search finds.
// Each place tried is bounded by the match parameter's retry limit in a match;
// after StartFilter::MAX_ATTEMPTS places, or once the filter lets most places
// through, the rest is one plain search.
// `narrowed`, when given, holds the filter's narrower forms compiled (null
// where one did not compile: the whole pattern is tried there).
// `attempt_param`, when given, bounds each place tried instead (a small share
// of the search's retries, so that MAX_ATTEMPTS places cost about one plain
// search); a place that needs more goes to the plain search from there.
int filtered_search(const OnigurumaLibrary& onig, re_pattern_buffer* reg, const StartFilter& filter,
                    std::string_view text, std::size_t from, std::size_t limit, re_registers* region,
                    OnigMatchParamStruct* param, re_pattern_buffer* const* narrowed = nullptr,
                    OnigMatchParamStruct* attempt_param = nullptr);

// filtered_search trying each place apart, where filtered_search goes on
// with one search once a second place close behind the first is let
// through. For well-formed UTF-8 (as the library is given) the two answer
// alike: its retry limits and the places it may stop at are those of the
// walk.
int filtered_search_place_by_place(const OnigurumaLibrary& onig, re_pattern_buffer* reg, const StartFilter& filter,
                                   std::string_view text, std::size_t from, std::size_t limit, re_registers* region,
                                   OnigMatchParamStruct* param, re_pattern_buffer* const* narrowed = nullptr,
                                   OnigMatchParamStruct* attempt_param = nullptr);

// Texts every match must hold at or after the place it begins (in what it
// consumes, or what a look-ahead there sees): one text of each list. Most
// patterns of a grammar are built around keywords or punctuation that a given
// line of code lacks; a search that would try such a pattern at every place of
// a long line only to find nothing is answered by looking for the texts. None
// when the analysis knows none (or does not understand the pattern: options
// other than a leading "(?i)", conditionals, escapes it does not model).
struct RequiredTexts {
  std::vector<std::vector<std::string>> lists;
  // The pattern ignores case: the texts are in lower case, and are looked
  // for in the text with its ASCII letters lowered.
  bool folded = false;
  bool empty() const { return lists.empty(); }
  bool operator==(const RequiredTexts&) const = default;
};
RequiredTexts analyse_required_texts(std::string_view source);

// The names Oniguruma knows in a POSIX bracket ("[:alpha:]").
inline constexpr std::array<std::string_view, 14> POSIX_BRACKET_NAMES = {
    "alnum", "alpha", "ascii", "blank", "cntrl", "digit", "graph", "lower", "print", "punct", "space", "upper", "word", "xdigit"};

// A pattern's negative look-aheads whose bodies need texts: past the last
// place those texts occur, each holds at every place, and the pattern
// matches as `without` (the pattern with them taken out) does. A look-ahead
// that scans to the end of the line for a text (`(?!.*=>)`) costs the rest
// of the line at every place it is tried; without it, nothing.
struct UnneededLookaheads {
  std::vector<RequiredTexts> texts;  // by look-ahead
  std::string without;
};
// None when the pattern has no such look-ahead (or is not understood).
std::optional<UnneededLookaheads> analyse_unneeded_lookaheads(std::string_view source);

// Where one pattern's required texts next occur in one text, kept from one
// search to the next: the searches of a line mostly move forward, so each
// text is looked for about once per occurrence.
class RequiredTextCursor {
 public:
  // Whether a match can begin at `from` or later in text[0, limit): each
  // list has a text that occurs whole inside text[from, limit). For folded
  // texts `text` has its ASCII letters lowered, and text past ASCII there
  // is never ruled out (case folding can turn it into the letters).
  bool may_match(const RequiredTexts& texts, std::string_view text, std::size_t from, std::size_t limit);
  // As new, for another text, keeping its room.
  void reset() {
    next_.assign(next_.size(), Next{std::string_view::npos, 0});
    past_ascii_ = Next{std::string_view::npos, 0};
  }

 private:
  struct Next {
    std::size_t searched_from = 0;
    std::size_t at = 0;  // the first occurrence from there, npos for none
  };
  std::vector<Next> next_;  // by text, the lists one after the other
  Next past_ascii_{std::string_view::npos, 0};  // the first byte past ASCII
};

// The pattern with each look-behind of one class that case folding cannot
// change (`(?<![-\w])` under a leading "(?i)") kept apart from the folding,
// `(?-i:(?<![-\w]))`, or the pattern as it is. Such a look-behind matches
// the same characters either way, but under folding the library tries it
// as one of several lengths (a character may fold to two or three), which
// costs about ten times as much at every place it is tried.
std::string without_folding_in_lookbehinds(std::string_view source);

// The pattern with its capture groups past the first `kept` made
// non-capturing, or the pattern as it is where it refers to groups itself
// (back-references, calls, conditionals, named groups) or is not understood.
// A grammar reads few of a pattern's groups, while the library sets up room
// for every group at each place it tries and records each one the match
// passes through: the long look-aheads of some grammars hold a hundred groups.
std::string without_unread_groups(std::string_view source, std::size_t kept);

// A pattern's filter with its narrower forms compiled as the pattern is.
class PatternStart {
 public:
  // None when the analysis gives no filter. `options` are those the whole
  // pattern was compiled with.
  static std::unique_ptr<PatternStart> prepare(std::string_view source, const OnigurumaLibrary& onig, unsigned options);
  ~PatternStart();
  PatternStart(const PatternStart&) = delete;
  PatternStart& operator=(const PatternStart&) = delete;
  // The whole pattern's filter, when it has one.
  const StartFilter* whole_filter() const { return whole_filtered_ ? &filter_ : nullptr; }
  const StartFilter& filter() const { return filter_; }
  // The filter a search of text[0, limit) goes by, or null for a plain
  // search: where the text lacks what some of a look-behind's branches
  // need, the filter of the pattern without those branches (a branch that
  // lets any byte stand before a place, such as an escape `\\.`, would
  // otherwise let every place through).
  const StartFilter* filter_for(std::string_view text, std::size_t limit) const;
  // How many look-behind branches are left out where a text lacks their texts.
  std::size_t optional_branches() const { return optional_.size(); }
  std::size_t narrowed_forms() const { return filter_.narrowed_.size(); }
  // filtered_search with the narrower forms (compiled on first use, from
  // any thread), `whole` being the compiled pattern.
  // With `place_by_place`, filtered_search_place_by_place instead.
  int search(re_pattern_buffer* whole, std::string_view text, std::size_t from, std::size_t limit, re_registers* region,
             OnigMatchParamStruct* param, OnigMatchParamStruct* attempt_param = nullptr,
             bool place_by_place = false) const;

 private:
  PatternStart() = default;
  StartFilter filter_;
  bool whole_filtered_ = false;
  // Look-behind branches that need texts, and the filters of the pattern
  // without them: by the set of branches left out (bit k for branch k), less
  // one; none where that form gives no filter.
  std::vector<RequiredTexts> optional_;
  std::vector<std::optional<StartFilter>> forms_;
  mutable std::once_flag compiled_;
  mutable std::vector<re_pattern_buffer*> narrowed_;  // by the filter's narrowed forms, once compiled
  const OnigurumaLibrary* onig_ = nullptr;
  unsigned options_ = 0;
};

}  // namespace zarvo::commands::renderer
