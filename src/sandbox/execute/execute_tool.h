#pragma once
// The agent's sandbox tools, "execute" (zarvo_node_sandbox_execute, a
// script) and "zarvo_bash" (a shell script), on the same execution run as
// the page's command, with the agent run's cancellation.
#include "framework/app_handle.h"

namespace zarvo::sandbox {

void install_sandbox_execute_tool_handlers(const framework::AppHandle& app);

}  // namespace zarvo::sandbox
