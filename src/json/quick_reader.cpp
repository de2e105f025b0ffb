#include "json/quick_reader.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "json/plain_run.h"
#include "json/text_units.h"

namespace zarvo::json {

namespace {

class QuickReader {
 public:
  QuickReader(std::string_view text, std::size_t max_values)
      : text_(text), at_(text.data()), end_(text.data() + text.size()), values_left_(max_values) {}

  std::optional<Json> read() {
    Json value;
    if (!value_into(value, 0)) return std::nullopt;
    skip_space();
    if (at_ != end_) return std::nullopt;
    return value;
  }

 private:
  void skip_space() {
    while (at_ < end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // `depth` counts the containers around the value.
  bool value_into(Json& out, std::size_t depth) {
    skip_space();
    if (at_ == end_ || values_left_ == 0) return false;
    --values_left_;
    switch (*at_) {
      case '{': return object_into(out, depth + 1);
      case '[': return array_into(out, depth + 1);
      case '"': {
        std::string text;
        if (!string_into(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't': return literal("true") && (out = true, true);
      case 'f': return literal("false") && (out = false, true);
      case 'n': return literal("null") && (out = nullptr, true);
      default: return number_into(out);
    }
  }

  bool object_into(Json& out, std::size_t depth) {
    // The general reader holds a container this deep as null and says so.
    if (depth + 1 >= kMaxDepth) return false;
    ++at_;
    out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    skip_space();
    if (at_ < end_ && *at_ == '}') {
      ++at_;
      return true;
    }
    for (;;) {
      skip_space();
      if (at_ == end_ || *at_ != '"') return false;
      std::string key;
      if (!string_into(key)) return false;
      skip_space();
      if (at_ == end_ || *at_ != ':') return false;
      ++at_;
      auto [member, fresh] = members.try_emplace(std::move(key));
      if (!fresh) return false;  // a repeated key: marked or replaced, as the caller asked
      if (!value_into(member->second, depth)) return false;
      skip_space();
      if (at_ == end_) return false;
      if (*at_ == ',') {
        ++at_;
        continue;
      }
      if (*at_ != '}') return false;
      ++at_;
      return true;
    }
  }

  bool array_into(Json& out, std::size_t depth) {
    if (depth + 1 >= kMaxDepth) return false;
    ++at_;
    out = Json::array();
    auto& elements = out.get_ref<Json::array_t&>();
    skip_space();
    if (at_ < end_ && *at_ == ']') {
      ++at_;
      return true;
    }
    for (;;) {
      if (!value_into(elements.emplace_back(), depth)) return false;
      skip_space();
      if (at_ == end_) return false;
      if (*at_ == ',') {
        ++at_;
        continue;
      }
      if (*at_ != ']') return false;
      ++at_;
      return true;
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // A number as JSON writes them, of the kind the general reader makes: an
  // integer that fits is a signed one when negative and an unsigned one
  // otherwise; any other is a double, read to the nearest as that reader
  // reads it. One too large for a double (which that reader refuses) and
  // one too small for one (which it reads as zero) are left to it.
  bool number_into(Json& out) {
    const char* start = at_;
    const bool negative = *at_ == '-';
    if (negative) ++at_;
    if (at_ == end_ || !digit(*at_)) return false;
    std::uint64_t value = 0;
    bool fits = true;
    if (*at_ == '0') {
      ++at_;
    } else {
      for (; at_ < end_ && digit(*at_); ++at_) {
        const auto next = static_cast<std::uint64_t>(*at_ - '0');
        fits = fits && value <= (UINT64_MAX - next) / 10;
        if (fits) value = value * 10 + next;
      }
    }
    bool integer = true;
    if (at_ < end_ && *at_ == '.') {
      ++at_;
      if (at_ == end_ || !digit(*at_)) return false;
      while (at_ < end_ && digit(*at_)) ++at_;
      integer = false;
    }
    if (at_ < end_ && (*at_ == 'e' || *at_ == 'E')) {
      ++at_;
      if (at_ < end_ && (*at_ == '+' || *at_ == '-')) ++at_;
      if (at_ == end_ || !digit(*at_)) return false;
      while (at_ < end_ && digit(*at_)) ++at_;
      integer = false;
    }
    constexpr auto LOWEST_MAGNITUDE = static_cast<std::uint64_t>(INT64_MAX) + 1;
    if (integer && fits && (!negative || value <= LOWEST_MAGNITUDE)) {
      if (!negative) {
        out = value;
      } else {
        out = value == LOWEST_MAGNITUDE ? INT64_MIN : -static_cast<std::int64_t>(value);
      }
      return true;
    }
    double number = 0;
    const auto [end, error] = std::from_chars(start, at_, number);
    if (error != std::errc() || end != at_ || !std::isfinite(number)) return false;
    out = number;
    return true;
  }


  // The string whose opening quote is at `at_`.
  bool string_into(std::string& out) {
    ++at_;
    const char* run = at_;  // bytes copied as they stand, from here
    for (;;) {
      bool high = false;
      at_ = skip_plain_blocks<true>(at_, end_, high);
      while (at_ < end_) {
        const auto c = static_cast<unsigned char>(*at_);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
        ++at_;
      }
      if (at_ == end_) return false;
      const auto c = static_cast<unsigned char>(*at_);
      if (c == '"') {
        out.append(run, at_);
        ++at_;
        return true;
      }
      if (c >= 0x80) {
        const std::size_t length = utf8_sequence_length(text_, static_cast<std::size_t>(at_ - text_.data()));
        if (length == 0) return false;
        at_ += length;
        continue;
      }
      if (c < 0x20) return false;  // a control byte must be escaped
      out.append(run, at_);
      std::size_t at = static_cast<std::size_t>(at_ - text_.data());
      if (!append_escape(text_, at, out)) return false;
      at_ = text_.data() + at;
      run = at_;
    }
  }

  std::string_view text_;
  const char* at_;
  const char* end_;
  std::size_t values_left_;
};

}  // namespace

std::optional<Json> read_quickly(std::string_view text, std::size_t max_values) {
  return QuickReader(text, max_values).read();
}

}  // namespace zarvo::json
