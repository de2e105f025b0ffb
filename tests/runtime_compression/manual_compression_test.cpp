// Compression on request: which run is used, the actions and their reports,
// and failed passes recorded as events.
#include <gtest/gtest.h>

#include "compression_fixture.h"
#include "runtime/compression/manual_compression.h"

namespace zarvo::runtime::compression::testing {
namespace {

class ManualCompressionTest : public CompressionTest {
 protected:
  ManualCompressionDeps deps() {
    return {[](const json::Json& snapshot) -> std::optional<std::uint8_t> {
              if (snapshot.value("model", std::string()).empty()) return std::nullopt;
              return 0;
            },
            load_history_output_items, [this](std::uint8_t) { return canned_.model(); }};
  }

  std::expected<json::Json, std::string> trigger(const std::string& action, const std::string& thread = "thread-1") {
    return run_manual_compression({thread, action}, deps());
  }

  // A completed root run holding twelve messages: four are sealable.
  void completed_thread() {
    make_run("run_1", "thread-1");
    store_items("run_1", conversation(12));
  }

  CannedModel canned_;
};

TEST_F(ManualCompressionTest, TheRunMustBeACompletedRootRunAndTheActionIsCheckedLast) {
  EXPECT_EQ(trigger("summarize").error(), "thread thread-1 has no completed root run to use for compression");
  make_run("run_root_done", "thread-1");
  make_run("run_root_running", "thread-1", "running");
  make_run("run_child_done", "thread-1", "completed", "run_root_running");
  EXPECT_EQ(trigger(" Summarize").error(),
            "unsupported compression action ' Summarize'; expected 'compress', 'observe', or 'reflect'");
  auto report = trigger("reflect");
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_EQ((*report)["runId"], "run_root_done");

  make_run("run_other", "thread-2", "completed", std::nullopt, json::Json{{"model", ""}});
  EXPECT_EQ(trigger("observe", "thread-2").error(), "unable to resolve provider for model ");
}

TEST_F(ManualCompressionTest, TheSnapshotIsCheckedAndItsSecretsPutBackBeforeTheModelIsCalled) {
  completed_thread();
  auto checked = deps();
  checked.check_snapshot = [](const json::Json& snapshot) -> std::expected<void, std::string> {
    if (snapshot.contains("tools")) return {};
    return std::unexpected(std::string("runtime config snapshot missing required field(s): tools"));
  };
  EXPECT_EQ(run_manual_compression({"thread-1", "observe"}, checked).error(),
            "invalid runtime config snapshot for run run_1: runtime config snapshot missing required field(s): tools");

  auto resolving = deps();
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
  for (const auto& c : std::vector<Case>{{"  Observe ", "observe"},
                                         {"OBSERVATION", "observe"},
                                         {"auto", "compress"},
                                         {" Reflect", "reflect"},
                                         {"REFLECTION", "reflect"}}) {
    canned_.reply_text(R"({"observations":[]})");
    auto report = trigger(c.action);
    ASSERT_TRUE(report.has_value()) << c.action << ": " << report.error();
    EXPECT_EQ((*report)["action"], c.reported) << c.action;
  }
}

TEST_F(ManualCompressionTest, CompressObservesThenReflectsAndReportsTheNewState) {
  completed_thread();
  canned_.reply_text(R"({"observations":[{"text":"likes tea"}]})");
  canned_.reply_text(R"({"reflection":"Likes tea."})");
  auto report = trigger("compress");
  ASSERT_TRUE(report.has_value()) << report.error();
  auto reflection_id = text("SELECT id FROM compression_memory_records WHERE kind = 'reflection'");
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

  canned_.reply_text(R"({"observations":[]})");
  report = trigger("observe");
  EXPECT_EQ((*report)["message"], "Observer ran on the sealable raw context, but found no durable observations.");
  EXPECT_EQ((*report)["status"], "skipped");

  canned_.reply_text(R"({"observations":[{"text":"likes tea"}]})");
  report = trigger("observe");
  EXPECT_EQ((*report)["message"], "Observed raw context and updated memory.");
  EXPECT_EQ((*report)["status"], "completed");
  EXPECT_EQ((*report)["observationCount"], 1);

  report = trigger("observe");
  EXPECT_EQ((*report)["message"], "No sealable raw context is available.");

  canned_.reply_text(R"({"reflection":"Likes tea."})");
  report = trigger("reflect");
  EXPECT_EQ((*report)["message"], "Reflection completed.");
  EXPECT_EQ((*report)["status"], "completed");
  report = trigger("reflect");
  EXPECT_EQ((*report)["message"], "No active observations to reflect.");
}

TEST_F(ManualCompressionTest, AFailedPassIsRecordedAndReturned) {
  completed_thread();
  canned_.reply_text("not json");
  auto report = trigger("observe");
  ASSERT_FALSE(report.has_value());
  EXPECT_TRUE(report.error().starts_with("model response did not contain a JSON object; diagnostics: ")) << report.error();
  EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_events WHERE type = 'memory.observation.failed' AND "
                  "json_extract(payload_json, '$.error') LIKE 'model response did not contain%'"),
            1);

  // In compress mode the observations stay when the reflector fails.
  canned_.reply_text(R"({"observations":[{"text":"likes tea"}]})");
  canned_.replies.push_back(std::unexpected(std::string("provider execution failed: overloaded")));
  report = trigger("compress");
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error(), "provider execution failed: overloaded");
  EXPECT_EQ(count("SELECT COUNT(*) FROM compression_memory_records WHERE kind = 'observation' AND status = 'active'"),
            1);
  EXPECT_EQ(text("SELECT json_extract(payload_json, '$.error') || ' ' || json_extract(payload_json, '$.scopeRef') "
                 "FROM runtime_events WHERE type = 'memory.reflection.failed'"),
            "provider execution failed: overloaded thread-1");
}

}  // namespace
}  // namespace zarvo::runtime::compression::testing
