#pragma once
// The handlers of the "mcp" plugin's commands for OAuth, secrets, runtimes
// and bundles: read the arguments, call the operation, answer.
#include "framework/command_router.h"

namespace zarvo::mcp {

void register_oauth_and_secret_commands(framework::CommandRouter& commands);
void register_runtime_commands(framework::CommandRouter& commands);
void register_bundle_commands(framework::CommandRouter& commands);

}  // namespace zarvo::mcp
