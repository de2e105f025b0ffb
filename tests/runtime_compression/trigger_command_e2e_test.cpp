// `runtime_trigger_compression` through a real `zarvo --headless` process,
// the model served by a loopback fake of a chat-completions endpoint.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>

#include "database/sqlite.h"
#include "runtime/compression/compression_passes.h"
#include "runtime/store/output_items.h"
#include "runtime/store/runs.h"
#include "support/bridge_process.h"
#include "support/fake_http_server.h"
#include "support/fake_model_replies.h"
#include "support/temp_dir.h"

namespace zarvo::runtime::compression::testing {
namespace {

using json::Json;
using zarvo::testing::BridgeProcess;
using zarvo::testing::FakeHttpServer;
using zarvo::testing::ScriptedResponse;

// A thread with one completed root run of twelve messages, stored while the
// bridge runs (it made the schema).
void seed_thread(const zarvo::testing::TempDir& home, const std::string& base_url,
                 std::optional<Json> snapshot = std::nullopt) {
  auto file = home.path() / "data" / "app.zarvo.desktop" / "db" / "app.db";
  auto db = database::Connection::open(file.string(), database::open_flags::READ_WRITE);
  ASSERT_TRUE(db.has_value()) << db.error().text();
  ASSERT_TRUE(db->exec("PRAGMA busy_timeout = 5000").has_value());
  store::NewRun run;
  run.id = "run_1";
  run.root_run_id = "run_1";
  run.conversation_id = "t1";
  run.thread_id = "t1";
  run.target_kind = "assistant";
  // A full stored snapshot: the required keys, the key itself stripped.
  run.config_snapshot = {{"model", "local-model"},
                         {"providerKind", "custom"},
                         {"system", ""},
                         {"promptAssembly", Json::object()},
                         {"tokenEstimate", 0},
                         {"settings", {{"baseUrl", base_url}}},
                         {"assistantId", nullptr},
                         {"assistantName", nullptr},
                         {"modeScope", "chat"},
                         {"mcpCodeMode", nullptr},
                         {"skillCatalog", Json::array()},
                         {"sandboxPolicy", Json::object()},
                         {"trustedWriteFolders", Json::array()},
                         {"tools", Json::array()},
                         {"subagentTargets", Json::array()},
                         {"subagents", Json::array()}};
  if (snapshot) run.config_snapshot = std::move(*snapshot);
  run.status = "completed";
  run.task = "chat";
  run.created_at = run.updated_at = "2026-01-01T00:00:00+00:00";
  ASSERT_TRUE(store::insert_run(*db, run).has_value());
  for (int i = 1; i <= 12; ++i) {
    store::NewOutputItem item;
    item.id = fmt::format("out_{}", i);
    item.run_id = "run_1";
    item.sequence = i;
    item.role = i % 2 == 1 ? "user" : "assistant";
    item.content = Json::array({{{"type", "text"}, {"text", fmt::format("message {}", i)}}});
    item.created_at = run.created_at;
    auto inserted = store::insert_message_output_item(*db, item);
    ASSERT_TRUE(inserted.has_value()) << inserted.error().text();
  }
}

// A bridge whose model answers one observer call and one reflector call; the
// first trigger, before the bridge made the schema's rows, finds no run.
struct CompressionBridge {
  zarvo::testing::TempDir home;
  FakeHttpServer server;
  std::unique_ptr<BridgeProcess> process;
  CompressionBridge() {
    server.enqueue("/v1/chat/completions", zarvo::testing::whole_answer(R"({"observations":[{"text":"likes tea"}]})"));
    server.enqueue("/v1/chat/completions", zarvo::testing::whole_answer(R"({"reflection":"Likes tea."})"));
    process = std::make_unique<BridgeProcess>(home.path());
    EXPECT_TRUE(process->call("runtime_trigger_compression", {{"input", {{"threadId", "t1"}}}}).contains("error"));
  }
};

TEST(TriggerCompressionCommand, CompressesAThreadWithTheRunsOwnModel) {
  CompressionBridge bridge;
  auto& home = bridge.home;
  auto& server = bridge.server;
  auto& zarvo = *bridge.process;
  seed_thread(home, server.base_url() + "/v1");

  auto missing = zarvo.call("runtime_trigger_compression", {{"input", {{"threadId", "t2"}, {"action", "observe"}}}});
  EXPECT_EQ(missing.value("error", ""), "thread t2 has no completed root run to use for compression");

  auto answer = zarvo.call("runtime_trigger_compression", {{"input", {{"threadId", "t1"}, {"action", "Compress"}}}});
  ASSERT_TRUE(answer.contains("ok")) << answer.dump() << zarvo.stderr_text();
  const auto& report = answer["ok"];
  EXPECT_EQ(report["status"], "completed");
  EXPECT_EQ(report["message"], "Observed older history. Updated reflection.");
  EXPECT_EQ(report["lastObservedOutputSequence"], 4);
  EXPECT_EQ(report["reflectionGeneration"], 1);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  auto observer = requests[0].json_body();
  ASSERT_TRUE(observer["messages"].is_array()) << requests[0].body;
  EXPECT_EQ(observer["messages"][0]["role"], "system");
  EXPECT_EQ(observer["messages"][0]["content"], std::string(OBSERVER_INSTRUCTIONS));
  EXPECT_EQ(observer["temperature"], 0);
  EXPECT_NE(requests[1].body.find("Observation 1:\\nlikes tea"), std::string::npos) << requests[1].body;

  // The prompt debug view of the run shows the new memory and leaves out the
  // run's final answer (message 12).
  auto debug = zarvo.call("runtime_get_prompt_debug", {{"runId", "run_1"}});
  ASSERT_TRUE(debug.contains("ok")) << debug.dump();
  const auto& view = debug["ok"]["snapshot"];
  EXPECT_EQ(view["compression"]["reflection"]["content"], "Likes tea.");
  // The turn as the executor would send it: the compression memory first, then
  // messages 1 to 11.
  const auto& preview = view["runtimePreview"];
  ASSERT_EQ(preview["messageCount"], 12) << preview.dump();
  EXPECT_NE(preview["messages"][0]["text"].get<std::string>().find("Likes tea."), std::string::npos) << preview.dump();
  EXPECT_EQ(preview["messages"][11]["text"], "message 11");
  auto missing_run = zarvo.call("runtime_get_prompt_debug", {{"runId", "run_x"}});
  EXPECT_TRUE(missing_run.value("error", "").starts_with("failed to load runtime run run_x: ")) << missing_run.dump();
}

// A run started from the snapshot the page builds holds only what the page
// sends (no prompt assembly, no skill catalog): the executor runs it as it
// stands, and so does the compression of its thread.
TEST(TriggerCompressionCommand, CompressesAThreadWhoseRunsCameFromThePagesSnapshot) {
  CompressionBridge bridge;
  auto& server = bridge.server;
  auto& zarvo = *bridge.process;
  seed_thread(bridge.home, server.base_url() + "/v1",
              Json{{"model", "custom:local-model"},
                   {"providerKind", "custom"},
                   {"system", "You are a terse assistant."},
                   {"settings", {{"baseUrl", server.base_url() + "/v1"}}},
                   {"tools", Json::array()},
                   {"assistantName", "Helper"}});
  auto answer = zarvo.call("runtime_trigger_compression", {{"input", {{"threadId", "t1"}, {"action", "compress"}}}});
  ASSERT_TRUE(answer.contains("ok")) << answer.dump() << zarvo.stderr_text();
  EXPECT_EQ(answer["ok"]["status"], "completed");
  EXPECT_EQ(answer["ok"]["reflectionGeneration"], 1);
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace zarvo::runtime::compression::testing
