/*
 * Checks how a place in a thread is written as text and how a window of rows is cut at that place.
 * A row's created time, sequence and id become compact JSON inside base64, and decoding reverses
 * both steps, with a separate error prefix for each. The window tests build a projection from
 * rows, cut it with an optional cursor and limit, and compare the order of the rows, the
 * older-rows flag and the two end cursors. Expected cursors come from the same encoder, so the
 * window tests rest on the cursor tests.
 */
#include <gtest/gtest.h>

#include "commands/runtime/thread_cursor.h"
#include "commands/runtime/thread_window.h"
#include "util/base64.h"

namespace zarvo::commands::runtime {
namespace {

UiMessageRowProjection row(std::string id, std::string created_at, std::int64_t sequence) {
  UiMessageRowProjection r;
  r.id = std::move(id);
  r.created_at = std::move(created_at);
  r.sequence = sequence;
  r.role = "user";
  r.status = "complete";
  return r;
}

// Uses EXPECT because an ASSERT cannot return from a function with a result. After a failure the
// caller goes on with an empty string.
std::string cursor_of(const UiMessageRowProjection& r) {
  auto text = encode_thread_row_cursor(r);
  EXPECT_TRUE(text);
  return text.value_or("");
}

TEST(ThreadRowCursor, EncodesCompactJsonInStandardBase64) {
  // The slash in the id and the minus sign must both come through unescaped and unchanged.
  auto text = encode_thread_row_cursor(row("r/1", "2026-01-01T00:00:00Z", -7));
  ASSERT_TRUE(text);
  EXPECT_EQ(util::base64_decode(*text).value(), R"({"createdAt":"2026-01-01T00:00:00Z","sequence":-7,"rowId":"r/1"})");
  // Comparing the encoded text as well pins the alphabet, the padding and the key order, which a
  // decoded comparison alone would not.
  EXPECT_EQ(*text, util::base64_encode(R"({"createdAt":"2026-01-01T00:00:00Z","sequence":-7,"rowId":"r/1"})"));
  auto cursor = decode_thread_row_cursor(*text);
  ASSERT_TRUE(cursor) << cursor.error();
  EXPECT_EQ(*cursor, (ThreadRowCursor{"2026-01-01T00:00:00Z", -7, "r/1"}));
  // Decoding and encoding again gives the same text.
  UiMessageRowProjection again = row(cursor->row_id, cursor->created_at, cursor->sequence);
  EXPECT_EQ(encode_thread_row_cursor(again).value(), *text);
}

TEST(ThreadRowCursor, DecodeErrors) {
  // The JSON is 43 bytes long, 14 groups of three and one byte over, so its base64 ends in two
  // padding signs. A one-digit sequence would make it 42 bytes with no padding, and the first case
  // below would have nothing to remove.
  const std::string good = util::base64_encode(R"({"createdAt":"c","sequence":12,"rowId":"r"})");  // padded
  ASSERT_TRUE(good.ends_with("==") && decode_thread_row_cursor(good));
  struct Case {
    const char* what;
    std::string text;
    const char* prefix;
  };
  // The prefix shows which step refused the text. The first four cases stop at base64, and the
  // others pass it and stop at the JSON reader.
  const Case cases[] = {
      {"padding removed", good.substr(0, good.find('=')), "failed to decode thread row cursor: "},
      {"line break inside", good.substr(0, 4) + "\n" + good.substr(4), "failed to decode thread row cursor: "},
      {"character outside the alphabet", "e30-", "failed to decode thread row cursor: "},
      {"data bits under padding", "e31=", "failed to decode thread row cursor: "},
      {"empty text", "", "failed to parse thread row cursor: "},
      {"not a cursor object", util::base64_encode("{}"), "failed to parse thread row cursor: missing field `createdAt`"},
      {"trailing text", util::base64_encode(R"(["c",1,"r"] x)"), "failed to parse thread row cursor: "},
      {"duplicate key", util::base64_encode(R"({"createdAt":"c","sequence":1,"rowId":"r","rowId":"s"})"),
       "failed to parse thread row cursor: duplicate field `rowId`"},
      {"fraction sequence", util::base64_encode(R"({"createdAt":"c","sequence":1.5,"rowId":"r"})"),
       "failed to parse thread row cursor: invalid type"},
  };
  for (const auto& c : cases) {
    auto cursor = decode_thread_row_cursor(c.text);
    ASSERT_FALSE(cursor) << c.what;
    EXPECT_TRUE(cursor.error().starts_with(c.prefix)) << c.what << ": " << cursor.error();
  }
  // Array form with whitespace around it reads.
  auto array = decode_thread_row_cursor(util::base64_encode(" [\"c\",1,\"r\"]\r\n"));
  // Array elements are read by position in the order time, sequence, id. Whitespace after the
  // value is accepted, while the extra word in the case above is not.
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(*array, (ThreadRowCursor{"c", 1, "r"}));
}

// Keeps the rows in the order given, so any sorting seen in a window was done by the cut.
ThreadProjection projection_of(std::vector<UiMessageRowProjection> rows) {
  ThreadProjection p;
  p.id = "thread:t1";
  p.kind = "thread_projection";
  p.thread_id = p.conversation_id = "t1";
  p.version = 5;
  p.status = ThreadProjectionStatus::Ready;
  p.updated_at = "u";
  p.rows = std::move(rows);
  return p;
}

std::vector<std::string> ids(const ThreadWindowProjection& window) {
  std::vector<std::string> out;
  for (const auto& r : window.projection.rows) out.push_back(r.id);
  return out;
}

TEST(ThreadWindow, CutsTheNewestRowsBeforeTheCursor) {
  // Given out of order; equal createdAt falls back to sequence, then id; "a"
  // sorts before "ab" (a prefix comes first).
  const std::vector<UiMessageRowProjection> rows = {row("ab", "2", 1), row("z", "1", 0), row("a", "2", 1),
                                                    row("y", "2", 0)};
  const auto p = projection_of(rows);
  struct Case {
    const char* what;
    std::optional<std::string> cursor;
    std::optional<std::int64_t> limit;
    std::vector<std::string> ids;
    bool has_older;
  };
  // Sorted, the rows are z (time 1), y (time 2, sequence 0), a and ab (both sequence 1). A limit
  // counts from the newest end, so 2 gives a and ab, and a limit below one is raised to one. The
  // cursor's own row is left out. The last cursor names no row: "aa" falls between a and ab, which
  // leaves z, y, a, and a limit of 1 keeps a.
  const Case cases[] = {
      {"all rows, default limit", std::nullopt, std::nullopt, {"z", "y", "a", "ab"}, false},
      {"two newest", std::nullopt, 2, {"a", "ab"}, true},
      {"exactly all", std::nullopt, 4, {"z", "y", "a", "ab"}, false},
      {"limit 0 gives one", std::nullopt, 0, {"ab"}, true},
      {"limit -5 gives one", std::nullopt, -5, {"ab"}, true},
      {"before a row leaves it out", cursor_of(row("a", "2", 1)), 10, {"z", "y"}, false},
      {"before the oldest row", cursor_of(row("z", "1", 0)), 10, {}, false},
      {"cursor of another thread positions by value", cursor_of(row("aa", "2", 1)), 1, {"a"}, true},
  };
  for (const auto& c : cases) {
    auto window = cut_thread_window(p, c.cursor, c.limit);
    ASSERT_TRUE(window) << c.what << ": " << window.error();
    EXPECT_EQ(ids(*window), c.ids) << c.what;
    EXPECT_EQ(window->has_older, c.has_older) << c.what;
    if (c.ids.empty()) {
      EXPECT_FALSE(window->oldest_cursor) << c.what;
      EXPECT_FALSE(window->newest_cursor) << c.what;
    } else {
      // The cursors describe the ends of the returned window, not of the whole thread.
      EXPECT_EQ(window->oldest_cursor, cursor_of(window->projection.rows.front())) << c.what;
      EXPECT_EQ(window->newest_cursor, cursor_of(window->projection.rows.back())) << c.what;
    }
  }

  std::vector<UiMessageRowProjection> many;
  // All rows share one time, so the sequence orders them. There must be more than 200 for the
  // upper bound on the limit to show.
  for (int i = 0; i < 250; ++i) many.push_back(row(std::to_string(1000 + i), "t", i));
  EXPECT_EQ(cut_thread_window(projection_of(many), std::nullopt, 1000)->projection.rows.size(), 200u);
  EXPECT_EQ(cut_thread_window(projection_of(many), std::nullopt, std::nullopt)->projection.rows.size(), 50u);

  // A cursor that cannot be read fails the cut instead of counting as no cursor.
  auto bad = cut_thread_window(p, std::string("%%%%"), 2);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("failed to decode thread row cursor: ")) << bad.error();
}

TEST(ThreadWindow, WritesSeventeenKeys) {
  auto window = cut_thread_window(projection_of({}), std::nullopt, std::nullopt);
  ASSERT_TRUE(window);
  // The window gets its own id and kind, while version, status and update time carry over from the
  // projection. Empty values are written as null, not left out.
  EXPECT_EQ(json::write_text(ThreadWindowResult{*window}),
            R"({"projection":{"id":"thread-window:t1","kind":"thread_window_projection","threadId":"t1","conversationId":"t1","version":5,"status":"ready","rows":[],"activeRuns":[],"pendingWaits":[],"usage":null,"compression":null,"updatedAt":"u","source":"native","warnings":null,"hasOlder":false,"oldestCursor":null,"newestCursor":null}})");
  auto one = cut_thread_window(projection_of({row("r", "c", 1)}), std::nullopt, 5);
  ASSERT_TRUE(one);
  const std::string cursor = cursor_of(row("r", "c", 1));
  // Without the result wrapper the text ends in a single brace. One row is both the oldest and the
  // newest, so both cursors are equal.
  EXPECT_TRUE(json::write_text(*one).ends_with(R"(,"hasOlder":false,"oldestCursor":")" + cursor +
                                               R"(","newestCursor":")" + cursor + R"("})"));
}

}  // namespace
}  // namespace zarvo::commands::runtime
