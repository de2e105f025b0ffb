#pragma once
// The agent's file-system tools: zarvo_fs_read, zarvo_fs_search and
// zarvo_fs_write over linked folders and the built-in mounts uploads/,
// artifacts/ and docs/. Every failure is a result with its error flag set.
#include "commands/agent/core/app_adapters/native_dispatch.h"

namespace zarvo::commands::agent::core::fs_tools {

NativeToolResult run_fs_read_tool(NativeToolInvocation& call);
NativeToolResult run_fs_search_tool(NativeToolInvocation& call);
NativeToolResult run_fs_write_tool(NativeToolInvocation& call);

// Installs the three handlers in the built-in dispatch.
void install_fs_tools();

}  // namespace zarvo::commands::agent::core::fs_tools
