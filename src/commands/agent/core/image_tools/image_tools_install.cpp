#include "commands/agent/core/image_tools/image_tools_install.h"

#include "commands/agent/core/app_adapters/native_dispatch.h"
#include "commands/agent/core/image_tools/image_tool.h"

namespace zarvo::commands::agent::core::image_tools {

void install_image_tools(const framework::AppHandle&, HostPathFilter allowed_host_path) {
  // One rule for both: a host path named in stored content is edited or
  // handed to a child only from the data folder's attachment folders.
  set_native_tool_handler("zarvo_image_generate", [allowed_host_path](NativeToolInvocation& call) {
    return run_image_tool(call, allowed_host_path);
  });
  runtime::scheduler::set_delegatable_attachment_collector(
      [allowed = std::move(allowed_host_path)](const std::vector<runtime::store::OutputItemRecord>& items) {
        return delegatable_attachments(items, allowed);
      });
}

}  // namespace zarvo::commands::agent::core::image_tools
