#include "commands/renderer/regex_superset.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "commands/renderer/oniguruma_library.h"
#include "commands/renderer/regex_prefilter.h"

namespace zarvo::commands::renderer {
namespace {

constexpr int MAX_DEPTH = 200;
constexpr std::size_t MAX_SOURCE_BYTES = 256 * 1024;
// RE2 takes repeats up to this count; a larger bound widens to an open one.
constexpr unsigned MAX_COUNTED_REPEAT = 1000;
// Lazy, so that a search stops at the first place the rest of the stand-in
// matches rather than running to the line's end: only where the match
// begins is asked.
constexpr std::string_view ANY_TEXT = "[\\x00-\\xff]*?";
constexpr std::string_view ANY_CHARACTER = "[\\x00-\\xff]";
constexpr std::string_view NOTHING = "[^\\x00-\\xff]";
// The memory RE2 may give one stand-in's program and DFA; past it the
// search would go on in RE2's slower automaton, still linear.
constexpr int64_t MAX_RE2_MEMORY = 4 << 20;

// A piece's stand-in, and the stand-in for the piece where nothing of the
// pattern follows it (the beginnings of its matches are all that is asked):
// there `A(?=X)` may stand as `AX`.
struct Forms {
  std::string normal, tail;
  // Whether each can match the empty text (then it would rule out no place).
  bool empty = true, tail_empty = true;
};

struct Repeat {
  std::string text;
  bool optional = false;  // it can repeat nothing
};

struct Flags {
  bool fold = false;
  bool extended = false;
};

// The ASCII characters a one-character atom (a class, `\w`, `\p{L}`)
// matches, asked of Oniguruma itself, as an RE2 class; none where the atom
// does not compile or, under case folding, can match two or three letters
// (`[ß]` matches "ss").
class AtomSets {
 public:
  static AtomSets& process() {
    static auto* sets = new AtomSets;  // read by the highlighting threads until the process ends
    return *sets;
  }
  std::optional<std::string> of(std::string_view atom, bool fold, const OnigurumaLibrary& onig) {
    std::string key = fmt::format("{}{}", fold ? 'i' : '-', atom);
    {
      std::lock_guard lock(mutex_);
      if (auto it = known_.find(key); it != known_.end()) return it->second;
    }
    auto set = work_out(atom, fold, onig);
    std::lock_guard lock(mutex_);
    if (known_.size() < MAX_KNOWN) known_.emplace(std::move(key), set);
    return set;
  }

