#pragma once
#include "framework/command_router.h"

namespace zarvo::commands::linked_folders {

// The app commands of linked folders and the agent-path file tools.
void register_linked_folder_commands(framework::CommandRouter& router);

}  // namespace zarvo::commands::linked_folders
