#pragma once
// The parsed JSON value used throughout Zarvo, and the text forms it is read
// from and written to.
//
// `Json` keeps object keys in ascending byte order, which is exactly how free
// JSON values are written back to the page. Records with a declared key order
// are written through `JsonWriter` (json_writer.h), never through `Json`.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zarvo::json {

using Json = nlohmann::json;

// Arrays and objects nest at most `kMaxDepth - 1` levels deep; deeper text
// fails with "recursion limit exceeded at line L column C". Every outside
// input is read through these parses, so every walker over a parsed value
// meets at most that depth.
inline constexpr std::size_t kMaxDepth = 128;

// No bound on the number of values a parse builds: for our own texts.
inline constexpr std::size_t kAnyValueCount = static_cast<std::size_t>(-1);

// The most values built from a peer's text (a server's answer, a model's
// stream event or tool arguments): a text of tiny values costs some twenty
// times its size once built. Far above any real answer's count.
inline constexpr std::size_t MAX_PEER_JSON_VALUES = 2'000'000;

// Parses JSON text; a key repeated inside one object keeps its last value.
// At most `max_values` values are built (each scalar, array and object counts
// one); a text of more fails with `too_many_values_error(max_values)`.
std::expected<Json, std::string> parse(std::string_view text, std::size_t max_values = kAnyValueCount);

// Parses JSON text for record reading: like `parse`, but a key repeated inside
// one object also leaves a marker (see `duplicate_marker`) so that a record
// reader can answer "duplicate field `x`" for the keys it knows.
std::expected<Json, std::string> parse_strict(std::string_view text, std::size_t max_values = kAnyValueCount);

// A peer's text read as `parse` does, within MAX_PEER_JSON_VALUES.
std::expected<Json, std::string> parse_peer_json(std::string_view text);

// "the text holds more than N JSON values": the failure of a parse past its
// bound, for a caller that answers it apart from a malformed text.
std::string too_many_values_error(std::size_t max_values);

// A message whose parts are answered one by one (a bridge line, a page
// message): parsed as `parse_strict` does, but a value nested too deep is held
// as null and reported, with where it sits, so that the caller can name the
// argument at fault and still read the message's id.
struct TooDeep {
  std::string error;              // "recursion limit exceeded at line L column C"
  std::vector<std::string> path;  // keys (array positions as digits) down to it
};
struct TolerantParse {
  Json value;
  std::optional<TooDeep> too_deep;
  // More values than the parse was allowed: past the allowance only the
  // plain members of a top-level object named by the caller are kept (enough
  // to tell whose message it was); the rest is not built.
  bool too_many = false;
};
std::expected<TolerantParse, std::string> parse_message(std::string_view text);
// The same for a peer's message read as a free value (`parse`'s rules: a
// repeated key keeps its last value, no markers), building at most
// `max_values` values (each scalar, array and object counts one): a text of
// tiny values costs many times its size once built. Past the allowance the
// top-level object's plain members named in `kept_past_allowance` are still
// kept, wherever they stand.
std::expected<TolerantParse, std::string> parse_tolerant(std::string_view text,
                                                         std::size_t max_values = kAnyValueCount,
                                                         std::span<const std::string_view> kept_past_allowance = {});

// The marker key that `parse_strict` adds beside a repeated key. It starts with
// a NUL byte, which no ordinary key does.
std::string duplicate_marker(std::string_view key);
bool has_duplicate_markers(const Json& value);
// Removes every marker, recursively (free JSON values hold no markers).
void strip_duplicate_markers(Json& value);

// Compact text of a value, objects in ascending key order. Invalid UTF-8 inside
// strings is replaced rather than failing.
std::string dump(const Json& value);
// The same text appended to `out`, without a temporary string per value.
void append_dump(std::string& out, const Json& value);

// Writes `value` as a JSON string literal (quotes included) onto `out`:
// `"` and `\` escaped, \b \f \n \r \t by name, other control bytes as \u00XX,
// malformed UTF-8 as U+FFFD, everything else (non-ASCII included) as it stands.
void append_quoted(std::string& out, std::string_view value);
std::string quoted(std::string_view value);
// `,"key":` (the comma only when asked), the key quoted as above.
void append_key(std::string& out, std::string_view key, bool comma);

// Shortest round-trip text of a finite double: "1.0", "0.1", "1e21", "1e-7".
// Whole numbers keep ".0" so that a float stays a float when read back.
std::string format_f64(double value);
std::string format_f32(float value);

}  // namespace zarvo::json