 private:
  static constexpr std::size_t MAX_KNOWN = 16384;
  static std::optional<std::string> work_out(std::string_view atom, bool fold, const OnigurumaLibrary& onig) {
    OnigRegex reg = nullptr;
    OnigErrorInfo info;
    const auto* p = reinterpret_cast<const OnigUChar*>(atom.data());
    if (onig.compile(&reg, p, p + atom.size(), fold ? ONIG_OPTION_IGNORECASE : ONIG_OPTION_NONE, onig.utf8,
                     onig.syntax, &info) != ONIG_NORMAL) {
      return std::nullopt;
    }
    OnigMatchParam* param = onig.match_param_new();
    onig.match_param_init(param);
    std::array<bool, 128> in{};
    bool sound = true;
    for (int c = 0; c < 128; ++c) {
      const auto byte = static_cast<OnigUChar>(c);
      in[static_cast<std::size_t>(c)] = onig.match(reg, &byte, &byte + 1, &byte, nullptr, ONIG_OPTION_NONE, param) == 1;
    }
    if (fold) {
      // The full case foldings of Unicode whose result is ASCII.
      for (std::string_view letters : {"ss", "ff", "fi", "fl", "ffi", "ffl", "st"}) {
        const auto* t = reinterpret_cast<const OnigUChar*>(letters.data());
        if (onig.match(reg, t, t + letters.size(), t, nullptr, ONIG_OPTION_NONE, param) > 1) sound = false;
      }
    }
    onig.match_param_free(param);
    onig.free_regex(reg);
    if (!sound) return std::nullopt;
    std::string out;
    for (int c = 0; c < 128;) {
      if (!in[static_cast<std::size_t>(c)]) {
        ++c;
        continue;
      }
      int last = c;
      while (last + 1 < 128 && in[static_cast<std::size_t>(last + 1)]) ++last;
      out += last == c ? fmt::format("\\x{:02x}", c) : fmt::format("\\x{:02x}-\\x{:02x}", c, last);
      c = last + 1;
    }
    return out.empty() ? std::string(NOTHING) : "[" + out + "]";
  }
  std::mutex mutex_;
  std::unordered_map<std::string, std::optional<std::string>> known_;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
unsigned long hex_value(char c) {
  return static_cast<unsigned long>(is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
}
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Reads a pattern once, writing its stand-in; any construct it cannot widen
// soundly fails the whole pattern.
class Widener {
 public:
  Widener(std::string_view source, const OnigurumaLibrary& onig) : s_(source), onig_(onig) {}

  std::optional<std::string> run() {
    Forms out = alternatives(Flags{}, 0);
    if (failed_ || i_ != s_.size() || out.tail_empty) return std::nullopt;
    return out.tail;
  }

 private:
  std::string fail() {
    failed_ = true;
    return {};
  }
  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool at(std::string_view text) const { return s_.substr(i_).starts_with(text); }

  // Alternatives up to the group's ")" (left for the caller) or the end.
  Forms alternatives(Flags flags, int depth) {
    if (depth > MAX_DEPTH) return {fail(), {}};
    Forms out = sequence(flags, depth);
    while (!failed_ && at('|')) {
      ++i_;
      Forms next = sequence(flags, depth);
      out.normal += '|' + next.normal;
      out.tail += '|' + next.tail;
      out.empty = out.empty || next.empty;
      out.tail_empty = out.tail_empty || next.tail_empty;
    }
    return out;
  }

  Forms sequence(Flags flags, int depth) {
    Forms out;
    while (!failed_) {
      skip_extended(flags);
      if (i_ >= s_.size() || at('|') || at(')')) break;
      // An option on its own, "(?i)", holds to the end of the group it is
      // in, its later alternatives included: Oniguruma reads "a(?i)b|c" as
      // "a(?i:b|c)".
      if (auto changed = isolated_option(flags)) {
        Forms rest = alternatives(*changed, depth + 1);
        out.tail = out.normal + "(?:" + rest.tail + ")";
        out.normal += "(?:" + rest.normal + ")";
        out.tail_empty = out.empty && rest.tail_empty;
        out.empty = out.empty && rest.empty;
        break;
      }
      Forms piece = atom(flags, depth);
      bool repeated = false;
      for (;;) {
        skip_extended(flags);
        auto repeat = quantifier();
        if (failed_ || !repeat) break;
        piece.normal = "(?:" + piece.normal + ")" + repeat->text;
        piece.empty = piece.empty || repeat->optional;
        repeated = true;
      }
      // Until the sequence ends, this piece may be its last.
      out.tail = out.normal + (repeated ? piece.normal : piece.tail);
      out.tail_empty = out.empty && (repeated ? piece.empty : piece.tail_empty);
      out.normal += piece.normal;
      out.empty = out.empty && piece.empty;
    }
    return out;
  }

  void skip_extended(Flags flags) {
    if (!flags.extended) return;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++i_;
      } else if (c == '#') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else {
        break;
      }
    }
  }

