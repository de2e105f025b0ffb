#pragma once
#include "framework/command_router.h"

namespace zarvo::lib {

// quit, is_dev and encode_base64.
void register_small_commands(framework::CommandRouter& router);

}  // namespace zarvo::lib
