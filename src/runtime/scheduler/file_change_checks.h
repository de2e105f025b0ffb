#pragma once
// The checks a reviewed file change must pass against the change the model
// asked for: the same file, and no turning a delete into a write or a write
// into a delete. The answer to the wait is refused on them, and the resumed
// job checks again before it writes.
#include <expected>
#include <string>
#include <string_view>

#include "json/json.h"

namespace zarvo::runtime::scheduler {

// "create", "update" or "delete" as the call's name implies it (the aliases
// of the file-writing tool), else the input's own "operation", else "update".
std::string file_change_operation_of(std::string_view stored_name, const json::Json& input);

// The failure text of the first check `reviewed` fails against `original`
// (the arguments of the call named `stored_name`).
std::expected<void, std::string> check_reviewed_file_change(std::string_view stored_name, const json::Json& original,
                                                            const json::Json& reviewed);

}  // namespace zarvo::runtime::scheduler