  // The repeat at i_, made lazy (see ANY_TEXT), or none where there is none.
  std::optional<Repeat> quantifier() {
    if (i_ >= s_.size()) return std::nullopt;
    char c = s_[i_];
    if (c == '*' || c == '+' || c == '?') {
      ++i_;
      // Lazy or possessive: the same texts as the plain repeat.
      if (at('?') || at('+')) ++i_;
      return Repeat{std::string(1, c) + "?", c != '+'};
    }
    if (c != '{') return std::nullopt;
    std::size_t j = i_ + 1;
    auto number = [&](std::optional<unsigned>& into) {
      std::size_t begin = j;
      unsigned long value = 0;
      while (j < s_.size() && is_digit(s_[j])) {
        value = std::min<unsigned long>(value * 10 + static_cast<unsigned long>(s_[j] - '0'), 1u << 30);
        ++j;
      }
      if (j > begin) into = static_cast<unsigned>(value);
    };
    std::optional<unsigned> low, high;
    number(low);
    bool comma = j < s_.size() && s_[j] == ',';
    if (comma) {
      ++j;
      number(high);
    }
    if (j >= s_.size() || s_[j] != '}' || (!low && !high)) return std::nullopt;  // a "{" of the text
    i_ = j + 1;
    // "{n,m}?" is lazy, but "{n}?" makes the repeat optional; "{n,m}+"
    // repeats the interval again.
    const bool optional = !comma && at('?');
    if (at('?')) ++i_;
    unsigned min = optional ? 0 : low.value_or(0);
    std::optional<unsigned> max = comma ? high : low;
    if (max && *max < min) {
      fail();
      return std::nullopt;
    }
    if (min > MAX_COUNTED_REPEAT || (max && *max > MAX_COUNTED_REPEAT)) return Repeat{min == 0 ? "*?" : "+?", min == 0};
    if (!max) return Repeat{fmt::format("{{{},}}?", min), min == 0};
    return Repeat{fmt::format("{{{},{}}}?", min, *max), min == 0};
  }

  // The flags of an option group that stands alone, "(?i)", taken; none
  // where i_ holds none.
  std::optional<Flags> isolated_option(Flags flags) {
    if (!at("(?")) return std::nullopt;
    std::size_t j = i_ + 2;
    while (j < s_.size() && (s_[j] == 'i' || s_[j] == 'm' || s_[j] == 'x' || s_[j] == '-')) ++j;
    if (j == i_ + 2 || j >= s_.size() || s_[j] != ')') return std::nullopt;
    Flags changed = read_options(s_.substr(i_ + 2, j - i_ - 2), flags);
    i_ = j + 1;
    return changed;
  }

  static Flags read_options(std::string_view letters, Flags flags) {
    bool on = true;
    for (char c : letters) {
      if (c == '-') on = false;
      if (c == 'i') flags.fold = on;
      if (c == 'x') flags.extended = on;
      // "m" lets "." match a newline: the stand-in's "." matches any byte.
    }
    return flags;
  }

  Forms atom(Flags flags, int depth) {
    if (at('(')) return group(flags, depth);
    std::string one = character(flags, depth);
    // Anchors, and what stands for some text.
    bool empty = one.empty() || one == "(?m:^)" || one == "(?m:$)" || one == "\\A" || one == "\\z" ||
                 one == "\\b" || one == "\\B" || one == ANY_TEXT;
    return {one, one, empty, empty};
  }

  // An atom other than a group.
  std::string character(Flags flags, int depth) {
    char c = s_[i_];
    switch (c) {
      case '[':
        return character_class(flags);
      case '.':
        ++i_;
        return std::string(ANY_CHARACTER);
      case '^':
        ++i_;
        return "(?m:^)";
      case '$':
        ++i_;
        return "(?m:$)";
      case '\\':
        return escape(flags);
      case '(':
        return fail();  // groups are read by `atom`
      case '*':
      case '+':
      case '?':
        return fail();  // nothing to repeat: Oniguruma refuses the pattern
      default:
        break;
    }
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
      i_ += length;
      return flags.fold ? fail() : std::string(NOTHING);  // folded, "ß" matches "ss"
    }
    ++i_;
    return literal(c, flags);
  }

  static std::string literal(char c, Flags flags) {
    if (is_letter(c)) {
      if (!flags.fold) return std::string(1, c);
      char lower = static_cast<char>(c | 0x20), upper = static_cast<char>(c & ~0x20);
      return fmt::format("[{}{}]", lower, upper);
    }
    if (is_digit(c)) return std::string(1, c);
    return fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
  }

