#pragma once
// Regular expressions with look-around, inline flags and "$" replacement
// references (Perl-compatible syntax), over UTF-8 with Unicode classes.
// Compiled once and shared between threads; every match runs under a match
// and a depth limit, so a backtracking pattern fails to match instead of
// running away.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo::util {

struct RegexFlags {
  bool caseless = false;
  bool multiline = false;
};

struct MatchRange {
  std::size_t start = 0;
  std::size_t end = 0;
};

class Regex {
 public:
  // A pattern that does not compile gives the engine's message with the
  // offset: "missing closing parenthesis at offset 4".
  static std::expected<Regex, std::string> compile(std::string_view pattern, RegexFlags flags = {});

  // The first match at or after byte `from`; none when there is none or
  // `text` is not valid UTF-8. A search that a limit stopped is an error
  // naming the pattern, never a silent "no match".
  std::expected<std::optional<MatchRange>, std::string> find(std::string_view text, std::size_t from = 0) const;

  // Replaces the first match (or every non-overlapping one) by `replacement`
  // read with "$1", "${name}" and "$$". Gives the text unchanged when
  // nothing matched; an error for a bad reference or a limit reached.
  std::expected<std::string, std::string> substitute(std::string_view text, std::string_view replacement,
                                                     bool all) const;

 private:
  struct Code;
  std::shared_ptr<const Code> code_;
};

// `literal` with every metacharacter escaped, so it matches only itself.
std::string regex_escape(std::string_view literal);

}  // namespace zarvo::util
