/*
 * Re-spaces compact JSON in one pass without parsing it: outside strings each structural character
 * decides the line breaks, inside them bytes are copied unchanged. `depth` carries the nesting
 * from bracket to bracket, so the input must be balanced and hold no whitespace between tokens.
 */
#include "json/pretty.h"

#include <cstdint>
#include <cstring>

namespace zarvo::json {

namespace {

// Where the stretch of string text from `i` ends: at the next quotation mark
// or backslash, looked for eight bytes at a time (a long answer is one string
// of a megabyte).
std::size_t string_stretch_end(std::string_view text, std::size_t i) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  // Nonzero exactly when some byte of `x` is zero: 0x00 - 0x01 borrows into the high bit, which
  // `~x` lets through. XOR with a repeated `"` turns each quote into such a zero. A borrow may
  // also flag the byte above, so the result only says that a stop is in this block; the byte loop
  // finds where.
  auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  while (i + 8 <= text.size()) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    if ((has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) != 0) break;
    i += 8;
  }
  while (i < text.size() && text[i] != '"' && text[i] != '\\') ++i;
  return i;
}

void new_line(std::string& out, int indent, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent * depth), ' ');
}

}  // namespace

void append_pretty(std::string& out, std::string_view compact, int indent, int depth) {
  out.reserve(out.size() + compact.size() + compact.size() / 4);
  bool in_string = false;
  for (std::size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    if (in_string) {
      if (c != '"' && c != '\\') {
        const std::size_t end = string_stretch_end(compact, i);
        out.append(compact.data() + i, end - i);
        // The loop's `++i` then lands on `end`. The byte at `i` was plain, so `end` is at least `i
        // + 1`.
        i = end - 1;
        continue;
      }
      out.push_back(c);
      // The escaped byte goes out with its backslash, so that `\"` doesn't end the string.
      if (c == '\\' && i + 1 < compact.size()) {
        out.push_back(compact[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        // Taking the closer here keeps `depth` unchanged and `{}` on one line.
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out.push_back(compact[++i]);
        } else {
          new_line(out, indent, ++depth);
        }
        break;
      case '}':
      case ']':
        new_line(out, indent, --depth);
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        new_line(out, indent, depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out.push_back(c);
    }
  }
}

std::string pretty(std::string_view compact, int indent) {
  std::string out;
  append_pretty(out, compact, indent, 0);
  return out;
}

}  // namespace zarvo::json
