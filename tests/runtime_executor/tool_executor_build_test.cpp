// The executor a run's tool calls share, built from the run's stored
// snapshot, and the developer-log entries that say what the run offers.
#include <gtest/gtest.h>

#include "dev_logger/dev_log_test_support.h"
#include "runtime/executor/tool_executor_build.h"

namespace zarvo::runtime::executor {
namespace {

using json::Json;

// Builds run records in memory and checks what is derived from them: the assistant a tool call
// acts for, the executor's folder, server and trust maps, and the developer-log entries written
// along the way. The stored config snapshot is the main input, with the run's own target as the
// fallback for the assistant. A parent run id makes the record a child run, which adds a second
// log entry. The log has to be captured before the executor is built, since building is what
// writes to it.
store::RunRecord run_with(const Json& snapshot, std::optional<std::string> parent = std::nullopt) {
  store::RunRecord run;
  run.id = "run-2";
  run.root_run_id = "run-1";
  run.parent_run_id = std::move(parent);
  run.conversation_id = "conv";
  run.thread_id = "thread";
  run.config_snapshot = snapshot;
  return run;
}

// Holds deliberate oddities: a folder that is a number, a tool name padded with spaces, and an
// empty tool name. Of the three tools, two are counted.
const Json kSnapshot = Json::parse(R"({"assistantId":"a1","assistantName":"Writer","delegationMode":"sequential",
  "trustedWriteFolders":["notes",3],
  "tools":[{"type":"function","function":{"name":" zarvo_fs_read "}},
           {"type":"function","function":{"name":""}},
           {"type":"function","function":{"name":"echo"},"server_id":"everything","trusted":true}]})");

// The assistant a call acts for: the snapshot's, else the one the run was
// started for; a snapshot the page made without it must not leave the call
// acting for none (every assistant's documents, no memory).
TEST(ToolExecutorBuild, TheCallActsForTheSnapshotsAssistantElseTheRunsTarget) {
  struct Case {
    Json snapshot;
    std::string kind;
    std::optional<std::string> target;
    std::optional<std::string> expected;
  };
  // A null assistantId counts as a missing one, so the second and third cases both fall back to
  // "a2".
  const Case cases[] = {
      {Json{{"assistantId", "a1"}}, "assistant", std::string("a2"), std::string("a1")},
      {Json::object(), "assistant", std::string("a2"), std::string("a2")},
      {Json{{"assistantId", nullptr}}, "assistant", std::string("a2"), std::string("a2")},
      {Json::object(), "assistant", std::nullopt, std::nullopt},
      // An agent's id is no assistant's.
      {Json::object(), "agent", std::string("agent-7"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.snapshot.dump() + " " + c.kind);
    auto run = run_with(c.snapshot);
    run.target_kind = c.kind;
    run.target_agent_id = c.target;
    store::ToolExecutionRecord execution;
    execution.id = "tool-1";
    EXPECT_EQ(build_tool_call_context(run, execution, std::nullopt, false).assistant_id, c.expected);
  }
}

TEST(ToolExecutorBuild, TheSnapshotGivesTheMapsAndTheLogSaysWhatTheRunOffers) {
  dev_logger::ScopedDevLog log;
  auto executor = build_tool_executor(nullptr, run_with(kSnapshot));
  EXPECT_EQ(executor.conversation_id, "conv");
  // The 3 in trustedWriteFolders is not a string and is left out, without failing the build.
  EXPECT_EQ(executor.trusted_folders, std::vector<std::string>{"notes"});
  EXPECT_EQ(executor.tool_servers.at("echo"), "everything");
  EXPECT_TRUE(executor.tool_trust.at("echo"));
  // The padded tool has no server_id, hence "unknown". The map keeps the spaces in the key, while
  // the log entry below shows the name trimmed.
  EXPECT_EQ(executor.tool_servers.at(" zarvo_fs_read "), "unknown") << "keyed by the name as written";
  EXPECT_EQ(log.titles(),
            std::vector<std::string>{"[runtime] build_tool_executor run_id=run-2 parent_run_id=None "
                                     "assistant_id=Some(\"a1\") assistant_name=Some(\"Writer\") tool_count=2 "
                                     "tool_names=[\"zarvo_fs_read\", \"echo\"]"});
  EXPECT_EQ(log.last().level, dev_logger::DevLogLevel::Debug);
  EXPECT_EQ(log.last().category, dev_logger::DevLogCategory::Provider);
}

TEST(ToolExecutorBuild, AChildRunAlsoLogsItsConfiguration) {
  dev_logger::ScopedDevLog log;
  (void)build_tool_executor(nullptr, run_with(kSnapshot, "run-1"));
  const auto titles = log.titles();
  // Asserted, not expected, because titles[1] is read below and would be out of range if only the
  // common entry had been logged.
  ASSERT_EQ(titles.size(), 2u);
  EXPECT_TRUE(titles[0].starts_with("[runtime] build_tool_executor run_id=run-2 parent_run_id=Some(\"run-1\") "))
      << titles[0];
  EXPECT_TRUE(titles[1].starts_with("[CHILD_EXECUTOR] Writer | direct=")) << titles[1];
  EXPECT_TRUE(titles[1].ends_with(" code=off")) << titles[1];
  // The child's entry is written after the common one, so the last entry is the one to inspect.
  const auto child = log.last();
  EXPECT_EQ(child.category, dev_logger::DevLogCategory::Delegation);
  EXPECT_EQ(child.conversation_id, "conv");
  EXPECT_EQ(child.agent_id, "a1");
  EXPECT_EQ(child.metadata["event_type"], "child_executor_config_snapshot");
  EXPECT_EQ(child.metadata["parentRunId"], "run-1");
  EXPECT_EQ(child.metadata["delegationMode"], "sequential");
  EXPECT_EQ(child.metadata["toolCount"], 2);
  // Stops the test here when there is no payload, since the next line dereferences it.
  ASSERT_TRUE(child.payload);
  auto payload = json::parse(*child.payload);
  ASSERT_TRUE(payload);
  EXPECT_EQ((*payload)["run"]["threadId"], "thread");
  // kSnapshot has no directTools key, so the logged snapshot is more than a plain copy of the
  // stored one.
  EXPECT_TRUE((*payload)["snapshot"].contains("directTools")) << *child.payload;
}

}  // namespace
}  // namespace zarvo::runtime::executor
