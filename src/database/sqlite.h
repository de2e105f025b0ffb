#pragma once
// The SQLite layer in one include: connection, statement, transaction guard,
// busy retry and the application database accessor.
#include "database/app_database.h"
#include "database/db_error.h"
#include "database/sqlite_connection.h"
#include "database/sqlite_statement.h"
#include "database/transaction.h"
