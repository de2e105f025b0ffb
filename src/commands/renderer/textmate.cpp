#include "commands/renderer/textmate.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <atomic>
#include <functional>
#include <cctype>
#include <optional>
#include <type_traits>
#include <unordered_map>

#include "commands/renderer/highlighter.h"
#include "commands/renderer/html_text.h"
#include "commands/renderer/oniguruma_library.h"
#include "commands/renderer/jit_pattern.h"
#include "commands/renderer/regex_prefilter.h"
#include "commands/renderer/regex_superset.h"
#include "json/json.h"
#include "util/utf8.h"

extern "C" {
extern const char zarvo_tm_grammars_begin[];
extern const char zarvo_tm_grammars_end[];
}

namespace zarvo::commands::renderer {

namespace {

// A search that backtracks more than this fails instead of running on.
constexpr unsigned long RETRY_LIMIT_IN_MATCH = 100000;
constexpr unsigned long RETRY_LIMIT_IN_SEARCH = 1000000;
// A place tried alone through a start filter gets a share of the search's
// retries, so that the most places a filtered search tries cost about one
// plain search; one that needs more is left to the plain search.
constexpr unsigned long RETRY_LIMIT_IN_ATTEMPT = RETRY_LIMIT_IN_SEARCH / StartFilter::MAX_ATTEMPTS;
// A rule opened with more scopes around its text than this fails the line.
// Every token inside carries its scope list and is styled by it, so a line
// that keeps opening named rules (C's parentheses, one per `(`) would cost
// the square of its length. Code nests a few dozen scopes deep at most.
constexpr std::size_t MAX_SCOPE_DEPTH = 256;

// Work done once, by whichever thread asks first, whose later askings cost
// one load: they come before every search.
struct OnceDone {
  std::once_flag once;
  std::atomic<bool> done{false};
  template <class Work>
  void operator()(const Work& work) {
    if (done.load(std::memory_order_acquire)) return;
    std::call_once(once, [&] {
      work();
      done.store(true, std::memory_order_release);
    });
  }
};

// A grammar's pattern. Only its source and id are set when the grammar is
// read: a grammar holds hundreds of patterns, and one answer's code meets a
// few of them, so the pattern is analysed when it is first searched
// (`analyse`), and compiled when a line first holds the texts it needs
// (`compile`): over a quarter of the patterns code reaches are never run, and
// compiling one costs far more than the analysis. Each once, from whichever
// thread gets there first.
struct Regex {
  mutable OnceDone analysed;
  enum CompileState { NOT_STARTED, COMPILING, COMPILED };
  mutable std::atomic<int> compile_state{NOT_STARTED};
  mutable OnigRegex reg = nullptr;
  // Its JIT form, searched in its place on ASCII lines where it has one.
  mutable std::unique_ptr<JitPattern> jit;
  std::string source;
  // Never reused, unlike the address: a line's search results are kept under
  // it, and an end pattern made for one occurrence can be freed and another
  // made in its place on the same line.
  std::uint64_t id = 0;
  // Where its matches can begin, when that is known: Oniguruma's search then
  // tries the pattern only there. Worked out when Oniguruma first searches
  // the pattern (`start_for_search`): most patterns code reaches have a JIT
  // form, which never asks, and working it out cost more than compiling the
  // pattern.
  mutable std::unique_ptr<PatternStart> start;
  mutable OnceDone start_prepared;
  const PatternStart* start_for_search() const {
    start_prepared([this] { start = PatternStart::prepare(source, *oniguruma(), ONIG_OPTION_CAPTURE_GROUP); });
    return start.get();
  }
  // For a large pattern, where on an ASCII line its matches can first begin,
  // found in linear time (see `AsciiSuperset`); built once the pattern has
  // been searched often enough, on any thread, to pay for it.
  mutable std::unique_ptr<AsciiSuperset> superset;
  mutable std::once_flag superset_built;
  mutable std::atomic<std::uint32_t> searches_before_superset{0};
  const AsciiSuperset* ascii_superset() const {
    std::call_once(superset_built, [this] { superset = AsciiSuperset::build(source, *oniguruma()); });
    return superset.get();
  }
  // Texts every match holds at or after its start: where a line has none of
  // them left, the pattern is not searched at all.
  mutable RequiredTexts required;
  bool anchored_g = false;  // uses \G, so results depend on where the search starts
  // \G inside a lookbehind can hold for a match that starts after the anchor,
  // so such a pattern is always searched as a whole from the anchor.
  bool g_in_lookbehind = false;
  // The same pattern with \G made unmatchable: \G only holds at the anchor
  // (where the rule that holds the text began), nowhere else.
  std::shared_ptr<Regex> without_g;
  // Negative look-aheads the pattern holds that need texts, and the pattern
  // without them (compiled when first searched), which is searched instead
  // where the line lacks those texts: there they hold everywhere.
  bool reads_lookaheads = false;  // whether compiling looks for them
  mutable std::vector<std::pair<std::uint64_t, RequiredTexts>> lookahead_texts;  // with an id for the line's cursors
  mutable std::string without_lookaheads_source;
  mutable std::once_flag without_lookaheads_compiled;
  mutable std::shared_ptr<Regex> without_lookaheads;
  ~Regex() {
    if (reg) oniguruma()->free_regex(reg);
  }
  // Works out `required` and the look-aheads from the source, the first
  // time it is called.
  void analyse() const;
  // Compiles the pattern and its JIT form, the first time it is called;
  // a thread that finds another compiling it waits for that.
  void compile() const;
  // Compiles it if no thread has begun to; whether this call did.
  bool try_compile() const;
  bool compile_started() const { return compile_state.load(std::memory_order_acquire) != NOT_STARTED; }
  bool compiling_elsewhere() const { return compile_state.load(std::memory_order_acquire) == COMPILING; }

 private:
  void build() const;
};

std::shared_ptr<Regex> compile_one(const std::string& source);

// Ids for a line's results by pattern, never reused.
std::uint64_t new_pattern_id() {
  static std::atomic<std::uint64_t> next_id{1};
  return next_id++;
}

std::shared_ptr<Regex> compile_regex(const std::string& source) {
  auto regex = compile_one(source);
  if (regex->anchored_g) {
    std::string replaced;
    for (std::size_t i = 0; i < source.size(); ++i) {
      if (source[i] == '\\' && i + 1 < source.size()) {
        if (source[i + 1] == 'G') {
          replaced += "\xEF\xBF\xBF";  // U+FFFF, which text never holds
        } else {
          replaced += source[i];
          replaced += source[i + 1];
        }
        ++i;
        continue;
      }
      replaced += source[i];
    }
    regex->without_g = compile_one(replaced);
    regex->g_in_lookbehind = source.find("(?<=") != std::string::npos || source.find("(?<!") != std::string::npos;
  } else {
    regex->reads_lookaheads = true;
  }
  return regex;
}

std::shared_ptr<Regex> compile_one(const std::string& source) {
  auto regex = std::make_shared<Regex>();
  regex->source = source;
  regex->id = new_pattern_id();
  for (std::size_t i = 0; i + 1 < source.size(); ++i) {
    if (source[i] == '\\') {
      if (source[i + 1] == 'G') regex->anchored_g = true;
      ++i;
    }
  }
  return regex;
}

void Regex::analyse() const {
  analysed([this] {
    if (reads_lookaheads) {
      if (auto unneeded = analyse_unneeded_lookaheads(source)) {
        for (auto& texts : unneeded->texts) lookahead_texts.emplace_back(new_pattern_id(), std::move(texts));
        without_lookaheads_source = std::move(unneeded->without);
      }
    }
    required = analyse_required_texts(source);
  });
}

void Regex::compile() const {
  for (int state = compile_state.load(std::memory_order_acquire); state != COMPILED;
       state = compile_state.load(std::memory_order_acquire)) {
    // Not started, or started by a compile that threw (out of memory).
    if (state == NOT_STARTED && try_compile()) return;
    compile_state.wait(COMPILING, std::memory_order_acquire);
  }
}

bool Regex::try_compile() const {
  int state = NOT_STARTED;
  if (!compile_state.compare_exchange_strong(state, COMPILING, std::memory_order_acquire)) return false;
  try {
    build();
  } catch (...) {
    if (reg) oniguruma()->free_regex(reg);
    reg = nullptr;
    jit.reset();
    compile_state.store(NOT_STARTED, std::memory_order_release);
    compile_state.notify_all();
    throw;
  }
  // The release pairs with the acquire of every later look: `reg` and
  // `jit` are seen whole.
  compile_state.store(COMPILED, std::memory_order_release);
  compile_state.notify_all();
  return true;
}

void Regex::build() const {
  {
    const OnigurumaLibrary* onig = oniguruma();
    if (!onig) return;  // without the library no pattern matches: code stays plain
    OnigErrorInfo info;
    const std::string compiled_source = without_folding_in_lookbehinds(source);
    const auto* pattern = reinterpret_cast<const OnigUChar*>(compiled_source.data());
    int rc = onig->compile(&reg, pattern, pattern + compiled_source.size(), ONIG_OPTION_CAPTURE_GROUP, onig->utf8,
                           onig->syntax, &info);
    if (rc != ONIG_NORMAL) {
      reg = nullptr;  // a pattern Oniguruma cannot compile never matches
      return;
    }
    jit = JitPattern::compile(source);
  }
}

struct Rule;
struct BuiltinGrammar;

struct Capture {
  std::vector<std::string_view> scopes;  // may hold "$1" or "${1:/downcase}"
  Rule* patterns = nullptr;              // the captured text is tokenized again with these
};

struct Rule {
  enum Kind { Match, BeginEnd, BeginWhile, Patterns, Include } kind = Patterns;
  std::vector<std::string_view> name_scopes, content_scopes;
  std::shared_ptr<Regex> match;  // match, or begin
  std::string end_source;        // end, or while
  std::shared_ptr<Regex> end;    // compiled once when it holds no back-reference
  bool end_has_backref = false;
  bool apply_end_last = false;
  std::vector<Capture> captures, begin_captures, end_captures;
  std::vector<Rule*> children;
  // Include: what it names. A name inside its own grammar, or a grammar not
  // built in, is resolved once the grammar is read (`target`); a built-in
  // grammar is read only when a rule that includes it is first tokenized in
  // (`target_builtin`, with `target_key` naming an entry of its repository).
  std::string include;
  const std::map<std::string, Rule*>* repository = nullptr;
  Rule* target = nullptr;
  BuiltinGrammar* target_builtin = nullptr;
  std::string target_key;
  // The rules tried at a position inside this rule, includes flattened:
  // worked out when a line first enters the rule (`candidates_of`), by
  // whichever thread gets there first, so that a grammar's embedded languages
  // are read only when code reaches into them.
  mutable std::once_flag candidates_made;
  mutable std::vector<Rule*> candidates;
  const Grammar* grammar = nullptr;  // the grammar this rule was read from ($self)
};

}  // namespace

class Grammar {
 public:
  std::string scope_name;
  Rule* root = nullptr;
};

struct GrammarStack {
  std::shared_ptr<const GrammarStack> parent;
  const Rule* rule = nullptr;
  std::vector<std::string_view> name_scopes;  // with the rule's own name
  std::vector<std::string_view> scopes;       // for text inside the rule (its content name added)
  // The end (or while) pattern of this occurrence: the rule's own, or one
  // made for it from the text its begin matched (`own_end` then holds it).
  // The rule's is not held by count: every thread opening the rule would
  // write the one count the grammar's pattern keeps.
  const Regex* end = nullptr;
  std::shared_ptr<const Regex> own_end;
  // Where it began and the anchor before it, both only meaningful on the
  // line it began (`line_id`); on later lines they count as unknown.
  long enter_pos = -1;
  long anchor_pos = -1;
  std::uint64_t line_id = 0;
};

namespace {

// One grammar's rules and the texts they point into, kept for as long as
// the set that read it.
struct GrammarStore {
  Grammar grammar;
  std::deque<Rule> rules;
  std::deque<std::map<std::string, Rule*>> repositories;
  std::set<std::string, std::less<>> strings;
};

// Reads a built-in grammar into `builtin.grammar` (null when the text is no
// grammar).
class BuiltinReader {
 public:
  virtual void read(BuiltinGrammar& builtin) = 0;

