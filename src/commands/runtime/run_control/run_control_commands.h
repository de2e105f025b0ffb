#pragma once
// The run-control commands the page calls: completed turns, editing and
// deleting messages, branching threads and listing thread context items.
#include "framework/command_router.h"

namespace zarvo::commands::runtime::run_control {

void register_run_control_commands(framework::CommandRouter& router);

}  // namespace zarvo::commands::runtime::run_control
