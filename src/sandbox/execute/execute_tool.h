#pragma once
// The agent's sandbox tools, "execute" (zarvo_node_sandbox_execute, a
// script) and "zarvo_bash" (a shell script), on the same execution run as
// the page's command, with the agent run's cancellation.
#include "commands/agent/core/app_adapters/tool_call_records.h"
#include "framework/app_handle.h"

namespace zarvo::sandbox {

void install_sandbox_execute_tool_handlers(const framework::AppHandle& app);

// Whether the run asks the user before a sandbox call runs: only when one of
// its loaded bindings is not executable. Arguments the call cannot read,
// bindings the run's catalogue does not know (or cannot tell apart) and
// bindings no earlier get-tools call loaded need no approval: the call is
// refused for them at once. Decided on the catalogue the call itself will use.
bool sandbox_call_needs_approval(const commands::agent::core::AppToolExecutor& executor,
                                 const commands::agent::core::ToolCallContext& context, const json::Json& arguments);

}  // namespace zarvo::sandbox
