// Recording a turn that happened elsewhere: what is stored, what is refused
// and what the answer looks like.
#include <utility>

#include "commands/runtime/run_control/completed_turn.h"
#include "run_control_fixture.h"

namespace zarvo::commands::runtime::run_control::testing {
namespace {

// Ids are random: "run_<uuid>" becomes "RUN", "out_<uuid>" becomes "OUT".
std::string masked(std::string text) {
  // Length of a UUID in its hyphenated text form: 32 hex digits and 4 hyphens.
  constexpr std::size_t UUID = 36;
  // The prefixes run one after the other over the whole text, so the second pass reads what the
  // first one wrote. Both are four characters long, which the fixed step of 4 below relies on.
  for (auto [prefix, mask] : {std::pair{"run_", "RUN"}, std::pair{"out_", "OUT"}}) {
    std::string out;
    std::size_t copied = 0;
    // The loop step searches from at + 1, so a prefix that turns out not to start an id is skipped
    // and stays in the text as it was.
    for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
      const std::size_t id = at + 4;
      // An id needs 36 characters after the prefix, with nothing but lowercase hex digits and
      // hyphens among them. When the rest of the text holds no other character, the search gives
      // npos, which is larger than id + UUID, so the id is still accepted.
      if (id + UUID > text.size() || text.find_first_not_of("0123456789abcdef-", id) < id + UUID) continue;
      out.append(text, copied, at - copied);
      out += mask;
      copied = id + UUID;
      // The loop step adds 1 again, so the next search begins exactly at the first character after
      // this id. Without the minus one, a prefix that follows directly would be missed.
      at = copied - 1;
    }
    // Copies the tail after the last id. If nothing matched, copied is still 0 and the text comes
    // through whole.
    out.append(text, copied);
    text = std::move(out);
  }
  return text;
}

// The cases fix these rules: null is empty, while numbers and booleans count even when they are 0
// or false. A string counts once it has something besides spaces, and an array counts if one of
// its elements does. In an object of type "text" the text member alone decides, so a filled
// "other" does not help. For "image" the type name is not content by itself, and a url makes the
// part count.
TEST(MeaningfulContent, JudgesEveryShapeOfContent) {
  struct Case {
    const char* json;
    bool meaningful;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"null", false},
           {"false", true},
           {"0", true},
           {R"("  ")", false},
           {R"(" x ")", true},
           {"[]", false},
           {R"([null, " "])", false},
           {R"([null, "x"])", true},
           {"{}", false},
           {R"({"a": " "})", false},
           {R"({"type": 3})", true},
           {R"({"type": "text", "text": " "})", false},
           {R"({"type": "text"})", false},
           {R"({"type": "text", "text": "hi", "other": "ignored"})", true},
           {R"({"type": "text", "text": " ", "other": "ignored"})", false},
           {R"({"type": "image"})", false},
           {R"({"type": "image", "url": "u"})", true},
           {R"([{"type": "text", "text": ""}, {"type": "image", "url": "u"}])", true},
       }) {
    // The parse result is dereferenced unchecked, so a new case must hold valid JSON. The JSON
    // text is printed on failure because the cases have no names.
    EXPECT_EQ(json_has_meaningful_content(*json::parse(c.json)), c.meaningful) << c.json;
  }
}

class CompletedTurn : public RunControlTest {};

