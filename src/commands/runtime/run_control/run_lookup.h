#pragma once
// Reading a run the way the message and branch commands name it.
#include <expected>
#include <string>

#include "database/sqlite.h"
#include "runtime/store/runs.h"

namespace zarvo::commands::runtime::run_control {

// The thread a run belongs to: its thread id, else its conversation id.
std::string thread_of(const zarvo::runtime::store::RunRecord& run);

// The run, or "failed to load run {id}: {cause}" (a missing row included).
std::expected<zarvo::runtime::store::RunRecord, std::string> load_run(database::Connection& connection,
                                                                      const std::string& run_id);

}  // namespace zarvo::commands::runtime::run_control
