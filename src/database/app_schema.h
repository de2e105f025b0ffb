#pragma once
// The app schema: created and brought up to date at every start, with no
// version number. Every step is idempotent.
#include "database/db_error.h"
#include "database/runtime_schema_hook.h"

namespace zarvo::database {

// Creates and migrates the app tables (and, at its fixed point, the runtime
// tables through `runtime_schema`), opening its own connections.
DbResult<void> init_app_schema(RuntimeSchemaHook runtime_schema = nullptr);

// Fills messages.plain_text_content where it is null or empty, all in one
// transaction.
DbResult<void> backfill_plain_text_content();

// Detaches workspace artifacts whose document folder no longer exists (a
// linked-folder artifact keeps its linked folder's id in folder_id).
DbResult<void> clear_orphaned_artifact_folders();

}  // namespace zarvo::database
