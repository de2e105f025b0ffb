// The run follower: successive projections of one run become stream events
// and one outcome, as a client of the local API sees them.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "api/api_chat.h"
#include "json/json.h"

namespace zarvo::api {
namespace {

namespace cr = commands::runtime;
using json::Json;

// A row whose answer is `text` (one text block, then `blocks`); its search
// text is the same unless given.
cr::UiMessageRowProjection row(std::string role, std::optional<std::string> run_id, std::string text,
                               std::vector<Json> blocks = {}, std::optional<std::string> search_text = std::nullopt) {
  cr::UiMessageRowProjection r;
  r.role = std::move(role);
  r.run_id = std::move(run_id);
  // An empty text adds no block at all, which lets a test build a row that has only tool blocks.
  if (!text.empty()) r.blocks.push_back(Json{{"id", "text-1"}, {"type", "text"}, {"content", text}, {"streaming", false}});
  for (auto& b : blocks) r.blocks.push_back(std::move(b));
  // Comes after the text block has taken its copy, because the string may be moved from here.
  r.text = search_text.value_or(std::move(text));
  return r;
}

cr::ThreadProjection thread(std::vector<cr::UiMessageRowProjection> rows) {
  cr::ThreadProjection t;
  // The same id the Harness gives its follower; it comes back as "threadId" in the chat response.
  t.thread_id = "th";
  t.rows = std::move(rows);
  return t;
}

Json tool(std::string id, std::string status, std::optional<std::string> output = std::nullopt) {
  // Without an output the key is left out and not set to null. The follower reports such a
  // finished tool with a null result.
  Json b{{"id", id}, {"type", "tool_interaction"}, {"name", "lookup"}, {"status", status}};
  if (output) b["output"] = *output;
  return b;
}

cr::RunProjection run(cr::RunProjectionStatus status) {
  cr::RunProjection r;
  // Must equal the follower's run id. The error and the pending wait are left unset for the tests
  // that need them to fill in.
  r.run_id = "run-1";
  r.status = status;
  return r;
}

// Plays the follower's surroundings: a sink for the events, a thread to load and a table of waits.
// The callbacks capture this, so a Harness must stay where it was built; a copy's follower would
// still write into the first one.
struct Harness {
  std::vector<std::string> events;
  bool reader_gone = false;
  // What the follower gets when it loads the thread itself, as on_run does for a completed run.
  // Threads passed to emit_run_message_progress are not stored here.
  cr::ThreadProjection latest = thread({});
  std::map<std::string, cr::WaitProjection> waits;
  // Declared after the members its callbacks use, so those are built before it and destroyed after
  // it.
  ApiRunFollower follower{"run-1", "th",
                          [this](std::string e) {
                            // False tells the follower that the client has left, which it turns
                            // into an error.
                            if (reader_gone) return false;
                            events.push_back(std::move(e));
                            return true;
                          },
                          [this](std::string_view) -> std::expected<cr::ThreadProjection, std::string> { return latest; },
                          [this](std::string_view id) -> std::expected<cr::WaitProjection, std::string> {
                            auto it = waits.find(std::string(id));
                            // The follower puts its own words and the wait's id in front of this
                            // text.
                            if (it == waits.end()) return std::unexpected(std::string("no such wait"));
                            return it->second;
                          }};
  // Empties the list as it returns it, so each check sees just the events since the previous one.
  std::vector<std::string> take() { return std::exchange(events, {}); }
};

// Each call passes the whole thread as it now stands, not a change. The follower compares the
// run's joined text with what it had before and sends the difference.
TEST(ApiRunFollower, TextDeltasFollowTheRunsAssistantRowsOnly) {
  Harness h;
  // At first all of "Hel" is new. "Hello" then extends it by "lo", and the same text again sends
  // nothing.
  ASSERT_TRUE(h.follower.emit_run_message_progress(thread({row("assistant", "run-1", "Hel")})));
  ASSERT_TRUE(h.follower.emit_run_message_progress(thread({row("assistant", "run-1", "Hello")})));
  ASSERT_TRUE(h.follower.emit_run_message_progress(thread({row("assistant", "run-1", "Hello")})));
  EXPECT_EQ(h.take(), (std::vector<std::string>{R"({"type":"text","delta":"Hel"})", R"({"type":"text","delta":"lo"})"}));

  // Empty text changes nothing; a rewrite sends the whole new text; other
  // runs' rows, user rows and rows without a run add nothing; two rows of
  // the run are joined without a separator.
  ASSERT_TRUE(h.follower.emit_run_message_progress(thread({row("assistant", "run-1", "")})));
  // "Help" doesn't begin with "Hello", so it can't be sent as an addition. The stream carries no
  // mark of the rewrite: a client that simply joins the deltas ends with "HelloHelp me", while
  // text() holds "Help me".
  ASSERT_TRUE(h.follower.emit_run_message_progress(thread({row("assistant", "run-1", "Help")})));
  ASSERT_TRUE(h.follower.emit_run_message_progress(
      thread({row("user", "run-1", "question"), row("assistant", "run-2", "other"), row("assistant", std::nullopt, "x"),
              row("assistant", "run-1", "Help"), row("assistant", "run-1", " me")})));
  EXPECT_EQ(h.take(), (std::vector<std::string>{R"({"type":"text","delta":"Help"})", R"({"type":"text","delta":" me"})"}));
  EXPECT_EQ(h.follower.text(), "Help me");
}

// The answer is the row's text blocks alone: the search text also holds the
// tool calls' inputs (here a stored memory's content), which no client gets.
TEST(ApiRunFollower, TheAnswerIsTheTextBlocksWithoutTheToolInputs) {
  Harness h;
  const std::string search_text = "create\n\nmy bank PIN is 4321\n\nPrivate note\n\nSaved.";
  // The row has a tool block and no text block, yet its search text is filled. A follower that
  // read the search text would send the stored memory here.
  auto saved = row("assistant", "run-1", "", {tool("m1", "complete", "stored")}, "create\n\nmy bank PIN is 4321\n\nPrivate note");
  ASSERT_TRUE(h.follower.emit_run_message_progress(thread({saved})));
  saved.blocks.push_back(Json{{"id", "text-2"}, {"type", "text"}, {"content", "Saved."}, {"streaming", false}});
  saved.text = search_text;
  ASSERT_TRUE(h.follower.emit_run_message_progress(thread({saved})));
  // The tool block gives events of its own, so the text events are picked out before comparing.
  std::vector<std::string> deltas;
  for (const auto& e : h.take())
    if (e.find(R"("type":"text")") != std::string::npos) deltas.push_back(e);
  EXPECT_EQ(deltas, (std::vector<std::string>{R"({"type":"text","delta":"Saved."})"}));
  EXPECT_EQ(h.follower.text(), "Saved.");
  // Two text blocks of one row read as two paragraphs.
  saved.blocks.push_back(Json{{"id", "text-3"}, {"type", "text"}, {"content", "Anything else?"}, {"streaming", false}});
  // Blocks within one row are joined by a blank line, unlike separate rows of a run, which are
  // joined directly.
  ASSERT_TRUE(h.follower.emit_run_message_progress(thread({saved})));
  EXPECT_EQ(h.follower.text(), "Saved.\n\nAnything else?");
}

// The follower remembers per tool id whether the start was sent and which finished state was last
// reported, so repeated projections of the same block don't repeat events.
TEST(ApiRunFollower, ToolBlocksGiveAStartThenOneResultPerFinishedState) {
  Harness h;
  ASSERT_TRUE(h.follower.emit_run_message_progress(thread({row("assistant", "run-1", "", {tool("t1", "running")})})));
  ASSERT_TRUE(
      h.follower.emit_run_message_progress(thread({row("assistant", "run-1", "", {tool("t1", "awaiting_confirmation")})})));
  // Blocks finish with "complete", "error" or "cancelled". The "completed" used for a whole run is
  // a different word and gives no result here.
  ASSERT_TRUE(h.follower.emit_run_message_progress(thread({row("assistant", "run-1", "", {tool("t1", "completed")})})));
  EXPECT_EQ(h.take(), (std::vector<std::string>{R"({"type":"tool_call_start","id":"t1","name":"lookup"})"}))
      << "\"completed\" is not a finished state";
  // Covers four blocks in one pass. Output that parses as JSON is embedded as JSON, while "boom"
  // stays a string. The block with only an id is skipped without stopping those after it. t2 and
  // t3 are first seen already finished, so each gets its start just before its result.
  ASSERT_TRUE(h.follower.emit_run_message_progress(
      thread({row("assistant", "run-1", "", {tool("t1", "complete", R"({"temp":3})"), Json{{"id", "bad"}}, tool("t2", "cancelled"),
                                             tool("t3", "error", "boom")})})));
  EXPECT_EQ(h.take(), (std::vector<std::string>{
                          R"({"type":"tool_call_result","id":"t1","name":"lookup","result":{"temp":3},"is_error":false})",
                          R"({"type":"tool_call_start","id":"t2","name":"lookup"})",
                          R"({"type":"tool_call_result","id":"t2","name":"lookup","result":null,"is_error":true})",
                          R"({"type":"tool_call_start","id":"t3","name":"lookup"})",
                          R"({"type":"tool_call_result","id":"t3","name":"lookup","result":"boom","is_error":true})",
                      }));
  // The same finished state again gives nothing; a changed output a second result.
  ASSERT_TRUE(h.follower.emit_run_message_progress(
      thread({row("assistant", "run-1", "", {tool("t1", "complete", R"({"temp":3})"), tool("t3", "error", "boom!")})})));
  // t3 went from "boom" to "boom!", which gives a new result but no second start. t2 is no longer
  // in the thread, and that gives no event.
  EXPECT_EQ(h.take(), (std::vector<std::string>{
                          R"({"type":"tool_call_result","id":"t3","name":"lookup","result":"boom!","is_error":true})"}));
}

// on_run has a two-level answer: an empty optional means keep following, a value inside means the
// run ended with an outcome for the client, and an error inside means it failed.
TEST(ApiRunFollower, RunStatusesEndTheFollowerWithTheirOutcome) {
  using S = cr::RunProjectionStatus;
  Harness h;
  // This text was not passed to emit_run_message_progress, so it can reach the outcome only if
  // on_run loads the thread itself.
  h.latest = thread({row("assistant", "run-1", "All done.")});
  EXPECT_FALSE(h.follower.on_run(run(S::Queued)));
  EXPECT_FALSE(h.follower.on_run(run(S::Running)));
  EXPECT_FALSE(h.follower.on_run(run(S::Waiting))) << "a waiting run without a pending wait goes on";
  auto done = h.follower.on_run(run(S::Completed));
  ASSERT_TRUE(done && *done);
  EXPECT_EQ((*done)->content, "All done.") << "flushed from the thread before the end";
  EXPECT_EQ((*done)->status, "completed");
  // The order matters to a client: the remaining text has to arrive before the event that ends the
  // stream.
  EXPECT_EQ(h.take(), (std::vector<std::string>{R"({"type":"text","delta":"All done."})", R"({"type":"complete"})"}));

  struct Case {
    S status;
    std::optional<std::string> error;
    std::string event;
  };
  // The code follows from the status alone. The message is the run's own error if it has one,
  // otherwise a fixed sentence for that status.
  const Case cases[] = {
      {S::Failed, std::nullopt, R"({"type":"error","message":"Run failed.","code":"failed"})"},
      {S::Cancelled, std::nullopt, R"({"type":"error","message":"Run cancelled.","code":"cancelled"})"},
      {S::Paused, std::nullopt, R"({"type":"error","message":"Run paused after restart.","code":"paused"})"},
      {S::Failed, "provider said no", R"({"type":"error","message":"provider said no","code":"failed"})"},
  };
  for (const auto& c : cases) {
    Harness e;
    auto r = run(c.status);
    // The second field doesn't reach the client: the event's code stays "failed" and not
    // "provider".
    if (c.error) r.error = cr::RunProjectionError{*c.error, "provider"};
    auto outcome = e.follower.on_run(r);
    // The error is returned to the caller and also sent as an event, so a streaming client learns
    // of it too.
    ASSERT_TRUE(outcome && !*outcome);
    EXPECT_EQ(e.take(), std::vector<std::string>{c.event});
  }
}

TEST(ApiRunFollower, WaitsStopTheRunForTheClientExceptChildRuns) {
  using S = cr::RunProjectionStatus;
  Harness h;
  // A run waiting for its child goes on without the client's help, so this wait must neither end
  // the follower nor be announced.
  cr::WaitProjection child;
  child.wait_id = "w-child";
  child.wait_kind = cr::WaitKind::ChildRun;
  cr::WaitProjection approval;
  approval.wait_id = "w1";
  approval.run_id = "run-1";
  approval.kind = cr::kWaitProjectionKind;  // the record tag, as the builder writes it
  // The client's "kind" is taken from this field, giving "tool_approval", and not from the record
  // tag set above.
  approval.wait_kind = cr::WaitKind::ToolApproval;
  approval.title = "Approve lookup";
  h.waits = {{"w-child", child}, {"w1", approval}};
  auto r = run(S::Waiting);
  r.pending_wait_id = "w-child";
  EXPECT_FALSE(h.follower.on_run(r));
  r.pending_wait_id = "w-missing";
  auto missing = h.follower.on_run(r);
  ASSERT_TRUE(missing && !*missing);
  // Names both the wait that was asked for and the loader's own reason, so either can be traced
  // from the message.
  EXPECT_EQ(missing->error(), "failed to load wait projection w-missing: no such wait");
  r.pending_wait_id = "w1";
  auto waiting = h.follower.on_run(r);
  // Waiting for the client counts as an outcome and not an error, although the run itself hasn't
  // finished.
  ASSERT_TRUE(waiting && *waiting);
  EXPECT_EQ((*waiting)->status, "waiting");
  // Nothing has been taken since the start of the test, so this also shows that the child wait and
  // the missing one sent no event.
  EXPECT_EQ(h.take(), (std::vector<std::string>{
                          R"({"type":"wait_required","wait":{"waitId":"w1","runId":"run-1","kind":"tool_approval","title":"Approve lookup","message":"Approve lookup"}})"}))
      << "an empty message is the title";
  // The content is empty because no answer text was seen. The message id comes from the caller,
  // since the outcome is not tied to one.
  EXPECT_EQ(api_chat_response(**waiting, "m-1"),
            R"({"threadId":"th","messageId":"m-1","content":"","status":"waiting","wait":{"waitId":"w1","runId":"run-1","kind":"tool_approval","title":"Approve lookup","message":"Approve lookup"}})");
}

TEST(ApiRunFollower, AClientThatLeftStopsTheFollowerAtItsNextSend) {
  Harness h;
  h.reader_gone = true;
  auto sent = h.follower.emit_run_message_progress(thread({row("assistant", "run-1", "Hi")}));
  ASSERT_FALSE(sent);
  // The failure shows up at the send itself, so a client that leaves goes unnoticed until there is
  // something to send.
  EXPECT_EQ(sent.error(), "failed to send text stream event: channel closed");
  // Without a stream the follower sends nothing and still keeps the text.
  ApiRunFollower quiet("run-1", "th", {}, [](std::string_view) -> std::expected<cr::ThreadProjection, std::string> {
    return thread({row("assistant", "run-1", "Quiet answer")});
  });
  // No wait loader was given to this follower, and a completed run doesn't need one.
  auto done = quiet.on_run(run(cr::RunProjectionStatus::Completed));
  ASSERT_TRUE(done && *done);
  EXPECT_EQ((*done)->content, "Quiet answer");
}

// The slots hold at most one thread and one run between two takes. Skipping the ones in between
// loses nothing, since each projection is whole and the follower works out the difference itself.
TEST(ApiProjectionSlots, TheNewestWaitsAndAStartingPointNeverFollowsAnEvent) {
  using S = cr::RunProjectionStatus;
  // The placeholder tells a missing thread from one whose text is empty; both occur below.
  auto text_of = [](const std::optional<cr::ThreadProjection>& t) { return t ? t->rows.at(0).text : "(none)"; };
  ApiProjectionSlots slots;
  slots.deliver(thread({row("assistant", "run-1", "Hel")}));
  slots.deliver(thread({row("assistant", "run-1", "Hello")}));
  auto taken = slots.take();
  EXPECT_EQ(text_of(taken.thread), "Hello") << "only the newest waits";
  EXPECT_FALSE(taken.run);
  // Taking clears the slots, so the same projection isn't handed out twice.
  EXPECT_TRUE(slots.take().empty());

  // The run's starting point came after a thread event the follower already
  // took: its older text would come back as a rewrite, the whole text again.
  slots.seed(thread({row("assistant", "run-1", "He")}), run(S::Running));
  taken = slots.take();
  EXPECT_EQ(text_of(taken.thread), "(none)");
  ASSERT_TRUE(taken.run) << "no run event yet: the starting point counts";
  EXPECT_EQ(taken.run->status, S::Running);

  ApiProjectionSlots fresh;
  fresh.seed(thread({row("assistant", "run-1", "")}), run(S::Queued));
  fresh.deliver(run(S::Completed));
  taken = fresh.take();
  // The run event replaced only the run. The thread from the starting point is still delivered,
  // with its empty text.
  EXPECT_EQ(text_of(taken.thread), "");
  ASSERT_TRUE(taken.run);
  EXPECT_EQ(taken.run->status, S::Completed) << "an event replaces the starting point";
  // The completed run has already been taken, but the slots remember that an event came. Otherwise
  // this older Running state would follow the end of the run.
  fresh.seed(std::nullopt, run(S::Running));
  EXPECT_TRUE(fresh.take().empty()) << "nor does a starting point follow a run event";
}

TEST(ApiStreamFrames, EventsAndFrames) {
  // An empty thread id is written as an empty string, not as null or a missing key.
  EXPECT_EQ(sse_frame(start_event("", "m")), "data: {\"type\":\"start\",\"thread_id\":\"\",\"message_id\":\"m\"}\n\n");
  // In server-sent events a line break ends a field, so each line of the payload needs its own
  // "data: ", and the blank line closes the event.
  EXPECT_EQ(sse_frame("a\nb"), "data: a\ndata: b\n\n");
  // Without a code the key stays and its value is null, so the event keeps the same shape.
  EXPECT_EQ(error_event("No assistants", std::nullopt), R"({"type":"error","message":"No assistants","code":null})");
  EXPECT_EQ(tool_output_to_json(std::string("[1, 2]")), Json::array({1, 2}));
  // Output that isn't valid JSON becomes a JSON string instead of an error, so a tool may return
  // plain text.
  EXPECT_EQ(tool_output_to_json(std::string("not json")), Json("not json"));
}

}  // namespace
}  // namespace zarvo::api
