/*
 * Compares a reviewed file change with the tool call it came from. Both inputs are reduced to an
 * operation, the call's name taking precedence on the original side only, and the first mismatch
 * is returned as text.
 */
#include "runtime/scheduler/file_change_checks.h"

#include "json/members.h"

namespace zarvo::runtime::scheduler {

std::string file_change_operation_of(std::string_view stored_name, const json::Json& input) {
  if (stored_name == "zarvo_fs_patch") return "update";
  if (stored_name == "zarvo_fs_create") return "create";
  if (stored_name == "zarvo_fs_delete") return "delete";
  // Any string is passed through unchanged, so the result is not limited to the three known
  // operations.
  if (const auto* operation = json::find_string(input, "operation")) return *operation;
  return "update";
}

std::expected<void, std::string> check_reviewed_file_change(std::string_view stored_name, const json::Json& original,
                                                            const json::Json& reviewed) {
  auto fail = [](const char* text) -> std::expected<void, std::string> { return std::unexpected(std::string(text)); };
  const auto* original_path = json::find_string(original, "path");
  const auto* reviewed_path = json::find_string(reviewed, "path");
  // Paths are compared byte for byte, without normalisation, and an empty or missing original path
  // fails too.
  if (!original_path || original_path->empty() || !reviewed_path || *original_path != *reviewed_path) {
    return fail("reviewed file input path does not match original tool input");
  }
  const auto original_operation = file_change_operation_of(stored_name, original);
  // The review is the page's own input: only its "operation" speaks for it.
  const auto reviewed_operation = file_change_operation_of("", reviewed);
  if (original_operation != "delete" && reviewed_operation == "delete") {
    return fail("non-delete reviews cannot be converted to deletes by approval payload");
  }
  // A review without an "operation" counts as "update", so approving a delete requires it to say
  // "delete" explicitly.
  if (original_operation == "delete" && reviewed_operation != "delete") {
    return fail("delete reviews cannot be converted to updates by approval payload");
  }
  return {};
}

}  // namespace zarvo::runtime::scheduler
