#pragma once
// The plain search text of an output item, derived from its content parts and
// its output text; `output_items_fts` indexes it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "util/unique_texts.h"

namespace zarvo::runtime::store {

// The search text, or none when nothing but white space remains.
std::optional<std::string> build_output_item_search_text(const json::Json& content,
                                                         const std::optional<std::string>& output_text);

// A non-blank string becomes one text part, an array is taken as it is, an
// object is one part; anything else gives no parts.
std::vector<json::Json> normalize_content_parts(const json::Json& content);

// The searchable text of one content part, by its "type".
std::optional<std::string> content_part_text(const json::Json& part);

// The distinct part texts joined by blank lines (possibly empty); with
// `tool_results` false, a tool result gives only the text items of its
// output's content, what the tool said (what a message shows as its words).
std::string content_search_text(const json::Json& content, bool tool_results = true);

// Every leaf of a tool input or result, depth first, objects in key order,
// skipping members that hold ids, links and provider payloads.
// The leaves' texts are collected trimmed, blanks and repeats left out.
std::optional<std::string> collect_value_text(const json::Json& value);
void collect_value_text_parts(const json::Json& value, util::UniqueTrimmedTexts& parts);

}  // namespace zarvo::runtime::store