 protected:
  ~BuiltinReader() = default;
};

// The built-in grammars as the bundle holds them: each member's JSON text and
// scope, found by one pass that skips the values it does not need, so that a
// grammar is parsed only when it is first asked for.
struct BuiltinGrammar {
  std::string name;
  std::string_view text;
  std::string scope;
  BuiltinReader* reader = nullptr;
  // Each grammar is read once, by the first thread to need it, while others
  // needing the same one wait for that read and those needing another read
  // theirs meanwhile.
  std::once_flag read_once;
  std::unique_ptr<GrammarStore> store;
  const Grammar* grammar = nullptr;  // once read
  // Set once the read is over: a lookup that sees it takes the grammar
  // without waiting, and the list of those read shows it.
  std::atomic<bool> settled{false};
};

// The grammar of `builtin`, read first if it is not yet.
const Grammar* loaded(BuiltinGrammar& builtin) {
  // The acquire pairs with the release that ended the read: its rules are
  // seen whole.
  if (!builtin.settled.load(std::memory_order_acquire)) {
    std::call_once(builtin.read_once, [&] {
      builtin.reader->read(builtin);
      builtin.settled.store(true, std::memory_order_release);
    });
  }
  return builtin.grammar;
}

// What an include rule stands for, reading the built-in grammar it names if
// need be; null when it names nothing we carry.
const Rule* include_target(const Rule& include) {
  if (!include.target_builtin) return include.target;
  const Grammar* grammar = loaded(*include.target_builtin);
  if (!grammar) return nullptr;
  if (include.target_key.empty()) return grammar->root;
  const auto* repo = grammar->root->repository;
  if (!repo) return nullptr;
  auto it = repo->find(include.target_key);
  return it == repo->end() ? nullptr : it->second;
}

void flatten(const Rule* rule, std::vector<Rule*>& out, std::set<const Rule*>& seen, bool top) {
  if (!top && !seen.insert(rule).second) return;
  for (Rule* child : rule->children) {
    const Rule* c = child;
    while (c && c->kind == Rule::Include) c = include_target(*c);
    if (!c) continue;
    if (c->kind == Rule::Patterns) {
      flatten(c, out, seen, false);
    } else {
      out.push_back(const_cast<Rule*>(c));
    }
  }
}

// The rules tried at a position inside `rule`. Working them out reads no
// rule's candidates, only grammars (which read no candidates), so no thread
// waits here on one that waits for it.
const std::vector<Rule*>& candidates_of(const Rule& rule) {
  std::call_once(rule.candidates_made, [&] {
    if (rule.kind == Rule::Match || rule.kind == Rule::Include) return;
    std::set<const Rule*> seen;
    flatten(&rule, rule.candidates, seen, true);
  });
  return rule.candidates;
}

// The end of the JSON value that starts at `p`, or npos.
std::size_t skip_json_value(std::string_view s, std::size_t p) {
  if (p >= s.size()) return std::string_view::npos;
  auto skip_string = [&](std::size_t q) {
    for (++q; q < s.size(); ++q) {
      if (s[q] == '\\') {
        ++q;
      } else if (s[q] == '"') {
        return q + 1;
      }
    }
    return std::string_view::npos;
  };
  if (s[p] == '"') return skip_string(p);
  if (s[p] != '{' && s[p] != '[') {
    constexpr std::string_view ends = ",]} \t\r\n";  // a number or a literal runs up to one of these
    while (p < s.size() && ends.find(s[p]) == std::string_view::npos) ++p;
    return p;
  }
  int depth = 0;
  while (p < s.size()) {
    char c = s[p];
    if (c == '"') {
      p = skip_string(p);
      if (p == std::string_view::npos) return p;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return p + 1;
    ++p;
  }
  return std::string_view::npos;
}

// Calls `each(key, value text)` for the members of the JSON object `s`; false
// when `s` is not one.
template <class Each>
bool for_each_json_member(std::string_view s, Each each) {
  auto blank = [&](std::size_t p) {
    while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\r' || s[p] == '\n')) ++p;
    return p;
  };
  std::size_t p = blank(0);
  if (p >= s.size() || s[p] != '{') return false;
  p = blank(p + 1);
  if (p < s.size() && s[p] == '}') return true;
  while (p < s.size()) {
    std::size_t key_end = skip_json_value(s, p);
    if (s[p] != '"' || key_end == std::string_view::npos) return false;
    auto key = json::parse(s.substr(p, key_end - p));
    p = blank(key_end);
    if (!key || !key->is_string() || p >= s.size() || s[p] != ':') return false;
    p = blank(p + 1);
    std::size_t value_end = skip_json_value(s, p);
    if (value_end == std::string_view::npos) return false;
    each(key->get<std::string>(), s.substr(p, value_end - p));
    p = blank(value_end);
    if (p < s.size() && s[p] == '}') return true;
    if (p >= s.size() || s[p] != ',') return false;
    p = blank(p + 1);
  }
  return false;
}

// Fence tokens of the built-in grammars: the grammar's name, its common
// aliases and file extensions. A grammar not named here is found by its name.
const std::map<std::string, std::vector<std::string>>& builtin_tokens() {
  static const std::map<std::string, std::vector<std::string>> tokens = {
      {"typescript", {"typescript", "ts", "cts", "mts"}},
      {"tsx", {"tsx"}},
      {"javascript", {"javascript", "js", "cjs", "mjs", "node"}},
      {"jsx", {"jsx"}},
      {"python", {"python", "py", "py3", "pyw"}},
      {"json", {"json", "jsonc", "json5"}},
      {"shellscript", {"shellscript", "bash", "sh", "shell", "zsh", "console"}},
      {"c", {"c", "h"}},
      {"cpp", {"cpp", "c++", "cc", "cxx", "hpp", "hh", "hxx"}},
      {"rust", {"rust", "rs"}},
      {"go", {"go", "golang"}},
      {"java", {"java"}},
      {"css", {"css"}},
      // Fences often name the dialect; the grammar covers their common ground.
      {"sql", {"sql", "mysql", "mariadb", "postgresql", "postgres", "pgsql", "plpgsql", "psql", "sqlite", "sqlite3",
               "tsql", "t-sql", "mssql"}},
      {"diff", {"diff", "patch"}},
      {"html", {"html", "htm", "xhtml"}},
      {"csharp", {"csharp", "cs", "c#"}},
      {"kotlin", {"kotlin", "kt", "kts"}},
      {"swift", {"swift"}},
      {"lua", {"lua"}},
      {"xml", {"xml", "svg", "xsd", "plist"}},
      {"ini", {"ini", "properties", "cfg", "conf"}},
      {"make", {"make", "makefile", "mk"}},
      {"regexp", {"regexp", "regex"}},
      {"docker", {"docker", "dockerfile", "containerfile"}},
      {"markdown", {"markdown", "md", "mdx"}},
      {"php", {"php", "phtml"}},
      {"ruby", {"ruby", "rb", "gemspec", "rake"}},
      {"perl", {"perl", "pl", "pm"}},
      {"r", {"r"}},
      {"scala", {"scala", "sc", "sbt"}},
      {"powershell", {"powershell", "ps1", "psm1", "pwsh", "ps"}},
      {"plsql", {"plsql", "pls", "oracle"}},
      {"haskell", {"haskell", "hs"}},
      {"yaml", {"yaml", "yml"}},
      {"toml", {"toml"}},
      {"cmake", {"cmake"}},
      {"graphql", {"graphql", "gql"}},
      {"latex", {"latex"}},
      {"tex", {"tex"}},
      {"dart", {"dart"}},
      {"zig", {"zig"}},
      {"nix", {"nix"}},
      {"proto", {"proto", "protobuf", "proto3"}},
      {"vue", {"vue"}},
      {"svelte", {"svelte"}},
      {"objective-c", {"objective-c", "objc", "objectivec", "m"}},
      {"dotenv", {"dotenv", "env"}},
      {"groovy", {"groovy", "gradle"}},
      {"clojure", {"clojure", "clj", "cljs", "cljc", "edn"}},
      {"erlang", {"erlang", "erl"}},
      {"fsharp", {"fsharp", "f#", "fs", "fsx"}},
      {"julia", {"julia", "jl"}},
      {"ocaml", {"ocaml", "ml", "mli"}},
      {"fish", {"fish"}},
      {"bat", {"bat", "batch", "cmd"}},
      {"scss", {"scss"}},
  };
  return tokens;
}

std::string_view embedded_bundle() {
  return {zarvo_tm_grammars_begin, static_cast<std::size_t>(zarvo_tm_grammars_end - zarvo_tm_grammars_begin)};
}

// The highest group the scope names take text from ("$2", "${1:/downcase}").
std::size_t groups_named(const std::vector<std::string_view>& names) {
  std::size_t highest = 0;
  for (std::string_view name : names) {
    for (std::size_t i = name.find('$'); i != std::string_view::npos; i = name.find('$', i + 1)) {
      std::size_t j = i + 1 < name.size() && name[i + 1] == '{' ? i + 2 : i + 1, group = 0;
      for (; j < name.size() && std::isdigit(static_cast<unsigned char>(name[j])) && group < 1000; ++j) {
        group = group * 10 + static_cast<std::size_t>(name[j] - '0');
      }
      highest = std::max(highest, group);
    }
  }
  return highest;
}

// The highest group a capture list reads: the captures themselves and the
// groups their names take text from.
std::size_t groups_read(const std::vector<Capture>& captures) {
  std::size_t highest = 0;
  for (std::size_t i = 0; i < captures.size(); ++i) {
    if (captures[i].scopes.empty() && !captures[i].patterns) continue;  // as the tokenizer passes it over
    highest = std::max({highest, i, groups_named(captures[i].scopes)});
  }
  return highest;
}

// Builds one grammar's rules from its JSON form into its store. Includes are
// left for the caller to resolve (`includes`), once the whole grammar is read.
class GrammarReader {
 public:
  explicit GrammarReader(GrammarStore& store) : store_(store) {}

  const Grammar* read(const json::Json& doc) {
    Grammar& grammar = store_.grammar;
    grammar.scope_name = intern(doc.value("scopeName", ""));
    const std::map<std::string, Rule*>* repo = read_repository(doc, nullptr);
    Rule* root = new_rule();
    root->kind = Rule::Patterns;
    root->repository = repo;
    read_patterns(doc, root, repo);
    grammar.root = root;
    return &grammar;
  }

  const std::vector<Rule*>& includes() const { return includes_; }

 private:
  std::string_view intern(const std::string& text) { return *store_.strings.insert(text).first; }

  std::vector<std::string_view> split_scopes(const std::string& name) {
    std::vector<std::string_view> out;
    std::size_t p = 0;
    while (p < name.size()) {
      std::size_t q = name.find(' ', p);
      if (q == std::string::npos) q = name.size();
      if (q > p) out.push_back(intern(name.substr(p, q - p)));
      p = q + 1;
    }
    return out;
  }

  Rule* new_rule() {
    Rule* rule = &store_.rules.emplace_back();
    rule->grammar = &store_.grammar;
    return rule;
  }

  const std::map<std::string, Rule*>* read_repository(const json::Json& obj,
                                                      const std::map<std::string, Rule*>* outer) {
    auto it = obj.find("repository");
    if (it == obj.end() || !it->is_object()) return outer;
    auto& repo = store_.repositories.emplace_back();
    if (outer) repo = *outer;
    for (auto e = it->begin(); e != it->end(); ++e) repo[e.key()] = new_rule();
    for (auto e = it->begin(); e != it->end(); ++e) fill_rule(e.value(), repo[e.key()], &repo);
    return &repo;
  }

  std::vector<Capture> read_captures(const json::Json& obj, const char* key,
                                     const std::map<std::string, Rule*>* repo) {
    std::vector<Capture> out;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_object()) return out;
    for (auto c = it->begin(); c != it->end(); ++c) {
      std::size_t index = 0;
      try {
        index = std::stoul(c.key());
      } catch (...) {
        continue;
      }
      if (index > 99) continue;
      if (out.size() <= index) out.resize(index + 1);
      if (c->is_object() && c->contains("name") && (*c)["name"].is_string()) {
        out[index].scopes = split_scopes((*c)["name"].get<std::string>());
      }
      if (c->is_object() && c->contains("patterns")) {
        Rule* rule = new_rule();
        rule->kind = Rule::Patterns;
        rule->repository = repo;
        read_patterns(*c, rule, repo);
        out[index].patterns = rule;
      }
    }
    return out;
  }

  void read_patterns(const json::Json& obj, Rule* rule, const std::map<std::string, Rule*>* repo) {
    auto it = obj.find("patterns");
    if (it == obj.end() || !it->is_array()) return;
    for (const auto& p : *it) {
      if (!p.is_object()) continue;
      Rule* child = new_rule();
      fill_rule(p, child, repo);
      rule->children.push_back(child);
    }
  }

  void fill_rule(const json::Json& obj, Rule* rule, const std::map<std::string, Rule*>* outer) {
    if (!obj.is_object()) return;
    const std::map<std::string, Rule*>* repo = read_repository(obj, outer);
    rule->repository = repo;
    auto text = [&](const char* key) -> std::string {
      auto it = obj.find(key);
      return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (obj.contains("name")) rule->name_scopes = split_scopes(text("name"));
    if (obj.contains("contentName")) rule->content_scopes = split_scopes(text("contentName"));
    if (obj.contains("include")) {
      rule->kind = Rule::Include;
      rule->include = text("include");
      includes_.push_back(rule);
      return;
    }
    if (obj.contains("match")) {
      rule->kind = Rule::Match;
      rule->captures = read_captures(obj, "captures", repo);
      rule->match = compile_regex(
          without_unread_groups(text("match"), std::max(groups_read(rule->captures), groups_named(rule->name_scopes))));
      return;
    }
    if (obj.contains("begin")) {
      rule->kind = obj.contains("while") ? Rule::BeginWhile : Rule::BeginEnd;
      rule->end_source = text(rule->kind == Rule::BeginWhile ? "while" : "end");
      rule->end_has_backref = false;
      std::size_t begin_groups_in_end = 0;  // the begin's groups the end pattern repeats
      for (std::size_t i = 0; i + 1 < rule->end_source.size(); ++i) {
        if (rule->end_source[i] == '\\') {
          if (rule->end_source[i + 1] >= '1' && rule->end_source[i + 1] <= '9') {
            rule->end_has_backref = true;
            begin_groups_in_end = std::max<std::size_t>(begin_groups_in_end, rule->end_source[i + 1] - '0');
          }
          ++i;
        }
      }
      rule->apply_end_last = obj.value("applyEndPatternLast", json::Json(false)) == json::Json(true) ||
                             obj.value("applyEndPatternLast", json::Json(0)) == json::Json(1);
      rule->captures = read_captures(obj, "captures", repo);
      rule->begin_captures = read_captures(obj, "beginCaptures", repo);
      rule->end_captures =
          read_captures(obj, rule->kind == Rule::BeginWhile ? "whileCaptures" : "endCaptures", repo);
      if (rule->begin_captures.empty()) rule->begin_captures = rule->captures;
      if (rule->end_captures.empty()) rule->end_captures = rule->captures;
      rule->match = compile_regex(without_unread_groups(
          text("begin"), std::max({groups_read(rule->begin_captures), groups_named(rule->name_scopes),
                                   groups_named(rule->content_scopes), begin_groups_in_end})));
      if (!rule->end_has_backref) {
        rule->end = compile_regex(without_unread_groups(rule->end_source, groups_read(rule->end_captures)));
      }
    }
    read_patterns(obj, rule, repo);
  }

  GrammarStore& store_;
  std::vector<Rule*> includes_;
};

}  // namespace

// A grammar never changes once a lookup has returned it: lines are tokenized
// with it on other threads without any lock. Each built-in grammar is read
// on its own (see `BuiltinGrammar`), and the built-in grammars it includes by
// scope are read when a line first reaches a rule that includes them, so a
// fence of one language reads that language and not every language its
// grammar can embed, and a thread that meets a grammar being read waits only
// if it needs that one.
class GrammarSet::Registry final : private BuiltinReader {
 public:
  Registry(std::string_view bundle, std::function<void(std::string_view)> on_read)
      : on_read_(std::move(on_read)) {
    // Members in name order, the first to claim a token keeping it, as when
    // the whole bundle was read as one object.
    std::map<std::string, std::string_view> members;
    for_each_json_member(bundle, [&](std::string name, std::string_view text) { members[std::move(name)] = text; });
    for (auto& [name, text] : members) {
      auto& builtin = builtins_.emplace_back();
      builtin.name = name;
      builtin.text = text;
      builtin.reader = this;
      for_each_json_member(text, [&](const std::string& key, std::string_view value) {
        if (key != "scopeName") return;
        auto scope = json::parse(value);
        if (scope && scope->is_string()) builtin.scope = scope->get<std::string>();
      });
      // The last of a scope's grammars in name order answers for it.
      if (!builtin.scope.empty()) builtin_by_scope_[builtin.scope] = &builtin;
      auto t = builtin_tokens().find(name);
      for (const auto& token : t == builtin_tokens().end() ? std::vector<std::string>{name} : t->second) {
        builtin_by_token_.emplace(ascii_lower(token), &builtin);
      }
    }
  }

