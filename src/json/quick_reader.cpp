#include "json/quick_reader.h"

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
      default: return integer_into(out);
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

  // -?(0|[1-9][0-9]*) that fits its type: a negative one is a signed integer,
  // any other an unsigned one, as the general reader makes them.
  bool integer_into(Json& out) {
    const bool negative = *at_ == '-';
    if (negative) ++at_;
    if (at_ == end_ || *at_ < '0' || *at_ > '9') return false;
    std::uint64_t value = 0;
    if (*at_ == '0') {
      ++at_;
    } else {
      while (at_ < end_ && *at_ >= '0' && *at_ <= '9') {
        const auto digit = static_cast<std::uint64_t>(*at_ - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;  // the reader makes it a float
        value = value * 10 + digit;
        ++at_;
      }
    }
    if (at_ < end_ && (*at_ == '.' || *at_ == 'e' || *at_ == 'E')) return false;
    if (negative) {
      if (value > static_cast<std::uint64_t>(INT64_MAX) + 1) return false;
      out = value == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(value);
    } else {
      out = value;
    }
    return true;
  }

  // Four hex digits at `at_`, moved past.
  bool hex_unit_into(unsigned& unit) {
    auto read = hex_unit(text_, static_cast<std::size_t>(at_ - text_.data()));
    if (!read) return false;
    unit = *read;
    at_ += 4;
    return true;
  }

  static void append_utf8(std::string& out, unsigned point) {
    if (point < 0x80) {
      out.push_back(static_cast<char>(point));
    } else if (point < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (point >> 6)));
      out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else if (point < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (point >> 12)));
      out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (point >> 18)));
      out.push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    }
  }

  // The escape after a backslash at `at_`, appended.
  bool escape_into(std::string& out) {
    if (at_ == end_) return false;
    switch (*at_++) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return false;
    }
    unsigned unit = 0;
    if (!hex_unit_into(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a lone low surrogate
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      unsigned low = 0;
      if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') return false;
      at_ += 2;
      if (!hex_unit_into(low) || low < 0xDC00 || low > 0xDFFF) return false;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, unit);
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
      ++at_;
      if (!escape_into(out)) return false;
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
