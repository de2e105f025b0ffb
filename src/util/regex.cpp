/*
 * Searches and rewrites UTF-8 text through PCRE2. `compile` builds one `Code` that holds the
 * compiled pattern and a match context carrying both limits; copies of a `Regex` share it through
 * `code_`, and `find` and `substitute` only read it. The result block of a search belongs to the
 * calling thread, so threads can use one pattern at the same time. A search stopped by a limit
 * ends in an error text naming the pattern, in `find` and `substitute` alike.
 */
#include "util/regex.h"

// Must come before the include: pcre2.h maps the generic names such as `pcre2_match` to the 8-bit
// functions by this value.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

namespace zarvo::util {

namespace {

// Enough for any sane search over a line or a file; a pathological pattern
// gives up instead of spinning.
constexpr std::uint32_t MATCH_LIMIT = 10'000'000;
constexpr std::uint32_t DEPTH_LIMIT = 100'000;

std::string error_text(int code) {
  PCRE2_UCHAR buffer[256];
  int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  // Negative for a code PCRE2 does not know or a message longer than the buffer; the number is
  // reported instead.
  if (n < 0) return fmt::format("error {}", code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

struct MatchContextDeleter {
  void operator()(pcre2_match_context* c) const { pcre2_match_context_free(c); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};

// Tells a search that gave up from one that found nothing: both give negative codes, so callers
// ask this before they treat `rc < 0` in general.
bool is_limit(int rc) {
  return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
         rc == PCRE2_ERROR_JIT_STACKLIMIT;
}

}  // namespace

// Owns both PCRE2 objects. Their free functions accept null, so a `Code` whose context could not
// be created is destroyed like a full one.
struct Regex::Code {
  std::string pattern;
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  ~Code() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }
};

std::expected<Regex, std::string> Regex::compile(std::string_view pattern, RegexFlags flags) {
  // UTF makes "." take a whole character instead of a byte; UCP makes classes such as \w and \d
  // follow Unicode properties instead of ASCII.
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP;
  if (flags.caseless) options |= PCRE2_CASELESS;
  if (flags.multiline) options |= PCRE2_MULTILINE;
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error,
                                   &offset, nullptr);
  if (!code) return std::unexpected(fmt::format("{} at offset {}", error_text(error), offset));
  // From here `holder` owns `code`, so the early return below frees it.
  auto holder = std::make_shared<Code>();
  holder->code = code;
  holder->pattern = std::string(pattern);
  // JIT is a speed-up only: where it is unavailable the interpreter runs.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  holder->context = pcre2_match_context_create(nullptr);
  if (!holder->context) return std::unexpected("out of memory");
  pcre2_set_match_limit(holder->context, MATCH_LIMIT);
  pcre2_set_depth_limit(holder->context, DEPTH_LIMIT);
  Regex regex;
  regex.code_ = std::move(holder);
  return regex;
}

namespace {

std::string limit_text(const std::string& pattern, int rc) {
  return fmt::format("Pattern '{}' is too costly to match: {}. Simplify it (avoid nested repeats such as (a+)+).",
                     pattern, error_text(rc));
}

}  // namespace

std::expected<std::optional<MatchRange>, std::string> Regex::find(std::string_view text, std::size_t from) const {
  // `from` equal to the size is allowed, since a pattern such as "$" can match empty at the end. A
  // default-constructed `Regex` has no code and matches nothing.
  if (!code_ || from > text.size()) return std::nullopt;
  // One match block per thread and pattern size is enough: a match reads it
  // before returning.
  thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(pcre2_match_data_create(32, nullptr));
  if (!data) return std::nullopt;
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, 0, data.get(),
                       code_->context);
  if (is_limit(rc)) return std::unexpected(limit_text(code_->pattern, rc));
  // No match or invalid UTF-8. (Zero only means too few slots for the
  // groups; the whole match is still there.)
  if (rc < 0) return std::nullopt;
  PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  if (ovector[0] > ovector[1]) return std::nullopt;  // \K games: no sane range
  return MatchRange{ovector[0], ovector[1]};
}

std::expected<std::string, std::string> Regex::substitute(std::string_view text, std::string_view replacement,
                                                          bool all) const {
  if (!code_) return std::string(text);
  std::uint32_t options = PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
  if (all) options |= PCRE2_SUBSTITUTE_GLOBAL;
  // A first guess that spares most calls a second run: 100 bytes of text and a 10-byte replacement
  // give 174. With the overflow option set, a result that does not fit makes PCRE2 go on counting
  // and report the size needed, so one retry is enough.
  std::string out(text.size() + replacement.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE out_len = out.size();
    int rc = pcre2_substitute(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, options,
                              nullptr, code_->context, reinterpret_cast<PCRE2_SPTR>(replacement.data()),
                              replacement.size(), reinterpret_cast<PCRE2_UCHAR*>(out.data()), &out_len);
    if (rc == PCRE2_ERROR_NOMEMORY && attempt == 0) {
      out.assign(out_len + 1, '\0');  // out_len now holds the length needed
      continue;
    }
    if (is_limit(rc)) return std::unexpected(limit_text(code_->pattern, rc));
    if (rc < 0) return std::unexpected(error_text(rc));
    // On success `out_len` excludes the terminating zero, so this cuts off the unused rest of the
    // buffer.
    out.resize(out_len);
    return out;
  }
  return std::unexpected("replacement does not fit");
}

// Puts a backslash before metacharacters and spells line breaks and tabs as escapes, so "a.b"
// gives "a\.b". Bytes of multi-byte characters take the default case and pass unchanged.
std::string regex_escape(std::string_view literal) {
  std::string out;
  out.reserve(literal.size() + 8);
  for (char c : literal) {
    switch (c) {
      case '\\': case '^': case '$': case '.': case '|': case '?': case '*': case '+': case '(': case ')':
      case '[': case ']': case '{': case '}': case '-': case '#': case '&': case '~':
        out += '\\';
        out += c;
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace zarvo::util
