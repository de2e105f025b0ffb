#pragma once
// The app commands: every routed name with its owning area and kind, and
// the permission table the page is checked against.
#include <string_view>
#include <vector>

#include "framework/acl.h"
#include "framework/command.h"

namespace zarvo::lib {

// The part of the system that answers a command.
enum class CommandArea {
  Startup,               // start-up and command dispatch
  Logging,               // logging and the developer log
  MessageEvents,         // the app database's message event store
  Conversations,         // conversations and messages
  AiCommands,            // chat, structured output, tokens, embeddings, speech
  RuntimeProjections,    // runtime thread and run projections
  RuntimeToolExecution,  // runtime tool execution
  RuntimeRunControl,     // runtime interactions and run control
  RuntimeWaits,          // runtime waits and tool-execution commands
  LinkedFolders,         // linked folders
  DocumentsAndMemories,  // documents, memories and artifacts
  Files,                 // files, directories and the file index
  ImageGeneration,       // image generation
  Sandbox,               // sandbox commands and write-back review
  AgentTools,            // the agent's tool executor
  Markdown,              // markdown rendering and the streaming renderer
  AgentClient,           // the coding-agent client
  LocalApi,              // the local HTTP API
  DesktopUtilities,      // desktop utilities
};

struct CommandRow {
  std::string_view name;
  CommandArea area;
  framework::CommandKind kind;
};

// The 234 routed commands.
const std::vector<CommandRow>& routing_table();
const std::vector<std::string_view>& granted_unrouted_commands();
const std::vector<std::string_view>& ungranted_commands();

// Defines the 242 commands and grants 236 of them to the window "main".
void install_permissions(framework::Acl& acl);

}  // namespace zarvo::lib
