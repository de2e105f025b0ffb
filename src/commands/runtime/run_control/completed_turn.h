#pragma once
// A turn that took place outside the runtime (a user message, an answer or
// both), stored as a run that is complete from the start: nothing runs.
#include <expected>
#include <string>

#include "commands/runtime/run_control/run_control_records.h"

namespace zarvo::commands::runtime::run_control {

// [{"type": "text", "text": text}].
json::Json text_content_json(const std::string& text);

// Whether a message content holds anything a reader would see.
bool json_has_meaningful_content(const json::Json& value);

// Checks, then writes the run, its items and events in one transaction.
// Projections are the caller's, after this returns.
std::expected<CreateCompletedTurnResult, std::string> create_completed_turn(const CreateCompletedTurnInput& input);

}  // namespace zarvo::commands::runtime::run_control
