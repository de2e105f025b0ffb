#pragma once
// The app commands of starting interactions and of the runtime scheduler.
#include "framework/command_router.h"

namespace zarvo::runtime::scheduler {

void register_runtime_scheduler_commands(framework::CommandRouter& router);

}  // namespace zarvo::runtime::scheduler
