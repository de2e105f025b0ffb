#pragma once
// What the page and the model read of a finished execution: the printed
// texts with the execution directory's path hidden, a one-paragraph message,
// and the structured tool result.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "sandbox/execute/layout.h"
#include "sandbox/execute/execution_records.h"

namespace zarvo::sandbox {

std::string redact_sandbox_root(const SandboxExecutionLayout& layout, std::string_view text);

std::optional<std::string> first_non_empty_line(std::string_view text);
std::optional<std::string> extract_json_message(std::string_view text);
std::optional<std::string> extract_error_line(std::string_view text);

// `ok` is whether the code itself ran to a clean end; pending and failed
// write-backs are counted after what it said.
std::string compose_sandbox_result_message(bool ok, bool timed_out, bool cancelled, std::string_view stdout_text,
                                           std::string_view stderr_text, bool stdout_truncated,
                                           bool stderr_truncated, const std::vector<SandboxOutputFile>& outputs,
                                           const std::vector<SandboxWriteBackRequestSummary>& write_backs);

json::Json compact_tool_result_value(const json::Json& result);
json::Json build_sandbox_tool_result(const SandboxExecuteResult& result);

}  // namespace zarvo::sandbox
