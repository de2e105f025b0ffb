#pragma once
// The user may edit a file change before approving it. The approval then
// carries the reviewed tool input, which runs in place of what the model
// wrote, but only after it is checked against the wait, the tool execution
// and the original input: a review can refresh a change, never turn it into
// a different one (another file, a delete, an unguarded overwrite).
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "runtime/executor/resume_context.h"
#include "runtime/store/tool_executions.h"

namespace zarvo::runtime::executor {

inline constexpr std::string_view FILE_CHANGE_REVIEW_APPROVAL = "file_change_review";

// None when the resolution carries no file change review (the tool runs with
// `current_input`); else the input to run, or the text of the first failed
// check. `tool_name` is the stored name after the legacy-name mapping.
std::expected<std::optional<json::Json>, std::string> apply_file_change_review(
    const ResumeWaitContext& context, const store::ToolExecutionRecord& execution, const json::Json& current_input,
    std::string_view tool_name);

// What a review made in `mode` lets run; `current_operation` is "create",
// "update", "delete" or the input's own operation text.
std::expected<json::Json, std::string> apply_file_change_review_mode(std::string_view mode,
                                                                     const json::Json& current_input,
                                                                     const json::Json& reviewed_input,
                                                                     std::string_view current_operation);

}  // namespace zarvo::runtime::executor
