/*
 * Fetches one run and settles its thread, folding the run id and the store's cause into the error
 * text so that callers can pass it on unchanged.
 */
#include "commands/runtime/run_control/run_lookup.h"

#include <fmt/format.h>

namespace zarvo::commands::runtime::run_control {

std::string thread_of(const zarvo::runtime::store::RunRecord& run) {
  // The fallback covers only an absent thread id; a present but empty one is returned as it is.
  return run.thread_id.value_or(run.conversation_id);
}

std::expected<zarvo::runtime::store::RunRecord, std::string> load_run(database::Connection& connection,
                                                                      const std::string& run_id) {
  auto run = zarvo::runtime::store::get_run(connection, run_id);
  if (!run) return std::unexpected(fmt::format("failed to load run {}: {}", run_id, run.error().text()));
  return std::move(*run);
}

}  // namespace zarvo::commands::runtime::run_control
