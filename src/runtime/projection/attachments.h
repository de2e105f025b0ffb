#pragma once
// The files, images and audio clips shown under a message row, from its
// content parts, the output files its tool results report, and the "files"
// column of older messages; each with an id that is stable across builds.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "json/json.h"

namespace zarvo::runtime::projection {

// Lower-case hex SipHash-1-3 (zero key) of the text's bytes and 0xFF.
std::string attachment_path_hash(std::string_view text);

// The attachments of a content value, ids unique, content parts first.
json::Json extract_tool_output_parts(const json::Json& content);

// Appends the attachments stored in an older message's "files" column.
void merge_legacy_attachments(json::Json& list, const std::optional<std::string>& files);

// A local path: not empty, no URL scheme (a drive letter is a path).
std::optional<std::string> as_local_path(std::string_view text);

std::string provider_display_name(std::string_view provider);

}  // namespace zarvo::runtime::projection
