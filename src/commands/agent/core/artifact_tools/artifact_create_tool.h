#pragma once
// zarvo_artifact_create: a new HTML page, SVG picture or markdown document
// saved in the artifact workspace, its row stored and the page told.
#include "commands/agent/core/app_adapters/native_dispatch.h"

namespace zarvo::commands::agent::core::artifact_tools {

NativeToolResult create_artifact_tool(NativeToolInvocation& call);

}  // namespace zarvo::commands::agent::core::artifact_tools
