#pragma once
#include "framework/command_router.h"

namespace zarvo::commands::conversations {

// The app commands of conversations and messages.
void register_conversations_commands(framework::CommandRouter& router);

}  // namespace zarvo::commands::conversations
