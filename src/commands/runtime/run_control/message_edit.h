#pragma once
// Changing the text of a user's message once the run that answered it has
// finished: the item is rewritten in place and the run's version moves on.
#include <expected>
#include <optional>
#include <string>

#include "commands/runtime/run_control/run_control_records.h"

namespace zarvo::commands::runtime::run_control {

// The item's new content: always an array, the first text part replaced by
// the new text (or the new text put first), every other part kept in place.
json::Json rebuild_user_message_content(const std::optional<json::Json>& old_content, const std::string& text);

std::expected<EditUserMessageResult, std::string> edit_user_message(const EditUserMessageInput& input);

}  // namespace zarvo::commands::runtime::run_control
