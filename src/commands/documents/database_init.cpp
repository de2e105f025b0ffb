#include "commands/documents/database_init.h"

#include <exception>

#include "database/app_database.h"
#include "framework/app_handle.h"
#include "framework/async_runtime.h"

namespace zarvo::commands::documents {

std::expected<void, std::string> init_memories_database(framework::AppHandle& app) {
  auto task = app.runtime().spawn_blocking([&app]() -> std::expected<void, std::string> {
    return database::initialize_app_database(app);
  });
  try {
    return task.get();
  } catch (const std::exception& ex) {
    return std::unexpected(std::string("task failed: ") + ex.what());
  }
}

std::expected<void, std::string> init_documents_database(framework::AppHandle&) { return {}; }

}  // namespace zarvo::commands::documents