  std::expected<const Grammar*, std::string> add(std::string_view json_text, const std::vector<std::string>& tokens) {
    auto doc = json::parse(json_text);
    if (!doc || !doc->is_object()) return std::unexpected("grammar is not a JSON object");
    auto store = std::make_unique<GrammarStore>();
    GrammarReader reader(*store);
    const Grammar* grammar = reader.read(*doc);
    std::lock_guard names(added_mutex_);
    // Before its includes are resolved: a grammar may include its own scope.
    if (!grammar->scope_name.empty()) by_scope_[grammar->scope_name] = grammar;
    resolve(reader.includes());
    added_.push_back(std::move(store));
    for (const auto& t : tokens) by_token_.emplace(ascii_lower(t), grammar);
    return grammar;
  }

  const Grammar* find(std::string_view token) {
    if (token.empty()) return nullptr;
    // The fence's first word names the language ("python title=x" is python).
    std::string lower = ascii_lower(token.substr(0, token.find_first_of(" \t{")));
    // The built-in names never change after construction.
    if (auto b = builtin_by_token_.find(lower); b != builtin_by_token_.end()) return loaded(*b->second);
    std::lock_guard names(added_mutex_);
    auto it = by_token_.find(lower);
    return it == by_token_.end() ? nullptr : it->second;
  }

