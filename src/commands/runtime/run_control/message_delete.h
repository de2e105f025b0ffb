#pragma once
// Deleting a turn, a run's reply or one message of a native runtime thread,
// under the rules the page shows: only finished, native, shown messages, and
// never a thread that would start with the assistant or repeat a role.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "commands/runtime/message_row_projection.h"
#include "commands/runtime/run_control/run_control_records.h"

namespace zarvo::commands::runtime::run_control {

// The projection rules, on the thread as built now; the refusal text or none.
std::optional<std::string> check_message_delete_allowed(const DeleteMessageInput& input);

// The run of the user row that `id` names (as output item or row id).
std::optional<std::string> find_user_row_run_id(const std::vector<UiMessageRowProjection>& rows,
                                                std::string_view id);
bool row_covered_by_delete_target(const std::vector<UiMessageRowProjection>& rows, const UiMessageRowProjection& row,
                                  const BranchThreadTarget& target);

// Checks, then deletes in one transaction. Projections are the caller's.
std::expected<DeleteMessageResult, std::string> delete_message(const DeleteMessageInput& input);

}  // namespace zarvo::commands::runtime::run_control
