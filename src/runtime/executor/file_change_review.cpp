/*
 * Decides which input a file tool runs with after the user has reviewed its change.
 * apply_file_change_review first finds out whether the wait's resolution holds such a review, then
 * ties it to the wait, the tool execution and a file-writing tool, and has the scheduler compare
 * the two inputs. Only then does apply_file_change_review_mode choose between the original input,
 * the reviewed one and the original with a base hash added. Failed checks come back as text, and
 * neither input is modified in place.
 */
#include "runtime/executor/file_change_review.h"

#include <fmt/format.h>

#include "json/members.h"
#include "runtime/scheduler/file_change_checks.h"
#include "util/text.h"

namespace zarvo::runtime::executor {

namespace {

using json::Json;
using Result = std::expected<Json, std::string>;

constexpr std::string_view TOOL_INTERACTION_PREFIX = "tool_interaction:";

// An empty text counts as missing, so callers test a single null pointer for both cases.
const std::string* non_empty_text(const Json& object, std::string_view key) {
  const auto* text = json::find_string(object, key);
  return text && !text->empty() ? text : nullptr;
}

// The hash of the file the change was made against: "expectedHash", else
// "checksum", whichever is a non-empty text first.
std::optional<std::string> base_hash_guard(const Json& input) {
  if (const auto* hash = non_empty_text(input, "expectedHash")) return *hash;
  if (const auto* checksum = non_empty_text(input, "checksum")) return *checksum;
  return std::nullopt;
}

// The write tool is recognised by its mapped name, so a stored legacy name that maps to it is
// accepted too; patch, create and delete are recognised by the stored name alone.
bool is_file_writing_tool(std::string_view tool_name, std::string_view stored_name) {
  return tool_name == "zarvo_fs_write" || stored_name == "zarvo_fs_patch" || stored_name == "zarvo_fs_create" ||
         stored_name == "zarvo_fs_delete";
}

// A text of nothing but whitespace counts as missing, since it could not pin down a line.
bool has_trimmed_text(const Json& input, std::string_view key) {
  const auto* text = json::find_string(input, key);
  return text && !util::trim_unicode(*text).empty();
}

Result fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Accepts a review that moves the same edit to a new place or file state. For example, lines
// "10-12" with hash "a" may become lines "14-16" with hash "b", as long as lineMatch and the
// remaining members are equal.
Result rebased_no_edits(const Json& current, const Json& reviewed, std::string_view current_operation) {
  if (current_operation != "update") return fail("only existing line-targeted updates can be rebased");
  const auto* current_lines = non_empty_text(current, "lines");
  if (!current_lines) return fail("rebased file reviews require original line targeting");
  const auto* reviewed_lines = non_empty_text(reviewed, "lines");
  if (!reviewed_lines) return fail("rebased file reviews require reviewed line targeting");
  if (!has_trimmed_text(current, "lineMatch")) return fail("rebased file reviews require an exact original lineMatch");
  if (!has_trimmed_text(reviewed, "lineMatch")) return fail("rebased file reviews require an exact reviewed lineMatch");
  // Compared untrimmed: trimming decides only whether a text is present, so a difference in
  // trailing spaces is already a change.
  if (*json::find_string(current, "lineMatch") != *json::find_string(reviewed, "lineMatch")) {
    return fail("rebased file reviews cannot change lineMatch");
  }
  const auto reviewed_guard = base_hash_guard(reviewed);
  // One refreshed value is enough: the same lines with a new hash pass, and so do new lines with
  // the same hash.
  if (*current_lines == *reviewed_lines && base_hash_guard(current) == reviewed_guard) {
    return fail("rebased file review did not refresh its target or base hash");
  }
  // Dropping the original's hash counts as a difference above, so a reviewed input without a hash
  // gets this far and is stopped here.
  if (!reviewed_guard) return fail("rebased file reviews require a refreshed base hash");
  if (!current.is_object() || !reviewed.is_object()) return fail("rebased file write input must be an object");
  // Works on copies. What is left after removing these members, the content included, must be
  // equal on both sides.
  auto stripped = [](Json input) {
    for (const char* key : {"lines", "expectedHash", "checksum", "operation"}) input.erase(key);
    return input;
  };
  if (stripped(current) != stripped(reviewed)) {
    return fail("rebased file reviews may only refresh the exact line range and base hash");
  }
  return reviewed;
}

}  // namespace

std::expected<json::Json, std::string> apply_file_change_review_mode(std::string_view mode,
                                                                     const json::Json& current_input,
                                                                     const json::Json& reviewed_input,
                                                                     std::string_view current_operation) {
  // In these modes the user changed the text or picked parts of it, so the reviewed input replaces
  // the original as a whole.
  if (mode == "mixed" || mode == "manual_edit" || mode == "line_selection") {
    // A full-file update must say which file state it overwrites.
    if (current_operation == "update" && (!json::find_string(reviewed_input, "content") || !base_hash_guard(reviewed_input))) {
      return fail("reviewed full-file updates require content and a base hash guard");
    }
    return reviewed_input;
  }
  if (mode == "rebased_no_edits") return rebased_no_edits(current_input, reviewed_input, current_operation);
  // The user accepted the change as it was, so the original input runs and at most a base hash is
  // taken over from the review.
  if (mode == "all_selected_no_edits") {
    Json result = current_input;
    if ((current_operation == "update" || current_operation == "delete") && !base_hash_guard(current_input)) {
      if (auto guard = base_hash_guard(reviewed_input)) {
        if (!current_input.is_object()) return fail("original file write input must be an object");
        // The hash is stored as expectedHash whichever member it came from: a reviewed checksum
        // "abc" becomes expectedHash "abc". An original that already has either member keeps its
        // own.
        result["expectedHash"] = *guard;
      }
    }
    return result;
  }
  return std::unexpected(fmt::format("unsupported file change review mode '{}'", mode));
}

std::expected<std::optional<json::Json>, std::string> apply_file_change_review(
    const ResumeWaitContext& context, const store::ToolExecutionRecord& execution, const json::Json& current_input,
    std::string_view tool_name) {
  using Out = std::expected<std::optional<Json>, std::string>;
  auto failed = [](std::string text) -> Out { return std::unexpected(std::move(text)); };
  // Until the approval type has matched, anything unexpected means "no review here" and gives an
  // empty result. After that point each mismatch is an error, so a broken review does not fall
  // back to the original input.
  if (!context.resolution || !context.resolution->is_object()) return std::optional<Json>();
  auto payload_it = context.resolution->find("payload");
  if (payload_it == context.resolution->end() || !payload_it->is_object()) return std::optional<Json>();
  const Json& review = *payload_it;
  const auto* approval_type = json::find_string(review, "approvalType");
  if (!approval_type || *approval_type != FILE_CHANGE_REVIEW_APPROVAL) return std::optional<Json>();

  const auto* wait_id = json::find_string(review, "waitId");
  if (!wait_id) return failed("file change review approval is missing waitId");
  if (*wait_id != context.wait_id) return failed("file change review approval does not match this wait");
  const auto* tool_call_id = json::find_string(review, "toolCallId");
  if (!tool_call_id) return failed("file change review approval is missing toolCallId");
  std::string_view call = *tool_call_id;
  // The id may come with or without the prefix: "tool_interaction:call_7" is compared as "call_7",
  // against the execution's own id and then its call id, if it has one.
  if (call.starts_with(TOOL_INTERACTION_PREFIX)) call.remove_prefix(TOOL_INTERACTION_PREFIX.size());
  if (call != execution.id && !(execution.call_id && call == *execution.call_id)) {
    return failed("file change review approval does not match this tool execution");
  }
  if (!is_file_writing_tool(tool_name, execution.tool_name)) {
    return failed(fmt::format("reviewed file input supplied for non-file tool {}", execution.tool_name));
  }
  auto reviewed_it = review.find("reviewedInput");
  if (reviewed_it == review.end()) return failed("file change review approval is missing reviewedInput");
  if (!reviewed_it->is_object()) return failed("file change review reviewedInput must be an object");
  const Json& reviewed = *reviewed_it;

  // Runs before the mode is looked at, so no mode can skip the comparison with the original input.
  if (auto checked = scheduler::check_reviewed_file_change(execution.tool_name, current_input, reviewed); !checked) {
    return failed(checked.error());
  }
  // Taken from the original input, so a review cannot choose the rules it is judged by through an
  // operation of its own.
  const auto current_operation = scheduler::file_change_operation_of(execution.tool_name, current_input);
  const auto* mode = json::find_string(review, "mode");
  if (!mode) return failed("file change review approval is missing mode");
  auto input = apply_file_change_review_mode(*mode, current_input, reviewed, current_operation);
  if (!input) return std::unexpected(input.error());
  return std::optional<Json>(std::move(*input));
}

}  // namespace zarvo::runtime::executor
