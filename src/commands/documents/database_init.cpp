#include "commands/documents/database_init.h"

#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "database/app_database.h"
#include "database/sqlite_connection.h"
#include "framework/app_handle.h"
#include "framework/async_runtime.h"
#include "runtime/store/runtime_schema.h"

namespace zarvo::commands::documents {

std::expected<void, std::string> init_memories_database(framework::AppHandle& app) {
  return app.runtime().run_blocking([&app]() -> std::expected<void, std::string> {
    return database::initialize_app_database(app, &runtime::store::create_runtime_schema);
  });
}

namespace {

// Whether sqlite_master has a table of this name.
std::expected<bool, std::string> table_exists(database::Connection& connection, const char* name) {
  auto found = connection.query_row(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1",
      [](const database::Statement& row) { return row.get<std::int64_t>(0); }, name);
  if (!found) return std::unexpected(found.error().text());
  return *found > 0;
}

// Standard output is the headless bridge's channel, so this check never
// writes there; the application schema creates both tables when the database
// is opened, and only a database that lacks one is worth a line (on standard
// error).
std::expected<void, std::string> check_documents_tables() {
  auto connection = database::open_app_db_connection();
  if (!connection) return std::unexpected(connection.error().text());
  auto documents = table_exists(*connection, "documents");
  if (!documents) return std::unexpected(documents.error());
  if (!*documents) fmt::print(stderr, "Documents table will be created by init_database\n");
  auto fts = table_exists(*connection, "documents_fts");
  if (!fts) return std::unexpected(fts.error());
  if (!*fts) fmt::print(stderr, "Documents FTS table will be created by init_database\n");
  return {};
}

}  // namespace

std::expected<void, std::string> init_documents_database(framework::AppHandle& app) {
  return app.runtime().run_blocking(check_documents_tables);
}

}  // namespace zarvo::commands::documents
