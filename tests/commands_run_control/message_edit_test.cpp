// Editing a user's message: the new content, the refusals, and what the
// edit leaves of the run.
#include "commands/runtime/run_control/message_edit.h"
#include "run_control_fixture.h"

namespace zarvo::commands::runtime::run_control::testing {
namespace {

// Checks first how new text is put into existing message content, then how the edit command
// applies this to a stored user item. An edit rewrites the item, moves the run's version and
// update time and adds an event, while the run's status and completion time stay. The last test
// holds the inputs and items that are refused, with nothing written.
TEST(RebuildUserMessageContent, ReplacesTheFirstTextPartAndKeepsTheRest) {
  struct Case {
    const char* old_content;  // nullptr: no content
    const char* rebuilt;
  };
  // The first text part is replaced where it stands, losing its "extra" member, and later text
  // parts keep their words. Without a text part, the new one goes in front of what is there. A
  // plain string or a number is not kept, and a single object is treated like a list of one.
  for (const Case& c : std::initializer_list<Case>{
           {nullptr, R"([{"text":"new","type":"text"}])"},
           {"null", R"([{"text":"new","type":"text"}])"},
           {"7", R"([{"text":"new","type":"text"}])"},
           {R"("  ")", R"([{"text":"new","type":"text"}])"},
           {R"("old words")", R"([{"text":"new","type":"text"}])"},
           {R"([{"type":"image","url":"i"},{"type":"text","text":"A","extra":1},{"type":"text","text":"B"}])",
            R"([{"type":"image","url":"i"},{"text":"new","type":"text"},{"text":"B","type":"text"}])"},
           {R"([{"type":"image","url":"i"}])", R"([{"text":"new","type":"text"},{"type":"image","url":"i"}])"},
           {R"({"type":"image","url":"i"})", R"([{"text":"new","type":"text"},{"type":"image","url":"i"}])"},
           {R"({"type":"text","text":"old"})", R"([{"text":"new","type":"text"}])"},
       }) {
    std::optional<json::Json> old;
    // Absent content and a JSON null are different arguments, yet both must give one new text
    // part.
    if (c.old_content) old = *json::parse(c.old_content);
    EXPECT_EQ(json::dump(rebuild_user_message_content(old, "new")), c.rebuilt)
        << (c.old_content ? c.old_content : "none");
  }
}

class MessageEdit : public RunControlTest {};

TEST_F(MessageEdit, RewritesTheItemTouchesTheRunAndRecordsTheEdit) {
  seed_two_turns();
  // Gives u1 an output text first, because an edit rewrites that column only where it already has
  // a value.
  exec("UPDATE output_items SET output_text = 'A' WHERE id = 'u1'");
  // The new text is padded to show that it is trimmed before it is stored.
  EXPECT_EQ(answer("runtime_edit_user_message", Json{{"messageId", "u1"}, {"text", "  Edited  "}}),
            R"({"messageId":"u1","runId":"r1","threadId":"t1"})");
  // The search text must follow the edit, or a search would still find the old words.
  EXPECT_EQ(text("SELECT content_json || ' ' || output_text || ' ' || search_text FROM output_items WHERE id = 'u1'"),
            R"([{"text":"Edited","type":"text"}] Edited Edited)");
  // The update time must be later than at(10), shown by the first 1 after the version, while
  // completed_at keeps at(4).
  EXPECT_EQ(text("SELECT status || ' ' || version || ' ' || (updated_at > '" + at(10) + "') || ' ' || turn_count || "
                 "' ' || completed_at FROM runs WHERE id = 'r1'"),
            "completed 2 1 1 " + at(4));
  // The event belongs to the item, not the run, and names the run in a column and in its payload.
  EXPECT_EQ(text("SELECT aggregate_type || ' ' || aggregate_id || ' ' || type || ' ' || run_id || ' ' || payload_json "
                 "FROM runtime_events"),
            R"(output_item u1 output_item.updated r1 {"reason":"user_message_edit","role":"user","runId":"r1","text":"Edited","type":"message"})");
  // A second edit appends a second event.
  EXPECT_EQ(answer("runtime_edit_user_message", Json::array({"u1", "Again"})),
            R"({"messageId":"u1","runId":"r1","threadId":"t1"})");
  EXPECT_EQ(text("SELECT COUNT(*) FROM runtime_events"), "2");
}

TEST_F(MessageEdit, AnItemWithoutOutputTextKeepsNoneAndAThreadlessRunAnswersItsConversation) {
  conversation("c2", "Other");
  // The run is stored without a thread id, so the answer has to take its threadId from the
  // conversation.
  RunSeed threadless{.id = "r9", .thread = "c2", .thread_id_set = false};
  run(threadless);
  item("u9", "r9", "user", "plain", 1, 1);
  EXPECT_EQ(answer("runtime_edit_user_message", Json{{"messageId", "u9"}, {"text", "X"}}),
            R"({"messageId":"u9","runId":"r9","threadId":"c2"})");
  // The old plain string becomes a list with one text part, and the output text stays NULL.
  EXPECT_EQ(text("SELECT content_json || ' ' || IFNULL(output_text, 'none') FROM output_items WHERE id = 'u9'"),
            R"([{"text":"X","type":"text"}] none)");
}

TEST_F(MessageEdit, RefusesWhatCannotBeEditedAndChangesNothing) {
  seed_two_turns("running");
  // A function call is stored without a role, which gives an item that is not a message at all.
  exec("INSERT INTO output_items (id, run_id, sequence, type, call_id, name, created_at) "
       "VALUES ('call1', 'r1', 3, 'function_call', 'c', 'tool', '" + at(3) + "')");
  struct Case {
    Json input;
    std::string error;
  };
  const std::string reader = "invalid args `input` for command `runtime_edit_user_message`: ";
  // A messageId of spaces is refused as empty, but a padded one is looked up as given and not
  // found. Item u2 is a proper user message and is refused because its run is still running.
  const Case cases[] = {
      {Json{{"messageId", " "}, {"text", "x"}}, "messageId must not be empty"},
      {Json{{"messageId", "u1"}, {"text", "  "}}, "text must not be empty"},
      {Json{{"messageId", " u1 "}, {"text", "x"}}, "failed to load output item  u1 : Query returned no rows"},
      {Json{{"messageId", "a1"}, {"text", "x"}}, "output item a1 is not a user message"},
      {Json{{"messageId", "call1"}, {"text", "x"}}, "output item call1 is not a message"},
      {Json{{"messageId", "u2"}, {"text", "x"}}, "cannot edit message u2 while run r2 is running"},
      {Json{{"messageId", "u1"}}, reader + "missing field `text`"},
      {Json::array({"u1", "x", "extra"}), reader + "invalid length 3, expected fewer elements in array"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer("runtime_edit_user_message", c.input), "error: " + c.error);
  // A refused edit records no event, and u2 keeps its old words.
  EXPECT_EQ(text("SELECT COUNT(*) FROM runtime_events"), "0");
  EXPECT_EQ(text("SELECT content_json FROM output_items WHERE id = 'u2'"), R"([{"text":"C","type":"text"}])");
}

}  // namespace
}  // namespace zarvo::commands::runtime::run_control::testing
