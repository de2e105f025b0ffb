#pragma once
// The TextMate grammar engine behind the line highlighter: grammars loaded
// from their JSON form, and tokenizing one line from the rule stack the line
// before left. Patterns run on Oniguruma under retry limits, so a pattern
// that backtracks without end fails the line instead of hanging it.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::commands::renderer {

class Grammar;
struct GrammarStack;

struct LineToken {
  std::size_t start = 0, end = 0;
  // Outermost first; views into the grammar or the names in use, the list
  // itself held by the line's tokens.
  std::span<const std::string_view> scopes;
};

// Whether two scope lists hold the same names. Names come from few places
// (the grammar's texts, the names in use), so equal ones mostly share their
// bytes and need no comparing, where the lists of a line's tokens are compared
// at every token.
inline bool same_scopes(std::span<const std::string_view> a, std::span<const std::string_view> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].data() == b[i].data() && a[i].size() == b[i].size()) continue;
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Scope lists kept in blocks, so that a line's tokens take no allocation of
// their own and a list stays where it is as more are added or the whole moves.
class ScopeLists {
 public:
  std::span<const std::string_view> add(std::span<const std::string_view> scopes);

 private:
  static constexpr std::size_t BLOCK = 1024;
  std::vector<std::unique_ptr<std::string_view[]>> blocks_;
  std::size_t used_ = 0, capacity_ = 0;  // of the last block
};

struct LineTokens {
  std::vector<LineToken> tokens;  // covering [from, the line's end)
  std::shared_ptr<const GrammarStack> stack;  // the state for the next line
  std::size_t from = 0;
  ScopeLists scope_lists;  // the tokens' scopes
};

// Where the tokenizer stood on a line, so that it can take the line up there.
struct LinePoint {
  std::size_t pos = 0;
  std::size_t produced = 0;  // the text before it has its tokens
  long anchor = -1;
  std::shared_ptr<const GrammarStack> stack;
};

// An unfinished line that grows at its end from one call to the next (the
// last line of code arriving in pieces). Each call takes the line up at the
// last point that lay RESUME_MARGIN bytes or more before the end of the text
// the call before it saw, so its cost follows the new text and not the line's
// length. What came before that point is taken as settled: a pattern would
// have to look further ahead than the margin for the new text to change it.
struct GrowingLine {
  static constexpr std::size_t RESUME_MARGIN = 16;
  std::optional<LinePoint> point;
  std::uint64_t line_id = 0;  // the run's, which the point's rule states name
  bool stand_in = false;
};

// Scope names a grammar builds from the text a pattern matched
// ("meta.attribute.unrecognized.$1.html" with the attribute's name). A line
// highlighter keeps those of its block for as long as it lives (its parse
// state and tokens point into them), up to a bound: past it a name is the one
// the grammar spells, which themes match by its leading parts, so a block of
// countless distinct names costs bounded memory and frees it with its
// highlighter. Shared by copies of a highlighter, which may run on other
// threads.
class ScopeNames {
 public:
  static constexpr std::size_t MAX_NAMES = 4096;
  static constexpr std::size_t MAX_BYTES = 256 * 1024;
  explicit ScopeNames(std::size_t max_names = MAX_NAMES, std::size_t max_bytes = MAX_BYTES)
      : max_names_(max_names), max_bytes_(max_bytes) {}
  // `built` when it is held or there is room for it, else `spelled`.
  std::string_view intern(std::string_view spelled, std::string built);
  std::size_t size() const;
  // Those of callers tokenizing without names of their own (see below).
  static ScopeNames& process();

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> names_;
  std::size_t max_names_, max_bytes_, bytes_ = 0;
};

// While one lives on a thread, the names the tokenizer builds there go to
// `names`. Without one (a caller tokenizing lines itself) they go to one set
// the process keeps, bounded as a highlighter's is but far above what any
// block needs.
class ScopeNamesInUse {
 public:
  explicit ScopeNamesInUse(ScopeNames& names);
  ~ScopeNamesInUse();
  ScopeNamesInUse(const ScopeNamesInUse&) = delete;
  ScopeNamesInUse& operator=(const ScopeNamesInUse&) = delete;

 private:
  ScopeNames* before_;
};

std::shared_ptr<const GrammarStack> initial_stack(const Grammar& grammar);
// Fails with the reason when a pattern exceeds its search limits.
std::expected<LineTokens, std::string> tokenize_line(const Grammar& grammar,
                                                     const std::shared_ptr<const GrammarStack>& stack,
                                                     std::string_view line);

// The tokens of `line` so far, from the line's start state `stack`: the same
// state and line each time, longer each time. They begin at the result's
// `from`; text before it keeps the tokens an earlier call gave it.
std::expected<LineTokens, std::string> tokenize_growing_line(const Grammar& grammar,
                                                             const std::shared_ptr<const GrammarStack>& stack,
                                                             std::string_view line, GrowingLine& growing);

// The grammars lines are highlighted with: the built-in ones, each read
// when a fence first names it, and any added. A built-in grammar that
// another includes by scope (an embedded language) is read when a line first
// reaches into it. Reading one takes from a millisecond to a few hundred,
// and threads read different grammars at once; a grammar once returned never
// changes, so lines are tokenized with it on any thread. The process has one
// set (`find_grammar`, `register_grammar`).
class GrammarSet {
 public:
  GrammarSet();
  // `on_read` is called with a built-in grammar's name as its read begins
  // (on the reading thread; other threads needing that grammar wait).
  explicit GrammarSet(std::function<void(std::string_view name)> on_read);
  ~GrammarSet();
  GrammarSet(const GrammarSet&) = delete;
  GrammarSet& operator=(const GrammarSet&) = delete;
  static GrammarSet& process();

  // The grammar for a fence token (see `find_grammar`).
  const Grammar* find(std::string_view token);
  // See `register_grammar`.
  std::expected<const Grammar*, std::string> add(std::string_view json_text, const std::vector<std::string>& tokens);
  // The built-in grammars by name (each name finds its grammar), and those
  // read so far.
  std::vector<std::string> builtin_names() const;
  std::vector<std::string> read_builtins() const;

 private:
  class Registry;
  std::unique_ptr<Registry> registry_;
};

// Adds a grammar (its JSON text) under `tokens` (names and extensions the
// fence language is matched against, without regard to ASCII case); the
// built-in grammars it includes by scope are read when first reached, and
// the added ones it includes are those added before it (or itself).
std::expected<const Grammar*, std::string> register_grammar(std::string_view json_text,
                                                            const std::vector<std::string>& tokens);

}  // namespace zarvo::commands::renderer
