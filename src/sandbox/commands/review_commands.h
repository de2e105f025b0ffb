#pragma once
#include "framework/command_router.h"

namespace zarvo::sandbox {

// The page's write-back review (apply, reject, review content) and code-mode
// catalogue commands (build, search, get tools).
void register_sandbox_review_commands(framework::CommandRouter& router);

}  // namespace zarvo::sandbox