  std::vector<std::string> builtin_names() const {
    std::vector<std::string> names;
    for (const auto& b : builtins_) names.push_back(b.name);
    return names;
  }

  std::vector<std::string> read_builtins() {
    std::vector<std::string> names;
    for (const auto& b : builtins_) {
      if (b.settled.load(std::memory_order_acquire) && b.grammar) names.push_back(b.name);
    }
    return names;
  }

 private:
  // Inside the grammar's once: nothing here waits for another grammar.
  void read(BuiltinGrammar& builtin) override {
    if (on_read_) on_read_(builtin.name);
    auto doc = json::parse(builtin.text);
    if (!doc || !doc->is_object()) return;
    auto store = std::make_unique<GrammarStore>();
    GrammarReader reader(*store);
    const Grammar* grammar = reader.read(*doc);
    {
      std::lock_guard names(added_mutex_);
      resolve(reader.includes());
    }
    builtin.store = std::move(store);
    builtin.grammar = grammar;
  }

  // Under `added_mutex_`: names inside the include's grammar, and grammars
  // added to the set, are taken as they stand; a built-in grammar is noted,
  // to be read when first reached.
  void resolve(const std::vector<Rule*>& includes) {
    for (Rule* include : includes) {
      const std::string& name = include->include;
      if (name == "$self" || name == "$base") {
        include->target = include->grammar->root;
        continue;
      }
      if (!name.empty() && name[0] == '#') {
        if (!include->repository) continue;
        auto it = include->repository->find(name.substr(1));
        if (it != include->repository->end()) include->target = it->second;
        continue;
      }
      std::string scope = name, key;
      if (auto hash = name.find('#'); hash != std::string::npos) {
        scope = name.substr(0, hash);
        key = name.substr(hash + 1);
      }
      if (auto b = builtin_by_scope_.find(scope); b != builtin_by_scope_.end()) {
        include->target_builtin = b->second;
        include->target_key = std::move(key);
        continue;
      }
      auto g = by_scope_.find(scope);
      if (g == by_scope_.end()) continue;  // a grammar we do not carry
      const Grammar* target = g->second;
      if (key.empty()) {
        include->target = target->root;
        continue;
      }
      const auto* repo = target->root->repository;
      if (!repo) continue;
      if (auto it = repo->find(key); it != repo->end()) include->target = it->second;
    }
  }

  std::function<void(std::string_view)> on_read_;
  // Fixed once constructed, but for each grammar's read (see `BuiltinGrammar`).
  std::deque<BuiltinGrammar> builtins_;
  std::map<std::string, BuiltinGrammar*> builtin_by_scope_;
  std::map<std::string, BuiltinGrammar*> builtin_by_token_;
  // The grammars added, by scope and by token.
  std::mutex added_mutex_;
  std::deque<std::unique_ptr<GrammarStore>> added_;
  std::map<std::string, const Grammar*> by_scope_;
  std::map<std::string, const Grammar*> by_token_;
};

namespace {

struct Match {
  std::size_t start = 0, end = 0;
  std::vector<std::pair<int, int>> groups;  // byte ranges, -1 when a group did not take part
};

// A thread's T for one user at a time at each depth of nesting, kept for the
// thread's next users at that depth.
template <class T>
class ThreadKept {
 public:
  ThreadKept() : value_(take()) {}
  ~ThreadKept() { --depth(); }
  ThreadKept(const ThreadKept&) = delete;
  ThreadKept& operator=(const ThreadKept&) = delete;
  T& operator*() const { return value_; }

 private:
  static std::vector<std::unique_ptr<T>>& kept() {
    thread_local std::vector<std::unique_ptr<T>> values;
    return values;
  }
  static std::size_t& depth() {
    thread_local std::size_t in_use = 0;
    return in_use;
  }
  static T& take() {
    auto& values = kept();
    if (depth() == values.size()) values.push_back(std::make_unique<T>());
    return *values[depth()++];
  }
  T& value_;
};

// Past this many patterns or rules, what a thread keeps by them (see
// `Searcher`, `RunMemory`) starts afresh: ids are never reused, so old
// entries would pile up.
constexpr std::size_t MAX_KEPT_ENTRIES = 4096;

// A pattern's stand-in is made once it has been searched this many times.
// How a pattern with a stand-in is searched is then timed over
// SUPERSET_TRIAL searches, and the choice holds for SUPERSET_RETRIAL more,
// or up to SUPERSET_MAX_RETRIAL where the stand-in keeps losing (see
// `chosen_search`).
constexpr std::size_t SUPERSET_AFTER = 64;
constexpr std::size_t SUPERSET_TRIAL = 32;
constexpr std::size_t SUPERSET_RETRIAL = 1024;
constexpr std::size_t SUPERSET_MAX_RETRIAL = 65536;

// What a thread keeps by pattern id or by rule, looked up at nearly every
// step of a line: by open addressing over a power-of-two array, which costs a
// multiply and a load or two where the standard map hashed into a bucket list
// and chased its nodes. The values sit in a deque, so each stays where it is
// as more are added (the runs hold pointers to them). `Key{}` is never a key.
template <class Key, class Value>
class KeptTable {
 public:
  Value& operator[](Key key) {
    // The slot points at its value and the count is kept apart: a deque's
    // size and indexing each take several loads and some arithmetic, at
    // every one of the line's thousands of lookups.
    if ((count_ + 1) * 2 > slots_.size()) grow();
    for (std::size_t i = slot_of(key);; i = (i + 1) & (slots_.size() - 1)) {
      Slot& slot = slots_[i];
      if (slot.key == key) return *slot.value;
      if (slot.key == Key{}) {
        Value& added = values_.emplace_back();
        slot = {key, &added};
        ++count_;
        return added;
      }
    }
  }
  std::size_t size() const { return count_; }
  void clear() {
    slots_.clear();
    values_.clear();
    count_ = 0;
  }

 private:
  struct Slot {
    Key key{};
    Value* value = nullptr;
  };
  static std::uint64_t bits(std::uint64_t key) { return key; }
  static std::uint64_t bits(const void* key) { return reinterpret_cast<std::uintptr_t>(key); }
  std::size_t slot_of(Key key) const {
    // Fibonacci hashing: ids count up and addresses share their low bits,
    // and the product's high bits spread both.
    return static_cast<std::size_t>((bits(key) * 0x9E3779B97F4A7C15ull) >> 32) & (slots_.size() - 1);
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<std::size_t>(64, old.size() * 2), Slot{});
    for (const Slot& slot : old) {
      if (slot.key == Key{}) continue;
      std::size_t i = slot_of(slot.key);
      while (slots_[i].key != Key{}) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = slot;
    }
  }
  std::vector<Slot> slots_;
  std::deque<Value> values_;
  std::size_t count_ = 0;
};

// Searches one line at a time. The library's region and match parameters,
// and the room of the texts' cursors, are kept for the thread's next lines.
class Searcher {
 public:
  Searcher() : onig_(oniguruma()) {
    if (!onig_) return;
    region_ = onig_->region_new();
    param_ = onig_->match_param_new();
    onig_->match_param_init(param_);
    onig_->set_retry_limit_in_match(param_, RETRY_LIMIT_IN_MATCH);
    onig_->set_retry_limit_in_search(param_, RETRY_LIMIT_IN_SEARCH);
    attempt_param_ = onig_->match_param_new();
    onig_->match_param_init(attempt_param_);
    onig_->set_retry_limit_in_match(attempt_param_, RETRY_LIMIT_IN_ATTEMPT);
    onig_->set_retry_limit_in_search(attempt_param_, RETRY_LIMIT_IN_ATTEMPT);
  }
  ~Searcher() {
    if (!onig_) return;
    onig_->region_free(region_, 1);
    onig_->match_param_free(param_);
    onig_->match_param_free(attempt_param_);
  }
  Searcher(const Searcher&) = delete;
  Searcher& operator=(const Searcher&) = delete;

  // Before the searches of a new line.
  void begin_line() {
    ++line_;
    lowered_.clear();
    if (required_.size() > MAX_KEPT_ENTRIES) required_.clear();
    if (supersets_.size() > MAX_KEPT_ENTRIES) supersets_.clear();
    if (superset_use_.size() > MAX_KEPT_ENTRIES) superset_use_.clear();
    if (jit_superset_use_.size() > MAX_KEPT_ENTRIES) jit_superset_use_.clear();
  }

  // Whether `regex` matches in line[0, limit) from `from` (its first match
  // then in `into`, whose room for groups is reused), or the failure; `into`
  // is left as it was when there is no match.
  std::expected<bool, std::string> search(const Regex& regex, std::string_view line, std::size_t from,
                                          std::size_t limit, Match& into) {
    regex.analyse();
    if (!may_match(regex, line, from, limit)) return false;
    regex.compile();
    if (!regex.reg) return false;
    if (const Regex* without = without_lookaheads(regex, line, from, limit)) {
      return search(*without, line, from, limit, into);
    }
    if (regex.jit && ascii_line(line)) {
      switch (chosen_jit_search(regex, line, from, limit)) {
        case JitPattern::Result::NoMatch: return false;
        case JitPattern::Result::Matched:
          into.start = static_cast<std::size_t>(jit_groups_[0].first);
          into.end = static_cast<std::size_t>(jit_groups_[0].second);
          std::swap(into.groups, jit_groups_);
          return true;
        case JitPattern::Result::Failed: break;  // Oniguruma tries, under its own limits
      }
    }
    // The region is not cleared here: every search and match sizes it to the
    // pattern's groups and clears it, and clearing it for each search (and
    // each place a filtered search tries) cost a few percent of a long line.
    // \G holds only where a search begins, so such a search cannot begin later.
    const bool large = !regex.anchored_g && regex.source.size() >= AsciiSuperset::MIN_SOURCE_BYTES;
    int r = large && ascii_line(line) ? chosen_search(regex, line, from, limit) : plain_search(regex, line, from, limit);
    if (r == ONIG_MISMATCH) return false;
    if (r < 0) return std::unexpected(error_text(r));
    result(into);
    return true;
  }

