#pragma once
// Installs the artifact tools in the built-in tool dispatch.
namespace zarvo::commands::agent::core::artifact_tools {

void install_artifact_tools();

}  // namespace zarvo::commands::agent::core::artifact_tools
