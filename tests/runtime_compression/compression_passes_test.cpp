// The observer and reflector passes against a canned-reply model, on a real
// runtime database.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "compression_fixture.h"
#include "runtime/compression/automatic_compression.h"
#include "runtime/compression/compression_passes.h"

namespace zarvo::runtime::compression::testing {
namespace {

// The code fence and the spaces around "likes tea" are deliberate: tests using this reply expect
// the fence to be ignored and the text to be trimmed.
const std::string OBSERVED_REPLY = "```json\n{\"observations\":[{\"text\":\" likes tea \"},{\"text\":\"lives in Oslo\"}]}\n```";

// Each helper drives one pass with run_, snapshot_, token_ and canned_, so a test is mostly a
// matter of queueing replies, running passes and reading the database back.
class CompressionPassesTest : public CompressionTest {
 protected:
  // The base SetUp must come first, because make_run writes to the database it prepares.
  void SetUp() override {
    CompressionTest::SetUp();
    run_ = make_run("run_1", "thread-1", "completed", std::nullopt, snapshot_);
  }

  // Loaded afresh for every pass, so that a pass sees what earlier ones stored. A load failure is
  // reported without stopping the test, which goes on with an empty state.
  CompressionState state(const std::vector<OutputItemRecord>& history) {
    auto loaded = load_compression_state(run_, history);
    EXPECT_TRUE(loaded.has_value()) << loaded.error();
    return loaded.value_or(CompressionState{});
  }

  // Passing a snapshot replaces the run's own for this one pass, which is how tests switch the
  // small context window on. Force skips the automatic trigger but, as the tests show, not the
  // need for something to seal.
  std::expected<ObserverOutcome, std::string> observe(const std::vector<OutputItemRecord>& history, bool force,
                                                      const json::Json* snapshot = nullptr) {
    auto s = state(history);
    auto model = canned_.model();
    return run_compression_observer({history, run_, snapshot ? *snapshot : snapshot_, s, token_, model, force});
  }

  // Unlike observe, this takes no other snapshot, so an unforced reflection here runs without a
  // context window.
  VoidResult reflect(const std::vector<OutputItemRecord>& history, bool force) {
    auto s = state(history);
    auto model = canned_.model();
    return run_compression_reflector({history, run_, snapshot_, s, token_, model, force});
  }