  // Whether `regex` matches starting exactly at `at` (where \G holds), as `search`.
  std::expected<bool, std::string> match_at(const Regex& regex, std::string_view line, std::size_t at,
                                            std::size_t limit, Match& into) {
    regex.analyse();
    if (!may_match(regex, line, at, limit)) return false;
    regex.compile();
    if (!regex.reg) return false;
    const auto* s = reinterpret_cast<const OnigUChar*>(line.data());
    int r = onig_->match(regex.reg, s, s + limit, s + at, region_, ONIG_OPTION_NONE, param_);
    if (r == ONIG_MISMATCH) return false;
    if (r < 0) return std::unexpected(error_text(r));
    result(into);
    return true;
  }

  // Whether `regex` may match in line[from, limit) by the texts it needs,
  // asked apart from the searches' own record of where those texts lie.
  bool may_hold(const Regex& regex, std::string_view line, std::size_t from, std::size_t limit) {
    if (regex.required.empty()) return true;
    if (regex.required.folded && lowered_.size() != line.size()) lowered_ = ascii_lower(line);
    RequiredTextCursor cursor;
    return cursor.may_match(regex.required, regex.required.folded ? lowered_ : line, from, limit);
  }

 private:
  // Whether a match can begin at `from` or later by the texts the pattern
  // needs; where they occur is kept for each pattern, since a searcher
  // serves one line.
  bool may_match(const Regex& regex, std::string_view line, std::size_t from, std::size_t limit) {
    if (regex.required.empty()) return true;
    if (regex.required.folded && lowered_.size() != line.size()) lowered_ = ascii_lower(line);
    return cursor(regex.id).may_match(regex.required, regex.required.folded ? lowered_ : line, from, limit);
  }

  // The pattern without its negative look-aheads, where the line after
  // `from` lacks the texts each of them needs; else null.
  const Regex* without_lookaheads(const Regex& regex, std::string_view line, std::size_t from, std::size_t limit) {
    if (regex.lookahead_texts.empty()) return nullptr;
    for (const auto& [id, texts] : regex.lookahead_texts) {
      if (texts.folded && lowered_.size() != line.size()) lowered_ = ascii_lower(line);
      if (cursor(id).may_match(texts, texts.folded ? lowered_ : line, from, limit)) return nullptr;
    }
    std::call_once(regex.without_lookaheads_compiled,
                   [&] {
                     regex.without_lookaheads = compile_one(regex.without_lookaheads_source);
                     regex.without_lookaheads->compile();
                   });
    return regex.without_lookaheads->reg ? regex.without_lookaheads.get() : nullptr;
  }

  int plain_search(const Regex& regex, std::string_view line, std::size_t from, std::size_t limit) {
    const auto* s = reinterpret_cast<const OnigUChar*>(line.data());
    const PatternStart* start = regex.start_for_search();
    return start ? start->search(regex.reg, line, from, limit, region_, param_, attempt_param_)
                 : onig_->search(regex.reg, s, s + limit, s + from, s + limit, region_, ONIG_OPTION_NONE, param_);
  }

  bool ascii_line(std::string_view line) {
    if (ascii_line_ != line_) {
      ascii_line_ = line_;
      ascii_ = std::all_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    }
    return ascii_;
  }

  // How a pattern with a stand-in is searched on this thread, and the
  // trials that chose it (see `chosen`).
  struct SupersetUse {
    std::size_t trials = 0, resting = 0, retrial = SUPERSET_RETRIAL;
    bool made = false;  // the pattern's stand-in has been asked for
    std::chrono::steady_clock::duration time_with{}, time_without{};
    bool with = false;
  };

  // The plain search's answer, by whichever way has been the faster for
  // this pattern on this thread: with its stand-in, or without. A pattern
  // whose matches mostly lie near where each search begins gains nothing by
  // the stand-in, and what one search costs the library differs by pattern
  // from a few nanoseconds a byte to hundreds, so the two are timed, taking
  // turns, over SUPERSET_TRIAL searches. The choice then holds for a while
  // and is timed again, since the thread goes on to other text. Either way
  // gives the same answer: only the time depends on the choice.
  int chosen_search(const Regex& regex, std::string_view line, std::size_t from, std::size_t limit) {
    return chosen(regex, superset_use_[regex.id], [&] { return superset_search(regex, line, from, limit); },
                  [&] { return plain_search(regex, line, from, limit); });
  }

  // The JIT's answer for line[from, limit), chosen in the same way: the JIT
  // searching from the first place the stand-in lets through (none: no
  // match), or from `from`. A pattern whose look-aheads scan far at every
  // place it could begin (TypeScript's declarations) costs the JIT hundreds
  // of cycles a byte on a line where it matches nowhere, where the stand-in
  // reads the line once.
  JitPattern::Result chosen_jit_search(const Regex& regex, std::string_view line, std::size_t from, std::size_t limit) {
    auto jit_from = [&](std::size_t at) { return regex.jit->search(line, at, limit, jit_groups_); };
    if (regex.anchored_g || regex.source.size() < AsciiSuperset::MIN_SOURCE_BYTES) return jit_from(from);
    return chosen(
        regex, jit_superset_use_[regex.id],
        [&] {
          const std::size_t start = kept_first_start(*regex.superset, superset_cursor(regex.id), line, from, limit);
          return start == std::string_view::npos ? JitPattern::Result::NoMatch : jit_from(start);
        },
        [&] { return jit_from(from); });
  }

  template <class With, class Without>
  std::invoke_result_t<Without&> chosen(const Regex& regex, SupersetUse& use, With with_superset, Without without) {
    // A pattern searched only now and then is not worth making a stand-in
    // for (RE2 takes up to milliseconds to compile the largest). The count
    // is the pattern's, across threads: each thread may search it only once
    // a line. Once it is reached the counter is only read.
    if (!use.made) {
      if (regex.searches_before_superset.load(std::memory_order_relaxed) < SUPERSET_AFTER) {
        regex.searches_before_superset.fetch_add(1, std::memory_order_relaxed);
        return without();
      }
      use.made = true;
      if (!regex.ascii_superset()) use.resting = std::numeric_limits<std::size_t>::max();
    }
    if (use.resting > 0) {
      --use.resting;
      return use.with ? with_superset() : without();
    }
    const bool with = use.trials % 2 == 0;
    auto began = std::chrono::steady_clock::now();
    auto r = with ? with_superset() : without();
    auto took = std::chrono::steady_clock::now() - began;
    (with ? use.time_with : use.time_without) += took;
    if (++use.trials == SUPERSET_TRIAL) {
      use.with = use.time_with < use.time_without;
      // Where the stand-in keeps losing, its trials (half of them with it)
      // come ever further apart.
      use.retrial = use.with ? SUPERSET_RETRIAL : std::min(use.retrial * 2, SUPERSET_MAX_RETRIAL);
      use.resting = use.retrial;
      use.trials = 0;
      use.time_with = use.time_without = {};
    }
    return r;
  }

  int superset_search(const Regex& regex, std::string_view line, std::size_t from, std::size_t limit) {
    SupersetCursor& cursor = superset_cursor(regex.id);
    const PatternStart* start = regex.start_for_search();
    const StartFilter* filter = start ? start->filter_for(line, limit) : nullptr;
    return renderer::superset_search(*onig_, regex.reg, *regex.superset, cursor, filter, line, from, limit, region_,
                                     attempt_param_, [&](std::size_t at) { return plain_search(regex, line, at, limit); });
  }

  std::string error_text(int code) const {
    OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_->error_text(message, code);
    return std::string(reinterpret_cast<char*>(message));
  }

  void result(Match& m) const {
    m.start = static_cast<std::size_t>(region_->beg[0]);
    m.end = static_cast<std::size_t>(region_->end[0]);
    m.groups.resize(static_cast<std::size_t>(region_->num_regs));
    for (int i = 0; i < region_->num_regs; ++i) m.groups[static_cast<std::size_t>(i)] = {region_->beg[i], region_->end[i]};
  }

  const OnigurumaLibrary* onig_;
  std::vector<std::pair<int, int>> jit_groups_;  // a JIT search's groups, swapped into the match it fills
  OnigRegion* region_ = nullptr;
  OnigMatchParam* param_ = nullptr;
  OnigMatchParam* attempt_param_ = nullptr;
  // The cursor of a pattern's texts on this line.
  RequiredTextCursor& cursor(std::uint64_t id) {
    auto& [line, cursor] = required_[id];
    if (line != line_) {
      line = line_;
      cursor.reset();
    }
    return cursor;
  }

  // The cursor of a pattern's stand-in on this line.
  SupersetCursor& superset_cursor(std::uint64_t id) {
    auto& [line, cursor] = supersets_[id];
    if (line != line_) {
      line = line_;
      cursor = {};
    }
    return cursor;
  }

