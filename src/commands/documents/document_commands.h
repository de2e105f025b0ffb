#pragma once
// The document library's and the folders' commands.
namespace zarvo::framework {
class CommandRouter;
}

namespace zarvo::commands::documents {

void register_document_commands(framework::CommandRouter& router);

}  // namespace zarvo::commands::documents
