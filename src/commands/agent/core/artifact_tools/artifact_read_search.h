#pragma once
// The "artifacts" mount of the agent's file tools for reads and searches:
// numbered lines of one artifact's source, and the list, find and content
// search over the artifacts the calling assistant may see.
#include "commands/agent/core/app_adapters/native_dispatch.h"

namespace zarvo::commands::agent::core::artifact_tools {

// zarvo_fs_read of "artifacts/<id>/..." with optional `lines`.
NativeToolResult read_artifact_file_tool(NativeToolInvocation& call);

// zarvo_fs_search below "artifacts/": `mode` "list" (default), "find" or
// "content".
NativeToolResult search_artifacts_tool(NativeToolInvocation& call);

}  // namespace zarvo::commands::agent::core::artifact_tools
