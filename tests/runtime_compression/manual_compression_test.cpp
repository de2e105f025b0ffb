// Compression on request: which run is used, the actions and their reports,
// and failed passes recorded as events.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <tuple>

#include "compression_fixture.h"
#include "runtime/compression/manual_compression.h"

namespace zarvo::runtime::compression::testing {
namespace {

// Runs the real compression code and history loader against the fixture's database, with only the
// provider lookup and the model replaced. A test stores runs and items, queues replies in canned_,
// and calls trigger().
class ManualCompressionTest : public CompressionTest {
 protected:
  // An empty model name makes the provider lookup fail, and any other resolves to 0. The model
  // factory ignores that value and returns the canned model. The lambda holds this fixture's
  // pointer, so the result must not outlive the test. No secret resolver is set here; the test
  // that needs one adds it.
  ManualCompressionDeps deps() {
    return {[](const json::Json& snapshot) -> std::optional<std::uint8_t> {
              if (snapshot.value("model", std::string()).empty()) return std::nullopt;
              return 0;
            },
            load_history_output_items, [this](std::uint8_t) { return canned_.model(); }};
  }

  // Builds new dependencies for each call, but all of them share canned_, so replies left over
  // from one call are there for the next and the recorded calls add up.
  std::expected<json::Json, std::string> trigger(const std::string& action, const std::string& thread = "thread-1") {
    return run_manual_compression({thread, action}, deps());
  }

  // A completed root run holding twelve messages: four are sealable.
  void completed_thread() {
    // The seal rule keeps the last eight messages, so positions 1 to 4 can be observed.
    make_run("run_1", "thread-1");
    store_items("run_1", conversation(12));
  }

