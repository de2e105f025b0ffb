#pragma once
// The newest rows of a thread built without the rest of it. A window needs
// of its thread's other rows only their places, their page keys, their
// deletes and whether an earlier user message makes a run regenerable: all
// read off the rows' shapes (ids, roles, runs, times, client tokens, and
// whether an answer is blank), never their content. The shapes are taken in
// the pass that digests the thread's rows; the runs the window shows are
// built whole by the row builder, and their rows must have the shapes that
// stood in for them. Threads whose rows' shapes depend on more (older
// messages, compressed context, runs below or still going, waits, a failed
// or cancelled run, answers whose content is more than a text) are left to
// the whole build, as is every run whose shape the pass cannot be sure of
// that the window does not show.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/runtime/thread_projection.h"
#include "database/sqlite.h"

namespace zarvo::runtime::projection {

// What the digest's pass reads of the rows besides their digest.
struct ThreadRowShapes {
  struct Run {
    std::string id, status, conversation_id, created_at, updated_at;
    std::optional<std::string> initiating_message_id, parent_run_id;
  };
  // How an item's content stands: one text part or a text alone (with a
  // letter or digit in it, so surely not blank), none, or anything else.
  enum class Content { Text, Blank, Other };
  struct Item {
    std::string id, run_id, type, created_at;
    std::optional<std::string> role;
    std::int64_t sequence = 0;
    std::optional<std::string> client_token;
    Content content = Content::Other;
    bool has_letters = false;
    bool interrupted = false;
  };
  struct Execution {
    std::string run_id, created_at;
    std::optional<std::string> call_id;
  };
  std::vector<Run> runs;
  std::vector<Item> items;
  std::vector<Execution> executions;
  // Rows the shapes do not follow, which send the window to the whole build
  // (but for attempts, which only the usage reads).
  std::size_t waits = 0, attempts = 0, events = 0, unowned = 0, descendant_runs = 0;
  std::optional<std::string> latest_attempt_finish;
  bool unreadable = false;  // a column the pass could not read as the build does
};

// The window of the newest `limit` rows (as `cut_thread_window` cuts the
// whole projection) with every member but the version; none when the
// thread's shape leaves it to the whole build. Reads the window's runs on
// `db`, in the read transaction the shapes were taken in; takes texts out of
// `shapes` as it goes.
struct FirstThreadWindow {
  commands::runtime::ThreadProjection projection;  // the window's rows only
  bool has_older = false;
};
std::expected<std::optional<FirstThreadWindow>, std::string> build_first_thread_window(
    database::Connection& db, std::string_view thread_id, ThreadRowShapes&& shapes, std::optional<std::int64_t> limit);

}  // namespace zarvo::runtime::projection
