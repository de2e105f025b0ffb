#pragma once
#include "framework/command_router.h"

namespace zarvo::commands::files {

// Uploads, attachments and text extraction.
void register_file_commands(framework::CommandRouter& router);

}  // namespace zarvo::commands::files
