#pragma once
// Installs the image tool and the attachment collector of delegation.
#include "commands/agent/core/image_tools/edit_references.h"

namespace zarvo::framework {
class AppHandle;
}

namespace zarvo::commands::agent::core::image_tools {

void install_image_tools(const framework::AppHandle& app, HostPathFilter allowed_host_path);

}  // namespace zarvo::commands::agent::core::image_tools
