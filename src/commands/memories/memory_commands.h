#pragma once
// The memory commands of the page: store, text and vector search, import.
namespace zarvo::framework {
class CommandRouter;
}

namespace zarvo::commands::memories {

void register_memory_commands(framework::CommandRouter& router);

}  // namespace zarvo::commands::memories
