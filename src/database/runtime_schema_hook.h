#pragma once
// The runtime store's tables live in the application database and are created
// by the runtime store itself, at one fixed point of the app schema's
// start-up. The database area cannot depend on the runtime area (the runtime
// depends on it), so the start-up code passes the runtime's function in.
#include "database/db_error.h"

namespace zarvo::database {

class Connection;

using RuntimeSchemaHook = DbResult<void> (*)(Connection& connection);

}  // namespace zarvo::database
