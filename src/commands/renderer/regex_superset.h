#pragma once
// A linear-time stand-in for a large grammar pattern on ASCII text: an RE2
// pattern that matches at least wherever the Oniguruma pattern does, built
// from its source. Look-behinds, negative look-aheads and back-references are
// widened to what always holds (or to any text), a look-ahead where nothing
// of the pattern follows it becomes the text it looks for (only where matches
// begin is asked), atomic groups and possessive repeats become plain ones,
// and every one-character atom (a class, `\w`, `\p{...}`) becomes the exact
// set of ASCII characters Oniguruma itself matches with it. Word boundaries
// and line anchors are kept: on ASCII text they hold where RE2's do.
//
// The grammars' largest patterns (a C++ function call or declaration, a
// TypeScript arrow function's parameters) cost Oniguruma tens of
// microseconds at each place of a line, mostly to find that nothing starts
// there; the stand-in finds where a match can next begin in one pass of a
// DFA, and the pattern is tried only there (or not at all).
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}
struct re_pattern_buffer;
struct re_registers;
struct OnigMatchParamStruct;

namespace zarvo::commands::renderer {

struct OnigurumaLibrary;
class StartFilter;

// The RE2 source (Latin-1, no captures) of the stand-in for an Oniguruma
// pattern (default syntax, compiled with no options) on ASCII text, or none
// where the pattern holds something it does not widen soundly: a
// conditional, an absence operator, an interval whose bounds are reversed,
// a control or meta escape, an option it does not know, or (under case
// folding) a character past ASCII, which can fold to two ASCII letters.
// None too where the stand-in can match the empty text: it would rule out
// no place.
std::optional<std::string> ascii_superset_source(std::string_view source, const OnigurumaLibrary& onig);

class AsciiSuperset {
 public:
  // Sources shorter than this are cheap enough for Oniguruma alone.
  static constexpr std::size_t MIN_SOURCE_BYTES = 160;
  // Past this many places a search tries by the stand-in, places that come
  // on average closer than DENSE_GAP bytes apart go to one plain search:
  // the library passes over bytes faster than a place is tried.
  static constexpr std::size_t DENSE_AFTER = 8;
  static constexpr std::size_t DENSE_GAP = 8;
  // None where there is no stand-in (see `ascii_superset_source`), or where
  // RE2 will not compile it in its memory.
  static std::unique_ptr<AsciiSuperset> build(std::string_view source, const OnigurumaLibrary& onig,
                                              std::size_t min_source_bytes = MIN_SOURCE_BYTES);
  ~AsciiSuperset();
  AsciiSuperset(const AsciiSuperset&) = delete;
  AsciiSuperset& operator=(const AsciiSuperset&) = delete;

  // The first place in text[from, limit), which must hold only ASCII, where
  // a match of the pattern could begin, or npos where none can. A match
  // that the pattern has there begins at that place or later.
  std::size_t first_start(std::string_view text, std::size_t from, std::size_t limit) const;

 private:
  AsciiSuperset() = default;
  std::unique_ptr<re2::RE2> re_;
};

// Where one pattern's stand-in last found a place in one text, kept from
// one search to the next: a line's searches mostly move forward, and until
// they pass that place the answer stands.
struct SupersetCursor {
  std::size_t from = 0, limit = 0, start = 0;
  bool known = false;
};

// The stand-in's first place in text[from, limit), as `first_start`, taken
// from `cursor` while it still stands and kept there.
std::size_t kept_first_start(const AsciiSuperset& superset, SupersetCursor& cursor, std::string_view text,
                             std::size_t from, std::size_t limit);

// onig_search's answer for the ASCII text[from, limit), trying the pattern
// (`reg`) only at the places its stand-in and its start filter (when given)
// let through, each by onig_match under `attempt_param` (a share of the
// search's retries). Where a place needs more, or the places come densely,
// `plain_from(at)`, the plain search from `at`, decides. `cursor` serves
// this pattern on this text only.
int superset_search(const OnigurumaLibrary& onig, re_pattern_buffer* reg, const AsciiSuperset& superset,
                    SupersetCursor& cursor, const StartFilter* filter, std::string_view text, std::size_t from,
                    std::size_t limit, re_registers* region, OnigMatchParamStruct* attempt_param,
                    const std::function<int(std::size_t at)>& plain_from);

}  // namespace zarvo::commands::renderer
