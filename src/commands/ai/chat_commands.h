#pragma once
// The provider-backed commands: chat completion and structured output.
#include "framework/command.h"

namespace zarvo::commands::ai {

framework::CommandResult chat_completion_command(framework::Invocation& call);
framework::CommandResult generate_structured_output_command(framework::Invocation& call);

}  // namespace zarvo::commands::ai
