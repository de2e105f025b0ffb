#pragma once
// The artifact commands of the page.
namespace zarvo::framework {
class CommandRouter;
}

namespace zarvo::commands::artifacts {

void register_artifact_commands(framework::CommandRouter& router);

}  // namespace zarvo::commands::artifacts
