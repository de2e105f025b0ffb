#pragma once
// `resolve_python_execution`: the page's answer to a "python-execution-request".
#include "framework/command_router.h"

namespace zarvo::commands::agent::python {

void register_python_commands(framework::CommandRouter& router);

}  // namespace zarvo::commands::agent::python