  // By pattern, with the line each was last used on.
  KeptTable<std::uint64_t, std::pair<std::uint64_t, RequiredTextCursor>> required_;
  KeptTable<std::uint64_t, std::pair<std::uint64_t, SupersetCursor>> supersets_;  // by pattern, as `required_`
  KeptTable<std::uint64_t, SupersetUse> superset_use_;  // by pattern, across lines
  KeptTable<std::uint64_t, SupersetUse> jit_superset_use_;  // the same, for the JIT's searches
  std::uint64_t ascii_line_ = 0;  // the line `ascii_` was worked out for
  bool ascii_ = false;
  std::uint64_t line_ = 0;  // this thread's lines so far
  std::string lowered_;  // the line with its ASCII letters lowered, once a pattern ignoring case needs it
};

std::string escape_regex_literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\|()[]{}^$*+?.-/#").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// The end pattern of an occurrence of `rule` begun by `begin`: null when it is
// the rule's own (`rule.end`), else one made for this occurrence.
std::shared_ptr<Regex> end_made_for(const Rule& rule, std::string_view line, const Match& begin) {
  if (!rule.end_has_backref) return nullptr;
  std::string source;
  const std::string& s = rule.end_source;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] >= '1' && s[i + 1] <= '9') {
      std::size_t g = static_cast<std::size_t>(s[i + 1] - '0');
      if (g < begin.groups.size() && begin.groups[g].first >= 0) {
        auto [b, e] = begin.groups[g];
        source += escape_regex_literal(line.substr(static_cast<std::size_t>(b), static_cast<std::size_t>(e - b)));
      }
      ++i;
      continue;
    }
    source += s[i];
    if (s[i] == '\\' && i + 1 < s.size()) source += s[++i];
  }
  return compile_regex(source);
}

thread_local ScopeNames* names_in_use = nullptr;

// A name built from captured text: kept by the names in use on this thread.
std::string_view intern_dynamic(std::string text, std::string_view spelled) {
  return (names_in_use ? *names_in_use : ScopeNames::process()).intern(spelled, std::move(text));
}

void append_scopes(std::vector<std::string_view>& out, const std::vector<std::string_view>& names,
                   std::string_view line, const Match* m) {
  for (std::string_view name : names) {
    if (!m || name.find('$') == std::string_view::npos) {
      out.push_back(name);
      continue;
    }
    std::string result;
    for (std::size_t i = 0; i < name.size(); ++i) {
      std::size_t group = std::string::npos, skip = 0;
      std::string_view command;
      if (name[i] == '$' && i + 1 < name.size() && std::isdigit(static_cast<unsigned char>(name[i + 1]))) {
        std::size_t j = i + 1;
        group = 0;
        while (j < name.size() && std::isdigit(static_cast<unsigned char>(name[j]))) group = group * 10 + (name[j++] - '0');
        skip = j - i;
      } else if (name.substr(i).starts_with("${")) {
        std::size_t close = name.find('}', i);
        std::size_t colon = name.find(":/", i);
        if (close != std::string_view::npos) {
          std::size_t digits_end = colon != std::string_view::npos && colon < close ? colon : close;
          std::string_view digits = name.substr(i + 2, digits_end - i - 2);
          if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
            group = std::stoul(std::string(digits));
            if (colon != std::string_view::npos && colon < close) command = name.substr(colon + 2, close - colon - 2);
            skip = close + 1 - i;
          }
        }
      }
      if (skip == 0) {
        result += name[i];
        continue;
      }
      std::string captured;
      if (group < m->groups.size() && m->groups[group].first >= 0) {
        auto [b, e] = m->groups[group];
        captured = std::string(line.substr(static_cast<std::size_t>(b), static_cast<std::size_t>(e - b)));
        while (!captured.empty() && captured[0] == '.') captured.erase(0, 1);
        for (char& c : captured) {
          if (command == "downcase") c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          if (command == "upcase") c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
      }
      result += captured;
      i += skip - 1;
    }
    out.push_back(intern_dynamic(std::move(result), name));
  }
}

class LineBuilder {
 public:
  LineBuilder(LineTokens& line, std::size_t from) : line_(line), last_(from) {}
  void produce(std::size_t upto, const std::vector<std::string_view>& scopes) {
    if (upto <= last_) return;
    // Tokens in a row often share their scopes (a capture's text and the
    // rest of its rule's): one list serves them.
    auto& tokens = line_.tokens;
    std::span<const std::string_view> kept;
    if (!tokens.empty() && same_scopes(tokens.back().scopes, scopes)) {
      kept = tokens.back().scopes;
    } else {
      // A line's tokens take turns among a few lists (a statement's name,
      // punctuation and numbers, over and over): one kept for each, so that
      // the highlighter styles a list once by its address. A C++ statement
      // goes through a dozen or more, so they are kept by their innermost
      // name rather than as the last few.
      std::span<const std::string_view>& slot = kept_[slot_of(scopes)];
      if (same_scopes(slot, scopes)) {
        kept = slot;
      } else {
        kept = line_.scope_lists.add(scopes);
        slot = kept;
      }
    }
    tokens.push_back({last_, upto, kept});
    last_ = upto;
  }
  std::size_t produced() const { return last_; }

 private:
  static constexpr int SLOT_BITS = 6;
  // Lists that differ mostly differ in their innermost name, whose bytes
  // are the grammar's or the names in use: its address tells them apart.
  static std::size_t slot_of(const std::vector<std::string_view>& scopes) {
    if (scopes.empty()) return 0;
    auto h = reinterpret_cast<std::uintptr_t>(scopes.back().data()) ^ scopes.back().size() ^ (scopes.size() << 20);
    return static_cast<std::size_t>((h * 0x9E3779B97F4A7C15ull) >> (64 - SLOT_BITS));
  }
  LineTokens& line_;
  std::size_t last_ = 0;
  std::array<std::span<const std::string_view>, std::size_t{1} << SLOT_BITS> kept_{};
};

using StackPtr = std::shared_ptr<const GrammarStack>;

// `frame` as a new one, with the room of its scope lists kept.
void clear_keeping_room(GrammarStack& frame) {
  GrammarStack cleared;
  cleared.name_scopes = std::move(frame.name_scopes);
  cleared.scopes = std::move(frame.scopes);
  cleared.name_scopes.clear();
  cleared.scopes.clear();
  frame = std::move(cleared);
}

// A pattern's last result in a run (see `Tokenizer::run`).
struct Found {
  std::uint64_t run = 0;  // the run of its memory it belongs to
  Match match;            // held with its room for groups, which later searches reuse
  std::size_t from = std::string_view::npos;  // where it was searched from; npos: not yet
  bool matched = false;
  const Match* get() const { return matched ? &match : nullptr; }
};

// What a run of the tokenizer builds as it goes (its patterns' results, the
// rules' candidates, a step's scopes), kept for the thread's next run at the
// same depth of captures: a line of a few kilobytes takes thousands of steps,
// and allocating these for each line, capture and step was about a tenth of
// a long line's time. A run's entries are told from older ones by its number.
struct RunMemory {
  struct Live {
    const Rule* rule;
    Found* entry;  // nodes of the cache stay where they are
  };
  KeptTable<std::uint64_t, Found> cache;  // by pattern id
  KeptTable<const Rule*, std::pair<std::uint64_t, std::vector<Live>>> live_by_rule;
  std::vector<std::string_view> name_scopes;
  struct OpenCapture {
    std::size_t end = 0;
    std::vector<std::string_view> scopes;
  };
  std::vector<OpenCapture> open_captures;
  std::vector<const std::shared_ptr<const GrammarStack>*> frames;  // of the stack a line begins in
  // The frame a capture's text is tokenized in, reused (with the room of its
  // scope lists) by the next capture once nothing holds it any more: C++'s
  // templates and qualified names tokenize captures at most steps.
  std::shared_ptr<GrammarStack> capture_frame;
  // A frame popped that nothing else held, taken by the next rule opened:
  // a line opens and closes a rule for every bracket pair and string.
  std::shared_ptr<GrammarStack> spare_frame;
  Match spare;
  std::uint64_t run = 0;

  // Before a new run.
  void begin_run() {
    if (cache.size() > MAX_KEPT_ENTRIES) cache.clear();
    if (live_by_rule.size() > MAX_KEPT_ENTRIES) live_by_rule.clear();
    ++run;
  }
};

// Tokenizes line[pos, limit) from `stack`, the way the reference tokenizer
// does: the earliest match of the rules open at the top wins (ties go to the
// earlier pattern), \G holds only at the anchor, and a rule that matches
// without moving ends the line.
class Tokenizer {
 public:
  // `line_id` is that of an earlier run over the same line being taken up
  // again, 0 for a new line.
  Tokenizer(std::string_view line, LineBuilder& out, bool has_stand_in, std::uint64_t line_id)
      : line_(line), out_(out), line_has_stand_in_(has_stand_in), line_id_(line_id) {
    searcher_.begin_line();
    static std::atomic<std::uint64_t> next_line_id{1};
    if (line_id_ == 0) line_id_ = next_line_id++;
  }
  std::uint64_t line_id() const { return line_id_; }

  // Keeps in `point` the last place of the line's own loop (not of a
  // capture's text) at least `margin` bytes before `text_end`.
  void record_points(std::optional<LinePoint>* point, std::size_t text_end, std::size_t margin) {
    point_ = text_end >= margin ? point : nullptr;
    point_before_ = text_end >= margin ? text_end - margin : 0;
  }

