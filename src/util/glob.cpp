/*
 * Turns a glob into RE2 source in one left-to-right pass, compiles that, and matches candidates
 * against the result. Syntax slips are caught during the translation, and what RE2 itself rejects
 * comes back afterwards, both as an error text. A set tries its globs in order and stops at the
 * first hit.
 */
#include "util/glob.h"

#include <re2/re2.h>

namespace zarvo::util {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Meant for ASCII letters: another byte would be shifted by 32 into an unrelated one, so callers
// test is_ascii_letter first.
char flip_case(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : static_cast<char>(c + 32); }

void append_literal(std::string& out, char c, bool fold) {
  // Folding is written out per letter, so "a" becomes "[aA]" and bytes outside ASCII keep their
  // exact value.
  if (fold && is_ascii_letter(c)) {
    out += '[';
    out += c;
    out += flip_case(c);
    out += ']';
    return;
  }
  out += RE2::QuoteMeta(std::string_view(&c, 1));
}

// A class member inside "[...]", escaped for RE2.
void append_class_char(std::string& out, char c) {
  if (c == '\\' || c == ']' || c == '[' || c == '^' || c == '-') out += '\\';
  out += c;
}

std::expected<std::string, std::string> translate(std::string_view p, bool fold) {
  // With (?s) the dot also matches a newline, which a file name may contain.
  std::string out = "(?s)";
  int open_braces = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    switch (c) {
      case '*': {
        if (i + 1 < p.size() && p[i + 1] == '*') {
          bool at_start = i == 0 || p[i - 1] == '/';
          std::size_t after = i + 2;
          if (at_start && after < p.size() && p[after] == '/') {
            out += "(?:.*/)?";  // zero or more whole components
            i = after;
          } else {
            out += ".*";
            i = after - 1;
          }
        } else {
          out += ".*";
        }
        break;
      }
      case '?':
        out += '.';
        break;
      case '[': {
        std::size_t j = i + 1;
        std::string cls = "[";
        if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
          cls += '^';
          ++j;
        }
        // A "]" in first place is a member, not the end, so "[]a]" holds "]" and "a".
        bool first = true;
        bool closed = false;
        while (j < p.size()) {
          char m = p[j];
          if (m == ']' && !first) {
            closed = true;
            break;
          }
          first = false;
          // A hyphen just before the closing bracket makes no range: "[a-]" holds "a" and "-".
          if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
            char hi = p[j + 2];
            if (static_cast<unsigned char>(hi) < static_cast<unsigned char>(m)) {
              return std::unexpected("invalid range in character class");
            }
            append_class_char(cls, m);
            cls += '-';
            append_class_char(cls, hi);
            if (fold) {
              // Walks the range for its letters: "[a-c]" becomes "[a-cABC]". The end test follows
              // the body, so hi itself is included.
              for (char x = m;; ++x) {
                if (is_ascii_letter(x)) append_class_char(cls, flip_case(x));
                if (x == hi) break;
              }
            }
            j += 3;
            continue;
          }
          append_class_char(cls, m);
          if (fold && is_ascii_letter(m)) append_class_char(cls, flip_case(m));
          ++j;
        }
        if (!closed) return std::unexpected("unclosed character class; missing ']'");
        out += cls + "]";
        // i rests on the "]", and the loop's own step passes it.
        i = j;
        break;
      }
      case '{':
        ++open_braces;
        out += "(?:";
        break;
      case '}':
        if (open_braces == 0) return std::unexpected("unopened alternate group; missing '{'");
        --open_braces;
        out += ')';
        break;
      case ',':
        if (open_braces > 0) {
          out += '|';
        } else {
          append_literal(out, c, fold);
        }
        break;
      case '\\':
        if (i + 1 >= p.size()) return std::unexpected("dangling '\\'");
        append_literal(out, p[++i], fold);
        break;
      default:
        append_literal(out, c, fold);
    }
  }
  if (open_braces > 0) return std::unexpected("unclosed alternate group; missing '}'");
  return out;
}

}  // namespace

std::expected<Glob, std::string> Glob::compile(std::string_view pattern, GlobOptions options) {
  auto source = translate(pattern, options.ascii_case_insensitive);
  if (!source) return std::unexpected(std::move(source.error()));
  RE2::Options re_options;
  re_options.set_log_errors(false);
  auto regex = std::make_shared<const RE2>(*source, re_options);
  if (!regex->ok()) return std::unexpected(regex->error());
  Glob glob;
  glob.pattern_ = std::string(pattern);
  glob.regex_ = std::move(regex);
  return glob;
}

bool Glob::matches(std::string_view candidate) const {
  // A Glob made without compile has no regex and matches nothing. FullMatch demands the whole
  // candidate, so "*.c" refuses "a.cc".
  return regex_ && RE2::FullMatch(candidate, *regex_);
}

GlobSet::GlobSet(const std::vector<std::string>& patterns, GlobOptions options) {
  for (const auto& pattern : patterns) {
    if (auto glob = Glob::compile(pattern, options)) globs_.push_back(std::move(*glob));
  }
}

bool GlobSet::matches(std::string_view candidate) const {
  for (const auto& glob : globs_) {
    if (glob.matches(candidate)) return true;
  }
  return false;
}

}  // namespace zarvo::util