  std::string code_point(unsigned long value, Flags flags) {
    if (value < 0x80) return literal(static_cast<char>(value), flags);
    return flags.fold ? fail() : std::string(NOTHING);
  }

  std::string one_character(std::string_view atom, Flags flags) {
    auto set = AtomSets::process().of(atom, flags.fold, onig_);
    return set ? *set : fail();
  }

  // A group's text and, where nothing follows it, what a match has there:
  // a look-ahead's text then begins where the match goes on.
  Forms group(Flags flags, int depth) {
    ++i_;  // "("
    enum { KEPT, AHEAD, LEFT_OUT } kind = KEPT;
    Flags inside = flags;
    if (!at('?')) {
      // a capture
    } else if (at("?:") || at("?>")) {
      i_ += 2;
    } else if (at("?=")) {
      i_ += 2;
      kind = AHEAD;
    } else if (at("?!")) {
      i_ += 2;
      kind = LEFT_OUT;
    } else if (at("?<=") || at("?<!")) {
      i_ += 3;
      kind = LEFT_OUT;
    } else if (at("?<") || at("?'") || at("?P<")) {
      i_ += at("?P<") ? 3 : 2;
      char close = s_[i_ - 1] == '\'' ? '\'' : '>';
      while (i_ < s_.size() && s_[i_] != close) ++i_;
      if (i_ >= s_.size()) return {fail(), {}};
      ++i_;
    } else if (at("?#")) {
      // The comment ends at its first ")" not escaped.
      while (i_ < s_.size() && s_[i_] != ')') i_ += s_[i_] == '\\' ? 2 : 1;
      if (i_ >= s_.size()) return {fail(), {}};
      ++i_;
      return {};
    } else {
      std::size_t j = i_ + 1;
      while (j < s_.size() && (s_[j] == 'i' || s_[j] == 'm' || s_[j] == 'x' || s_[j] == '-')) ++j;
      // Conditionals, absence operators and options it does not know.
      if (j == i_ + 1 || j >= s_.size() || s_[j] != ':') return {fail(), {}};
      inside = read_options(s_.substr(i_ + 1, j - i_ - 1), flags);
      i_ = j + 1;
    }
    Forms inner = alternatives(inside, depth + 1);
    if (failed_ || !at(')')) return {fail(), {}};
    ++i_;
    switch (kind) {
      case KEPT:
        return {"(?:" + inner.normal + ")", "(?:" + inner.tail + ")", inner.empty, inner.tail_empty};
      case AHEAD:
        return {{}, "(?:" + inner.tail + ")", true, inner.tail_empty};
      case LEFT_OUT:
        break;
    }
    return {};
  }

  // Where the class opening at `from` closes (one past its "]"), or npos.
  std::size_t class_end(std::size_t from, int depth) const {
    if (depth > MAX_DEPTH) return std::string_view::npos;
    std::size_t j = from + 1;
    if (j < s_.size() && s_[j] == '^') ++j;
    if (j < s_.size() && s_[j] == ']') ++j;  // a "]" first stands for itself
    while (j < s_.size()) {
      char c = s_[j];
      if (c == '\\') {
        j += 2;
      } else if (c == ']') {
        return j + 1;
      } else if (c == '[') {
        if (auto posix = posix_bracket_end(j)) {
          j = posix;
        } else if (j + 1 < s_.size() && s_[j + 1] == ':') {
          // Not a POSIX bracket: Oniguruma may read this "[" as itself and
          // close the class at the next "]" ("[[:H::]]" is "[[:H]" and a
          // "]"), or refuse the name, by rules not read here.
          return std::string_view::npos;
        } else {
          j = class_end(j, depth + 1);
          if (j == std::string_view::npos) return j;
        }
      } else {
        ++j;
      }
    }
    return std::string_view::npos;
  }

