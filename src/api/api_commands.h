#pragma once
// The page's six commands for the local HTTP API's settings and server.
namespace zarvo::framework {
class CommandRouter;
}

namespace zarvo::api {

void register_api_server_commands(framework::CommandRouter& router);

}  // namespace zarvo::api