  CannedModel canned_;
};

TEST_F(ManualCompressionTest, TheRunMustBeACompletedRootRunAndTheActionIsCheckedLast) {
  // The action is not a valid one either, yet the missing run is what gets reported, because the
  // run is looked up first.
  EXPECT_EQ(trigger("summarize").error(), "thread thread-1 has no completed root run to use for compression");
  // Of the three runs only this one is both completed and a root run, so the report below must
  // name it although the others were added later.
  make_run("run_root_done", "thread-1");
  make_run("run_root_running", "thread-1", "running");
  make_run("run_child_done", "thread-1", "completed", "run_root_running");
  // The error quotes the action as it was given, with its space and capital letter, and not the
  // normalized form used for matching.
  EXPECT_EQ(trigger(" Summarize").error(),
            "unsupported compression action ' Summarize'; expected 'compress', 'observe', or 'reflect'");
  // With no observations stored, reflecting needs no model reply, so this checks the choice of run
  // alone.
  auto report = trigger("reflect");
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_EQ((*report)["runId"], "run_root_done");

  make_run("run_other", "thread-2", "completed", std::nullopt, json::Json{{"model", ""}});
  EXPECT_EQ(trigger("observe", "thread-2").error(), "unable to resolve provider for model ");
}

TEST_F(ManualCompressionTest, TheSnapshotsSecretsArePutBackBeforeTheModelIsCalled) {
  completed_thread();
  auto resolving = deps();
  // The key goes into the snapshot in memory that the model call is built from. The query below
  // reads the stored row to show that the key was not written back.
  resolving.resolve_secrets = [](json::Json& snapshot) -> std::expected<void, std::string> {
    snapshot["apiKey"] = "sk-from-store";
    return {};
  };
  canned_.reply_text(R"({"observations":[]})");
  ASSERT_TRUE(run_manual_compression({"thread-1", "observe"}, resolving).has_value());
  ASSERT_EQ(canned_.calls.size(), 1u);
  EXPECT_EQ(canned_.calls[0].config.api_key, "sk-from-store");
  EXPECT_EQ(count("SELECT json_extract(config_snapshot_json, '$.apiKey') IS NULL FROM runs WHERE id = 'run_1'"), 1)
      << "the stored snapshot keeps no key";
}

TEST_F(ManualCompressionTest, ActionAliasesReportTheirCanonicalName) {
  completed_thread();
  struct Case {
    std::string action;
    std::string reported;
  };
  // Actions are matched without regard to case or outer spaces, and the report gives the canonical
  // name, so "auto" comes back as compress.
  for (const auto& c : std::vector<Case>{{"  Observe ", "observe"},
                                         {"OBSERVATION", "observe"},
                                         {"auto", "compress"},
                                         {" Reflect", "reflect"},
                                         {"REFLECTION", "reflect"}}) {
    // Queued on every round, but the two reflect rounds leave theirs unused, as there are no
    // active observations. An empty list does not advance the observed position, so each observing
    // round finds the same four messages.
    canned_.reply_text(R"({"observations":[]})");
    auto report = trigger(c.action);
    ASSERT_TRUE(report.has_value()) << c.action << ": " << report.error();
    EXPECT_EQ((*report)["action"], c.reported) << c.action;
  }
}

TEST_F(ManualCompressionTest, CompressObservesThenReflectsAndReportsTheNewState) {
  completed_thread();
  // Replies are used in the order they were queued: the first goes to the observer, the second to
  // the reflector.
  canned_.reply_text(R"({"observations":[{"text":"likes tea"}]})");
  canned_.reply_text(R"({"reflection":"Likes tea."})");
  auto report = trigger("compress");
  ASSERT_TRUE(report.has_value()) << report.error();
  // The id is generated during the pass, so it is read back from the table to complete the
  // expected report.
  auto reflection_id = text("SELECT id FROM compression_memory_records WHERE kind = 'reflection'");
  // Observing seals positions 1 to 4 and leaves 8 of the 12 messages in the tail. The observation
  // count is 0 because the reflection has taken over the one observation, which is no longer
  // active.
  EXPECT_EQ(json::dump(*report),
            "{\"action\":\"compress\",\"lastObservedOutputItemId\":\"out_4\",\"lastObservedOutputSequence\":4,"
            "\"liveTailItemCount\":8,\"liveTailMessageCount\":8,\"message\":\"Observed older history. Updated "
            "reflection.\",\"observationCount\":0,\"reflectionGeneration\":1,\"reflectionId\":\"" +
                reflection_id +
                "\",\"runId\":\"run_1\",\"scopeKind\":\"thread\",\"scopeRef\":\"thread-1\",\"status\":\"completed\","
                "\"threadId\":\"thread-1\"}");
  EXPECT_EQ(emitted_threads_.back(), "thread-1");

  // Nothing new to observe, nothing active to reflect.
  report = trigger("compress");
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_EQ((*report)["status"], "skipped");
  EXPECT_EQ((*report)["message"], "No older history to observe.");
  // Still the two calls of the first request: a skipped compression does not reach the model.
  EXPECT_EQ(canned_.calls.size(), 2u);
}

TEST_F(ManualCompressionTest, ObserveAndReflectReportEachOutcome) {
  completed_thread();
  auto report = trigger("reflect");
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_EQ((*report)["status"], "skipped");
  EXPECT_EQ((*report)["message"], "No active observations to reflect.");
  EXPECT_TRUE((*report)["reflectionId"].is_null() && (*report)["reflectionGeneration"].is_null());
  EXPECT_TRUE(canned_.calls.empty());

  // The model is called but finds nothing to keep, which is reported as skipped. The position
  // stays where it was, and so the next request can observe the same messages again.
  canned_.reply_text(R"({"observations":[]})");
  report = trigger("observe");
  EXPECT_EQ((*report)["message"], "Observer ran on the sealable raw context, but found no durable observations.");
  EXPECT_EQ((*report)["status"], "skipped");

  canned_.reply_text(R"({"observations":[{"text":"likes tea"}]})");
  report = trigger("observe");
  EXPECT_EQ((*report)["message"], "Observed raw context and updated memory.");
  EXPECT_EQ((*report)["status"], "completed");
  EXPECT_EQ((*report)["observationCount"], 1);

  // Positions 1 to 4 are now observed and the remaining eight are kept back, so no reply is needed
  // here.
  report = trigger("observe");
  EXPECT_EQ((*report)["message"], "No sealable raw context is available.");

  canned_.reply_text(R"({"reflection":"Likes tea."})");
  report = trigger("reflect");
  EXPECT_EQ((*report)["message"], "Reflection completed.");
  EXPECT_EQ((*report)["status"], "completed");
  // The first reflection used up the active observations, and an existing reflection alone is not
  // reflected on again.
  report = trigger("reflect");
  EXPECT_EQ((*report)["message"], "No active observations to reflect.");
}

TEST_F(ManualCompressionTest, AFailedPassIsRecordedAndReturned) {
  completed_thread();
  // The reply arrives but holds no object. The caller gets the extraction error with its
  // diagnostics, and the event's payload carries the same error text.
  canned_.reply_text("not json");
  auto report = trigger("observe");
  ASSERT_FALSE(report.has_value());
  EXPECT_TRUE(report.error().starts_with("model response did not contain a JSON object; diagnostics: ")) << report.error();
  EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_events WHERE type = 'memory.observation.failed' AND "
                  "json_extract(payload_json, '$.error') LIKE 'model response did not contain%'"),
            1);
  // The thread's six answers so far: the turn the automatic passes' back-off
  // counts from, which a record without it would end.
  EXPECT_EQ(count("SELECT json_extract(payload_json, '$.scopeTurn') FROM runtime_events "
                  "WHERE type = 'memory.observation.failed'"),
            6);