// Follows one full recording through the tables: the answer first, then the run, its two items,
// its events and the job queue.
TEST_F(CompletedTurn, UserAndAnswerBecomeACompletedRunWithTwoItems) {
  // The padded texts and the unknown key are deliberate: the texts must be stored trimmed, and the
  // extra member must be ignored instead of refused.
  auto got = answer("runtime_create_completed_turn",
                    Json{{"conversationId", "c1"}, {"threadId", "t9"}, {"clientToken", "tok"},
                         {"targetKind", "agent"}, {"targetAgentId", "ag"}, {"task", "Say hi"},
                         {"userText", "  hello  "}, {"assistantText", " hi "}, {"unknownKey", 1}});
  // Comparing the masked string, not parsed JSON, also fixes the order of the members.
  EXPECT_EQ(masked(got),
            R"({"runId":"RUN","conversationId":"c1","threadId":"t9","userOutputItemId":"OUT","assistantOutputItemId":"OUT"})");
  // The unmasked answer supplies the real ids for the queries that follow.
  auto result = *json::parse(got);
  const std::string run = result["runId"], user = result["userOutputItemId"], reply = result["assistantOutputItemId"];
  // In SQL a NULL operand makes the whole || chain NULL, so this one comparison also proves that
  // the joined columns are set. The run starts from the user item, ends on the reply, completes at
  // its update time and has no start time, hence the two closing 1s.
  EXPECT_EQ(text("SELECT status || ' ' || turn_count || ' ' || initiating_message_id || ' ' || latest_output_item_id "
                 "|| ' ' || target_kind || ' ' || config_snapshot_json || ' ' || result_json || ' ' || "
                 "(completed_at = updated_at) || ' ' || (started_at IS NULL) FROM runs WHERE id = '" + run + "'"),
            "completed 1 " + user + " " + reply + R"( agent {} {"kind":"synthetic_completed_turn"} 1 1)");
  // The subquery puts the rows in sequence order before they are joined. The client token is kept
  // in the provider payload of the user item, and the reply has none, which IFNULL shows as "-".
  EXPECT_EQ(text("SELECT group_concat(sequence || ':' || role || ':' || content_json || ':' || output_text || ':' || "
                 "IFNULL(provider_payload_json, '-'), ' | ') FROM (SELECT * FROM output_items WHERE run_id = '" +
                 run + "' ORDER BY sequence)"),
            R"(1:user:[{"text":"hello","type":"text"}]:hello:{"clientToken":"tok"} | )"
            R"(2:assistant:[{"text":"hi","type":"text"}]:hi:-)");
  // The events must come in the order run created, user item, assistant item, run completed, with
  // "synthetic" set in all four payloads.
  EXPECT_EQ(text("SELECT group_concat(type || ' ' || payload_json, ' | ') FROM (SELECT * FROM runtime_events "
                 "WHERE run_id = '" + run + "' ORDER BY event_no)"),
            R"(run.created {"conversationId":"c1","synthetic":true,"targetKind":"agent","task":"Say hi","threadId":"t9"} | )"
            R"(output_item.created {"role":"user","runId":")" + run + R"(","synthetic":true,"type":"message"} | )"
            R"(output_item.created {"role":"assistant","runId":")" + run + R"(","synthetic":true,"type":"message"} | )"
            R"(run.completed {"runId":")" + run + R"(","status":"completed","synthetic":true})");
  // The turn already happened, so recording it must not queue work.
  EXPECT_EQ(text("SELECT COUNT(*) FROM jobs"), "0");
}