  json::Json snapshot_ = {{"model", "gpt-test"}};
  // A window small enough that twelve short messages pass the observer's
  // share of it.
  json::Json small_window_ = {{"model", "gpt-test"}, {"contextWindow", 100}};
  RunRecord run_;
  CannedModel canned_;
  framework::CancellationToken token_;
};

TEST_F(CompressionPassesTest, ObserverStoresTheSealedRangeAndAdvancesTheState) {
  auto history = conversation(12);
  // Twelve items, no window: the automatic trigger is not met.
  ASSERT_EQ(observe(history, false), ObserverOutcome::NotNeeded);
  EXPECT_TRUE(canned_.calls.empty());

  canned_.reply_text(OBSERVED_REPLY);
  // The newest eight messages are left alone, so twelve items seal 12 - 8 = 4, the range 1-4 seen
  // in the checks below.
  ASSERT_EQ(observe(history, false, &small_window_), ObserverOutcome::Observed);
  // Fatal on purpose: the reference to calls[0] below needs the element to exist.
  ASSERT_EQ(canned_.calls.size(), 1u);
  const auto& call = canned_.calls[0];
  EXPECT_EQ(call.config.system_prompt, std::string(OBSERVER_INSTRUCTIONS));
  EXPECT_EQ(call.config.conversation_id, "internal:run_1:raw-observation:1-4");
  EXPECT_EQ(call.config.options->max_output_tokens, 2400u);
  EXPECT_EQ(call.config.options->response_format, observation_response_format());
  ASSERT_EQ(call.config.messages.size(), 1u);
  auto request = providers::joined_text_parts(call.config.messages[0].content);
  EXPECT_TRUE(request.starts_with("Extract durable observations from this sealed raw runtime context.\n\n"
                                  "Compression scope: thread:thread-1\nObserved range: 1-4\n\n"
                                  "## New Message History to Observe\n\n1 user:\nmessage 1 of the conversation\n\n"))
      << request;
  // Ending exactly at message 4 shows that none of the unsealed tail reached the model.
  EXPECT_TRUE(request.ends_with("4 assistant:\nmessage 4 of the conversation")) << request;

  // The idempotency key is made of the prompt version, the scope, the range and the model. A later
  // pass over the same range finds the record by it.
  EXPECT_EQ(text("SELECT kind || ' ' || status || ' ' || generation || ' ' || idempotency_key || ' ' || content_json "
                 "FROM compression_memory_records"),
            "observation active 1 observer_v1:thread:thread-1:1:4:gpt-test "
            "{\"fromOutputItemId\":\"out_1\",\"fromOutputSequence\":1,\"observations\":[{\"text\":\"likes tea\"},"
            "{\"text\":\"lives in Oslo\"}],\"promptVersion\":\"observer_v1\",\"source\":\"observer_v1\","
            "\"throughOutputItemId\":\"out_4\",\"throughOutputSequence\":4}");
  // The source row's id is derived from the record's id and its range, hence the '_1_4' at the
  // end.
  EXPECT_EQ(count("SELECT COUNT(*) FROM compression_memory_record_sources WHERE id = 'src_' || "
                  "(SELECT id FROM compression_memory_records) || '_1_4' AND from_output_sequence = 1 AND "
                  "through_output_sequence = 4"),
            1);
  // Only the first five characters of the generated id are compared, since the rest varies; the 4
  // straight after "omem_" is the observed sequence. Generation stays 0 until a reflection is
  // made.
  EXPECT_EQ(text("SELECT substr(id, 1, 5) || last_observed_output_sequence || ' ' || last_observed_output_item_id || "
                 "' ' || generation FROM observational_memory_states"),
            "omem_4 out_4 0");
  EXPECT_EQ(event_types(), (std::vector<std::string>{"memory.observation.started", "memory.observation.completed"}));
  // One record was stored, yet the event counts the two texts inside it.
  EXPECT_EQ(count("SELECT json_extract(payload_json, '$.observationCount') FROM runtime_events WHERE type = "
                  "'memory.observation.completed'"),
            2);

  // The next pass starts after position 4: eight messages stay unsealed.
  ASSERT_EQ(observe(history, true), ObserverOutcome::NotNeeded);
  EXPECT_EQ(canned_.calls.size(), 1u);
}

// Pins the boundary: 200 items do not trigger a pass and 201 do. With eight left unsealed, 201
// items give the range 1-193.
TEST_F(CompressionPassesTest, WithoutAWindowMoreThanTwoHundredUnobservedItemsTrigger) {
  ASSERT_EQ(observe(conversation(200), false), ObserverOutcome::NotNeeded);
  EXPECT_TRUE(canned_.calls.empty());
  canned_.reply_text(R"({"observations":[]})");
  ASSERT_EQ(observe(conversation(201), false), ObserverOutcome::NoObservations);
  EXPECT_EQ(canned_.calls.size(), 1u);
  EXPECT_EQ(canned_.calls[0].config.conversation_id, "internal:run_1:raw-observation:1-193");
}

// Deleting the state row while keeping the record imitates a pass that stopped between the two
// writes. The next pass must recognise the record by its key, make no model call and put the
// position back to 4.
TEST_F(CompressionPassesTest, ARecordWhoseStateUpdateWasLostIsAnsweredAsAlreadyObserved) {
  auto history = conversation(12);
  canned_.reply_text(OBSERVED_REPLY);
  ASSERT_EQ(observe(history, false, &small_window_), ObserverOutcome::Observed);
  ASSERT_TRUE(db_.exec("DELETE FROM observational_memory_states").has_value());
  ASSERT_EQ(observe(history, false, &small_window_), ObserverOutcome::AlreadyObserved);
  EXPECT_EQ(canned_.calls.size(), 1u);
  EXPECT_EQ(count("SELECT last_observed_output_sequence FROM observational_memory_states"), 4);
}

TEST_F(CompressionPassesTest, AnEmptyReplyStoresASkippedRangeThatOnlyAForcedPassRetries) {
  auto history = conversation(12);
  // The reply is a JSON string that itself contains the JSON object, so it also checks that a
  // doubly encoded answer is unwrapped.
  canned_.reply_text(R"("{\"observations\":[]}")");
  ASSERT_EQ(observe(history, false, &small_window_), ObserverOutcome::NoObservations);
  EXPECT_EQ(text("SELECT status || ' ' || token_count || ' ' || json_extract(content_json, '$.reason') FROM "
                 "compression_memory_records"),
            "skipped 0 no_observations");
  // A skipped range still records its source, but does not advance the state: no state row is
  // created.
  EXPECT_EQ(count("SELECT COUNT(*) FROM compression_memory_record_sources"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM observational_memory_states"), 0);
  // SQLite reads JSON true as 1, so "10" is skipped = 1 followed by tokenCount = 0, not the number
  // ten.
  EXPECT_EQ(text("SELECT json_extract(payload_json, '$.skipped') || json_extract(payload_json, '$.tokenCount') FROM "
                 "runtime_events WHERE type = 'memory.observation.completed'"),
            "10");

  // The skipped record answers for the range, so an automatic pass gives the same outcome without
  // paying for a second call.
  ASSERT_EQ(observe(history, false, &small_window_), ObserverOutcome::NoObservations);
  EXPECT_EQ(canned_.calls.size(), 1u);

  canned_.reply_text(OBSERVED_REPLY);
  ASSERT_EQ(observe(history, true), ObserverOutcome::Observed);
  EXPECT_EQ(canned_.calls.size(), 2u);
  // The skipped record already holds the plain key, so the forced retry stores its own under a key
  // with a manual_retry suffix.
  EXPECT_EQ(count("SELECT COUNT(*) FROM compression_memory_records WHERE status = 'active' AND idempotency_key LIKE "
                  "'observer_v1:thread:thread-1:1:4:gpt-test:manual_retry:obs_retry_%'"),
            1);
}

// The three replies are queued in the order of the cases below, one for each pass. Keep both lists
// in step when adding a case.
TEST_F(CompressionPassesTest, UnusableRepliesFailAfterTheStartedEventAndStoreNothing) {
  auto history = conversation(12);
  providers::ProviderResponse tools;
  tools.form = providers::ProviderResponse::Form::ToolCalls;
  tools.parts = {providers::ToolCallPart{"c1", "search", json::Json::object(), std::nullopt}};
  canned_.replies.push_back(tools);
  canned_.reply_text("I could not find anything worth keeping.");
  canned_.replies.push_back(std::unexpected(std::string("provider execution failed: 500")));
  struct Case {
    std::string error_start;
  };
  // The second reply is 40 characters long, which is where chars=40 comes from; changing its text
  // changes this expectation.
  for (const auto& c : std::vector<Case>{{"observer unexpectedly returned tool calls"},
                                         {"model response did not contain a JSON object; diagnostics: chars=40"},
                                         {"provider execution failed: 500"}}) {
    auto outcome = observe(history, true);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(outcome.error().starts_with(c.error_start)) << outcome.error();
  }
  // With no record kept, each pass tries the range again. A pass called directly leaves just its
  // started events; the failed event shows up when it runs inside run_automatic_compression, as
  // tested further down.
  EXPECT_EQ(count("SELECT COUNT(*) FROM compression_memory_records"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_events WHERE type <> 'memory.observation.started'"), 0);
}

TEST(ObservationTextsTest, AtMostSixteenElementsAreReadAndEachTextIsCut) {
  json::Json list = json::Json::array();
  list.push_back({{"text", std::string(1000, 'a')}});
  list.push_back({{"text", "  "}});
  list.push_back({{"other", "x"}});
  // The list ends up with twenty elements. Those at indexes 16 to 19 lie past the limit, so t15 is
  // the last text kept.
  for (int i = 3; i < 20; ++i) list.push_back({{"text", fmt::format("t{}", i)}});
  auto texts = collect_observation_texts(list);
  ASSERT_EQ(texts.size(), 14u);  // elements 1 and 4..16; the blank and keyless ones still count
  EXPECT_EQ(texts[0]["text"].get<std::string>().size(), 420u);
  EXPECT_EQ(texts[13], (json::Json{{"text", "t15"}}));
}

// Follows a thread through two generations of reflection. The steps build on each other: the
// second observed range starts where the first ended, and the second reflection needs the first as
// its parent.
TEST_F(CompressionPassesTest, ReflectorCondensesObservationsAndSupersedesThem) {
  auto history = conversation(30);
  // Two observed ranges give two active observations.
  canned_.reply_text(OBSERVED_REPLY);
  // Cutting the history to twelve items seals 1-4. The full thirty then seal up to 30 - 8 = 22,
  // which gives two separate records.
  ASSERT_EQ(observe(std::vector(history.begin(), history.begin() + 12), true), ObserverOutcome::Observed);
  canned_.reply_text(R"({"observations":[{"text":"prefers metric units"}]})");
  ASSERT_EQ(observe(history, true), ObserverOutcome::Observed);
  ASSERT_EQ(canned_.calls.size(), 2u);

  // Two observations and no window: not needed unless forced.
  ASSERT_TRUE(reflect(history, false).has_value());
  EXPECT_EQ(canned_.calls.size(), 2u);

  canned_.reply_text(R"({"reflection":" User likes tea, lives in Oslo, prefers metric units. "})");
  auto first = reflect(history, true);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_EQ(canned_.calls.size(), 3u);
  const auto& call = canned_.calls[2];
  EXPECT_EQ(call.config.system_prompt, std::string(REFLECTOR_INSTRUCTIONS));
  EXPECT_EQ(call.config.options->max_output_tokens, 400u);
  // Observations are numbered straight through across records: two texts come from the first and
  // one from the second. "none" fills the places of a missing earlier reflection.
  EXPECT_EQ(providers::joined_text_parts(call.config.messages[0].content),
            "Compress these active observations into one durable reflection.\n\nCompression scope: "
            "thread:thread-1\nRun tool profile: unavailable\n\nPrevious reflection generation: none\n\nPrevious "
            "reflection:\nnone\n\nObservations:\n\nObservation 1:\nlikes tea\n\nObservation 2:\nlives in Oslo\n\n"
            "Observation 3:\nprefers metric units");

  // The id is generated, so it is read back once and then used to check the source rows, the state
  // and the next reflection's parent.
  auto reflection_id = text("SELECT id FROM compression_memory_records WHERE kind = 'reflection'");
  EXPECT_EQ(text("SELECT status || ' ' || generation || ' ' || token_count || ' ' || content_json FROM "
                 "compression_memory_records WHERE kind = 'reflection'"),
            "active 1 13 {\"promptVersion\":\"reflector_v1\",\"reflection\":\"User likes tea, lives in Oslo, "
            "prefers metric units.\",\"source\":\"reflector_v1\"}");
  EXPECT_EQ(count("SELECT COUNT(*) FROM compression_memory_records WHERE kind = 'observation' AND status = "
                  "'superseded'"),
            2);
  // One source row for each observation record that was condensed, with its output range carried
  // over.
  EXPECT_EQ(count("SELECT COUNT(*) FROM compression_memory_record_sources WHERE record_id = '" + reflection_id +
                  "' AND from_output_sequence > 0"),
            2);
  // Reflecting raises the state's generation from 0 to 1 and leaves the observed position at 22,
  // since no new messages were read.
  EXPECT_EQ(text("SELECT active_reflection_id || ' ' || generation || ' ' || last_observed_output_sequence FROM "
                 "observational_memory_states"),
            reflection_id + " 1 22");
  EXPECT_EQ(event_types().back(), "memory.reflection.completed");

  // Nothing active is left to reflect.
  ASSERT_TRUE(reflect(history, true).has_value());
  EXPECT_EQ(canned_.calls.size(), 3u);

  // A new observation is reflected onto the previous reflection.
  history = conversation(40);
  // Forty items leave 23 to 32 as the next range to seal, because the first thirty are the same
  // messages as before.
  canned_.reply_text(R"({"observations":[{"text":"owns a cat"}]})");
  ASSERT_EQ(observe(history, true), ObserverOutcome::Observed);
  // This reply has no "reflection" key. The text is put together from the other fields under
  // headings instead, as the stored content below shows.
  canned_.reply_text(R"({"summary":"Tea, Oslo, metric, cat.","goals":["keep notes"]})");
  ASSERT_TRUE(reflect(history, true).has_value());
  EXPECT_NE(providers::joined_text_parts(canned_.calls.back().config.messages[0].content)
                .find("Previous reflection generation: 1\n\nPrevious reflection:\nUser likes tea"),
            std::string::npos);
  EXPECT_EQ(text("SELECT generation || ' ' || parent_record_id || ' ' || json_extract(content_json, '$.reflection') "
                 "FROM compression_memory_records WHERE kind = 'reflection' AND status = 'active'"),
            "2 " + reflection_id + " Summary: Tea, Oslo, metric, cat.\n\nUser goals:\n- keep notes");
  // The earlier reflection is recorded as a source of the new one, next to being its parent.
  EXPECT_EQ(count("SELECT COUNT(*) FROM compression_memory_record_sources WHERE source_record_id = '" +
                  reflection_id + "'"),
            1);
}

// A failed pass must not fail the job: it is recorded as an event, and the job returns without a
// memory prompt. The same model object serves both jobs, since it reads canned_ at the time of
// each call.
TEST_F(CompressionPassesTest, AJobCarriesOnPastAFailedPassAndGetsTheMemoryPrompt) {
  auto history = conversation(12);
  canned_.replies.push_back(std::unexpected(std::string("provider execution failed: 503")));
  auto model = canned_.model();
  auto prepared = run_automatic_compression(history, run_, small_window_, token_, model);
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  EXPECT_FALSE(prepared->memory_prompt);
  EXPECT_EQ(text("SELECT json_extract(payload_json, '$.error') FROM runtime_events WHERE type = "
                 "'memory.observation.failed'"),
            "provider execution failed: 503");

  // A single failure does not hold the next job back. The one reply goes to the observer, so the
  // queue is empty when the reflector calls.
  canned_.reply_text(OBSERVED_REPLY);
  prepared = run_automatic_compression(history, run_, small_window_, token_, model);
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  EXPECT_EQ(prepared->memory_prompt,
            "<thread_observations count=\"2\">\nObservation 1: likes tea\nObservation 2: lives in Oslo\n"
            "</thread_observations>");
  // Four of the twelve messages are now covered by observations, leaving 12 - 4 = 8 as the live
  // tail.
  EXPECT_EQ(prepared->state.live_tail_item_count, 8u);
  // The window's 60% share was reached too, but the reflector's call failed:
  // recorded, and the observations stay the memory.
  EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_events WHERE type = 'memory.reflection.failed'"), 1);
}

// A pass whose model keeps failing is not called on every turn of a thread,
// each user turn a run of its own: after its second failure in a row it
// waits 2, 4, 8, ... of the thread's turns, so six turns make three calls.
// Its first success ends the wait.
TEST_F(CompressionPassesTest, AFailingPassBacksOffInsteadOfRetryingEveryTurn) {
  auto model = canned_.model();  // no canned reply: every call fails
  // Observer calls are picked out by their call key because every pass's calls land in the same
  // list.
  auto observer_calls = [&] {
    return std::count_if(canned_.calls.begin(), canned_.calls.end(),
                         [](const auto& call) { return call.call_key.find(":raw-observation:") != std::string::npos; });
  };
  std::vector<int> called_in;
  for (int turn = 1; turn <= 40; ++turn) {
    // The turn's run, and the thread's history up to it: one question and
    // one answer more than the turn before.
    auto run = make_run(fmt::format("run_turn_{}", turn), "thread-1", "running", std::nullopt, small_window_);
    // Comparing the count before and after tells whether this turn called the model, whatever the
    // other pass did.
    const auto before = observer_calls();
    ASSERT_TRUE(run_automatic_compression(conversation(12 + 2 * turn), run, small_window_, token_, model).has_value());
    if (observer_calls() > before) called_in.push_back(turn);
  }
  // Failures at turns 1 and 2 start the wait: 2 + 2 = 4, 4 + 4 = 8, 8 + 8 = 16 and 16 + 16 = 32.
  // The next call would fall on turn 64, beyond the loop.
  EXPECT_EQ(called_in, (std::vector<int>{1, 2, 4, 8, 16, 32}));

  // Past the wait the call goes through and succeeds; the next failure
  // starts from an immediate retry again.
  canned_.replies.clear();
  canned_.reply_text(OBSERVED_REPLY);
  // No runs are made for turns 41 to 63; the history alone, 12 + 2 * 64 = 140 messages, brings the
  // thread to turn 64.
  auto run = make_run("run_turn_64", "thread-1", "running", std::nullopt, small_window_);
  ASSERT_TRUE(run_automatic_compression(conversation(12 + 2 * 64), run, small_window_, token_, model).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_events WHERE type = 'memory.observation.completed'"), 1);
}

// The back-off reads its scope's pass records before each pass of every
// turn: through the run index, by the scope's runs, never by a walk over the
// events table or over every pass record in it.
TEST_F(CompressionPassesTest, TheBackOffReadsOnlyItsScopesRunsEvents) {
  // Both scope kinds have a query of their own, so each plan is checked.
  for (const auto kind : {scope_kind::THREAD, scope_kind::RUN_LOCAL}) {
    SCOPED_TRACE(std::string(kind));
    // EXPLAIN QUERY PLAN makes SQLite describe its access path without running the query, so no
    // events or bound values are needed.
    auto plan = db_.prepare("EXPLAIN QUERY PLAN " + std::string(pass_records_query(kind)));
    ASSERT_TRUE(plan.has_value()) << plan.error().text();
    std::string events_access;
    for (;;) {
      auto step = plan->step();
      ASSERT_TRUE(step.has_value()) << step.error().text();
      if (*step != database::StepResult::Row) break;
      // Column 3 of a query plan row is its readable detail text.
      auto detail = plan->column_text(3);
      ASSERT_TRUE(detail.has_value()) << detail.error().text();
      // Steps on other tables are left out, so a scan of one of those does not affect the checks.
      if (detail->find("runtime_events") != std::string::npos) events_access += *detail + "; ";
    }
    // The "(run_id=?)" part matters: it shows a lookup by run id, whereas walking the whole index
    // would name the index without it.
    EXPECT_NE(events_access.find("USING INDEX runtime_events_run_id_idx (run_id=?)"), std::string::npos)
        << events_access;
    EXPECT_EQ(events_access.find("SCAN runtime_events"), std::string::npos) << events_access;
    EXPECT_EQ(events_access.find("runtime_events_type_idx"), std::string::npos) << events_access;
  }
}

}  // namespace
}  // namespace zarvo::runtime::compression::testing
