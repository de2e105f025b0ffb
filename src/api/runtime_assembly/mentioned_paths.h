#pragma once
// Files and folders the user named in a message, as the page sends them in the
// run's seed, and the compared form of a virtual path.
#include <string>
#include <string_view>
#include <vector>

#include "runtime/store/interaction_input_records.h"

namespace zarvo::api {

using runtime::store::RuntimeMentionedPath;

// The mentioned paths of a seed ("requestContext.mentionedPaths", else
// "mentionedPaths"); any fault gives the empty list.
std::vector<RuntimeMentionedPath> read_request_context(const json::Json& seed);
json::Json write_mentioned_paths(const std::vector<RuntimeMentionedPath>& paths);

// Trimmed, backslashes as slashes, no leading slashes, runs of slashes as one.
std::string normalize_virtual_path(std::string_view text);
// The same without trailing slashes.
std::string normalize_folder_path(std::string_view text);

}  // namespace zarvo::api
