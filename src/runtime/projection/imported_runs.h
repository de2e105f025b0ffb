#pragma once
// Descendant runs (sub-agents and their children) inside their thread: the
// walk that finds them, the placement of their blocks among the thread's
// rows, and the child's status on the tool block that started it.
#include <expected>
#include <string>
#include <vector>

#include "database/sqlite.h"
#include "runtime/projection/message_rows.h"

namespace zarvo::runtime::projection {

struct ImportedRunBlocks {
  std::string root_run_id;
  std::string run_id;
  std::vector<json::Json> blocks;
};

std::expected<std::vector<RunRecord>, std::string> collect_descendant_runs(database::Connection& db,
                                                                           std::span<const RunRecord> runs);
void import_descendant_run_rows(std::vector<UiMessageRowProjection>& rows, std::vector<ImportedRunBlocks> entries,
                                const RunsById& runs_by_id);
void link_child_run_status(std::vector<UiMessageRowProjection>& rows, const RunsById& runs_by_id);

}  // namespace zarvo::runtime::projection