  // `resumed`: the run takes up a recorded point, whose loop state it restores.
  std::expected<StackPtr, std::string> run(StackPtr stack, std::size_t pos, std::size_t limit, long anchor,
                                           bool check_while, bool resumed = false) {
    // Each pattern's last result on this line: a search from a later start
    // gives the same answer while that match still lies ahead (or when there
    // was none), so the rule list is searched again only where it can change.
    // Patterns using \G are kept under their own entry, valid only for the
    // same start, since \G holds at the start alone.
    // Results point into the cache, the step's best one too: nothing
    // searches this run's cache again before the next step (a capture's text
    // is tokenized with a cache of its own).
    // An entry never searched has `from` npos.
    ThreadKept<RunMemory> lease;
    RunMemory& memory = *lease;
    memory.begin_run();
    auto entry_of = [&](std::uint64_t id) -> Found& {
      Found& entry = memory.cache[id];
      if (entry.run != memory.run) entry = Found{memory.run, std::move(entry.match)};
      return entry;
    };
    auto search_entry = [&](const Regex& r, Found& entry, std::size_t at) -> std::expected<const Match*, std::string> {
      if (entry.from <= at && (!entry.matched || entry.match.start >= at)) return entry.get();
      auto m = searcher_.search(r, line_, at, limit, entry.match);
      if (!m) {
        entry.from = std::string_view::npos;
        entry.matched = false;
        return std::unexpected(std::move(m.error()));
      }
      entry.from = at;
      entry.matched = *m;
      return entry.get();
    };
    auto search_cached = [&](const Regex& r, std::size_t at) { return search_entry(r, entry_of(r.id), at); };
    auto find = [&](const Regex& regex, std::size_t at) -> std::expected<const Match*, std::string> {
      if (!regex.anchored_g) return search_cached(regex, at);
      if (static_cast<long>(at) != anchor) return search_cached(*regex.without_g, at);
      Found& entry = entry_of(regex.id);
      if (entry.from != at) {
        // Into the run's spare match: the entry keeps its answer unless this
        // one is kept.
        Match& into = memory.spare;
        std::expected<bool, std::string> m;
        if (regex.g_in_lookbehind || line_has_stand_in_) {
          m = searcher_.search(regex, line_, at, limit, into);
        } else {
          // \G holds only at `at`: a match starting there, else the first
          // match after it, where the pattern behaves as its \G-less form.
          m = searcher_.match_at(regex, line_, at, limit, into);
          if (m && !*m) {
            if (at >= limit) return nullptr;
            return search_cached(*regex.without_g, at + util::utf8_sequence_length(static_cast<unsigned char>(line_[at])));
          }
        }
        if (!m) return std::unexpected(std::move(m.error()));
        entry.from = at;
        entry.matched = *m;
        if (*m) std::swap(entry.match, into);
      }
      return entry.get();
    };

    // The candidates of each rule met in the run that may still match, in
    // their order, each with its cache entry unless it uses \G: a pattern
    // without \G that finds nothing from `pos` finds nothing further on, and
    // `pos` only moves forward, so it is dropped and never looked up again.
    // Looking every candidate up at every step cost more than most searches.
    const Rule* live_rule = nullptr;
    std::vector<RunMemory::Live>* live = nullptr;
    // While another thread compiles a pattern this step needs, the rule's
    // later patterns that this line may need and no thread has begun on are
    // compiled here, rather than waiting idle: threads that meet a language
    // at once otherwise take its patterns' compiles one after the other.
    // Compiling changes nothing any search finds.
    auto compile_while_waiting = [&](const Regex& awaited, std::size_t after, std::size_t at) {
      for (std::size_t k = after; k < live->size() && awaited.compiling_elsewhere(); ++k) {
        const Regex& other = *(*live)[k].rule->match;
        if (other.compile_started()) continue;
        other.analyse();
        if (searcher_.may_hold(other, line_, at, limit)) other.try_compile();
      }
    };

    if (check_while) {
      // The pointers that hold each frame, not copies of them: they stay as
      // they are until `stack` moves, and it moves only to leave the loop.
      std::vector<const StackPtr*>& frames = memory.frames;
      frames.clear();
      for (const StackPtr* f = &stack; *f; f = &(*f)->parent) frames.push_back(f);
      for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
        const StackPtr& f = **it;
        if (f->rule->kind != Rule::BeginWhile || !f->end) continue;
        auto m = find(*f->end, pos);
        if (!m) return std::unexpected(m.error());
        if (!*m || (*m)->start != pos) {
          stack = f->parent;
          break;
        }
        if (auto c = captures(memory, f->rule->end_captures, f->name_scopes, **m, f, limit); !c) return std::unexpected(c.error());
        out_.produce((*m)->end, f->scopes);
        anchor = static_cast<long>((*m)->end);
        if ((*m)->end > pos) pos = (*m)->end;
      }
    }

    // A point is recorded on the first step at its place, so a run taken up
    // there starts its count of steps without moving where the first run did.
    std::size_t still_at = resumed ? std::string_view::npos : pos;
    int steps_here = 0;
    const bool recording = point_ && depth_ == 0;
    while (pos < limit) {
      // Rules that keep pushing without moving would never end the line.
      if (pos == still_at) {
        if (++steps_here > 256) break;
      } else {
        still_at = pos;
        steps_here = 0;
        if (recording && pos <= point_before_) *point_ = LinePoint{pos, out_.produced(), anchor, stack};
      }
      const Rule* rule = stack->rule;
      const Match* best = nullptr;  // into the cache, which holds still until the next step
      const Rule* best_rule = nullptr;
      bool best_is_end = false;
      auto consider = [&](const Regex& regex, const Rule* r, bool is_end) -> std::expected<void, std::string> {
        auto m = find(regex, pos);
        if (!m) return std::unexpected(m.error());
        if (*m && (!best || (*m)->start < best->start)) {
          best = *m;
          best_rule = r;
          best_is_end = is_end;
        }
        return {};
      };
      bool has_end = rule->kind == Rule::BeginEnd && stack->end;
      if (has_end && !rule->apply_end_last) {
        if (auto c = consider(*stack->end, rule, true); !c) return std::unexpected(c.error());
      }
      if (rule != live_rule) {
        auto& [run, list] = memory.live_by_rule[rule];
        if (run != memory.run) {
          run = memory.run;
          list.clear();
          for (const Rule* candidate : candidates_of(*rule)) {
            if (!candidate->match) continue;
            list.push_back({candidate, candidate->match->anchored_g ? nullptr : &entry_of(candidate->match->id)});
          }
        }
        live_rule = rule;
        live = &list;
      }
      std::size_t kept = 0, next = 0;
      for (; next < live->size(); ++next) {
        if (best && best->start == pos) break;  // nothing can start earlier
        const RunMemory::Live candidate = (*live)[next];
        // Looked at only where this step searches: the line's results
        // answer most steps without touching the pattern.
        const bool answered = candidate.entry && candidate.entry->from <= pos &&
                              (!candidate.entry->matched || candidate.entry->match.start >= pos);
        if (!answered && candidate.rule->match->compiling_elsewhere()) {
          compile_while_waiting(*candidate.rule->match, next + 1, pos);
        }
        std::expected<const Match*, std::string> m = candidate.entry
                                                         ? search_entry(*candidate.rule->match, *candidate.entry, pos)
                                                         : find(*candidate.rule->match, pos);
        if (!m) return std::unexpected(std::move(m.error()));
        if (*m && (!best || (*m)->start < best->start)) {
          best = *m;
          best_rule = candidate.rule;
          best_is_end = false;
        }
        // Its answer, none from here on, holds for the rest of the run.
        if (candidate.entry && !*m) continue;
        (*live)[kept++] = candidate;
      }
      if (kept != next) live->erase(std::move(live->begin() + static_cast<std::ptrdiff_t>(next), live->end(),
                                              live->begin() + static_cast<std::ptrdiff_t>(kept)),
                                    live->end());
      if (has_end && rule->apply_end_last) {
        if (auto c = consider(*stack->end, rule, true); !c) return std::unexpected(c.error());
      }
      if (!best) break;
      bool advanced = best->end > pos;

      if (best_is_end) {
        out_.produce(best->start, stack->scopes);
        if (auto c = captures(memory, rule->end_captures, stack->name_scopes, *best, stack, limit); !c) {
          return std::unexpected(c.error());
        }
        out_.produce(best->end, stack->name_scopes);
        StackPtr popped = stack;
        if (!stack->parent) break;
        stack = stack->parent;
        bool same_line = popped->line_id == line_id_;
        anchor = same_line ? popped->anchor_pos : -1;
        if (!advanced && same_line && popped->enter_pos == static_cast<long>(pos)) {
          // Pushed and popped without moving: stay, and end the line here.
          stack = popped;
          out_.produce(limit, stack->scopes);
          break;
        }
        pos = best->end;
        if (popped.use_count() == 1) {
          // Made here or by an earlier run, never shared: no one else sees it change.
          memory.spare_frame = std::const_pointer_cast<GrammarStack>(std::move(popped));
          memory.spare_frame->parent.reset();
          memory.spare_frame->own_end.reset();
        }
        continue;
      }

      out_.produce(best->start, stack->scopes);
      std::vector<std::string_view>& name_scopes = memory.name_scopes;
      name_scopes.assign(stack->scopes.begin(), stack->scopes.end());
      append_scopes(name_scopes, best_rule->name_scopes, line_, best);
      if (best_rule->kind == Rule::Match) {
        if (auto c = captures(memory, best_rule->captures, name_scopes, *best, stack, limit); !c) {
          return std::unexpected(c.error());
        }
        out_.produce(best->end, name_scopes);
        if (!advanced) {
          if (stack->parent) stack = stack->parent;
          out_.produce(limit, stack->scopes);
          break;
        }
        pos = best->end;
        continue;
      }
      std::shared_ptr<GrammarStack> frame = std::move(memory.spare_frame);
      if (frame) {
        clear_keeping_room(*frame);
      } else {
        frame = std::make_shared<GrammarStack>();
      }
      frame->parent = stack;
      frame->rule = best_rule;
      frame->name_scopes = name_scopes;
      frame->enter_pos = static_cast<long>(pos);
      frame->anchor_pos = anchor;
      frame->line_id = line_id_;
      frame->own_end = end_made_for(*best_rule, line_, *best);
      frame->end = frame->own_end ? frame->own_end.get() : best_rule->end.get();
      if (auto c = captures(memory, best_rule->begin_captures, name_scopes, *best, frame, limit); !c) {
        return std::unexpected(c.error());
      }
      out_.produce(best->end, name_scopes);
      anchor = static_cast<long>(best->end);
      frame->scopes = name_scopes;
      append_scopes(frame->scopes, best_rule->content_scopes, line_, best);
      if (auto deep = within_depth(frame->scopes); !deep) return std::unexpected(std::move(deep.error()));
      StackPtr before = stack;
      stack = frame;
      if (!advanced && before->rule == best_rule) {
        stack = before;
        out_.produce(limit, stack->scopes);
        break;
      }
      pos = best->end;
    }
    out_.produce(limit, stack->scopes);
    return stack;
  }

 private:
  static std::expected<void, std::string> within_depth(const std::vector<std::string_view>& scopes) {
    if (scopes.size() <= MAX_SCOPE_DEPTH) return {};
    return std::unexpected("scopes nest deeper than " + std::to_string(MAX_SCOPE_DEPTH));
  }

  // `memory` is the calling run's; the captures' open scopes are kept in it.
  std::expected<void, std::string> captures(RunMemory& memory, const std::vector<Capture>& list,
                                            const std::vector<std::string_view>& base, const Match& m,
                                            const StackPtr& stack, std::size_t limit) {
    if (list.empty()) return {};
    // open[0, depth): the captures around the place reached, innermost last;
    // entries past `depth` are room kept from earlier calls.
    auto& open = memory.open_captures;
    std::size_t depth = 0;
    for (std::size_t i = 0; i < list.size() && i < m.groups.size(); ++i) {
      const Capture& capture = list[i];
      if (capture.scopes.empty() && !capture.patterns) continue;
      auto [b, e] = m.groups[i];
      if (b < 0 || e <= b) continue;
      auto start = static_cast<std::size_t>(b), end = static_cast<std::size_t>(e);
      if (end > limit) continue;
      while (depth > 0 && open[depth - 1].end <= start) {
        out_.produce(open[depth - 1].end, open[depth - 1].scopes);
        --depth;
      }
      // Room for one more before `current` may point into the list.
      if (open.size() == depth) open.emplace_back();
      const auto& current = depth == 0 ? base : open[depth - 1].scopes;
      out_.produce(start, current);
      if (capture.patterns) {
        // The captured text is tokenized again, inside the capture's name.
        std::shared_ptr<GrammarStack>& frame = memory.capture_frame;
        if (frame && frame.use_count() == 1) {
          clear_keeping_room(*frame);
        } else {
          frame = std::make_shared<GrammarStack>();
        }
        frame->parent = stack;
        frame->rule = capture.patterns;
        frame->name_scopes.assign(base.begin(), base.end());
        append_scopes(frame->name_scopes, capture.scopes, line_, &m);
        frame->scopes.assign(frame->name_scopes.begin(), frame->name_scopes.end());
        if (auto deep = within_depth(frame->scopes); !deep) return std::unexpected(std::move(deep.error()));
        frame->enter_pos = static_cast<long>(start);
        frame->line_id = line_id_;
        ++depth_;
        auto nested = run(frame, start, end, -1, false);
        --depth_;
        // What the text's run left open ends with it; the frame no longer
        // keeps the stack below alive.
        frame->parent.reset();
        if (!nested) return std::unexpected(nested.error());
        continue;
      }
      RunMemory::OpenCapture& added = open[depth];
      added.scopes.assign(current.begin(), current.end());
      append_scopes(added.scopes, capture.scopes, line_, &m);
      added.end = end;
      ++depth;
    }
    while (depth > 0) {
      out_.produce(open[depth - 1].end, open[depth - 1].scopes);
      --depth;
    }
    return {};
  }

  std::string_view line_;
  LineBuilder& out_;
  // The text holds the character that stands in for \G, so the \G-less forms
  // are not trusted to match as the real pattern does after the anchor.
  bool line_has_stand_in_ = false;
  ThreadKept<Searcher> searcher_lease_;
  Searcher& searcher_ = *searcher_lease_;
  std::uint64_t line_id_ = 0;
  std::optional<LinePoint>* point_ = nullptr;
  std::size_t point_before_ = 0;
  int depth_ = 0;  // inside a capture's own tokenizing
};

}  // namespace

