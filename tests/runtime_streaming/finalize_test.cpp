#include "runtime/finalize/finalize_success.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "runtime/finalize/journal_replay.h"
#include "runtime/store/output_items.h"
#include "streaming_fixture.h"

namespace zarvo::runtime::streaming::testing {
namespace {

using finalize::FinalizeOutcome;
using finalize::FinalMessage;
using finalize::SuccessRequest;

FinalMessage answer(const std::string& text) {
  return FinalMessage{"assistant", json::Json::array({json::Json{{"text", text}, {"type", "text"}}})};
}

SuccessRequest request_for(const StreamEventContext& context, FinalMessage message) {
  SuccessRequest request;
  request.job = context.job;
  request.run_id = context.run.id;
  request.message = std::move(message);
  return request;
}

TEST_F(StreamingTest, SuccessClosesAttemptJobAndRunAroundTheStreamedItem) {
  // The finalize emits on its caller's thread; the throttled emissions of the
  // streaming flushes run elsewhere and are left out.
  std::mutex mutex;
  std::vector<std::string> emitted;
  const auto self = std::this_thread::get_id();
  auto recorder = [&](std::string kind) {
    return [&, kind](const std::string& id) -> std::optional<std::string> {
      std::lock_guard lock(mutex);
      if (std::this_thread::get_id() == self) emitted.push_back(kind + id);
      return std::nullopt;
    };
  };
  set_projection_emitters({recorder("thread:"), recorder("run:")});
  auto context = make_attempt("a");
  handle_provider_stream_event(context, event::TextDelta{"Hello"});
  handle_provider_stream_event(context, event::Complete{{12, 3}, "length"});
  ASSERT_TRUE(wait_flushed(*context.state));
  close_streaming_flush_state(*context.state, true);

  auto request = request_for(context, answer("Hello"));
  {
    std::lock_guard lock(context.state->mutex);
    request.streamed_item_id = context.state->state.output_item_id;
    request.blocks = context.state->state.list.blocks;
    request.usage = context.state->state.usage;
  }
  ASSERT_TRUE(request.streamed_item_id.has_value());
  auto done = finalize::finalize_success(request);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(*done, FinalizeOutcome::Finalized);

  EXPECT_EQ(text("SELECT status FROM run_attempts WHERE id = 'attempt_a'"), "completed");
  EXPECT_EQ(text("SELECT status || ',' || IFNULL(claimed_by, '-') FROM jobs WHERE id = 'job_a'"), "completed,-");
  EXPECT_EQ(text("SELECT status FROM runs WHERE id = 'run_a'"), "completed");
  EXPECT_EQ(count("SELECT turn_count FROM runs WHERE id = 'run_a'"), 2);
  auto result = json::parse(text("SELECT result_json FROM runs WHERE id = 'run_a'"));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ((*result)["finishReason"], "length");  // the provider's, not always "stop"
  EXPECT_EQ((*result)["outputItemId"], *request.streamed_item_id);
  EXPECT_EQ((*result)["textPreview"], "Hello");
  EXPECT_EQ(count("SELECT output_tokens FROM run_attempts WHERE id = 'attempt_a'"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM output_items"), 1);
  auto item = store::get_output_item(db_, *request.streamed_item_id);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ((*item->content)[0]["__blockOrderSequence"], 0);
  EXPECT_EQ((*item->provider_payload)["role"], "assistant");
  EXPECT_EQ(text("SELECT group_concat(type, ',') FROM (SELECT type FROM runtime_events WHERE type IN "
                 "('attempt.completed','job.completed','run.completed') ORDER BY event_no)"),
            "attempt.completed,job.completed,run.completed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM streaming_output_journal"), 0);
  std::lock_guard lock(mutex);
  EXPECT_EQ(emitted, (std::vector<std::string>{"thread:thread-1", "run:run_a"}));
}

// The stream of one turn, with every kind of block it can make.
void stream_one_turn(const StreamEventContext& context) {
  handle_provider_stream_event(context, event::TextDelta{"Let me look. "});
  handle_provider_stream_event(context, event::ThoughtStart{"t1", "Planning"});
  handle_provider_stream_event(context, event::ThoughtDelta{"t1", "which source?"});
  handle_provider_stream_event(context, event::ThoughtEnd{"t1"});
  handle_provider_stream_event(context, event::WebSearchStart{"w1", "plan news"});
  handle_provider_stream_event(context, event::WebSearchResults{"w1", {{"https://a.example", "A"}}});
  handle_provider_stream_event(context, event::PlanUpdate{{{"Read", "high", "completed"}, {"Sum up", "low", "pending"}}});
  handle_provider_stream_event(context, event::TextDelta{"Found it: "});
  handle_provider_stream_event(context, event::TextDelta{"the plan holds."});
}

// The stored item without the instants its blocks were stamped with: a replay
// stamps the blocks it rebuilds at its own time.
json::Json without_stamps(json::Json content) {
  for (auto& part : content) {
    if (part.is_object()) part.erase(std::string(BLOCK_ORDER_CREATED_AT));
  }
  return content;
}

// Finalizes the attempt from its streamed state (from its blocks as they are
// when `skip_replay`, else from the replay of its journal); what the run then
// stores: the item without block stamps, its texts and payload, the run's item
// count and its result without the item id; or the finalize's error.
std::expected<std::string, std::string> finalized_outcome(StreamingTest& test, const StreamEventContext& context,
                                                          const FinalMessage& message, bool skip_replay) {
  auto request = request_for(context, message);
  {
    std::lock_guard lock(context.state->mutex);
    request.streamed_item_id = context.state->state.output_item_id;
    request.blocks = context.state->state.list.blocks;
  }
  request.skip_journal_replay = skip_replay;
  auto done = finalize::finalize_success(request);
  if (!done) return std::unexpected(done.error());
  const std::string run = "'" + context.run.id + "'";
  auto content = json::parse(test.text("SELECT content_json FROM output_items WHERE run_id = " + run));
  if (!content) return std::unexpected("unreadable item content: " + content.error());
  return json::dump(without_stamps(*content)) + "|" +
         test.text("SELECT output_text || '|' || search_text || '|' || provider_payload_json FROM output_items "
                   "WHERE run_id = " + run) +
         "|" + std::to_string(test.count("SELECT COUNT(*) FROM output_items WHERE run_id = " + run)) + "|" +
         test.text("SELECT json_remove(result_json, '$.outputItemId') FROM runs WHERE id = " + run);
}

// A turn whose journal replays to its blocks is finalized from the blocks: the
// stored item, its texts and the run's result are those the replay gives.
TEST_F(StreamingTest, TheBlocksOfTheAttemptsOnlyTurnStoreWhatTheReplayWould) {
  const auto message = answer("Let me look. Found it: the plan holds.");
  std::vector<std::string> stored;
  for (const bool skip : {true, false}) {
    auto context = make_attempt(skip ? "skip" : "replay");
    stream_one_turn(context);
    ASSERT_TRUE(wait_flushed(*context.state));
    close_streaming_flush_state(*context.state, true);
    EXPECT_TRUE(journal_rebuilds_blocks(*context.state));
    auto outcome = finalized_outcome(*this, context, message, skip);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    stored.push_back(std::move(*outcome));
  }
  EXPECT_EQ(stored[0], stored[1]);
  EXPECT_NE(stored[0].find("the plan holds."), std::string::npos);
}

// Deltas waiting in one batch share a journal row. The finalize that replays
// the merged journal stores what it stores from one row per delta (each
// committed before the next comes), for every shape of stream.
TEST_F(StreamingTest, AMergedJournalReplaysAsTheOneOfARowPerDelta) {
  using Events = std::vector<ProviderStreamEvent>;
  struct Case {
    const char* name;
    Events events;
    const char* answer;
    bool merges;  // consecutive deltas the batch can join
  };
  const Case cases[] = {
      {"text only", {event::TextDelta{"Hel"}, event::TextDelta{"lo, "}, event::TextDelta{"world."}}, "Hello, world.",
       true},
      {"thinking then text",
       {event::ThoughtStart{"t1", "Planning"}, event::ThoughtDelta{"t1", "which "}, event::ThoughtDelta{"t1", "one?"},
        event::ThoughtEnd{"t1"}, event::TextDelta{"The "}, event::TextDelta{"first."}},
       "The first.", true},
      {"a tool call between texts",
       {event::TextDelta{"Let me "}, event::TextDelta{"check. "},
        event::ToolCallPending{"call-1", "read_file", "native"}, event::TextDelta{"It "}, event::TextDelta{"holds."}},
       "Let me check. It holds.", true},
      {"several blocks",
       {event::TextDelta{"A"}, event::TextDelta{"B"}, event::WebSearchStart{"w1", "q"},
        event::WebSearchResults{"w1", {{"https://a.example", "A"}}}, event::TextDelta{"C"}, event::TextDelta{"D"},
        event::PlanUpdate{{{"Read", "high", "completed"}}}, event::TextDelta{"E"}, event::ClearText{},
        event::TextDelta{"F"}, event::TextDelta{"G"}},
       "FG", true},
      {"interleaved kinds and blocks",
       {event::ThoughtDelta{"t1", "a"}, event::TextDelta{"x"}, event::ThoughtDelta{"t1", "b"},
        event::ThoughtDelta{"t2", "c"}, event::ThoughtDelta{"t2", "d"}, event::ThoughtDelta{"t1", "e"},
        event::TextDelta{"y"}, event::TextDelta{"z"}},
       "xyz", true},
      {"a character split across deltas",
       {event::TextDelta{"A "}, event::TextDelta{"caf\xC3"}, event::TextDelta{"\xA9 ok"}}, "A caf\xC3\xA9 ok", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> stored, replayed;
    std::vector<std::int64_t> rows, last_sequences;
    for (const bool apart : {true, false}) {
      // The delayed drains and flushes run when this clock moves, so a batch
      // holds just the deltas sent since it last moved, however loaded the
      // machine is.
      VirtualTimer timer;
      auto context = make_attempt(std::to_string(n++));
      for (const auto& e : c.events) {
        handle_provider_stream_event(context, e);
        if (apart) {
          timer.advance(std::chrono::seconds(10));  // each delta in a batch of its own
          ASSERT_TRUE(wait_flushed(*context.state));
        }
      }
      timer.advance(std::chrono::seconds(10));
      ASSERT_TRUE(wait_flushed(*context.state));
      close_streaming_flush_state(*context.state, true);
      const std::string attempt = "'" + context.job.attempt_id + "'";
      rows.push_back(count("SELECT COUNT(*) FROM streaming_output_journal WHERE attempt_id = " + attempt));
      last_sequences.push_back(
          count("SELECT MAX(sequence) FROM streaming_output_journal WHERE attempt_id = " + attempt));
      // What a salvage after a kill would rebuild from the same rows.
      auto replay = finalize::replay_streaming_journal(db_, context.run.id, context.job.attempt_id, std::nullopt, false);
      ASSERT_TRUE(replay.has_value()) << replay.error();
      ASSERT_TRUE(replay->has_value());
      replayed.push_back(json::dump(without_stamps(streaming_blocks_to_json((*replay)->blocks))));
      auto outcome = finalized_outcome(*this, context, answer(c.answer), false);
      ASSERT_TRUE(outcome.has_value()) << outcome.error();
      stored.push_back(std::move(*outcome));
    }
    EXPECT_EQ(replayed[0], replayed[1]);
    EXPECT_EQ(stored[0], stored[1]);
    EXPECT_NE(stored[0].find(c.answer), std::string::npos) << stored[0];
    // One row per journalled event when apart; fewer in a batch, ending on the
    // same sequence.
    EXPECT_EQ(rows[0], last_sequences[0]);
    EXPECT_EQ(last_sequences[1], last_sequences[0]);
    if (c.merges) {
      EXPECT_LT(rows[1], rows[0]);
    } else {
      EXPECT_EQ(rows[1], rows[0]);
    }
  }
}

// Blocks the journal would not give back exactly: the replay reads it.
TEST_F(StreamingTest, TheJournalIsReplayedWhenItHoldsMoreOrLessThanTheBlocks) {
  {
    SCOPED_TRACE("a second turn of the attempt: the first turn's rows are in its journal");
    auto context = make_attempt("turns");
    stream_one_turn(context);
    close_streaming_flush_state(*context.state, false);
    reset_streaming_blocks(*context.state);
    handle_provider_stream_event(context, event::TextDelta{"Second turn."});
    close_streaming_flush_state(*context.state, true);
    EXPECT_FALSE(journal_rebuilds_blocks(*context.state));
  }
  {
    SCOPED_TRACE("a tool call paused the text, which no row records");
    auto context = make_attempt("tool");
    handle_provider_stream_event(context, event::TextDelta{"Checking."});
    handle_provider_stream_event(context, event::ToolCallPending{"call-1", "read_file", "native"});
    close_streaming_flush_state(*context.state, true);
    EXPECT_FALSE(journal_rebuilds_blocks(*context.state));
  }
  {
    SCOPED_TRACE("rows of a failed write are missing from the journal");
    auto context = make_attempt("lost");
    handle_provider_stream_event(context, event::TextDelta{"kept "});
    ASSERT_TRUE(db_.exec("CREATE TRIGGER refuse BEFORE INSERT ON streaming_output_journal "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                    .has_value());
    // Written at once or left waiting for the drain: either write fails.
    handle_provider_stream_event(context, event::TextDelta{"lost"});
    handle_provider_stream_event(context, event::TextDelta{" too"});
    close_streaming_flush_state(*context.state, true);
    (void)drain_streaming_journal(context.job.attempt_id);  // as the finalize that follows does
    ASSERT_TRUE(db_.exec("DROP TRIGGER refuse").has_value());
    EXPECT_FALSE(journal_rebuilds_blocks(*context.state));
  }
  {
    SCOPED_TRACE("nothing streamed");
    auto context = make_attempt("quiet");
    close_streaming_flush_state(*context.state, true);
    EXPECT_FALSE(journal_rebuilds_blocks(*context.state));
  }
}

// The rows still waiting when a finalize from the blocks begins are never
// written when its commit deletes the journal; a finalize that commits
// nothing writes them, so the journal a later reader or a recovery sees
// lacks none of them.
TEST_F(StreamingTest, AFinalizeFromTheBlocksTakesTheRowsStillWaitingWithIt) {
  struct Case {
    const char* name;
    const char* sql;  // run before the finalize
    FinalizeOutcome outcome;
    const char* journal;  // the attempt's journalled text afterwards
    std::int64_t items;
  };
  const Case cases[] = {
      {"committed", "", FinalizeOutcome::Finalized, "", 1},
      {"claim taken by another worker", "UPDATE jobs SET claimed_by = 'worker-2' WHERE id = 'job_1'",
       FinalizeOutcome::GuardLost, "Hello, world.", 0},
  };
  VirtualTimer timer;  // no drain but the finalize's own
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = make_attempt(std::to_string(n++));
    const std::string attempt = "'" + context.job.attempt_id + "'";
    for (const char* delta : {"Hel", "lo, ", "world."}) handle_provider_stream_event(context, event::TextDelta{delta});
    close_streaming_flush_state(*context.state, true);
    // The first delta is written at once, the next ones wait for its batch.
    ASSERT_LT(count("SELECT COUNT(*) FROM streaming_output_journal WHERE attempt_id = " + attempt), 3);
    ASSERT_TRUE(journal_rebuilds_blocks(*context.state));
    if (*c.sql) {
      ASSERT_TRUE(db_.exec(c.sql).has_value());
    }
    auto request = request_for(context, answer("Hello, world."));
    {
      std::lock_guard lock(context.state->mutex);
      request.blocks = context.state->state.list.blocks;
    }
    request.skip_journal_replay = true;
    auto done = finalize::finalize_success(request);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(*done, c.outcome);
    // Whatever a drain would still find goes out now.
    timer.advance(FLUSH_DELAY);
    EXPECT_EQ(drain_streaming_journal(context.job.attempt_id), std::nullopt);
    EXPECT_EQ(text("SELECT IFNULL(group_concat(json_extract(payload_json, '$.delta'), ''), '') FROM (SELECT "
                   "payload_json FROM streaming_output_journal WHERE attempt_id = " + attempt + " ORDER BY sequence)"),
              c.journal);
    EXPECT_EQ(count("SELECT COUNT(*) FROM output_items WHERE output_text = 'Hello, world.' AND run_id = '" +
                    context.run.id + "'"),
              c.items);
  }
}

// A child's answer reaches its parent once, from the result just stored: the
// text as the preview, beside the result itself; a top-level run hands
// nothing on.
TEST_F(StreamingTest, AChildsSuccessHandsItsParentTheAnswerAsThePreview) {
  std::vector<json::Json> envelopes;
  finalize::set_child_result_handler([&](const store::RunRecord&, const json::Json& envelope) {
    envelopes.push_back(envelope);
    return std::optional<std::string>();
  });
  auto parent = make_attempt("parent");
  auto child = make_attempt("child", "");
  ASSERT_TRUE(db_.execute("UPDATE runs SET parent_run_id = ?1 WHERE id = ?2", parent.run.id, child.run.id));
  auto done = finalize::finalize_success(request_for(child, answer("All done.")));
  auto top = finalize::finalize_success(request_for(parent, answer("Mine.")));
  finalize::set_child_result_handler({});
  ASSERT_TRUE(done.has_value()) << done.error();
  ASSERT_TRUE(top.has_value()) << top.error();

  ASSERT_EQ(envelopes.size(), 1u);
  const auto& envelope = envelopes[0];
  EXPECT_EQ(envelope["childRunId"], child.run.id);
  EXPECT_EQ(envelope["status"], "completed");
  EXPECT_EQ(envelope["textPreview"], "All done.");
  EXPECT_EQ(envelope["payload"]["textPreview"], "All done.");
  EXPECT_EQ(envelope["payload"]["outputItemId"], envelope["outputItemId"]);
  EXPECT_EQ(json::parse(text("SELECT result_json FROM runs WHERE id = '" + child.run.id + "'")).value_or(json::Json()),
            envelope["payload"]);
}

// A worker that finishes after someone else ended its attempt must change
// nothing: no second final item, no completed run.
TEST_F(StreamingTest, SuccessIsANoOpOnceTheGuardIsLost) {
  struct Case {
    const char* name;
    const char* sql;
  };
  const Case cases[] = {
      {"cancelled run", "UPDATE run_attempts SET status = 'cancelled'; UPDATE jobs SET status = 'cancelled', "
                        "claimed_by = NULL; UPDATE runs SET status = 'cancelled'"},
      {"expired attempt", "UPDATE run_attempts SET status = 'expired'"},
      {"claim taken by another worker", "UPDATE jobs SET claimed_by = 'worker-2'"},
      {"job requeued", "UPDATE jobs SET status = 'queued', claimed_by = NULL"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = make_attempt(std::to_string(n++), "");
    ASSERT_TRUE(append_streaming_journal_event(context.job, context.run, std::nullopt, "text_delta", {{"delta", "x"}}));
    ASSERT_TRUE(db_.exec(c.sql).has_value());
    const std::string statuses_before =
        text("SELECT r.status || a.status || j.status FROM runs r JOIN run_attempts a ON a.run_id = r.id JOIN jobs j "
             "ON j.run_id = r.id WHERE r.id = '" + context.run.id + "'");
    auto done = finalize::finalize_success(request_for(context, answer("late")));
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(*done, FinalizeOutcome::GuardLost);
    EXPECT_EQ(text("SELECT r.status || a.status || j.status FROM runs r JOIN run_attempts a ON a.run_id = r.id "
                   "JOIN jobs j ON j.run_id = r.id WHERE r.id = '" + context.run.id + "'"),
              statuses_before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM output_items WHERE run_id = '" + context.run.id + "'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_events WHERE run_id = '" + context.run.id + "'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM streaming_output_journal WHERE run_id = '" + context.run.id + "'"), 1);
    ASSERT_TRUE(db_.exec("UPDATE jobs SET status = 'completed', claimed_by = NULL").has_value());
  }
}

TEST_F(StreamingTest, SuccessWithoutStreamReplaysTheJournalAndSkipsBrokenRows) {
  auto context = make_attempt("a", "");
  ASSERT_TRUE(append_streaming_journal_event(context.job, context.run, std::nullopt, "text_delta", {{"delta", "Hel"}}));
  ASSERT_TRUE(append_streaming_journal_event(context.job, context.run, std::nullopt, "text_delta", {{"nope", 1}}));
  ASSERT_TRUE(append_streaming_journal_event(context.job, context.run, std::nullopt, "mystery", json::Json::object()));
  ASSERT_TRUE(append_streaming_journal_event(context.job, context.run, std::nullopt, "text_delta", {{"delta", "lo"}}));
  ASSERT_EQ(drain_streaming_journal(context.job.attempt_id), std::nullopt);
  ASSERT_TRUE(db_.exec("UPDATE streaming_output_journal SET payload_json = '{broken' WHERE sequence = 2").has_value());

  auto replay = finalize::replay_streaming_journal(db_, context.run.id, context.job.attempt_id, std::nullopt, false);
  ASSERT_TRUE(replay.has_value()) << replay.error();
  ASSERT_TRUE(replay->has_value());
  EXPECT_EQ((*replay)->skipped, 2u);
  EXPECT_EQ((*replay)->last_sequence, 4);
  EXPECT_EQ(streaming_blocks_text((*replay)->blocks), "Hello");

  auto done = finalize::finalize_success(request_for(context, answer("Hello")));
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(*done, FinalizeOutcome::Finalized);
  auto result = json::parse(text("SELECT result_json FROM runs WHERE id = 'run_a'"));
  EXPECT_EQ((*result)["finishReason"], "stop");  // no usage seen
  EXPECT_EQ(count("SELECT COUNT(*) FROM output_items WHERE run_id = 'run_a'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_events WHERE type = 'output_item.created'"), 1);
  EXPECT_EQ(text("SELECT json_extract(content_json, '$[0].text') FROM output_items"), "Hello");
  EXPECT_EQ(count("SELECT COUNT(*) FROM streaming_output_journal"), 0);
  EXPECT_EQ(text("SELECT json_type(payload_json, '$.usage') FROM runtime_events WHERE type = "
                 "'attempt.completed'"),
            "null");
}

TEST(FinalContent, BlocksWithoutTextOrThinkingComeFirst) {
  BlockList list;
  replace_streaming_plan(list, {{"p", "high", "pending"}});
  auto content = finalize::build_final_assistant_content(answer("done"), list.blocks);
  ASSERT_TRUE(content.has_value()) << content.error();
  ASSERT_EQ(content->size(), 2u);
  EXPECT_EQ((*content)[0]["type"], "plan");
  EXPECT_EQ(json::dump((*content)[1]), R"({"text":"done","type":"text"})");
}

TEST(FinalContent, AThinkingPartPlacesTheWholeMessageAtTheFirstThinkingBlock) {
  BlockList list;
  append_streaming_thinking_delta(list, "t", "why");
  append_streaming_text_delta(list, "Hi");
  FinalMessage message{"assistant", json::Json::array({json::Json{{"thinking", "why"}, {"type", "thinking"}},
                                                       json::Json{{"text", "Hi"}, {"type", "text"}}})};
  auto content = finalize::build_final_assistant_content(message, list.blocks);
  ASSERT_TRUE(content.has_value());
  ASSERT_EQ(content->size(), 2u);
  EXPECT_EQ((*content)[0]["__blockOrderSequence"], 0);
  EXPECT_EQ((*content)[1]["__blockOrderSequence"], 1);
  EXPECT_EQ((*content)[1]["type"], "text");
}

}  // namespace
}  // namespace zarvo::runtime::streaming::testing