// Runs small variations of one input and checks which item is stored, or which error comes back,
// along with the columns that depend on that choice.
TEST_F(CompletedTurn, WhatDecidesTheUserItem) {
  struct Case {
    const char* name;
    Json extra;
    const char* items;  // role:sequence of the stored items, or the error
  };
  // Content given in userContentJson is judged in place of userText: with an empty array the text
  // "A" is not used, no user item is stored and the reply takes sequence 1. The accepted cases
  // store one item apiece, so the joined string below does not depend on row order.
  const Case cases[] = {
      {"answer only", Json{{"assistantText", "B"}}, "assistant:1"},
      {"blank client token", Json{{"userText", "A"}, {"clientToken", " "}}, "user:1"},
      {"blank thread id falls back", Json{{"threadId", " "}, {"assistantText", "B"}}, "assistant:1"},
      {"empty given content is judged, not the text",
       Json{{"userText", "A"}, {"userContentJson", Json::array()}, {"assistantText", "B"}}, "assistant:1"},
      {"typed part with another member", Json{{"userText", "A"}, {"userContentJson", Json{{"type", "image"}, {"url", "u"}}}},
       "user:1"},
      {"user text of spaces", Json{{"userText", "   "}}, "error: completed turn must include user or assistant content"},
      {"blank text part",
       Json{{"userContentJson", Json::array({Json{{"type", "text"}, {"text", " "}}})}},
       "error: completed turn must include user or assistant content"},
      {"blank conversation", Json{{"conversationId", " "}, {"assistantText", "B"}},
       "error: conversationId must not be empty"},
      {"blank task", Json{{"task", "\t"}, {"assistantText", "B"}}, "error: task must not be empty"},
      {"unknown target kind", Json{{"targetKind", "robot"}, {"assistantText", "B"}},
       "error: invalid args `input` for command `runtime_create_completed_turn`: unknown variant `robot`, expected "
       "`assistant` or `agent`"},
      {"missing task", Json{{"task", nullptr}, {"assistantText", "B"}}, "error: invalid args `input` for command `runtime_create_completed_turn`: invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    // Sets the fixture up again, because the counts and single-row queries below hold for one case
    // at a time.
    SetUp();
    Json input{{"conversationId", "c1"}, {"targetKind", "assistant"}, {"task", "T"}};
    // Members of extra replace those of the base input. The "missing task" case therefore sends an
    // explicit null, which is why its error speaks of type null and not of a missing field.
    input.update(c.extra);
    auto got = answer("runtime_create_completed_turn", input);
    if (got.starts_with("error: ")) {
      EXPECT_EQ(got, c.items) << c.name;
      // A refused input must not leave a run behind.
      EXPECT_EQ(text("SELECT COUNT(*) FROM runs"), "0") << c.name;
      continue;
    }
    auto result = *json::parse(got);
    EXPECT_EQ(text("SELECT group_concat(role || ':' || sequence) FROM output_items"), c.items) << c.name;
    // No case sends a usable client token, and a blank one must be treated like an absent one, so
    // no payload is stored.
    EXPECT_EQ(text("SELECT COUNT(*) FROM output_items WHERE provider_payload_json IS NOT NULL"), "0") << c.name;
    // Without a threadId, or with a blank one, the run takes the conversation id as its thread.
    EXPECT_EQ(text("SELECT thread_id FROM runs"), "c1") << c.name;
    // The latest item is the reply if there is one, otherwise the user message that began the run.
    // The right side of the SQL comparison is thus either a quoted id or the column
    // initiating_message_id.
    EXPECT_EQ(text("SELECT latest_output_item_id = " +
                   std::string(result["assistantOutputItemId"].is_null() ? "initiating_message_id" : "'" + result["assistantOutputItemId"].get<std::string>() + "'") +
                   " FROM runs"),
              "1")
        << c.name;
  }
}

// An input may also come as an array in field order. Here the length must be exactly 13, with null
// standing for a field that is not given.
TEST_F(CompletedTurn, ArrayFormNeedsEveryElement) {
  Json full = Json::array({"c1", nullptr, nullptr, "assistant", nullptr, nullptr, "T", "A", nullptr, nullptr, nullptr,
                           nullptr, nullptr});
  EXPECT_TRUE(answer("runtime_create_completed_turn", full).starts_with(R"({"runId":"run_)"));
  // The 14th element is refused even though it is null.
  Json longer = full;
  longer.push_back(nullptr);
  EXPECT_EQ(answer("runtime_create_completed_turn", longer), "error: invalid args `input` for command `runtime_create_completed_turn`: invalid length 14, expected fewer "
            "elements in array");
  // Dropping the last null is refused as well, although the object form may leave such fields out.
  Json shorter = full;
  shorter.erase(shorter.end() - 1);
  EXPECT_EQ(answer("runtime_create_completed_turn", shorter),
            "error: invalid args `input` for command `runtime_create_completed_turn`: invalid length 12, expected struct "
            "CreateCompletedTurnInput with 13 elements");
  // Of the three calls, the first alone stored a run.
  EXPECT_EQ(text("SELECT COUNT(*) FROM runs"), "1");
}

TEST_F(CompletedTurn, AFailedStepLeavesNoTraceOfTheEarlierOnes) {
  // The trigger lets the run and the user item in and fails at the assistant item. RAISE(ABORT)
  // undoes just the failing statement, so the earlier rows vanish only if the whole turn is rolled
  // back.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON output_items WHEN NEW.role = 'assistant' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(answer("runtime_create_completed_turn",
                   Json{{"conversationId", "c1"}, {"targetKind", "agent"}, {"task", "T"}, {"userText", "A"},
                        {"assistantText", "B"}}),
            "error: failed to create completed assistant output item: refused");
  // The sum is 0 only when all three tables are empty.
  EXPECT_EQ(text("SELECT (SELECT COUNT(*) FROM runs) + (SELECT COUNT(*) FROM output_items) + "
                 "(SELECT COUNT(*) FROM runtime_events)"),
            "0");
}

// A projection that cannot be built after the commit must not turn a stored
// turn into an error: the page would record it a second time.
TEST_F(CompletedTurn, AFailedProjectionAfterTheCommitStillAnswersTheStoredTurn) {
  conversation("c1", "Talk");
  // The broken run shares thread c1 with the turn recorded below, which names no threadId and so
  // falls back to its conversation id.
  RunSeed broken{.id = "bad", .thread = "c1"};
  run(broken);
  // The snapshot is no longer valid JSON, so the thread's projection cannot be built.
  exec("UPDATE runs SET config_snapshot_json = '{not json' WHERE id = 'bad'");
  auto got = answer("runtime_create_completed_turn",
                    Json{{"conversationId", "c1"}, {"targetKind", "agent"}, {"task", "T"}, {"assistantText", "B"}});
  EXPECT_TRUE(got.starts_with(R"({"runId":"run_)")) << got;
  // The seeded run is left out by id, so the count covers the new turn alone.
  EXPECT_EQ(text("SELECT COUNT(*) FROM runs WHERE status = 'completed' AND id <> 'bad'"), "1");
}

}  // namespace
}  // namespace zarvo::commands::runtime::run_control::testing
