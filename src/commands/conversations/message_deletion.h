#pragma once
// Deleting one message for good: its event log first, then its row.
#include <string>

#include "commands/conversations/app_db_job.h"

namespace zarvo::commands::conversations {

// An unknown uuid is no error. The events go first (they have no foreign key
// to the message); a failure after that leaves a message without events.
TextResult<void> delete_message(database::Connection& db, const std::string& uuid);

}  // namespace zarvo::commands::conversations
