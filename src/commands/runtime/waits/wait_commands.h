#pragma once
// The app commands of waits and tool executions.
#include "framework/command_router.h"
#include "runtime/scheduler/wait_operations.h"

namespace zarvo::commands::runtime::waits {

void register_wait_commands(framework::CommandRouter& router);

// The page's projection channels of `app` as a sink for the wait operations.
::zarvo::runtime::scheduler::ProjectionSink app_projection_sink(framework::AppHandle& app);

}  // namespace zarvo::commands::runtime::waits
