#pragma once
// The record a tool call answers with, built from the server's result or from
// the failure of the call.
#include <optional>
#include <string>

#include "json/json.h"
#include "mcp/mcp_error.h"

namespace zarvo::mcp {

// The failure's code: "timeout", "cancelled", "network_error", ... and the
// text shown for it.
struct ToolFailure {
  std::string code;
  std::string message;  // the technical text
  json::Json error_report;  // the McpError's JSON form, or null
};

// The content blocks one tool result carries on; past them the rest are left
// out and a text block says how many.
inline constexpr std::size_t kMaxToolResultBlocks = 1000;
// Cuts the "content" of a server's result to `kMaxToolResultBlocks` blocks,
// the last of them the note of what was left out.
void bound_tool_result_content(json::Json& result);

json::Json mcp_tool_success_result(const std::string& tool_name, const std::string& server_id, const std::string& call_id,
                                   const json::Json& result, const std::optional<json::Json>& tool_meta);
json::Json mcp_tool_reported_error_result(const std::string& tool_name, const std::string& server_id,
                                          const std::string& call_id, const json::Json& result,
                                          const std::optional<json::Json>& meta);
json::Json mcp_tool_error_result(const std::string& tool_name, const std::string& server_id, const std::string& call_id,
                                 const ToolFailure& failure);
// The texts of the text items of a tool-reported error, or none.
std::optional<std::string> tool_result_error_text(const json::Json& result);
// The error flag of a result: its "isError" when present (true only as the
// boolean true), else its "is_error" by the same rule, else false.
bool tool_result_is_error(const json::Json& result);
// What a failed result says: its text items; else, for a call that failed
// before the tool answered (a lost server), the failure's technical text;
// else "Tool reported an error".
std::string tool_result_failure_text(const json::Json& result);
// The tool's meta with the result's merged over it (objects key by key).
std::optional<json::Json> tool_result_meta(const std::optional<json::Json>& tool_meta,
                                           const std::optional<json::Json>& result_meta);
// The failure code of a tool call that failed with an error of `kind`.
std::string tool_failure_code(McpErrorKind kind);
std::string tool_failure_user_message(const std::string& code, const std::string& tool_name, const std::string& message);

}  // namespace zarvo::mcp
