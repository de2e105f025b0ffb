#pragma once
// The app commands of context compression and prompt inspection.
#include "framework/command_router.h"

namespace zarvo::commands::runtime::compression {

void register_compression_commands(framework::CommandRouter& router);

}  // namespace zarvo::commands::runtime::compression
