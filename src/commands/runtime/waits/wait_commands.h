#pragma once
// The app commands of waits and tool executions.
#include "framework/command_router.h"

namespace zarvo::commands::runtime::waits {

void register_wait_commands(framework::CommandRouter& router);

}  // namespace zarvo::commands::runtime::waits
