#include "commands/agent/core/image_tools/image_tools_install.h"

#include "commands/agent/core/app_adapters/native_dispatch.h"
#include "commands/agent/core/image_tools/image_tool.h"

namespace zarvo::commands::agent::core::image_tools {

void install_image_tools(const framework::AppHandle&, HostPathFilter allowed_host_path) {
  set_native_tool_handler("zarvo_image_generate", run_image_tool);
  runtime::scheduler::set_delegatable_attachment_collector(
      [allowed = std::move(allowed_host_path)](const std::vector<runtime::store::OutputItemRecord>& items) {
        return delegatable_attachments(items, allowed);
      });
}

}  // namespace zarvo::commands::agent::core::image_tools