  // In compress mode the observations stay when the reflector fails.
  canned_.reply_text(R"({"observations":[{"text":"likes tea"}]})");
  // Here the model call itself fails, so its error is returned unchanged, without the reply
  // diagnostics seen above.
  canned_.replies.push_back(std::unexpected(std::string("provider execution failed: overloaded")));
  report = trigger("compress");
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error(), "provider execution failed: overloaded");
  // The observation is still active, which leaves it available to a later reflection.
  EXPECT_EQ(count("SELECT COUNT(*) FROM compression_memory_records WHERE kind = 'observation' AND status = 'active'"),
            1);
  EXPECT_EQ(text("SELECT json_extract(payload_json, '$.error') || ' ' || json_extract(payload_json, '$.scopeRef') "
                 "FROM runtime_events WHERE type = 'memory.reflection.failed'"),
            "provider execution failed: overloaded thread-1");
}

// Runs started back to back on one thread store their questions before the
// first is answered: each run's history ends with its own question, after
// the earlier runs' exchanges, and holds nothing of a later run.
TEST_F(ManualCompressionTest, ARunsHistoryHoldsTheRunsCreatedUpToItInRunOrder) {
  struct Turn {
    const char* run;
    const char* created_at;
  };
  const Turn turns[] = {{"run_1", "2026-01-01T00:00:01+00:00"},
                        {"run_2", "2026-01-01T00:00:02+00:00"},
                        {"run_3", "2026-01-01T00:00:02+00:00"}};  // same instant: the id orders them
  // Creation times are written directly into the rows so that two runs can share the same instant.
  // The runs are pending, since loading a history does not require a completed run.
  for (const auto& turn : turns) {
    make_run(turn.run, "thread-q", "pending");
    exec(fmt::format("UPDATE runs SET created_at = '{}' WHERE id = '{}'", turn.created_at, turn.run));
  }
  make_run("run_elsewhere", "thread-other");
  // Every question first, then the answers: the order a queue of runs writes them.
  const std::tuple<const char*, const char*, const char*, const char*> items[] = {
      {"q1", "run_1", "user", "00:00:01"},          {"q2", "run_2", "user", "00:00:02"},
      {"q3", "run_3", "user", "00:00:02"},        {"a1", "run_1", "assistant", "00:00:05"},
      {"a2", "run_2", "assistant", "00:00:06"},     {"x", "run_elsewhere", "user", "00:00:00"}};
  for (const auto& [id, run, role, at] : items) {
    store_items(run, {message_item(id, role, id)});
    exec(fmt::format("UPDATE output_items SET created_at = '2026-01-01T{}+00:00' WHERE id = '{}'", at, id));
  }
  // Run_2 leaves out q3 although run_3 was created in the same second, because run_3 has the
  // higher id. Run_3 has no answer yet, so its history ends with its question.
  const std::pair<const char*, std::vector<std::string>> expected[] = {
      {"run_1", {"q1", "a1"}},
      {"run_2", {"q1", "a1", "q2", "a2"}},
      {"run_3", {"q1", "a1", "q2", "a2", "q3"}},
  };
  for (const auto& [run_id, ids] : expected) {
    auto run = store::get_run(db_, run_id);
    ASSERT_TRUE(run.has_value()) << run.error().text();
    auto history = load_history_output_items(*run);
    ASSERT_TRUE(history.has_value()) << history.error();
    std::vector<std::string> got;
    for (const auto& item : *history) got.push_back(item.id);
    EXPECT_EQ(got, ids) << run_id;
  }
}

}  // namespace
}  // namespace zarvo::runtime::compression::testing
