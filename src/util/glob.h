#pragma once
// Glob patterns matched against a whole path text. "*" and "?" also cross
// "/", "**" spans any number of whole components ("**/x" also matches "x"),
// "[...]" / "[!...]" are character classes, "{a,b}" alternatives, and "\"
// escapes the next character. Two dialects differ only in letter case:
// exact, or ASCII letters compared without regard to case.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace zarvo::util {

struct GlobOptions {
  bool ascii_case_insensitive = false;
};

class Glob {
 public:
  // A pattern that does not compile gives a short reason.
  static std::expected<Glob, std::string> compile(std::string_view pattern, GlobOptions options = {});

  bool matches(std::string_view candidate) const;
  const std::string& pattern() const { return pattern_; }

 private:
  std::string pattern_;
  std::shared_ptr<const re2::RE2> regex_;
};

// Several globs matched as one set: a candidate matches when any does.
// Patterns that do not compile are dropped.
class GlobSet {
 public:
  GlobSet() = default;
  GlobSet(const std::vector<std::string>& patterns, GlobOptions options = {});
  bool empty() const { return globs_.empty(); }
  bool matches(std::string_view candidate) const;

 private:
  std::vector<Glob> globs_;
};

}  // namespace zarvo::util
