#pragma once
// Pretty-printing of compact JSON text: two-space (or `indent`) indentation,
// ": " after keys, "[]" and "{}" for empty containers. Key order is kept as
// written, so records keep their declared order.
#include <string>
#include <string_view>

namespace zarvo::json {

// Appends the pretty form of `compact` (compact JSON text, as `dump` and
// `write_text` produce) onto `out`, as if nested `depth` levels deep.
void append_pretty(std::string& out, std::string_view compact, int indent = 2, int depth = 0);
std::string pretty(std::string_view compact, int indent = 2);

}  // namespace zarvo::json
