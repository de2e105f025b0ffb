#pragma once
#include "framework/command_router.h"

namespace zarvo::commands::ai {

// The AI commands: chat completion, structured output, embeddings, speech and
// token counts.
void register_ai_commands(framework::CommandRouter& router);

}  // namespace zarvo::commands::ai
