#include "dev_logger/redaction.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/secret_names.h"
#include "util/text.h"
#include "util/url_credentials.h"
#include "util/utf8.h"

namespace zarvo::dev_logger {

namespace {

// White space as Unicode defines it (RE2's \s is ASCII only).
#define WS R"([\t\n\x0B\f\r \x{85}\p{Z}])"
// An optional single or double quote.
#define Q R"(["']?)"

struct RuleText {
  const char* pattern;
  const char* replacement;
  bool partial;
  // The pattern begins with an optional quote, left out of the compiled
  // expression and added back by looking one byte behind each match: with a
  // literal first word RE2 can skip ahead quickly, and the matches are the same.
  bool leading_quote = false;
};

// Order matters: each rule sees the text as the rules before it left it, so a
// vendor key already masked ("sk-...abcd") no longer looks like a long
// credential to the generic rules further down. Every rule's match holds one
// of the words in kRuleWords below, which a text must hold to be looked at:
// a rule added here needs its word there, or its secrets go unmasked.
constexpr RuleText kRules[] = {
    {R"(sk-[a-zA-Z0-9]{20,})", "sk-", true},
    {R"(sk-proj-[a-zA-Z0-9]{20,})", "sk-proj-", true},
    {R"(sk-ant-[a-zA-Z0-9\-]{20,})", "sk-ant-", true},
    {R"(AIza[0-9A-Za-z\-_]{35})", "AIza", true},
    // Bearer credentials may carry "+", "/", "~" and "=" padding; the scheme
    // name is case-insensitive in HTTP.
    {R"((?i)bearer)" WS R"(+[a-zA-Z0-9\-_.~+/]+=*)", "Bearer [REDACTED]", false},
    // The whole header value, whatever its scheme ("Basic ...", "Token ..."),
    // quoted as in JSON or running to the end of the line.
    {R"((?i)authorization)" Q R"([\t ]*:[\t ]*(?:"(?:[^"\\\r\n]|\\.)*"|'[^'\r\n]*'|[^\r\n"'\\]+))",
     "Authorization: [REDACTED]", false, true},
    {R"(api[_-]?key)" Q WS "*[:=]" WS "*" Q R"([a-zA-Z0-9\-_]{20,})" Q, "api_key: [REDACTED]", false, true},
    {R"(password)" Q WS "*[:=]" WS R"(*["'][^"']+["'])", "password: [REDACTED]", false, true},
    {R"(secret)" Q WS "*[:=]" WS R"(*["'][^"']+["'])", "secret: [REDACTED]", false, true},
    {R"((?s)-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----.*?-----END [A-Z0-9 ]*PRIVATE KEY-----)", "[PRIVATE_KEY]", false},
    {R"(eyJ[a-zA-Z0-9\-_]+\.eyJ[a-zA-Z0-9\-_]+\.[a-zA-Z0-9\-_]+)", "[JWT_TOKEN]", false},
    {R"(gh[pousr]_[A-Za-z0-9]{36,})", "gh*_", true},
    {R"(AKIA[0-9A-Z]{16})", "AKIA", true},
    {R"((?:token|key|secret|credential))" Q WS "*[:=]" WS "*" Q R"([a-zA-Z0-9\-_]{40,})" Q, "[REDACTED_CREDENTIAL]",
     false, true},
};

#undef WS
#undef Q

std::vector<RedactionRule> build_rules() {
  std::vector<RedactionRule> rules;
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(64 << 20);  // room for the DFA of the counted repetitions
  for (const auto& text : kRules) {
    auto pattern = std::make_unique<RE2>(text.pattern, options);
    if (!pattern->ok()) {
      std::fprintf(stderr, "Invalid redaction regex: %s\n", pattern->error().c_str());
      std::abort();
    }
    rules.push_back(RedactionRule{std::move(pattern), text.replacement, text.partial, text.leading_quote});
  }
  return rules;
}

// One rule over the whole text: every non-overlapping leftmost-first match
// replaced; false (and `out` untouched) when nothing matched.
bool apply_rule(const RedactionRule& rule, std::string_view text, std::string& out) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  std::size_t pos = 0;
  bool any = false;
  std::string result;
  while (pos <= text.size() && rule.pattern->Match(input, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    std::size_t start = static_cast<std::size_t>(match.data() - text.data());
    std::size_t end = start + match.size();
    if (rule.leading_quote && start > pos && (text[start - 1] == '"' || text[start - 1] == '\'')) --start;
    if (!any) {
      result.reserve(text.size());
      any = true;
    }
    result.append(text.substr(pos, start - pos));
    result.append(rule.replacement);
    if (rule.partial) {
      result.append("...");
      // Partial rules match ASCII only, so the last four bytes are the last
      // four characters.
      std::size_t tail = std::min<std::size_t>(4, end - start);
      result.append(text.substr(end - tail, tail));
    }
    if (start == end) {
      // No rule matches the empty text; guard against a stuck loop anyway.
      if (start < text.size()) result.push_back(text[start]);
      pos = start + 1;
    } else {
      pos = end;
    }
  }
  if (!any) return false;
  if (pos < text.size()) result.append(text.substr(pos));
  out = std::move(result);
  return true;
}

