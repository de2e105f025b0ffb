// Compression scopes, the loaded state, the memory prompt and reflection
// rendering, and the compression events.
#include <gtest/gtest.h>

#include "compression_fixture.h"
#include "runtime/compression/compression_state.h"
#include "runtime/streaming/streaming_output.h"

namespace zarvo::runtime::compression::testing {
namespace {

// Sets only the id, kind, content and generation, which is enough for the rendering tests. A
// record that goes into the database also needs its scope, status, visibility, idempotency key and
// timestamps filled in by the caller, as the loading test does.
store::CompressionMemoryRecord record(std::string id, std::string kind, json::Json content,
                                      std::int64_t generation = 1) {
  store::CompressionMemoryRecord r;
  r.id = std::move(id);
  r.kind = std::move(kind);
  r.content = std::move(content);
  r.generation = generation;
  return r;
}

// Takes JSON values rather than strings so that a case can pass something that is not text, such
// as the number 5. Each value is wrapped in its own object under "text".
json::Json observations(std::initializer_list<json::Json> texts) {
  json::Json list = json::Json::array();
  for (const auto& t : texts) list.push_back({{"text", t}});
  return {{"observations", list}};
}

TEST(CompressionScopeTest, OnlyRootRunsWithAThreadShareTheThreadsMemory) {
  struct Case {
    std::optional<std::string> thread;
    std::optional<std::string> parent;
    std::string kind;
    std::string ref;
  };
  // Only the first row meets both conditions, a thread that is not blank and no parent run. A
  // thread id of just a space and a tab counts as no thread, and a child run gets its own memory
  // even though it names thread t1. In those cases the scope refers to the run's own id.
  for (const auto& c : std::vector<Case>{{"t1", std::nullopt, "thread", "t1"},
                                         {std::nullopt, std::nullopt, "run_local", "run_x"},
                                         {" \t", std::nullopt, "run_local", "run_x"},
                                         {"t1", "run_parent", "run_local", "run_x"}}) {
    RunRecord run;
    run.id = "run_x";
    run.thread_id = c.thread;
    run.parent_run_id = c.parent;
    auto scope = compression_scope_for_run(run);
    EXPECT_EQ(scope.kind, c.kind);
    EXPECT_EQ(scope.ref, c.ref);
  }
}

TEST(CompressionPromptTest, ReflectionThenObservationsNumberedAcrossRecords) {
  CompressionState state;
  state.scope_kind = "thread";
  state.active_reflection = record("cmem_r", "reflection", {{"reflection", "  the gist  "}}, 3);
  // Numbering runs on across records and counts only the texts that are rendered. The blank text
  // and the number 5 are passed over without using up a number, and cmem_2 has no observations
  // list, so "three" becomes Observation 3 rather than 5.
  state.active_observations = {record("cmem_1", "observation", observations({"one", "  ", 5, " two "})),
                               record("cmem_2", "observation", {{"other", 1}}),
                               record("cmem_3", "observation", observations({"three"}))};
  EXPECT_EQ(render_compression_memory_prompt(state),
            "<thread_reflection record_id=\"cmem_r\" generation=\"3\">\nthe gist\n</thread_reflection>\n\n"
            "<thread_observations count=\"3\">\nObservation 1: one\nObservation 2: two\nObservation 3: three\n"
            "</thread_observations>");

  // An unknown scope kind is rendered with the run-local tags instead of failing. With the
  // reflection gone, its block and the blank line after it go too.
  state.scope_kind = "something_else";
  state.active_reflection.reset();
  EXPECT_EQ(render_compression_memory_prompt(state),
            "<run_local_observations count=\"3\">\nObservation 1: one\nObservation 2: two\nObservation 3: three\n"
            "</run_local_observations>");

  // When every text is blank the result is no prompt at all, not an empty pair of tags.
  state.active_observations = {record("cmem_4", "observation", observations({" ", ""}))};
  EXPECT_FALSE(render_compression_memory_prompt(state));
}

TEST(CompressionPromptTest, ReflectionsRenderFromTextSectionsOrCompactJson) {
  struct Case {
    json::Json content;
    std::optional<std::string> text;
  };
  // A reflection text that is not blank wins over all other members; a blank one gives way to the
  // summary and lists. A user_goals member that is present but not a list still hides goals, and
  // with no section left the whole content is written as compact JSON. Sections come in a fixed
  // order, so constraints precede follow_ups whatever the order of the keys. Null content gives no
  // text.
  const std::vector<Case> cases = {
      {{{"reflection", " kept "}, {"summary", "ignored"}}, "kept"},
      {{{"reflection", "   "}, {"summary", " short "}, {"goals", json::Json::array({" g ", " ", 4})}},
       "Summary: short\n\nUser goals:\n- g"},
      {{{"user_goals", "not a list"}, {"goals", json::Json::array({"never read"})}}, R"({"goals":["never read"],"user_goals":"not a list"})"},
      {{{"decisions", json::Json::array({"d"})},
        {"follow_ups", json::Json::array({"f"})},
        {"constraints", json::Json::array({"c"})},
        {"references", json::Json::array({"r"})}},
       "Stable decisions:\n- d\n\nConstraints:\n- c\n\nOpen items:\n- f\n\nReferences:\n- r"},
      {{{"b", 1}, {"a", "x"}}, R"({"a":"x","b":1})"},
      {json::Json(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(render_reflection_text(c.content), c.text) << json::dump(c.content);

  // The JSON fallback has a length limit. Here the content is 2012 characters long, 2000 letters
  // plus 12 for the key and punctuation, and exactly 1200 remain. The text is plain ASCII, so
  // size() counts characters as well as bytes.
  auto rendered = render_reflection_text({{"other", std::string(2000, 'x')}});
  ASSERT_TRUE(rendered);
  EXPECT_EQ(rendered->size(), 1200u);
}

class CompressionStateTest : public CompressionTest {};

TEST_F(CompressionStateTest, LoadsTheScopesRowsAndCountsTheLiveTail) {
  auto run = make_run("run_1", "thread-1");
  // A scope with no stored rows is a valid starting point: loading succeeds, the scope still comes
  // from the run, and the observed position and tail start stay unset.
  auto empty = load_compression_state(run, {});
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(empty->scope_kind, "thread");
  EXPECT_FALSE(empty->observer_state || empty->last_observed_output_sequence || empty->live_tail_start_position);
  EXPECT_EQ(empty->live_tail_item_count, 0u);

  store::ObservationalMemoryState row;
  row.id = "omem_1";
  row.scope_kind = "thread";
  row.scope_ref = "thread-1";
  row.last_observed_output_sequence = 2;
  row.last_observed_output_item_id = "out_2";
  row.created_at = row.updated_at = "2026-01-01T00:00:00+00:00";
  ASSERT_TRUE(store::upsert_observational_memory_state(db_, row).has_value());
  // The two records differ in their creation second, which gives them a definite order; the check
  // below expects cmem_1 first.
  for (int i = 1; i <= 2; ++i) {
    store::NewCompressionMemoryRecord r = record(fmt::format("cmem_{}", i), "observation", observations({"o"}));
    r.scope_kind = "thread";
    r.scope_ref = "thread-1";
    r.status = "active";
    r.visibility = "private";
    r.idempotency_key = r.id;
    r.created_at = r.updated_at = fmt::format("2026-01-01T00:00:0{}+00:00", i);
    ASSERT_TRUE(store::insert_compression_memory_record(db_, r).has_value());
  }
  // This makes 13 items at positions 1 to 13. With 2 observed, the tail starts at 3 and holds 13 -
  // 2 = 11 items, but only 10 messages, because a developer item does not count as conversation.
  auto history = conversation(12);
  history.push_back(message_item("note", "developer", "not a conversation message"));
  auto state = load_compression_state(run, history);
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(state->last_observed_output_sequence, 2);
  EXPECT_EQ(state->last_observed_output_item_id, "out_2");
  ASSERT_EQ(state->active_observations.size(), 2u);
  EXPECT_EQ(state->active_observations[0].id, "cmem_1");
  // Everything after the observed position reaches the model: ten
  // unobserved messages and the developer note, none dropped.
  EXPECT_EQ(state->live_tail_start_position, 3u);
  EXPECT_EQ(state->live_tail_item_count, 11u);
  EXPECT_EQ(state->live_tail_message_count, 10u);
  EXPECT_EQ(live_tail_items(history, 2).front().id, "out_3");
  EXPECT_EQ(live_tail_items(history, std::nullopt).size(), history.size());
}

TEST(CompressionLiveTailTest, TheRunsQuestionStaysWhenTheObserverSealedIt) {
  // An earlier run's exchange, then this run's question and a long tool loop
  // the observer sealed up to position 5.
  auto history = conversation(2, "old");
  for (auto& item : history) item.run_id = "run_0";
  auto loop = conversation(9, "loop");
  history.insert(history.end(), loop.begin(), loop.end());
  // The earlier exchange takes positions 1 and 2 and the loop 3 to 11, so position 5 seals loop_1
  // to loop_3. The tail proper is loop_4 to loop_9; loop_1 is put back in front of it, while
  // loop_2 and loop_3 stay out.
  auto tail = live_tail_items(history, 5, std::string("loop_1"));
  std::vector<std::string> ids;
  for (const auto& item : tail) ids.push_back(item.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"loop_1", "loop_4", "loop_5", "loop_6", "loop_7", "loop_8", "loop_9"}));
  // Not sealed: it is in the tail once, where it stands.
  EXPECT_EQ(live_tail_items(history, 2, std::string("loop_1")).front().id, "loop_1");
  // Nine items, not ten, show that the question was not added a second time.
  EXPECT_EQ(live_tail_items(history, 2, std::string("loop_1")).size(), 9u);
}

// A pass's progress refreshes the thread's newest rows where that refresh is
// installed (the whole thread went out at the run's start), the whole thread
// where it is not.
TEST_F(CompressionStateTest, EventsAreAppendedAndTheThreadRefreshedOrTheFailureNamed) {
  auto run = make_run("run_1", "thread-1");
  ASSERT_TRUE(update_compression_projection(run, compression_event::REFLECTION_STARTED, {{"runId", "run_1"}}));
  EXPECT_EQ(text("SELECT aggregate_type || ' ' || aggregate_id || ' ' || category || ' ' || run_id || ' ' || "
                 "payload_json FROM runtime_events"),
            "run run_1 domain run_1 {\"runId\":\"run_1\"}");
  EXPECT_EQ(emitted_threads_, std::vector<std::string>{"thread-1"});

  // The prefix tells which emitter was called, since both push to the same list. Returning no
  // value reports success.
  auto record = [this](std::string kind) {
    return [this, kind](const std::string& thread_id) -> std::optional<std::string> {
      emitted_threads_.push_back(kind + " " + thread_id);
      return std::nullopt;
    };
  };
  // Both a whole-thread and a newest-rows emitter are installed here, so the check below shows
  // that the second is preferred and the first is not called as well.
  streaming::set_projection_emitters({record("whole"), {}, record("newest"), {}});
  ASSERT_TRUE(update_compression_projection(run, compression_event::REFLECTION_COMPLETED, {{"runId", "run_1"}}));
  EXPECT_EQ(emitted_threads_, (std::vector<std::string>{"thread-1", "newest thread-1"}));
  emitted_threads_ = {"thread-1"};

  // The trigger makes the insert itself fail, and its text "no" must come back at the end of the
  // returned error.
  ASSERT_TRUE(db_.exec("CREATE TRIGGER refuse BEFORE INSERT ON runtime_events BEGIN SELECT RAISE(ABORT, 'no'); END")
                  .has_value());
  auto failed = update_compression_projection(run, compression_event::OBSERVATION_FAILED, json::Json::object());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "failed to append compression event memory.observation.failed: no");
  // Still the single entry set above: when the event cannot be appended, the thread is not
  // refreshed.
  EXPECT_EQ(emitted_threads_.size(), 1u);
}

}  // namespace
}  // namespace zarvo::runtime::compression::testing
