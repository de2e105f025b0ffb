/*
 * Builds the messages for JSON that does not fit what a reader expected. The invalid type and
 * value messages name the found value through describe, which quotes strings with debug_quoted;
 * the others insert names as given, between backquotes.
 */
#include "json/errors.h"

#include <fmt/format.h>

namespace zarvo::json {

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

// Scalars show their value, while arrays and objects give only their kind, which keeps the message
// short however large they are. The number 3 gives "integer `3`", whether stored signed or
// unsigned.
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", format_f64(value.get<double>()));
    case Json::value_t::string: return "string " + debug_quoted(value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "bytes";
  }
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

std::string invalid_value(const Json& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(found), expected);
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

// The wording follows the count: two names give "`a` or `b`", three give "one of `a`, `b`, `c`".
// With a count of zero, variants is not read, so it may be null.
std::string unknown_variant(std::string_view value, const std::string_view* variants, std::size_t count) {
  if (count == 0) return fmt::format("unknown variant `{}`, there are no variants", value);
  std::string out = fmt::format("unknown variant `{}`, expected ", value);
  if (count == 1) return out + fmt::format("`{}`", variants[0]);
  if (count == 2) return out + fmt::format("`{}` or `{}`", variants[0], variants[1]);
  out += "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", variants[i]);
  }
  return out;
}

// The list's array lives until the call returns, and the result is a string of its own, so nothing
// refers to the list afterwards.
std::string unknown_variant(std::string_view value, std::initializer_list<std::string_view> variants) {
  return unknown_variant(value, variants.begin(), variants.size());
}

}  // namespace zarvo::json
