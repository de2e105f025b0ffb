// A Python call of a run gets, as input files, the files that earlier Python
// runs of its thread left in the data folder, and nothing from outside it.
#include <gtest/gtest.h>

#include <fstream>

#include "runtime_headless_fixture.h"

namespace zarvo::testing {
namespace {

using json::Json;
using namespace std::chrono_literals;

// Scripts a model that makes one Python tool call, then plays the client that executes it. The
// test seeds files on disk, starts a run whose user message refers to them as attachments, and
// inspects the execution request the run emits. That request has to be answered through its own id
// before the tool call can finish. Files and model replies are set up before the run starts,
// because the run reads them as soon as it goes.
class RuntimePythonAttachments : public RuntimeHeadlessTest {};

TEST_F(RuntimePythonAttachments, EarlierInterpreterFilesFollowTheCallsOwnFiles) {
  std::filesystem::create_directories(data_dir() / "app" / "interpreter");
  // The temporary stream closes at the end of the statement, so the eight bytes are on disk before
  // the run looks for them.
  std::ofstream(data_dir() / "app" / "interpreter" / "sales.csv") << "a,b\n1,2\n";
  std::ofstream(home_.path() / "private.txt") << "not for the model";

  const Json python_tool = function_tool("zarvo_python_execute", "Run Python", {{"code", {{"type", "string"}}}});
  // Replies are taken in order: the first makes the call with a file of its own, the second
  // answers once the call has a result.
  server_.enqueue(FAKE_MODEL_PATH,
                  streamed_tool_call("call_p", "zarvo_python_execute",
                                     {{"code", "import pandas"}, {"files", {{{"name", "own.txt"}, {"base64Content", "b3du"}}}}}));
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Read it."}, 0ms));
  // The first path is relative and resolves under the data folder; the second is absolute and
  // points outside it, so it must be dropped.
  const Json content = Json::array(
      {Json{{"type", "text"}, {"text", "Sum the sales."}},
       Json{{"type", "interpreter-attachment"},
            {"file", {{"name", "sales.csv"}, {"hostPath", "app/interpreter/sales.csv"}, {"mimeType", "text/csv"}}}},
       Json{{"type", "interpreter-attachment"},
            {"file", {{"name", "private.txt"}, {"hostPath", (home_.path() / "private.txt").string()}}}}});
  auto started = zarvo().call("runtime_start_interaction", {{"input",
                                                             {{"conversationId", "thread-py"},
                                                              {"threadId", "thread-py"},
                                                              {"task", "Sum the sales."},
                                                              {"inputText", "Sum the sales."},
                                                              {"inputContentJson", content},
                                                              {"configSnapshot", config_snapshot(Json::array({python_tool}))}}}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();

  auto request = zarvo().wait_event("python-execution-request");
  ASSERT_TRUE(request) << zarvo().stderr_text();
  const Json& asked = (*request)["payload"];
  // Comparing the whole array also proves that private.txt is absent and that the call's own file
  // comes first. The second value is "a,b\n1,2\n" in base64.
  EXPECT_EQ(asked["files"], (Json::array({Json{{"base64Content", "b3du"}, {"name", "own.txt"}},
                                          Json{{"base64Content", "YSxiCjEsMgo="}, {"name", "sales.csv"}}})))
      << asked.dump();
  auto resolved = zarvo().call("resolve_python_execution", {{"args",
                                                             {{"executionId", asked["id"]},
                                                              {"success", true},
                                                              {"stdout", "3\n"},
                                                              {"outputFiles", Json::array()},
                                                              {"duration", 5}}}});
  EXPECT_TRUE(resolved.contains("ok")) << resolved.dump();
}

}  // namespace
}  // namespace zarvo::testing
