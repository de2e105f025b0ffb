#include "lib/command_registration.h"

#include <fmt/format.h>

#include "lib/command_table.h"
#include "lib/small_commands.h"

namespace zarvo::lib {

void register_app_commands(framework::Application& app) {
  install_permissions(app.acl());
  auto& router = app.router();
  for (const auto& row : routing_table()) {
    router.route(row.name, row.kind, [name = std::string(row.name)](framework::Invocation&) {
      return framework::fail(fmt::format("Command {} is not available yet", name));
    });
  }
  register_small_commands(router);
}

}  // namespace zarvo::lib
