#pragma once
// A condensed record of what a run's configuration gives the model to work
// with (tools, model settings, sandbox, prompt shape, sub-agents), for the
// developer log. Secrets never enter it: keys are reported as presence flags
// and custom header values are masked.
#include "json/json.h"

namespace zarvo::runtime::streaming {

inline constexpr std::string_view MASKED_HEADER_VALUE = "[redacted]";

// Built from the run's configuration snapshot in its JSON form alone.
json::Json build_tool_context_debug(const json::Json& snapshot);

}  // namespace zarvo::runtime::streaming
