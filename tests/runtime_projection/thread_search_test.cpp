// The thread search's order and pages where they hang on the threads'
// summaries: an entry's time is the latest of its conversation's, its runs'
// (a child run's included) and its older messages', and a thread the list
// hides (no message, active run or pending wait) is not a match.
#include <fmt/format.h>

#include "commands/runtime/projection/thread_search.h"
#include "json/record.h"
#include "runtime/projection/thread_list.h"
#include "situations.h"

namespace zarvo::runtime::projection::testing {
namespace {

namespace cp = zarvo::commands::runtime::projection;

class ThreadSearch : public ProjectionTest {};

// Every title holds "report", and none is the word alone: all are strong title
// matches of one score, so the list order ranks them.
void seed_reports(ProjectionTest& t) {
  t.conversation("t-fav", "Report fav", 1, true);
  t.legacy_message("fav-m", "t-fav", "user", "Old", 2);

  t.conversation("t-legacy-newer", "Report legacy", 10);
  t.legacy_message("lg-m", "t-legacy-newer", "user", "Later", 50);

  t.conversation("t-run-newer", "Report run", 40);
  t.run({.id = "r-run", .thread = "t-run-newer", .created = 41, .updated = 60, .completed = 60});
  t.item("r-run-u", "r-run", "user", Json("Question"), 41, 1);

  t.conversation("t-child-newer", "Report child", 45);
  t.run({.id = "r-child", .thread = "t-child-newer", .created = 11, .updated = 20, .completed = 20});
  t.item("r-child-u", "r-child", "user", Json("Delegate"), 11, 1);
  t.run({.id = "r-child-1", .thread = "t-child-newer", .parent = "r-child", .thread_id_set = false, .created = 12,
         .updated = 70, .completed = 70});

  // A finished run with nothing said: the list hides the thread.
  t.conversation("t-hidden", "Report hidden", 80);
  t.run({.id = "r-hidden", .thread = "t-hidden", .created = 81, .updated = 82, .completed = 82});

  // Shown only for the pending wait of the run below its own.
  t.conversation("t-child-wait", "Report waiting child", 30);
  t.run({.id = "r-wait", .thread = "t-child-wait", .created = 3, .updated = 5, .completed = 5});
  t.run({.id = "r-wait-1", .thread = "t-child-wait", .status = "paused", .parent = "r-wait", .thread_id_set = false,
         .created = 4, .updated = 6});
  t.wait("w-child", "r-wait-1", "human_reply", 6);

  // Shown for the row a cancelled run without an answer adds.
  t.conversation("t-cancelled", "Report cancelled", 25);
  t.run({.id = "r-cancel", .thread = "t-cancelled", .status = "cancelled", .created = 25, .updated = 26,
         .completed = 26});

  t.conversation("t-empty", "Report empty", 90);
  t.conversation("t-branch", "Report branch", 35, false, "t-fav");

  t.conversation("t-active", "Report active", 15);
  t.run({.id = "r-active", .thread = "t-active", .status = "running", .created = 15, .updated = 16});

  // One name and one time: the id decides, across a page boundary below.
  t.conversation("t-tie-b", "Report tie", 33);
  t.legacy_message("tie-b-m", "t-tie-b", "user", "B", 33);
  t.conversation("t-tie-a", "Report tie", 33);
  t.legacy_message("tie-a-m", "t-tie-a", "user", "A", 33);
}

TEST_F(ThreadSearch, PagesFollowTheListOrderOfTheEntriesTheListShows) {
  seed_reports(*this);
  const std::vector<std::string> order{"t-fav",    "t-child-newer", "t-run-newer",  "t-legacy-newer", "t-branch",
                                       "t-tie-a",  "t-tie-b",       "t-child-wait", "t-cancelled",    "t-active"};
  std::vector<std::string> paged;
  for (std::int64_t page = 0; page < 4; ++page) {
    SCOPED_TRACE(fmt::format("page {} of 3", page));
    auto got = cp::search_thread_list("report", page, 3);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->has_more, page < 3);
    for (const auto& entry : got->entries) {
      paged.push_back(entry.thread_id);
      // Each entry is the list's own entry of the thread.
      auto own = build_thread_list_entry(entry.thread_id);
      ASSERT_TRUE(own && *own) << entry.thread_id;
      EXPECT_EQ(json::write_text(entry), json::write_text(**own));
    }
  }
  EXPECT_EQ(paged, order);

  auto whole = cp::search_thread_list("report", 0, 50);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_FALSE(whole->has_more);
  std::vector<std::string> ids;
  for (const auto& entry : whole->entries) ids.push_back(entry.thread_id);
  EXPECT_EQ(ids, order);
}

}  // namespace
}  // namespace zarvo::runtime::projection::testing
