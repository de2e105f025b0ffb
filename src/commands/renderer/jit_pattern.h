#pragma once
// A grammar pattern also compiled for PCRE2's JIT, for lines of ASCII text
// alone. Grammars are written for Oniguruma, and Oniguruma stays the engine
// of every pattern and every line; but on the long lines of code it is the
// bulk of the highlighting's time, and machine code runs the largest
// patterns (C++'s declarations, with their keyword look-aheads) several
// times as fast.
//
// Only a pattern whose meaning on ASCII text is the same in both syntaxes is
// given a JIT form: on such text Unicode's classes, case folding and
// multi-byte characters come to their ASCII meanings in both libraries, and
// the constructs that differ are rewritten (`\h`, `\v`, `{,n}`, `\p{Alpha}`,
// a class of the text past ASCII inside a class, a call of a group from
// outside it, whose captures Oniguruma keeps) or refused (intersected and
// other nested classes, an option set inside a branch, `{n}?` and `{n,m}+`,
// (?x), anything past ASCII under case folding, ...). A search the JIT
// cannot finish (its limits) goes to Oniguruma, as every search of a line
// holding other text does.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::commands::renderer {

struct Pcre2Form {
  std::string pattern;
  // Where a call is written as a copy of the group it calls, the Oniguruma
  // group each PCRE2 group stands for, from group 1; else empty, the
  // numbers being the same.
  std::vector<int> groups;
  // Texts the form holds only without: where the line holds none of them,
  // the groups inside a group that is called cannot take part, and what a
  // call captures in them (Oniguruma keeps it, PCRE2 does not) cannot
  // differ. Empty for a form that holds on any ASCII line.
  std::vector<std::string> absent_texts;
};

// The pattern in PCRE2's syntax with the same meaning on ASCII text, or none
// where that is not sure.
std::optional<Pcre2Form> ascii_pcre2_form(std::string_view oniguruma_source);

// A PCRE2 pattern with each look-behind that captures and refers to nothing
// written as the list of the ways through it, where a group of branches
// inside it can be spread over the look-behind's own branches:
// `(?<!(?:^|[^.])const)` as `(?<!^const|[^.]const)`. PCRE2 (10.42) wants each
// branch of a look-behind to have one length, where Oniguruma wants that of
// each way through. None where no look-behind was spread.
std::optional<std::string> spread_lookbehinds(std::string_view pcre2_pattern);

class JitPattern {
 public:
  // None when the pattern has no such form, or PCRE2 does not compile it.
  static std::unique_ptr<JitPattern> compile(std::string_view oniguruma_source);
  ~JitPattern();
  JitPattern(const JitPattern&) = delete;
  JitPattern& operator=(const JitPattern&) = delete;

  enum class Result { Matched, NoMatch, Failed };
  // The first match in line[0, limit) starting at or after `from`, where
  // \G holds at `from`: its groups' [start, end) in `groups` (-1, -1 for a
  // group that took no part), as Oniguruma's region gives them. `Failed`
  // when a limit stopped the search, or the line holds one of the form's
  // absent texts; `line` must be ASCII.
  Result search(std::string_view line, std::size_t from, std::size_t limit,
                std::vector<std::pair<int, int>>& groups) const;

 private:
  struct Code;
  explicit JitPattern(std::unique_ptr<Code> code);
  std::unique_ptr<Code> code_;
};

}  // namespace zarvo::commands::renderer
