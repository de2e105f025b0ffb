#pragma once
// The commands that drive the scheduler's lease machinery and cancel runs:
// each reads its record under "input" and hands it to the scheduler.
#include "framework/command_router.h"

namespace zarvo::commands::runtime::run_control {

void register_scheduler_control_commands(framework::CommandRouter& router);

}  // namespace zarvo::commands::runtime::run_control