GrammarSet::GrammarSet() : GrammarSet(nullptr) {}
GrammarSet::GrammarSet(std::function<void(std::string_view name)> on_read)
    : registry_(std::make_unique<Registry>(embedded_bundle(), std::move(on_read))) {}
GrammarSet::~GrammarSet() = default;

GrammarSet& GrammarSet::process() {
  // Never destroyed: the highlighting threads read grammars ahead of the
  // calls that need them, and one may still be reading when the program
  // ends and its statics go.
  static GrammarSet& set = *new GrammarSet;
  return set;
}

const Grammar* GrammarSet::find(std::string_view token) { return registry_->find(token); }

std::expected<const Grammar*, std::string> GrammarSet::add(std::string_view json_text,
                                                           const std::vector<std::string>& tokens) {
  return registry_->add(json_text, tokens);
}

std::vector<std::string> GrammarSet::builtin_names() const { return registry_->builtin_names(); }
std::vector<std::string> GrammarSet::read_builtins() const { return registry_->read_builtins(); }

const Grammar* find_grammar(std::string_view token) { return GrammarSet::process().find(token); }

std::expected<const Grammar*, std::string> register_grammar(std::string_view json_text,
                                                            const std::vector<std::string>& tokens) {
  return GrammarSet::process().add(json_text, tokens);
}

std::string_view ScopeNames::intern(std::string_view spelled, std::string built) {
  std::lock_guard lock(mutex_);
  if (auto it = names_.find(built); it != names_.end()) return *it;
  if (names_.size() >= max_names_ || bytes_ + built.size() > max_bytes_) return spelled;
  bytes_ += built.size();
  return *names_.insert(std::move(built)).first;
}

ScopeNames& ScopeNames::process() {
  // Far above what a block uses, so that callers without names of their own
  // never see one another's fall back.
  // Never destroyed, as the grammars that intern their names here.
  static ScopeNames& names = *new ScopeNames(MAX_NAMES * 64, MAX_BYTES * 64);
  return names;
}

std::size_t ScopeNames::size() const {
  std::lock_guard lock(mutex_);
  return names_.size();
}

ScopeNamesInUse::ScopeNamesInUse(ScopeNames& names) : before_(names_in_use) { names_in_use = &names; }
ScopeNamesInUse::~ScopeNamesInUse() { names_in_use = before_; }

std::shared_ptr<const GrammarStack> initial_stack(const Grammar& grammar) {
  auto root = std::make_shared<GrammarStack>();
  root->rule = grammar.root;
  if (!grammar.scope_name.empty()) root->scopes.push_back(grammar.scope_name);
  root->name_scopes = root->scopes;
  return root;
}

namespace {

constexpr std::string_view STAND_IN = "\xEF\xBF\xBF";

// Tokenizes `input` from `stack`, or, with `growing`, from its point when it
// has one; a growing line records its point for the next call.
std::expected<LineTokens, std::string> tokenize(const std::shared_ptr<const GrammarStack>& stack,
                                                std::string_view input, GrowingLine* growing) {
  LineTokens result;
  result.stack = stack;
  if (!stack) return result;
  // Patterns see the line with its line feed, as grammars expect.
  std::string owned;
  std::string_view line = input;
  if (!line.ends_with('\n')) {
    owned.reserve(input.size() + 1);
    owned.assign(input);
    owned += '\n';
    line = owned;
  }
  const bool stand_in = line.find(STAND_IN) != std::string_view::npos;
  std::optional<LinePoint> resume;
  // A point is only taken up on the same kind of text: the first run searched
  // the line's \G patterns one way or the other by it.
  if (growing && growing->point && growing->point->produced <= input.size() && growing->stand_in == stand_in) {
    resume = growing->point;
  }
  const std::size_t from = resume ? resume->produced : 0;
  result.from = from;
  // The part before a growing line's point was checked when it was tokenized.
  if (!util::is_valid_utf8(input.substr(resume ? resume->pos : 0))) {
    // Oniguruma is only given well-formed text; anything else is left plain.
    result.tokens.push_back({from, input.size(), result.scope_lists.add(resume ? resume->stack->scopes : stack->scopes)});
    return result;
  }
  LineBuilder out(result, from);
  Tokenizer tokenizer(line, out, stand_in, resume ? growing->line_id : 0);
  std::optional<LinePoint> recorded;
  if (growing) tokenizer.record_points(&recorded, input.size(), GrowingLine::RESUME_MARGIN);
  auto next = resume ? tokenizer.run(resume->stack, resume->pos, line.size(), resume->anchor, false, true)
                     : tokenizer.run(stack, 0, line.size(), -1, true);
  if (!next) return std::unexpected(next.error());
  if (growing) {
    growing->point = std::move(recorded);
    growing->line_id = tokenizer.line_id();
    growing->stand_in = stand_in;
  }
  result.stack = *next;
  // Tokens end at the given line's length (the added line feed is not its own).
  if (line.size() != input.size()) {
    std::optional<LineToken> first_dropped;
    while (!result.tokens.empty() && result.tokens.back().start >= input.size()) {
      first_dropped = std::move(result.tokens.back());
      result.tokens.pop_back();
    }
    if (!result.tokens.empty()) {
      result.tokens.back().end = input.size();
    } else if (first_dropped) {
      // An empty line still has one (empty) token carrying its scopes.
      first_dropped->start = first_dropped->end = from;
      result.tokens.push_back(std::move(*first_dropped));
    }
  }
  return result;
}

}  // namespace

std::span<const std::string_view> ScopeLists::add(std::span<const std::string_view> scopes) {
  if (scopes.empty()) return {};
  if (capacity_ - used_ < scopes.size()) {
    capacity_ = std::max(BLOCK, scopes.size());
    blocks_.push_back(std::make_unique_for_overwrite<std::string_view[]>(capacity_));
    used_ = 0;
  }
  std::string_view* at = blocks_.back().get() + used_;
  std::ranges::copy(scopes, at);
  used_ += scopes.size();
  return {at, scopes.size()};
}

std::expected<LineTokens, std::string> tokenize_line(const Grammar&, const std::shared_ptr<const GrammarStack>& stack,
                                                     std::string_view input) {
  return tokenize(stack, input, nullptr);
}

std::expected<LineTokens, std::string> tokenize_growing_line(const Grammar&,
                                                             const std::shared_ptr<const GrammarStack>& stack,
                                                             std::string_view line, GrowingLine& growing) {
  return tokenize(stack, line, &growing);
}

}  // namespace zarvo::commands::renderer
