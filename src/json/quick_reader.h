#pragma once
// The common JSON text read at the speed of its bytes. The page's requests
// and the answers read back are megabytes of string: the library's reader,
// which copies each byte of a string twice (the value, and the token text it
// keeps for its error messages), ran at a tenth of that.
#include <cstddef>
#include <optional>
#include <string_view>

#include "json/json.h"

namespace zarvo::json {

// `text` as one value: objects, arrays, strings, numbers, true, false and
// null, well formed, with at most `max_values` values, no key repeated in an
// object and nesting well within the reader's limit. None for anything else
// (a number beyond a double's range too), which the general reader then
// reads, or words the error of; where this gives a value, that reader gives
// the same.
std::optional<Json> read_quickly(std::string_view text, std::size_t max_values);

}  // namespace zarvo::json
