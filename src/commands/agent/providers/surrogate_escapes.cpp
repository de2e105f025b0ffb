#include "commands/agent/providers/surrogate_escapes.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <vector>

#include "json/json.h"

namespace zarvo::providers {
namespace {

constexpr std::size_t kEscapeBytes = 6;  // "\uXXXX"

bool is_high(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The code unit of the "\uXXXX" escape at `i`, or -1 when none starts there.
int escape_unit(std::string_view text, std::size_t i) {
  if (i + kEscapeBytes > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  unsigned unit = 0;
  const char* digits = text.data() + i + 2;
  auto [end, error] = std::from_chars(digits, digits + 4, unit, 16);
  if (error != std::errc() || end != digits + 4) return -1;
  return static_cast<int>(unit);
}

struct LoneEscape {
  std::size_t at;
  bool high;
};

// A string of the data that holds lone surrogate escapes.
struct LoneString {
  // A digest of the keys and array positions down to it: two events' strings
  // at the same place have the same digest (one of 2^64 others might too,
  // which would at worst pair two halves that were both lone).
  std::uint64_t place = 0;
  std::size_t begin = 0, end = 0;  // its text, quotes excluded
  std::vector<LoneEscape> lone;
  bool starts_low = false, ends_high = false;
  bool joined = false;
};

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h = (h ^ v) * 0x9E3779B97F4A7C15ULL;
  return h ^ (h >> 29);
}

// Walks the string whose opening quote is at `open`, noting its lone
// surrogate escapes; gives the offset of the closing quote (the size when
// the data stops first). Escapes are read left to right, so the "\u" of an
// escaped backslash ("\\u") is text, not an escape.
std::size_t read_string(std::string_view text, std::size_t open, std::vector<LoneEscape>& lone) {
  std::size_t i = open + 1;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') return i;
    if (c != '\\') {
      ++i;
      continue;
    }
    int unit = escape_unit(text, i);
    if (unit < 0) {
      i += 2;
    } else if (is_high(unit) && is_low(escape_unit(text, i + kEscapeBytes))) {
      i += 2 * kEscapeBytes;  // a whole pair
    } else {
      if (is_high(unit) || is_low(unit)) lone.push_back({i, is_high(unit)});
      i += kEscapeBytes;
    }
  }
  return text.size();
}

std::vector<LoneString> scan(std::string_view text) {
  struct Frame {
    bool object;
    std::uint64_t base;  // the digest of the place the container sits at
    std::size_t index = 0;
    std::uint64_t key = 0;  // digest of the current key
    bool want_key = true;
    std::uint64_t slot() const { return mix(mix(base, object ? 1 : 2), object ? key : index); }
  };
  // Nesting past the JSON reader's limit is refused by the parse anyway: it
  // is not followed (its strings are still mended, never joined), so that
  // deep data costs no memory here.
  std::vector<Frame> frames;
  std::size_t too_deep = 0;
  auto open = [&](bool object) {
    if (too_deep > 0 || frames.size() + 1 >= json::kMaxDepth) {
      ++too_deep;
      return;
    }
    frames.push_back({object, frames.empty() ? 0 : frames.back().slot()});
  };
  std::vector<LoneString> out;
  std::vector<LoneEscape> lone;
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '{': open(true); break;
      case '[': open(false); break;
      case '}':
      case ']':
        if (too_deep > 0) --too_deep;
        else if (!frames.empty()) frames.pop_back();
        break;
      case ',':
        if (too_deep == 0 && !frames.empty()) {
          if (frames.back().object) frames.back().want_key = true;
          else ++frames.back().index;
        }
        break;
      case '"': {
        lone.clear();
        std::size_t close = read_string(text, i, lone);
        bool is_key = too_deep == 0 && !frames.empty() && frames.back().object && frames.back().want_key;
        if (is_key) {
          frames.back().key = std::hash<std::string_view>{}(text.substr(i + 1, close - i - 1));
          frames.back().want_key = false;
        }
        if (!lone.empty()) {
          LoneString s;
          s.begin = i + 1;
          s.end = close;
          s.lone = lone;
          // A key is only mended, never joined: the same key does not go on
          // in the next event.
          if (!is_key && too_deep == 0) {
            s.place = frames.empty() ? 0 : frames.back().slot();
            s.starts_low = lone.front().at == s.begin && !lone.front().high;
            s.ends_high = lone.back().at + kEscapeBytes == s.end && lone.back().high;
          }
          out.push_back(std::move(s));
        }
        i = close;
        break;
      }
      default: break;
    }
  }
  return out;
}

}  // namespace

bool may_hold_surrogate_escape(std::string_view data) {
  for (std::size_t i = data.find("\\u"); i != std::string_view::npos; i = data.find("\\u", i + 1)) {
    if (i + 3 < data.size() && (data[i + 2] == 'd' || data[i + 2] == 'D') &&
        std::string_view("89abcdefABCDEF").find(data[i + 3]) != std::string_view::npos)
      return true;
  }
  return false;
}

bool ends_with_split_surrogate(std::string_view data) {
  if (!may_hold_surrogate_escape(data)) return false;
  auto strings = scan(data);
  return std::any_of(strings.begin(), strings.end(), [](const LoneString& s) { return s.ends_high; });
}

void join_split_surrogates(std::string& earlier, std::string& later) {
  if (!may_hold_surrogate_escape(earlier) || !may_hold_surrogate_escape(later)) return;
  auto from = scan(earlier);
  auto into = scan(later);
  // (offset in earlier, offset in later) of each high half that moves
  std::vector<std::pair<std::size_t, std::size_t>> moves;
  for (const auto& f : from) {
    if (!f.ends_high) continue;
    for (auto& t : into) {
      if (t.joined || !t.starts_low || t.place != f.place) continue;
      t.joined = true;
      moves.emplace_back(f.end - kEscapeBytes, t.begin);
      break;
    }
  }
  // From the back, so that the offsets still to come stay right.
  std::sort(moves.begin(), moves.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& [at, to] : moves) later.insert(to, earlier, at, kEscapeBytes);
  std::sort(moves.begin(), moves.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [at, to] : moves) earlier.erase(at, kEscapeBytes);
}

void replace_lone_surrogates(std::string& data) {
  if (!may_hold_surrogate_escape(data)) return;
  for (const auto& s : scan(data)) {
    for (const auto& e : s.lone) data.replace(e.at, kEscapeBytes, "\\ufffd");
  }
}

}  // namespace zarvo::providers
