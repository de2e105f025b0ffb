#include "database/app_schema.h"

#include "database/app_database.h"

namespace zarvo::database {

DbResult<void> init_app_schema(RuntimeSchemaHook runtime_schema) {
  auto connection = open_app_db_connection();
  if (!connection) return std::unexpected(connection.error());
  if (runtime_schema != nullptr) return runtime_schema(*connection);
  return {};
}

}  // namespace zarvo::database
