#pragma once
// Start-up of the stores behind the documents and memories commands.
#include <expected>
#include <string>

namespace zarvo::framework {
class AppHandle;
}

namespace zarvo::commands::documents {

// Opens and migrates the application database (on the blocking pool) and waits.
std::expected<void, std::string> init_memories_database(framework::AppHandle& app);
// Checks the documents tables of the application database (on the blocking pool).
std::expected<void, std::string> init_documents_database(framework::AppHandle& app);

}  // namespace zarvo::commands::documents