  // One past a POSIX bracket ("[:alpha:]", "[:^space:]") at `from`, or 0.
  std::size_t posix_bracket_end(std::size_t from) const {
    std::size_t j = from + 1;
    if (j >= s_.size() || s_[j] != ':') return 0;
    ++j;
    if (j < s_.size() && s_[j] == '^') ++j;
    std::size_t name = j;
    while (j < s_.size() && is_letter(s_[j])) ++j;
    if (j == name || j + 1 >= s_.size() || s_[j] != ':' || s_[j + 1] != ']') return 0;
    // Oniguruma reads a name it does not know, past twenty letters, as text.
    const std::string_view named = s_.substr(name, j - name);
    if (std::find(POSIX_BRACKET_NAMES.begin(), POSIX_BRACKET_NAMES.end(), named) == POSIX_BRACKET_NAMES.end()) return 0;
    return j + 2;
  }

  std::string character_class(Flags flags) {
    std::size_t end = class_end(i_, 0);
    if (end == std::string_view::npos) return fail();
    std::string_view text = s_.substr(i_, end - i_);
    i_ = end;
    return one_character(text, flags);
  }

  std::string escape(Flags flags) {
    if (i_ + 1 >= s_.size()) return fail();
    char e = s_[i_ + 1];
    std::size_t start = i_;
    i_ += 2;
    switch (e) {
      // On ASCII text these hold where RE2's do: the search sees the line
      // from its start, as Oniguruma does.
      case 'A':
        return "\\A";
      case 'z':
        return "\\z";
      case 'b':
        return "\\b";
      case 'B':
        return "\\B";
      case 'Z':
      case 'G':
      case 'K':
        return {};  // RE2 has no "\Z"; "\K" only moves where the match is said to begin
      case 'w':
      case 'W':
      case 's':
      case 'S':
      case 'd':
      case 'D':
      case 'h':
      case 'H':
      case 'N':
        return one_character(s_.substr(start, 2), flags);
      case 'O':
        return std::string(ANY_CHARACTER);
      case 'R':
        return "(?:\\x0d\\x0a|[\\x0a-\\x0d])";
      case 'X':
        return std::string(ANY_CHARACTER) + "+?";
      case 'p':
      case 'P': {
        if (!at('{')) return fail();
        std::size_t close = s_.find('}', i_);
        if (close == std::string_view::npos) return fail();
        i_ = close + 1;
        return one_character(s_.substr(start, i_ - start), flags);
      }
      case 'k':
      case 'g': {
        // A back-reference or a call: some text, whatever the group matched.
        if (!at('<') && !at('\'')) return fail();
        char close = s_[i_] == '<' ? '>' : '\'';
        std::size_t end = s_.find(close, i_ + 1);
        if (end == std::string_view::npos) return fail();
        i_ = end + 1;
        return std::string(ANY_TEXT);
      }
      case 'x': {
        // Oniguruma reads "\x" ending the pattern as the letter; before
        // anything else that is not a hex digit, as the code 0.
        if (i_ == s_.size()) return literal('x', flags);
        unsigned long value = 0;
        if (at('{')) {
          std::size_t close = s_.find('}', i_);
          if (close == std::string_view::npos || close == i_ + 1 || close - i_ > 9) return fail();
          for (std::size_t j = i_ + 1; j < close; ++j) {
            if (!is_hex(s_[j])) return fail();
            value = value * 16 + hex_value(s_[j]);
          }
          i_ = close + 1;
        } else {
          for (int n = 0; n < 2 && i_ < s_.size() && is_hex(s_[i_]); ++n, ++i_) {
            value = value * 16 + hex_value(s_[i_]);
          }
        }
        return code_point(value, flags);
      }
      case 'u': {
        unsigned long value = 0;
        for (int n = 0; n < 4; ++n, ++i_) {
          if (i_ >= s_.size() || !is_hex(s_[i_])) return fail();
          value = value * 16 + hex_value(s_[i_]);
        }
        return code_point(value, flags);
      }
      case '0': {
        unsigned long value = 0;
        for (int n = 0; n < 2 && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '7'; ++n, ++i_) {
          value = value * 8 + static_cast<unsigned long>(s_[i_] - '0');
        }
        return code_point(value, flags);
      }
      case 't':
        return literal('\t', flags);
      case 'n':
        return literal('\n', flags);
      case 'r':
        return literal('\r', flags);
      case 'f':
        return literal('\f', flags);
      case 'v':
        return literal('\v', flags);
      case 'a':
        return literal('\a', flags);
      case 'e':
        return literal('\x1b', flags);
      default:
        break;
    }
    if (e >= '1' && e <= '9') {
      // A back-reference, or an octal escape where there are fewer groups:
      // either is some text.
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
      return std::string(ANY_TEXT);
    }
    if (is_letter(e) || static_cast<unsigned char>(e) >= 0x80) return fail();  // control, meta and the rest
    return literal(e, flags);
  }

