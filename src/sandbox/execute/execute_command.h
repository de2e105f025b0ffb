#pragma once
// The page's `sandbox_execute`: settles the policy (the request's, else the
// assistant's stored one, else the default), loads the assistant's code-mode
// catalogue and runs the execution without a cancellation token.
#include "framework/command_router.h"

namespace zarvo::sandbox {

void register_sandbox_execute_command(framework::CommandRouter& router);

}  // namespace zarvo::sandbox
