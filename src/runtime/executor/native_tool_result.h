#pragma once
// The result of one built-in tool call as the tool executor hands it back.
#include <string>

#include "json/json.h"

namespace zarvo::runtime::executor {

struct NativeToolResult {
  std::string call_id;
  std::string tool_name;
  json::Json output;
  bool is_error = false;
};

// A failed call: "Error: {message}" as text content and a structured
// {"ok": false, "action", "error", "code": "TOOL_ERROR"}.
NativeToolResult tool_error_result(std::string call_id, std::string tool_name, const std::string& message);

}  // namespace zarvo::runtime::executor
