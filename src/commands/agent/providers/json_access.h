#pragma once
// Lenient reads of provider JSON (answers, stream events, error bodies): a
// member of an object or nothing, whatever the value's kind, and the text
// forms the adapters' log lines share.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "json/members.h"

namespace zarvo::providers {

// The lenient member reads live in the JSON layer; the adapters name them here.
using json::find_member;
using json::find_string;
using json::json_uint;
using json::member_uint;
using json::string_member;
using json::string_or_empty;
// A model's answer, stream event, error body or tool arguments is read with
// the JSON layer's bound on a peer's values.
using json::MAX_PEER_JSON_VALUES;
using json::parse_peer_json;

// Compact JSON text; "" when it cannot be written.
std::string compact_json(const json::Json& value);
// Two-space indented JSON text; "" when it cannot be written.
std::string pretty_json_text(const json::Json& value);

// The first `count` characters (Unicode scalar values) of `text`.
std::string first_chars(std::string_view text, std::size_t count);
// ["a", "b"]: each text double-quoted with escapes, separated by ", ".
std::string debug_text_list(const std::vector<std::string>& items);
// None, or Some("text").
std::string debug_optional_text(const std::optional<std::string>& text);
// The keys of an object in its order; empty for other values.
std::vector<std::string> object_keys(const json::Json& value);

}  // namespace zarvo::providers
