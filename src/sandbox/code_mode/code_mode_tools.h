#pragma once
// The model's code-mode tools `zarvo_node_sandbox_search_tools` and
// `zarvo_node_sandbox_get_tools`, installed on the built-in tool dispatch.
namespace zarvo::sandbox {

void install_code_mode_tool_handlers();

}  // namespace zarvo::sandbox
