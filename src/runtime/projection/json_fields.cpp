/*
 * Reads loosely typed JSON values into plain C++ ones, giving an empty optional wherever a value
 * is absent, of another kind or out of range, so that a caller can pass the result of a member
 * lookup straight in.
 */
#include "runtime/projection/json_fields.h"

#include <limits>

#include "json/pretty.h"
#include "util/text.h"

namespace zarvo::runtime::projection {

std::optional<std::string> trimmed_text(const Json* value) {
  auto text = text_of(value);
  if (!text) return std::nullopt;
  auto trimmed = util::trim_unicode(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::int64_t> int64_of(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) {
    // The range is checked before the cast: 9223372036854775808, one above the signed maximum,
    // gives none instead of turning negative.
    auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::string> json_value_to_text(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  return json::pretty(json::dump(value));
}

std::string trim_copy(std::string_view text) { return std::string(util::trim_unicode(text)); }

bool is_blank(std::string_view text) { return util::trim_unicode(text).empty(); }

}  // namespace zarvo::runtime::projection