  std::string_view s_;
  const OnigurumaLibrary& onig_;
  std::size_t i_ = 0;
  bool failed_ = false;
};

}  // namespace

std::optional<std::string> ascii_superset_source(std::string_view source, const OnigurumaLibrary& onig) {
  if (source.size() > MAX_SOURCE_BYTES) return std::nullopt;
  return Widener(source, onig).run();
}

std::unique_ptr<AsciiSuperset> AsciiSuperset::build(std::string_view source, const OnigurumaLibrary& onig,
                                                    std::size_t min_source_bytes) {
  if (source.size() < min_source_bytes) return nullptr;
  auto widened = ascii_superset_source(source, onig);
  if (!widened) return nullptr;
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_never_capture(true);
  options.set_log_errors(false);
  options.set_max_mem(MAX_RE2_MEMORY);
  auto re = std::make_unique<RE2>(*widened, options);
  if (!re->ok()) return nullptr;
  std::unique_ptr<AsciiSuperset> out(new AsciiSuperset);
  out->re_ = std::move(re);
  return out;
}

AsciiSuperset::~AsciiSuperset() = default;

std::size_t AsciiSuperset::first_start(std::string_view text, std::size_t from, std::size_t limit) const {
  re2::StringPiece whole(text.data(), limit), match;
  if (!re_->Match(whole, from, limit, RE2::UNANCHORED, &match, 1)) return std::string_view::npos;
  return static_cast<std::size_t>(match.data() - text.data());
}

std::size_t kept_first_start(const AsciiSuperset& superset, SupersetCursor& cursor, std::string_view text,
                             std::size_t from, std::size_t limit) {
  if (!(cursor.known && cursor.limit == limit && from >= cursor.from &&
        (cursor.start == std::string_view::npos || from <= cursor.start))) {
    cursor = {from, limit, superset.first_start(text, from, limit), true};
  }
  return cursor.start;
}

int superset_search(const OnigurumaLibrary& onig, re_pattern_buffer* reg, const AsciiSuperset& superset,
                    SupersetCursor& cursor, const StartFilter* filter, std::string_view text, std::size_t from,
                    std::size_t limit, re_registers* region, OnigMatchParamStruct* attempt_param,
                    const std::function<int(std::size_t at)>& plain_from) {
  const auto* s = reinterpret_cast<const OnigUChar*>(text.data());
  for (std::size_t at = from, attempts = 0;;) {
    at = kept_first_start(superset, cursor, text, at, limit);
    if (at == std::string_view::npos) return ONIG_MISMATCH;
    if (filter && !filter->may_start(text, at, limit)) {
      ++at;
      continue;
    }
    ++attempts;
    if (attempts > AsciiSuperset::DENSE_AFTER && attempts * AsciiSuperset::DENSE_GAP > at - from) return plain_from(at);
    int r = onig.match(reg, s, s + limit, s + at, region, ONIG_OPTION_NONE, attempt_param);
    if (r >= 0) return static_cast<int>(at);
    if (r == ONIGERR_RETRY_LIMIT_IN_MATCH_OVER || r == ONIGERR_RETRY_LIMIT_IN_SEARCH_OVER) return plain_from(at);
    if (r != ONIG_MISMATCH) return r;
    ++at;  // the text is ASCII: every byte begins a character
  }
}

}  // namespace zarvo::commands::renderer