constexpr std::string_view kSecretWords[] = {"key", "secret", "token", "password", "credential", "auth", "api"};

}  // namespace

const std::vector<RedactionRule>& redaction_rules() {
  static const std::vector<RedactionRule> rules = build_rules();
  return rules;
}

namespace {

// Every rule in one set: a single pass over a text that no rule matches
// (nearly every log line) says so, where the rules one by one take fourteen.
// When no rule matches the text as given, none matches any step's output
// either, since each step leaves the text as it found it.
const re2::RE2::Set* any_rule() {
  static const std::unique_ptr<re2::RE2::Set> set = []() -> std::unique_ptr<re2::RE2::Set> {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_max_mem(64 << 20);
    auto built = std::make_unique<re2::RE2::Set>(options, RE2::UNANCHORED);
    for (const auto& rule : kRules) {
      if (built->Add(rule.pattern, nullptr) < 0) return nullptr;
    }
    if (!built->Compile()) return nullptr;
    return built;
  }();
  return set.get();
}

}  // namespace

namespace {

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view lower_word) {
  if (text.size() < lower_word.size()) return false;
  for (std::size_t i = 0; i < lower_word.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_word[i]) return false;
  }
  return true;
}

// The words of which every rule's match holds one, spelt as the rules spell
// them; the two rules that ignore case, in lower case.
constexpr std::string_view kRuleWords[] = {"sk-",   "AIza", "AKIA",       "key",        "password",
                                           "secret", "eyJ", "gh",         "token",      "credential",
                                           "-----BEGIN "};
constexpr std::string_view kRuleWordsAnyCase[] = {"bearer", "authorization"};

// The pairs of bytes that begin a word (every spelling of a word that ignores
// case), as a bit per pair: the scan below looks further only where one begins.
using PairBits = std::array<std::uint64_t, 65536 / 64>;
const PairBits& word_starts() {
  static const PairBits bits = [] {
    PairBits out{};
    auto set = [&out](char a, char b) {
      const unsigned pair = static_cast<unsigned char>(a) << 8 | static_cast<unsigned char>(b);
      out[pair / 64] |= std::uint64_t{1} << (pair % 64);
    };
    for (auto word : kRuleWords) set(word[0], word[1]);
    auto upper = [](char c) { return static_cast<char>(c - 'a' + 'A'); };
    for (auto word : kRuleWordsAnyCase) {
      for (char a : {word[0], upper(word[0])})
        for (char b : {word[1], upper(word[1])}) set(a, b);
    }
    return out;
  }();
  return bits;
}

bool word_begins_at(std::string_view rest) {
  for (auto word : kRuleWords)
    if (rest.starts_with(word)) return true;
  for (auto word : kRuleWordsAnyCase)
    if (starts_with_ignoring_ascii_case(rest, word)) return true;
  return false;
}

#if defined(__SSE2__)
// Every spelling's first two bytes, each repeated sixteen times; the words
// that ignore case spelt in lower case, to be met by folded bytes.
struct PairVectors {
  __m128i first[std::size(kRuleWords)], second[std::size(kRuleWords)];
  __m128i folded_first[std::size(kRuleWordsAnyCase)], folded_second[std::size(kRuleWordsAnyCase)];
};
const PairVectors& pair_vectors() {
  static const PairVectors vectors = [] {
    PairVectors out;
    for (std::size_t k = 0; k < std::size(kRuleWords); ++k) {
      out.first[k] = _mm_set1_epi8(kRuleWords[k][0]);
      out.second[k] = _mm_set1_epi8(kRuleWords[k][1]);
    }
    for (std::size_t k = 0; k < std::size(kRuleWordsAnyCase); ++k) {
      out.folded_first[k] = _mm_set1_epi8(kRuleWordsAnyCase[k][0]);
      out.folded_second[k] = _mm_set1_epi8(kRuleWordsAnyCase[k][1]);
    }
    return out;
  }();
  return vectors;
}

// Of sixteen positions, those whose byte and the byte after it are the first
// two of a word (in any case for the words that ignore it), as a bit each:
// the same pairs as `word_starts`, without a look-up per byte.
unsigned word_start_bits(const PairVectors& pairs, __m128i here, __m128i next) {
  __m128i hits = _mm_setzero_si128();
  for (std::size_t k = 0; k < std::size(pairs.first); ++k)
    hits = _mm_or_si128(hits, _mm_and_si128(_mm_cmpeq_epi8(here, pairs.first[k]), _mm_cmpeq_epi8(next, pairs.second[k])));
  // A lower-case letter and its capital differ in the bit 0x20 only, and no
  // other byte sets it to give that letter.
  const __m128i fold = _mm_set1_epi8(0x20);
  const __m128i here_folded = _mm_or_si128(here, fold), next_folded = _mm_or_si128(next, fold);
  for (std::size_t k = 0; k < std::size(pairs.folded_first); ++k)
    hits = _mm_or_si128(hits, _mm_and_si128(_mm_cmpeq_epi8(here_folded, pairs.folded_first[k]),
                                            _mm_cmpeq_epi8(next_folded, pairs.folded_second[k])));
  return static_cast<unsigned>(_mm_movemask_epi8(hits));
}
#endif

