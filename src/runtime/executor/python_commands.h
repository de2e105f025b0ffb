#pragma once
// The page's answer to a Python run it was asked to execute.
#include <expected>
#include <string>

#include "framework/command_router.h"
#include "runtime/executor/python_records.h"

namespace zarvo::runtime::executor {

// Hands the result to the request that waits under its execution id.
std::expected<void, std::string> resolve_python_execution(PythonExecutionResultArgs args);

void register_python_execution_commands(framework::CommandRouter& router);

}  // namespace zarvo::runtime::executor
