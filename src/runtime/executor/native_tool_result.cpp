/*
 * Builds the result of a failed built-in tool call: the message goes out once as readable text and
 * once as structured fields, with the error flag set.
 */
#include "runtime/executor/native_tool_result.h"

namespace zarvo::runtime::executor {

NativeToolResult tool_error_result(std::string call_id, std::string tool_name, const std::string& message) {
  json::Json output = {
      {"content", json::Json::array({{{"type", "text"}, {"text", "Error: " + message}}})},
      {"structuredContent", {{"ok", false}, {"action", tool_name}, {"error", message}, {"code", "TOOL_ERROR"}}},
  };
  // The name is moved only here because the structured part above still copies it into "action".
  return NativeToolResult{std::move(call_id), std::move(tool_name), std::move(output), true};
}

}  // namespace zarvo::runtime::executor
