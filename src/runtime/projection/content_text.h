#pragma once
// The plain text of message content (a bare text, one part object or a list
// of typed parts).
#include <string>
#include <vector>

#include "json/json.h"

namespace zarvo::runtime::projection {

// A non-blank text is one text part, a list its elements, an object itself.
std::vector<json::Json> parse_content_parts(const json::Json& content);

// The distinct part texts (compared trimmed), joined unchanged by blank lines.
std::string extract_message_text(const json::Json& content);

}  // namespace zarvo::runtime::projection
