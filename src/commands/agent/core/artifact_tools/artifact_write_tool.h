#pragma once
// zarvo_fs_write below "artifacts/": replaces a saved artifact's source (whole
// or through an edit action) or soft-deletes it, both guarded by the content
// hash the model read and previewable with a dry run. Never creates one.
#include <functional>
#include <string>
#include <string_view>

#include "commands/agent/core/app_adapters/native_dispatch.h"
#include "commands/agent/core/artifact_tools/artifact_access.h"

namespace zarvo::commands::agent::core::artifact_tools {

// The new source for one call: the current text, the call's arguments and
// its operation in; the text or the message for the model out.
using ArtifactTextEdit =
    std::function<TextResult<std::string>(std::string_view source, const json::Json& args, std::string_view operation)>;

NativeToolResult write_artifact_file_tool(NativeToolInvocation& call, const ArtifactTextEdit& edit);

}  // namespace zarvo::commands::agent::core::artifact_tools
