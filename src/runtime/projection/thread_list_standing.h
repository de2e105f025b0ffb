#pragma once
// Where threads stand in the list without their summaries built: the updated
// time each entry shows and whether the list shows it at all, as
// assemble_thread_list_entry and is_visible_thread_row decide them from the
// summary. A search ranks hundreds of threads by these and builds the
// summaries of one page.
#include <span>
#include <string>
#include <unordered_map>

#include "database/sqlite.h"
#include "runtime/projection/thread_list.h"

namespace zarvo::runtime::projection {

struct ThreadListStanding {
  ThreadListRow row;
  std::string updated_at;
  bool visible = false;
};

// The standings of the threads of `ids` that have a conversation, by id.
database::DbResult<std::unordered_map<std::string, ThreadListStanding>> read_thread_list_standings(
    database::Connection& db, std::span<const std::string> ids);

}  // namespace zarvo::runtime::projection
