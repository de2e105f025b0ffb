/*
 * Sends projection stream events through their reader and writer and compares whole payload
 * strings, then checks channel names on the event bus. The JSON constants serve as projection
 * bodies that the event cases wrap in different envelopes. Successful cases go text to event to
 * text through reread; error cases call the reader directly and compare its message. The bus test
 * stands apart and needs a running application object with a listener in place before the first
 * emit.
 */
#include <gtest/gtest.h>

#include <vector>

#include "commands/runtime/projection_stream_event.h"
#include "framework/app_handle.h"
#include "framework/application.h"

namespace zarvo::commands::runtime {
namespace {

// Used both as input and as expected output, so it must stay compact and in the writer's key
// order, with null members spelled out. Its threadId t1 and version 4 match the envelope values in
// the summary updated case.
const std::string kSummary =
    R"({"id":"thread_summary:t1","kind":"thread_summary","threadId":"t1","conversationId":"t1","version":4,"messageCount":2,"latestMessageAt":null,"latestMessagePreview":null,"activeRunCount":0,"pendingWaitCount":0,"activityState":null,"activityLabel":null,"latestCompletedRunId":null,"latestCompletedAt":null,"seenCompletedRunId":null,"seenCompletedAt":null,"updatedAt":"u","source":"native"})";
// Its waitId w1 and version 7 are repeated by the array-form case, which gives them by position
// ahead of this body.
const std::string kWait =
    R"({"id":"wait:w1","kind":"wait_projection","waitId":"w1","runId":"r1","rootRunId":"r1","threadId":"t1","targetRunId":"c1","messageId":null,"version":7,"waitKind":"child_run","status":"pending","title":"t","message":"m","actions":[{"id":"open_child","label":"Open Child","action":"open_child","style":"secondary","payloadSchema":null}],"payload":null,"blocking":true,"createdAt":"c","updatedAt":"c","resolvedAt":null})";
// The version is negative to show that the sign survives; the envelope of the run updated case
// carries the same -2.
const std::string kRun =
    R"({"id":"run:r1","kind":"run_projection","runId":"r1","rootRunId":"r1","parentRunId":null,"threadId":"t1","messageId":null,"assistantMessageId":null,"trigger":null,"snippet":null,"version":-2,"target":{"kind":"agent","agentId":null,"agentName":null},"status":"queued","phase":"queued","currentTurn":0,"latestBlockIds":[],"latestTextPreview":null,"pendingWaitId":null,"childRunIds":[],"startedAt":null,"completedAt":null,"updatedAt":"u","error":null,"retry":null,"usage":null})";
const std::string kThread =
    R"({"id":"thread:t1","kind":"thread_projection","threadId":"t1","conversationId":"t1","version":1,"status":"hydrating","rows":[],"activeRuns":[],"pendingWaits":[],"usage":null,"compression":null,"updatedAt":"u","source":"native","warnings":["Thread has no native runtime state yet."]})";

// A payload that fails to parse comes back as the reader's own message, so a failing case can
// print the cause. Only a successfully read event is dereferenced and written.
std::expected<std::string, std::string> reread(std::string_view payload) {
  auto event = read_projection_event(payload);
  if (!event) return std::unexpected(event.error());
  return write_projection_event_payload(*event);
}

TEST(ProjectionStreamEvent, WritesTagFirstAndReadsBack) {
  struct Case {
    const char* what;
    std::string input;
    std::string output;  // empty: same as input
  };
  // The rows show what the writer normalises. A tag given last moves to the front, the unknown
  // member extra is dropped, and whitespace around the value is accepted but not kept. In the
  // array form the values after the tag fill waitId, version and projection in that order, so
  // "w1",7 comes out as "waitId":"w1","version":7.
  const Case cases[] = {
      {"summary snapshot", R"({"type":"thread_summary.snapshot","summaries":[)" + kSummary + "]}", ""},
      {"empty summary snapshot", R"({"summaries":[],"type":"thread_summary.snapshot"})",
       R"({"type":"thread_summary.snapshot","summaries":[]})"},
      {"summary updated", R"({"type":"thread_summary.updated","threadId":"t1","version":4,"projection":)" + kSummary + "}",
       ""},
      {"thread snapshot", R"({"type":"thread_projection.snapshot","projection":)" + kThread + "}", ""},
      {"thread updated, tag last", R"({"threadId":"t1","version":1,"projection":)" + kThread +
                                       R"(,"type":"thread_projection.updated"})",
       R"({"type":"thread_projection.updated","threadId":"t1","version":1,"projection":)" + kThread + "}"},
      {"run updated, negative version, unknown member",
       R"({"type":"run_projection.updated","runId":"r1","extra":{"a":[1]},"version":-2,"projection":)" + kRun + "}",
       R"({"type":"run_projection.updated","runId":"r1","version":-2,"projection":)" + kRun + "}"},
      {"wait updated, array form, whitespace around", " \t\r\n[\"wait_projection.updated\",\"w1\",7," + kWait + "]\n ",
       R"({"type":"wait_projection.updated","waitId":"w1","version":7,"projection":)" + kWait + "}"},
  };
  for (const auto& c : cases) {
    auto out = reread(c.input);
    // ASSERT leaves the test here, because the next line dereferences the result. The streamed
    // error() is evaluated only on failure, when there is an error to read.
    ASSERT_TRUE(out) << c.what << ": " << out.error();
    EXPECT_EQ(*out, c.output.empty() ? c.input : c.output) << c.what;
  }
}

TEST(ProjectionStreamEvent, ReaderErrors) {
  // The variant list appears in the message in this fixed order. It has no
  // run_projection.snapshot, which is why that tag is used as an unknown one.
  const std::string six =
      "`thread_summary.snapshot`, `thread_summary.updated`, `thread_projection.snapshot`, "
      "`thread_projection.updated`, `run_projection.updated`, `wait_projection.updated`";
  struct Case {
    const char* what;
    std::string input;
    std::string error;  // exact, or the prefix when `prefix` is set
    // Rows that leave this member out get false and are compared with the whole message.
    bool prefix = false;
  };
  // Array lengths in the messages leave out the tag: ["wait_projection.updated","w1",7] is
  // reported as length 2 of 3, and the same array with a projection and a further 1 as length 4. A
  // repeated key is an error even when both values are equal, and tags are matched with case.
  const Case cases[] = {
      {"no type", R"({"threadId":"t1"})", "missing field `type`"},
      {"type twice, same value", R"({"type":"thread_summary.snapshot","type":"thread_summary.snapshot","summaries":[]})",
       "duplicate field `type`"},
      {"run snapshot tag", R"({"type":"run_projection.snapshot"})",
       "unknown variant `run_projection.snapshot`, expected one of " + six},
      {"tag in other case", R"({"type":"Thread_summary.snapshot","summaries":[]})",
       "unknown variant `Thread_summary.snapshot`, expected one of " + six},
      {"numeric tag", R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
      {"run event without version", R"({"type":"run_projection.updated","runId":"r1","projection":)" + kRun + "}",
       "missing field `version`"},
      {"version 1.5", R"({"type":"run_projection.updated","runId":"r1","version":1.5,"projection":)" + kRun + "}",
       "invalid type: floating point `1.5`, expected i64"},
      {"run id twice", R"({"type":"run_projection.updated","runId":"r1","runId":"r2","version":1,"projection":)" + kRun + "}",
       "duplicate field `runId`"},
      {"summary under the wrong key", R"({"type":"thread_summary.updated","threadId":"t1","version":4,"summary":)" + kSummary + "}",
       "missing field `projection`"},
      {"wait array without projection", R"(["wait_projection.updated","w1",7])",
       "invalid length 2, expected struct WaitProjectionUpdated with 3 elements"},
      {"wait array one too long", "[\"wait_projection.updated\",\"w1\",7," + kWait + ",1]",
       "invalid length 4, expected fewer elements in array"},
      {"empty array", "[]", "missing field `type`"},
      {"not an object", "\"x\"", R"(invalid type: string "x", expected internally tagged enum ProjectionStreamEvent)"},
      {"bad projection fails the event", R"({"type":"thread_projection.snapshot","projection":{}})", "missing field `id`"},
      {"summaries not a list", R"({"type":"thread_summary.snapshot","summaries":{}})",
       "invalid type: map, expected a sequence"},
      {"trailing text", R"({"type":"thread_summary.snapshot","summaries":[]} x)", "", true},
  };
  for (const auto& c : cases) {
    auto out = read_projection_event(c.input);
    // Reading error() from a result that holds a value is undefined, so an input that is wrongly
    // accepted must end the test here.
    ASSERT_FALSE(out) << c.what;
    if (c.prefix) {
      EXPECT_TRUE(out.error().starts_with(c.error)) << c.what << ": " << out.error();
    } else {
      EXPECT_EQ(out.error(), c.error) << c.what;
    }
  }
}

TEST(ProjectionStreamEvent, UpdatedEventsCopyIdAndVersionFromTheProjection) {
  // Setting just the id and version is enough, since the helper is expected to take both envelope
  // values from the record.
  WaitProjection wait;
  wait.wait_id = "w9";
  wait.version = 12;
  auto event = wait_projection_updated(wait);
  EXPECT_EQ(event.wait_id, "w9");
  EXPECT_EQ(event.version, 12);

  ThreadProjection thread;
  thread.thread_id = "t9";
  thread.version = -4;
  // The channel's id is passed by the caller, while the payload's threadId comes from the record;
  // both are t9 here.
  auto message = write_projection_event(thread_projection_channel("t9"), thread_projection_updated(thread));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->channel, "runtime-thread-projection:t9");
  // The comparison stops after the version, so it does not depend on how the unset members of the
  // projection are written.
  EXPECT_TRUE(message->payload.starts_with(R"({"type":"thread_projection.updated","threadId":"t9","version":-4,)"))
      << message->payload;
  EXPECT_EQ(run_projection_channel("r1"), "runtime-run-projection:r1");
  EXPECT_EQ(wait_projection_channel("w1"), "runtime-wait-projection:w1");
}

TEST(EventBus, RefusesChannelNamesOutsideTheAlphabet) {
  framework::Application app(framework::AppConfig{"test.events", "T", "0"}, 1, 1);
  std::vector<std::string> seen;
  // The event name arrives as a view, so the listener stores its own string copy for the
  // comparison at the end.
  app.handle().listen([&](std::string_view event, std::string_view) { seen.emplace_back(event); });
  for (const char* good : {"runtime-thread-projection:3f2a-b_c/d", "runtime-thread-summaries", "A9"}) {
    EXPECT_TRUE(app.handle().emit(good, "{}")) << good;
  }
  // One unfit byte is enough for refusal, wherever it stands: a dot or space inside the name, a
  // non-ASCII letter, or a newline after a good character.
  for (const char* bad : {"runtime-thread-projection:a.b", "has space", "", "é", "x\n"}) {
    auto sent = app.handle().emit(bad, "{}");
    ASSERT_FALSE(sent) << bad;
    EXPECT_TRUE(sent.error().starts_with("invalid event name")) << sent.error();
  }
  // Names are expected in emit order and without a wait, so delivery must be finished by now. A
  // refused name that still reached the listener would show up as an extra entry.
  EXPECT_EQ(seen, (std::vector<std::string>{"runtime-thread-projection:3f2a-b_c/d", "runtime-thread-summaries", "A9"}));
}

}  // namespace
}  // namespace zarvo::commands::runtime
