#pragma once
// What answering a wait leaves in the runtime tables, written through the
// store as the wait commands do: the run's pending wait resolved with the
// user's action, its blocking dependency resolved, the run back to "pending"
// and a queued "resume_wait" job naming the wait and the action.
#include <string>

#include "database/sqlite.h"
#include "json/json.h"

namespace zarvo::runtime::executor::testing {

// Answers the job id; fails the calling test when the run has no pending wait.
std::string resolve_pending_wait(database::Connection& db, const std::string& run_id, const std::string& action,
                                 const json::Json& payload = json::Json::object());

}  // namespace zarvo::runtime::executor::testing
