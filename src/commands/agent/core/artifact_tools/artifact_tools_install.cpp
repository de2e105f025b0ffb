/*
 * Wires the artifact operations into the agent's tools. Creation gets a handler of its own in the
 * native dispatch; reading, searching, writing, row listing and source lookup are gathered in one
 * ArtifactMount, which the file tools then call for artifact paths. The mount is filled completely
 * before it is handed over, so calls see it whole.
 */
#include "commands/agent/core/artifact_tools/artifact_tools_install.h"

#include "commands/agent/core/app_adapters/native_dispatch.h"
#include "commands/agent/core/artifact_tools/artifact_create_tool.h"
#include "commands/agent/core/artifact_tools/artifact_read_search.h"
#include "commands/agent/core/artifact_tools/artifact_write_tool.h"
#include "commands/agent/core/fs_tools/artifact_mount.h"
#include "commands/agent/core/fs_tools/text_edits.h"
#include "commands/artifacts/artifact_workspace.h"

namespace zarvo::commands::agent::core::artifact_tools {

void install_artifact_tools() {
  set_native_tool_handler("zarvo_artifact_create", create_artifact_tool);
  fs_tools::ArtifactMount mount;
  mount.read = read_artifact_file_tool;
  mount.search = search_artifacts_tool;
  mount.write = [](NativeToolInvocation& call) {
    return write_artifact_file_tool(call, fs_tools::apply_text_edit_action);
  };
  mount.list_rows = [](NativeToolInvocation& call) {
    return list_artifact_rows(resolve_tool_assistant_id(call.context));
  };
  // Takes the artifact id from the caller instead of a path in the call, so access is checked here
  // for each id before its source is read.
  mount.read_source = [](NativeToolInvocation& call, const std::string& id) -> TextResult<std::string> {
    if (auto allowed = check_artifact_access(call.context, id); !allowed) return std::unexpected(allowed.error());
    if (!call.executor.app) return std::unexpected(std::string("application not available"));
    auto source = artifacts::read_artifact_source(*call.executor.app, id);
    if (!source) return std::unexpected(source.error());
    return std::move(source->text);
  };
  fs_tools::set_artifact_mount(std::move(mount));
}

}  // namespace zarvo::commands::agent::core::artifact_tools
