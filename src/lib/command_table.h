#pragma once
// The app commands: every routed name with its owning subsystem and kind, and
// the permission table the page is checked against.
#include <string_view>
#include <vector>

#include "framework/acl.h"
#include "framework/command.h"

namespace zarvo::lib {

struct CommandRow {
  std::string_view name;
  int subsystem;
  framework::CommandKind kind;
};

// The 234 routed commands.
const std::vector<CommandRow>& routing_table();
const std::vector<std::string_view>& granted_unrouted_commands();
const std::vector<std::string_view>& ungranted_commands();

// Defines the 242 commands and grants 236 of them to the window "main".
void install_permissions(framework::Acl& acl);

}  // namespace zarvo::lib
