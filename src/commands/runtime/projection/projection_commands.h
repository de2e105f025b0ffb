#pragma once
// The app commands that read, page, search, follow and manage threads and
// their projections.
#include "framework/command_router.h"

namespace zarvo::commands::runtime::projection {

void register_projection_commands(framework::CommandRouter& router);

}  // namespace zarvo::commands::runtime::projection
