/*
 * Ties the application's command names to the code that answers them. The one function here fills
 * the permission table first, then gives every row of the routing table a placeholder answer, and
 * last lets each built area put its own handlers on the same router. The order matters: the
 * placeholders go in before the real handlers, so that at the end a row has a real handler where
 * an area supplied one and a refusal elsewhere.
 */
#include "lib/command_registration.h"

#include <fmt/format.h>

#include "api/api_commands.h"
#include "dev_logger/logging_commands.h"
#include "commands/agent_sdk/agent_sdk_commands.h"
#include "commands/ai/ai_commands.h"
#include "commands/audio/audio_commands.h"
#include "commands/companion/companion_commands.h"
#include "commands/remote/remote_proxy.h"
#include "commands/utils/settings_export.h"
#include "commands/artifacts/artifact_commands.h"
#include "commands/conversations/conversation_commands.h"
#include "commands/documents/document_commands.h"
#include "commands/memories/memory_commands.h"
#include "commands/files/file_commands.h"
#include "commands/image_generation/generate_image.h"
#include "commands/linked_folders/linked_folder_commands.h"
#include "commands/runtime/projection/projection_commands.h"
#include "commands/runtime/run_control/run_control_commands.h"
#include "commands/renderer/renderer_commands.h"
#include "lib/command_table.h"
#include "lib/small_commands.h"
#include "runtime/scheduler/scheduler_commands.h"
#include "sandbox/commands/review_commands.h"
#include "sandbox/execute/execute_command.h"
#include "storage/message_event_commands.h"
#include "commands/runtime/waits/wait_commands.h"
#include "commands/runtime/compression/compression_commands.h"
#include "commands/agent/mod/agent_tool_commands.h"
#include "commands/agent/python/python_commands.h"

namespace zarvo::lib {

void register_app_commands(framework::Application& app) {
  install_permissions(app.acl());
  auto& router = app.router();
  // The handler keeps its own std::string copy of the name, because the row holds only a view and
  // the lambda lives on in the router. A row named "foo" that no area takes over fails with
  // "Command foo is not available yet".
  for (const auto& row : routing_table()) {
    router.route(row.name, row.kind, [name = std::string(row.name)](framework::Invocation&) {
      return framework::fail(fmt::format("Command {} is not available yet", name));
    });
  }
  // From here on the areas replace placeholders by command name. The call for a new area belongs
  // below the loop as well: above it, its handlers would be set before their rows are routed.
  register_small_commands(router);
  commands::conversations::register_conversations_commands(router);
  commands::runtime::projection::register_projection_commands(router);
  commands::ai::register_ai_commands(router);
  commands::linked_folders::register_linked_folder_commands(router);
  commands::files::register_file_commands(router);
  dev_logger::register_logging_commands(router);
  storage::register_message_event_commands(router);
  commands::renderer::register_renderer_commands(router);
  commands::memories::register_memory_commands(router);
  commands::documents::register_document_commands(router);
  commands::artifacts::register_artifact_commands(router);
  runtime::scheduler::register_runtime_scheduler_commands(router);
  commands::runtime::run_control::register_run_control_commands(router);
  commands::runtime::waits::register_wait_commands(router);
  image_generation::register_image_generation_commands(router);
  commands::runtime::compression::register_compression_commands(router);
  commands::agent::python::register_python_commands(router);
  commands::agent::mod::register_agent_tool_commands(router);
  api::register_api_server_commands(router);
  commands::agent_sdk::register_agent_sdk_commands(router);
  commands::audio::register_audio_commands(router);
  commands::companion::register_companion_commands(router);
  commands::remote::register_remote_commands(router);
  commands::utils::register_utils_commands(router);
  sandbox::register_sandbox_review_commands(router);
  sandbox::register_sandbox_execute_command(router);
}

}  // namespace zarvo::lib
