#pragma once
// Descendant runs (sub-agents and their children) inside their thread: the
// walk that finds them, the placement of their blocks among the thread's
// rows, and the child's status on the tool block that started it.
#include <expected>
#include <functional>
#include <optional>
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

// Walks the runs below a thread's own runs, each once: the children of all of
// them in one read, then below each child one run at a time, in no set
// order. `columns` is the select list over the child's row `c`, its id
// first; `take` gets each child new to the walk with its row.
// Whatever must move with the runs the build reads walks them here.
struct DescendantWalkError {
  std::optional<std::string> parent;  // none: the read of the thread's own runs' children
  database::DbError error;
};
using DescendantRunTake = std::function<database::DbResult<void>(const std::string& id, const database::Statement& row)>;
std::expected<void, DescendantWalkError> walk_descendant_runs(database::Connection& db, std::string_view thread_id,
                                                              std::string_view columns, const DescendantRunTake& take);

// The runs below `runs`, the own runs of `thread_id`, in (created_at,
// updated_at, id) order: ids are unique, so the walk's order leaves no mark.
std::expected<std::vector<RunRecord>, std::string> collect_descendant_runs(database::Connection& db,
                                                                           std::string_view thread_id,
                                                                           std::span<const RunRecord> runs);
void import_descendant_run_rows(std::vector<UiMessageRowProjection>& rows, std::vector<ImportedRunBlocks> entries,
                                const RunsById& runs_by_id);
void link_child_run_status(std::vector<UiMessageRowProjection>& rows, const RunsById& runs_by_id);

}  // namespace zarvo::runtime::projection
