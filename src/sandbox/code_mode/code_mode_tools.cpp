#include "sandbox/code_mode/code_mode_tools.h"

#include <fmt/format.h>

#include "commands/agent/core/app_adapters/native_dispatch.h"
#include "json/record_value.h"
#include "sandbox/code_mode/code_mode_catalog.h"
#include "sandbox/code_mode/code_mode_loading.h"
#include "sandbox/code_mode/code_mode_search.h"

namespace zarvo::sandbox {

namespace {

namespace ai = commands::ai;
namespace core = commands::agent::core;

// A code-mode tool: its input read, the run's catalogue resolved, the answer.
// The input's assistantId is replaced by the run's assistant: a call names
// bindings, never whose catalogue it reads.
template <class Input, class Run>
core::NativeToolResult code_mode_call(core::NativeToolInvocation& call, std::string_view label, Run run) {
  auto input = json::read<Input>(call.arguments);
  if (!input) {
    return core::tool_error_result(call.call_id, call.tool_name, fmt::format("Invalid {} input: {}", label, input.error()));
  }
  input->assistant_id = call.context.assistant_id;
  auto catalog = resolve_code_mode_catalog(call.executor, call.context);
  if (!catalog) return core::tool_error_result(call.call_id, call.tool_name, catalog.error());
  return {call.call_id, call.tool_name, json::record_value(run(*catalog, *input)), false};
}

}  // namespace

void install_code_mode_tool_handlers() {
  core::set_native_tool_handler("search_tools", [](core::NativeToolInvocation& call) {
    return code_mode_call<ai::McpCodeModeSearchInput>(call, "search_tools", &search_code_mode_bindings);
  });
  core::set_native_tool_handler("get_tools", [](core::NativeToolInvocation& call) {
    return code_mode_call<ai::McpCodeModeGetToolsInput>(call, "get_tools", &run_sandbox_get_tools_tool);
  });
}

}  // namespace zarvo::sandbox
