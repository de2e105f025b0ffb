// A thread's summary read through its items' heads (what the thread list and
// its search build for every thread they show) against the same summary built
// from the thread read whole: counts, times, versions and the preview agree.
#include <fmt/format.h>

#include "database/app_database.h"
#include "json/record.h"
#include "runtime/projection/thread_summary.h"
#include "situations.h"

namespace zarvo::runtime::projection::testing {
namespace {

class ThreadSummary : public ProjectionTest {};

// The preview walks back past the answers with no text: the last answer is
// blank, one before it has only an image, one carries no content at all;
// an older message comes after the runtime turns; a cancelled run without
// an answer adds its own row, worded by its result.
void seed_blank_tails(ProjectionTest& t) {
  t.conversation("t-blank", "Blank tails", 30);
  t.run({.id = "b1", .thread = "t-blank", .created = 1, .updated = 5, .completed = 5});
  t.item("b1-u", "b1", "user", Json("First question"), 1, 1);
  t.item("b1-a", "b1", "assistant", Json::array({Json{{"type", "text"}, {"text", "The real answer"}}}), 2, 2);
  t.run({.id = "b2", .thread = "t-blank", .created = 6, .updated = 9, .completed = 9});
  t.item("b2-u", "b2", "user", Json("Second"), 6, 1);
  t.item("b2-a", "b2", "assistant",
         Json::array({Json{{"type", "image_url"}, {"image_url", {{"url", "https://x.test/a.png"}}}}}), 7, 2);
  t.exec("INSERT INTO output_items (id, run_id, sequence, type, role, created_at) VALUES "
         "('b2-n', 'b2', 3, 'message', 'assistant', '" + at(8) + "')");
  t.item("b2-s", "b2", "assistant", Json::array({Json{{"type", "text"}, {"text", "  \n "}}}), 9, 4);

  t.conversation("t-late-legacy", "Older after newer", 40);
  t.run({.id = "l1", .thread = "t-late-legacy", .created = 1, .updated = 3, .completed = 3});
  t.item("l1-u", "l1", "user", Json("Runtime question"), 1, 1);
  t.item("l1-a", "l1", "assistant", Json::array({Json{{"type", "text"}, {"text", "Runtime answer"}}}), 2, 2);
  t.legacy_message("lm1", "t-late-legacy", "assistant", "Imported later", 20);

  t.conversation("t-cancel-last", "Cancelled last", 50);
  t.run({.id = "c1", .thread = "t-cancel-last", .created = 1, .updated = 3, .completed = 3});
  t.item("c1-u", "c1", "user", Json("Ask"), 1, 1);
  t.item("c1-a", "c1", "assistant", Json::array({Json{{"type", "text"}, {"text", "Told"}}}), 2, 2);
  t.run({.id = "c2", .thread = "t-cancel-last", .status = "cancelled", .created = 4, .updated = 6, .completed = 6});
  t.item("c2-u", "c2", "user", Json("Ask again"), 4, 1);

  // The cancelled run's result words its row, the last one.
  t.conversation("t-cancel-worded", "Cancelled with a reason", 60);
  t.run({.id = "w1", .thread = "t-cancel-worded", .status = "cancelled", .created = 1, .updated = 3, .completed = 3,
         .result = Json{{"message", "Stopped by the owner"}}});
  t.item("w1-u", "w1", "user", Json("Ask"), 1, 1);
}

TEST_F(ThreadSummary, HeadsGiveTheSummaryOfTheWholeThread) {
  seed_all(*this);
  seed_blank_tails(*this);
  auto db = database::open_app_db_connection();
  ASSERT_TRUE(db) << db.error().text();
  const struct {
    const char* thread;
    std::optional<std::string> preview;  // pinned where the walk back decides it
  } cases[] = {
      {"t-plain", "Hi there"},   {"t-tools", std::nullopt}, {"t-wait", std::nullopt},
      {"t-child", std::nullopt}, {"t-comp", std::nullopt},  {"t-legacy", std::nullopt},
      {"t-mixed", std::nullopt}, {"t-fail", std::nullopt},  {"t-cancel", std::nullopt},
      {"t-img", std::nullopt},   {"t-blank", "Second"}, {"t-late-legacy", "Imported later"},
      {"t-cancel-last", std::nullopt}, {"t-cancel-worded", "Stopped by the owner"}, {"t-none", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thread);
    auto whole = load_thread_runs_and_items(*db, c.thread);
    ASSERT_TRUE(whole) << whole.error();
    auto expected = build_thread_summary_projection(*db, c.thread, *whole);
    auto got = build_thread_summary_projection(*db, c.thread);
    ASSERT_TRUE(expected) << expected.error();
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->has_value(), expected->has_value());
    if (!*got) continue;
    EXPECT_EQ(json::write_text(**got), json::write_text(**expected));
    if (c.preview) {
      EXPECT_EQ((*got)->latest_message_preview, c.preview);
    }
  }
}

}  // namespace
}  // namespace zarvo::runtime::projection::testing
