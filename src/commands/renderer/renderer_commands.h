#pragma once
#include "framework/command_router.h"

namespace zarvo::commands::renderer {

// The markdown commands: token streams, one-shot rendering, HTML to markdown
// and stream sessions with snapshots.
void register_renderer_commands(framework::CommandRouter& router);

}  // namespace zarvo::commands::renderer
