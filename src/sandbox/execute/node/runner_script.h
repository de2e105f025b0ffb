#pragma once
// "main.mjs" of a JavaScript execution: the bridge harness, one frozen object
// per namespace of loaded bindings (MCP tools and host-served skill functions
// call through the bridge; skill scripts run in place and report themselves),
// then the model's script body inside an async function whose value is
// printed once every bridge call has been answered.
#include <string>
#include <vector>

#include "commands/ai/code_mode_records.h"

namespace zarvo::sandbox {

std::string build_main_mjs(const std::vector<commands::ai::McpCodeModeServerBinding>& servers,
                           const std::string& code);

}  // namespace zarvo::sandbox
