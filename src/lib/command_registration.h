#pragma once
#include "framework/application.h"

namespace zarvo::lib {

// The permission table, every routing row, and the handlers of the areas that
// are built. A row whose area is not built answers "Command {} is not
// available yet".
void register_app_commands(framework::Application& app);

}  // namespace zarvo::lib
