#pragma once
// The JSON object a remote action sends, read from the model's free-text
// reply: reasoning blocks and fenced code (with their contents) are removed,
// and what is left must be exactly one JSON object.
#include <expected>
#include <string>
#include <string_view>

#include "json/json.h"

namespace zarvo::runtime::streaming {

std::expected<json::Json, std::string> parse_remote_action_payload(std::string_view reply);

}  // namespace zarvo::runtime::streaming