// False only when the text holds none of the rules' words. In ASCII text the
// two rules that ignore case can match ASCII letters only; any other byte
// leaves the text to the rules. Sixteen positions at a time, then a look-up
// per byte, cost a fraction of the rules' set over the short titles every
// streamed delta logs.
bool holds_rule_word(std::string_view text) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const PairVectors& pairs = pair_vectors();
  // Each round reads one byte past its sixteen positions: a word's second byte.
  for (; i + 17 <= text.size(); i += 16) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i + 1));
    if (_mm_movemask_epi8(here) != 0) return true;  // a byte of 0x80 or above
    for (unsigned bits = word_start_bits(pairs, here, next); bits != 0; bits &= bits - 1) {
      if (word_begins_at(text.substr(i + static_cast<std::size_t>(__builtin_ctz(bits))))) return true;
    }
  }
#endif
  const PairBits& starts = word_starts();
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) return true;
    if (i + 1 == text.size()) break;  // every word is longer than a byte
    const unsigned pair = c << 8 | static_cast<unsigned char>(text[i + 1]);
    if (!(starts[pair / 64] >> (pair % 64) & 1)) continue;
    if (word_begins_at(text.substr(i))) return true;
  }
  return false;
}

// False only when no rule matches the text.
bool may_hold_secret(std::string_view text) {
  if (!holds_rule_word(text)) return false;
  if (const auto* set = any_rule()) {
    re2::RE2::Set::ErrorInfo error{};
    // An error (the set's automaton out of memory) says nothing: the rules decide.
    if (!set->Match(re2::StringPiece(text.data(), text.size()), nullptr, &error) &&
        error.kind == re2::RE2::Set::kNoError) {
      return false;
    }
  }
  return true;
}

std::string apply_rules(std::string_view text) {
  std::string current(text);
  std::string next;
  for (const auto& rule : redaction_rules()) {
    if (apply_rule(rule, current, next)) current.swap(next);
  }
  return current;
}

// The text redacted where it lies: nearly every entry holds no secret, and a
// copy of each entry's title is then the larger part of its redaction. URLs
// go first: a masked query value no longer looks like a key to the rules.
void redact_in_place(std::string& text) {
  util::mask_url_credentials(text);
  if (may_hold_secret(text)) text = apply_rules(text);
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  std::string out(text);
  redact_in_place(out);
  return out;
}

bool is_secret_name(std::string_view name) {
  std::string lower = util::to_lower_unicode(name);
  for (auto word : kSecretWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::map<std::string, std::string> redact_by_key_name(const std::map<std::string, std::string>& values) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : values) out.emplace(name, is_secret_name(name) ? "[REDACTED]" : value);
  return out;
}

std::vector<std::string> redact_command_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  bool mask_next = false;
  for (const auto& arg : args) {
    std::size_t name_start = arg.find_first_not_of('-');
    bool is_option = !arg.empty() && arg[0] == '-' && name_start != std::string::npos;
    if (mask_next && !is_option) {
      out.emplace_back("[REDACTED]");
      mask_next = false;
      continue;
    }
    mask_next = false;
    if (is_option) {
      std::string_view name = std::string_view(arg).substr(name_start);
      if (auto eq = name.find('='); eq != std::string_view::npos) {
        if (is_secret_name(name.substr(0, eq))) {
          out.push_back(arg.substr(0, name_start + eq + 1) + "[REDACTED]");
          continue;
        }
      } else if (is_secret_name(name)) {
        mask_next = true;
      }
    }
    out.push_back(redact_secrets(arg));
  }
  return out;
}

void redact_json(json::Json& value) {
  // Iterative: metadata comes from the page and may nest as deep as the reader allows.
  std::vector<json::Json*> pending{&value};
  while (!pending.empty()) {
    json::Json* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      redact_in_place(v->get_ref<std::string&>());
    } else if (v->is_object()) {
      for (auto& [key, member] : v->get_ref<json::Json::object_t&>()) {
        // Narrower than `is_secret_name`: metadata holds names such as
        // "config_key" and "author" whose values are no secrets.
        if (member.is_string() && util::has_log_secret_name_word(key)) {
          member = "[REDACTED]";
        } else {
          pending.push_back(&member);
        }
      }
    } else if (v->is_array()) {
      for (auto& element : *v) pending.push_back(&element);
    }
  }
}

void redact_dev_log_entry(DevLogEntry& entry) {
  redact_in_place(entry.title);
  if (entry.payload) redact_in_place(*entry.payload);
  redact_json(entry.metadata);
}

std::string truncate_for_log(std::string_view text, std::size_t max_bytes) {
  return util::cut_with_ellipsis(text, max_bytes);
}

}  // namespace zarvo::dev_logger
