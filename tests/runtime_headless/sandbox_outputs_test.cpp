// The files a run's sandboxed code leaves in /output reach the thread: the
// user sees them on the answer, as the page builds it from the thread's
// projection, through a real `zarvo --headless` and a real Node.js.
#include <gtest/gtest.h>

#include <map>

#include "runtime_headless_fixture.h"

namespace zarvo::testing {
namespace {

using json::Json;
using namespace std::chrono_literals;

class SandboxOutputs : public RuntimeHeadlessTest {};

TEST_F(SandboxOutputs, FilesTheCodeWroteAreShownOnTheAnswer) {
  Json snapshot = config_snapshot(
      Json::array({function_tool("zarvo_node_sandbox_execute", "Run code", {{"code", {{"type", "string"}}}}, "zarvo")}));
  // Code mode with a catalogue of one binding, which the code leaves alone.
  const Json binding{{"binding", "notes.list"}, {"description", "List"}, {"executable", false},
                     {"inputSchema", {{"type", "object"}}}, {"member", "list"}, {"namespace", "notes"},
                     {"outputSchema", nullptr}, {"remoteName", "list"}, {"runtimeName", "notes__list"},
                     {"serverId", "notes"}, {"serverLabel", "notes"}, {"title", nullptr}};
  const Json server{{"executableToolCount", 0}, {"namespace", "notes"}, {"serverId", "notes"},
                    {"serverLabel", "notes"}, {"toolCount", 1}, {"tools", Json::array({binding})}};
  snapshot["mcpCodeMode"] = {
      {"enabled", true},
      {"catalog", {{"servers", Json::array({server})}, {"tools", Json::array({binding})}, {"skills", Json::array()}}}};
  const std::string code =
      "const fs = require('node:fs');\n"
      "fs.writeFileSync('/output/chart.png', Buffer.from([0x89, 0x50, 0x4e, 0x47]));\n"
      "fs.writeFileSync('/output/result.txt', 'forty-two');\n"
      "return { message: 'Chart drawn' };";
  server_.enqueue(FAKE_MODEL_PATH, streamed_tool_call("call_x", "zarvo_node_sandbox_execute", {{"code", code}}));
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Here is the chart."}, 0ms));
  const auto run = start_interaction("thread-out", "Draw the chart.", snapshot);
  ASSERT_TRUE(wait_run_status(run, "completed", 60s)) << zarvo().stderr_text();

  auto answer = zarvo().call("runtime_get_thread_projection", {{"threadId", "thread-out"}});
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  const Json& ok = answer["ok"];
  const Json projection = (ok.is_string() ? json::parse(ok.get<std::string>()).value_or(Json()) : ok)["projection"];
  const Json* shown = nullptr;
  for (const auto& row : projection["rows"]) {
    if (row["role"] == "assistant" && row["text"].get<std::string>().find("Here is the chart.") != std::string::npos) {
      shown = &row;
    }
  }
  ASSERT_NE(shown, nullptr) << projection.dump();
  const Json& row = *shown;
  // The tool's result speaks in the row, before the model's answer.
  const std::string text = row["text"];
  const auto said = text.find("Chart drawn Output files: chart.png, result.txt.");
  EXPECT_NE(said, std::string::npos) << text;
  EXPECT_LT(said, text.find("Here is the chart.")) << text;
  std::map<std::string, Json> by_label;
  for (const auto& a : row["attachments"]) by_label[a["label"].get<std::string>()] = a;
  ASSERT_EQ(by_label.size(), 2u) << row.dump();
  EXPECT_EQ(by_label["chart.png"]["kind"], "image");
  EXPECT_EQ(by_label["chart.png"]["meta"], "image/png");
  EXPECT_EQ(by_label["result.txt"]["kind"], "file");
  // Each points at the conversation's copy, which holds what the code wrote.
  const std::string copy = by_label["result.txt"]["filePath"];
  EXPECT_TRUE(copy.starts_with("app/attachments/")) << copy;
  EXPECT_NE(copy.find("/thread-out/"), std::string::npos) << copy;
  EXPECT_EQ(read_file(data_dir() / copy), "forty-two");
}

}  // namespace
}  // namespace zarvo::testing
