/*
 * Reads the runs that descend from a thread's runs out of the database and fits their blocks into
 * the thread's message rows. The walk hands each run it finds to a callback, and the collector
 * uses that to build a sorted list of records. The import step works on blocks already gathered
 * per child run: it changes the caller's rows in place, extending an existing row or appending new
 * ones. Status linking is a separate pass over the same rows, and it reaches imported blocks only
 * when it runs after the import.
 */
#include "runtime/projection/imported_runs.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "runtime/projection/block_order.h"
#include "runtime/projection/json_fields.h"
#include "runtime/projection/run_views.h"
#include "runtime/store/row_reader.h"

namespace zarvo::runtime::projection {
namespace {

namespace cr = commands::runtime;

std::optional<std::string> read_child_run_id(const Json& block) { return trimmed_text(member(block, "childRunId")); }

// A block with no child id never matches, because an empty optional compares unequal to any id.
bool match_spawn_agent_block(const Json& block, std::string_view child_run_id) {
  return text_of(member(block, "type")) == "tool_interaction" && text_of(member(block, "name")) == "spawn_agent" &&
         read_child_run_id(block) == child_run_id;
}

// Returns a copy of the first match in row order, so the caller may change rows afterwards. Rows
// added for earlier entries carry the root run id too, so a spawn block inside an imported child
// can also be found.
std::optional<Json> find_spawn_agent_block(const std::vector<UiMessageRowProjection>& rows, std::string_view root,
                                           std::string_view child) {
  for (const auto& row : rows) {
    if (row.role == "user" || !(row.root_run_id == root || row.run_id == root)) continue;
    for (const auto& b : row.blocks) {
      if (match_spawn_agent_block(b, child)) return b;
    }
  }
  return std::nullopt;
}

std::vector<std::string> collect_text_block_contents(const std::vector<Json>& blocks) {
  std::vector<std::string> out;
  for (const auto& b : blocks) {
    if (text_of(member(b, "type")) != "text") continue;
    if (auto c = trimmed_text(member(b, "content"))) out.push_back(*c);
  }
  return out;
}

}  // namespace

std::expected<void, DescendantWalkError> walk_descendant_runs(database::Connection& db, std::string_view thread_id,
                                                              std::string_view columns, const DescendantRunTake& take) {
  std::vector<std::string> stack;
  // Guards against a run being taken twice, and makes the walk end even if parent links form a
  // loop.
  std::unordered_set<std::string> seen;
  auto read = [&](database::Statement& statement) -> database::DbResult<void> {
    for (;;) {
      auto step = statement.step();
      if (!step) return std::unexpected(step.error());
      if (*step == database::StepResult::Done) return {};
      auto id = statement.column_text(0);
      if (!id) return std::unexpected(id.error());
      if (!seen.insert(*id).second) continue;
      if (auto t = take(*id, std::as_const(statement)); !t) return t;
      // The id is moved only here, after the set and the callback have used it.
      stack.push_back(std::move(*id));
    }
  };
  auto fail = [](std::optional<std::string> parent, database::DbError e) {
    return std::unexpected(DescendantWalkError{std::move(parent), std::move(e)});
  };
  {
    auto children = db.prepare(fmt::format(
        "SELECT {} FROM runs c INNER JOIN runs p ON p.id = c.parent_run_id WHERE p.thread_id = ?1", columns));
    if (!children) return fail(std::nullopt, children.error());
    if (auto b = children->bind(1, thread_id); !b) return fail(std::nullopt, b.error());
    if (auto r = read(*children); !r) return fail(std::nullopt, r.error());
  }
  // With no children there is nothing to descend into, so the second statement is never prepared.
  // This also makes stack.back() valid in the error path below.
  if (stack.empty()) return {};
  auto below = db.prepare(
      fmt::format("SELECT {} FROM runs c WHERE c.parent_run_id = ?1", columns));
  if (!below) return fail(stack.back(), below.error());
  // Depth first: the id leaves the stack before its children are read, since that read pushes onto
  // the same stack. With children A and B stacked, B and everything below it are finished before
  // A.
  while (!stack.empty()) {
    std::string id = std::move(stack.back());
    stack.pop_back();
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so this must
    // come before the bind.
    below->reset();
    if (auto b = below->bind(1, id); !b) return fail(std::move(id), b.error());
    if (auto r = read(*below); !r) return fail(std::move(id), r.error());
  }
  return {};
}

std::expected<std::vector<RunRecord>, std::string> collect_descendant_runs(database::Connection& db,
                                                                           std::string_view thread_id,
                                                                           std::span<const RunRecord> runs) {
  std::vector<RunRecord> result;
  if (runs.empty()) return result;
  // The id is selected ahead of c.* because the walk reads column 0 as the id.
  auto walked = walk_descendant_runs(db, thread_id, "c.id, c.*",
                                     [&](const std::string&, const database::Statement& row) -> database::DbResult<void> {
                                       auto run = store::read_run_row(row);
                                       if (!run) return std::unexpected(run.error());
                                       result.push_back(std::move(*run));
                                       return {};
                                     });
  if (!walked) {
    // A failure in the first read has no parent, so the message names the first of the given runs;
    // the early return above guarantees there is one.
    return std::unexpected(fmt::format("failed to read child runs for run {}: {}",
                                       walked.error().parent.value_or(runs.front().id), walked.error().error.text()));
  }
  std::stable_sort(result.begin(), result.end(), [](const RunRecord& a, const RunRecord& b) {
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    if (a.updated_at != b.updated_at) return a.updated_at < b.updated_at;
    return a.id < b.id;
  });
  return result;
}

void import_descendant_run_rows(std::vector<UiMessageRowProjection>& rows, std::vector<ImportedRunBlocks> entries,
                                const RunsById& runs_by_id) {
  // Entries are handled in order, and each one sees the blocks and rows added by those before it.
  for (auto& entry : entries) {
    std::optional<std::size_t> anchor;
    // The last non-user row of the root run is preferred as anchor; a user row of that run serves
    // only when there is no other. An entry whose root run has no row at all is dropped.
    for (std::size_t i = rows.size(); i-- > 0;) {
      if (rows[i].role != "user" && rows[i].run_id == entry.root_run_id) {
        anchor = i;
        break;
      }
    }
    if (!anchor) {
      for (std::size_t i = rows.size(); i-- > 0;) {
        if (rows[i].run_id == entry.root_run_id) {
          anchor = i;
          break;
        }
      }
    }
    if (!anchor) continue;
    const std::string anchor_created_at = rows[*anchor].created_at;
    auto spawn = find_spawn_agent_block(rows, entry.root_run_id, entry.run_id);

    std::vector<Json> anchor_list;
    // Groups keyed by the index of their user row, in the order first used.
    std::vector<std::pair<std::size_t, std::vector<Json>>> groups;
    for (auto& block : entry.blocks) {
      std::optional<std::size_t> best;
      // Picks the latest user row of this root that lies after the anchor and not after the block.
      // With the anchor at 10:00 and user rows at 10:05 and 10:20, a block from 10:12 goes to the
      // 10:05 row and one from 10:03 to the anchor. A block without a time also stays with the
      // anchor. Times are compared as text, so they must share one format.
      if (auto t = text_of(member(block, kOrderCreatedAt))) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
          const auto& r = rows[i];
          if (r.role != "user" || !(r.root_run_id == entry.root_run_id || r.run_id == entry.root_run_id)) continue;
          if (!(r.created_at > anchor_created_at) || r.created_at > *t) continue;
          if (!best) {
            best = i;
            continue;
          }
          const auto& b = rows[*best];
          // Equal times are settled by the higher sequence, then the greater id, then the later
          // position in the list.
          if (r.created_at != b.created_at ? r.created_at > b.created_at
              : r.sequence != b.sequence   ? r.sequence > b.sequence
              : r.id != b.id               ? r.id > b.id
                                           : true) {
            best = i;
          }
        }
      }
      if (!best) {
        anchor_list.push_back(std::move(block));
        continue;
      }
      auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& x) { return x.first == *best; });
      if (g == groups.end()) {
        groups.emplace_back(*best, std::vector<Json>{});
        g = std::prev(groups.end());
      }
      g->second.push_back(std::move(block));
    }
    for (auto& b : anchor_list) rows[*anchor].blocks.push_back(std::move(b));

    const RunRecord* child = nullptr;
    if (auto it = runs_by_id.find(entry.run_id); it != runs_by_id.end()) child = it->second;
    // New rows wait here because appending to rows inside the loop could reallocate it and leave
    // the user reference dangling.
    std::vector<UiMessageRowProjection> new_rows;
    for (auto& [user_index, blocks] : groups) {
      const UiMessageRowProjection& user = rows[user_index];
      std::string source_run_id;
      if (child) {
        source_run_id = child->id;
      } else {
        for (const auto& b : blocks) {
          if (auto s = text_of(member(b, "sourceRunId"))) {
            source_run_id = std::string(*s);
            break;
          }
        }
        if (source_run_id.empty()) source_run_id = "unknown-child-run";
      }
      std::optional<std::string> smallest, greatest;
      for (const auto& b : blocks) {
        if (auto c = text_of(member(b, kOrderCreatedAt))) {
          if (!smallest || *c < *smallest) smallest = std::string(*c);
          if (!greatest || *c > *greatest) greatest = std::string(*c);
        }
      }
      std::string created_at = smallest ? *smallest : user.created_at;
      std::string updated_at = child ? child->updated_at : greatest ? *greatest : created_at;
      // Built only from ids, so the same input gives the same row id, and the user row's id
      // separates several groups of one child.
      std::string id = fmt::format("imported_row:{}:{}:after:{}", entry.root_run_id, source_run_id, user.id);
      // Each new row opens with a copy of the spawn block, under its own id because the original
      // stays where it was. It takes the row's earliest time and a sequence one below the first
      // block's, so 7 gives 6 and a missing sequence gives -1. The smallest possible value is kept
      // as it is, since subtracting from it would overflow.
      if (spawn) {
        Json copy = *spawn;
        copy["id"] = "delegation_continuation:" + id;
        std::int64_t first_sequence = blocks.empty() ? 0 : block_order_int(blocks.front(), kOrderSequence).value_or(0);
        std::int64_t sequence = first_sequence == std::numeric_limits<std::int64_t>::min() ? first_sequence
                                                                                             : first_sequence - 1;
        set_block_order_keys(copy, created_at, sequence, 0);
        blocks.insert(blocks.begin(), std::move(copy));
      }
      UiMessageRowProjection row;
      row.id = id;
      row.ui_key = id;
      row.role = "assistant";
      row.status = child ? std::string(row_status_for_run(*child)) : "complete";
      row.created_at = created_at;
      row.updated_at = updated_at;
      std::string text;
      // Text blocks are joined with a blank line between them; the spawn copy adds nothing because
      // its type is not text.
      for (const auto& t : collect_text_block_contents(blocks)) text += (text.empty() ? "" : "\n\n") + t;
      row.text = std::move(text);
      row.blocks = std::move(blocks);
      // Without a run record these fields keep their defaults, and the status above falls back to
      // complete.
      if (child) {
        row.run_id = child->id;
        row.agent_id = child->target_agent_id;
        row.agent_name = run_display_name(*child);
        row.message_id = child->latest_output_item_id;
      }
      // One above the user row, so a user row with sequence 4 gives 5; saturation keeps the
      // largest value from wrapping.
      row.sequence = cr::saturating_add(user.sequence, 1);
      row.source = cr::ThreadSummarySource::Native;
      row.root_run_id = entry.root_run_id;
      row.lineage = cr::LineageProjection{entry.root_run_id, source_run_id};
      new_rows.push_back(std::move(row));
    }
    for (auto& r : new_rows) rows.push_back(std::move(r));
  }
}

// Writes the child's status and update time onto each tool block that names a run in the map,
// replacing earlier values. Blocks naming an unknown run are left untouched.
void link_child_run_status(std::vector<UiMessageRowProjection>& rows, const RunsById& runs_by_id) {
  if (runs_by_id.empty()) return;
  for (auto& row : rows) {
    for (auto& block : row.blocks) {
      if (text_of(member(block, "type")) != "tool_interaction") continue;
      auto child_id = read_child_run_id(block);
      if (!child_id) continue;
      auto it = runs_by_id.find(*child_id);
      if (it == runs_by_id.end()) continue;
      block["childRunStatus"] = it->second->status;
      block["childRunUpdatedAt"] = it->second->updated_at;
    }
  }
}

}  // namespace zarvo::runtime::projection
