#pragma once
// One run's rows rebuilt in their place after only its output items were
// rewritten (an answer edited, a message's text changed by another program).
// An item's content shows in its own row and nowhere else, so long as the
// tool calls it names are its run's own (no other run's execution, item or
// row shares their ids, and no wait hangs from them), the run's rows name no
// child run and nothing below the thread hangs from the run; every other row
// and member of the thread stays as the
// last whole build made it, provided the rebuilt rows keep what the whole
// list's passes read of them (their ids, places, roles, statuses, tokens)
// and the items keep everything but their content. What a whole build knows
// of each such run is kept with it; where any of it differs, the caller
// builds the whole thread.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "commands/runtime/message_row_actions.h"
#include "commands/runtime/thread_cursor.h"
#include "commands/runtime/thread_projection.h"
#include "database/sqlite.h"
#include "runtime/projection/thread_tail.h"

namespace zarvo::runtime::projection {

struct ThreadRewriteFacts {
  // What the whole list's passes read of an item besides its content.
  struct Item {
    std::string id, type, created_at;
    std::optional<std::string> role, payload;
    std::int64_t sequence = 0;
    bool operator==(const Item&) const = default;
  };
  // What they read of a row and gave it (page key, delete action).
  struct Row {
    cr::ThreadRowCursor position;
    std::string role, status, ui_key;
    std::optional<std::string> message_id, client_token;
    cr::ThreadSummarySource source{};
    std::optional<cr::UiMessageRowDeleteAction> del;
  };
  struct Run {
    std::size_t first_row = 0;  // its rows stand side by side from here
    std::vector<Row> rows;
    std::vector<Item> items;
    bool regenerable = false;
    // Its executions' call ids and those its items looked up, and the tool
    // blocks its rows show: none of them any other run's.
    std::unordered_set<std::string> calls, tool_blocks;
  };
  std::unordered_map<std::string, Run> runs;  // only the runs that can be rebuilt so
  std::size_t bytes = 0;  // about what the above take
};

// None when no run of the thread can be rebuilt alone (older messages,
// compressed context).
std::shared_ptr<const ThreadRewriteFacts> thread_rewrite_facts(const ThreadBuildRecords& records,
                                                               const cr::ThreadProjection& built);

// The rows of `run_id` rebuilt from its stored run and items, with the page
// keys and deletes the whole build gave them; none where anything the facts
// hold of the run differs (the whole build's to tell).
std::expected<std::optional<std::vector<cr::UiMessageRowProjection>>, std::string> rebuild_rewritten_run(
    database::Connection& db, std::string_view thread_id, std::string_view run_id, const ThreadRewriteFacts& facts);

}  // namespace zarvo::runtime::projection
