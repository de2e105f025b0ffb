#pragma once
// The page's commands over the run-time tool registries: trusting a tool,
// forgetting what tool search loaded, and answering a tool search.
#include "framework/command_router.h"

namespace zarvo::commands::agent::mod {

void register_agent_tool_commands(framework::CommandRouter& router);

}  // namespace zarvo::commands::agent::mod
