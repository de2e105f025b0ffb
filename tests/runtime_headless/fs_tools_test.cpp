// The agent's file tools in a run through a real `zarvo --headless`: a
// folder linked and indexed through the page's commands, listed through the
// older tool name, read, then edited by line with its guard once the user
// approves the write.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "runtime_headless_fixture.h"

namespace zarvo::testing {
namespace {

using json::Json;
using namespace std::chrono_literals;

// Drives a model's file tool calls against a real folder in a temporary directory, and checks both
// the file on disk and what the database keeps of each call. Replies are queued before the run
// starts and served in turn, so their order is the script of the run. The write stops at a pending
// wait; approve_write finds that wait by run id and answers it, and outcome then reads the stored
// result. One test lets the edit through, the other has it refused because of its hash.
class FsToolRuns : public RuntimeHeadlessTest {
 protected:
  // The stored output of the run's call `call_id`.
  Json outcome(const std::string& run_id, const std::string& call_id) {
    // A call with no outcome yet gives the text 'null' through COALESCE, and a query that yields
    // no text is mapped to the same below, so callers get a JSON null instead of a parse error.
    auto text = query_text("SELECT COALESCE(outcome_json, 'null') FROM tool_executions WHERE run_id = '" + run_id +
                           "' AND call_id = '" + call_id + "'");
    return Json::parse(text.empty() ? "null" : text);
  }
  // Approves the pending write of `run` as reviewed, all of it selected.
  Json approve_write(const std::string& run, const Json& reviewed_input) {
    const std::string of_run = "run_id = '" + run + "'";
    // Takes the run's pending wait without naming a tool, so the write must be the one call
    // waiting when this runs.
    const std::string wait_id = query_text("SELECT id FROM run_waits WHERE status = 'pending' AND " + of_run);
    // The review names the call by its row id in tool_executions, prefixed with
    // "tool_interaction:", not by the model's own id. That row is looked up as 'call_w', so a test
    // using this helper must give its write call that id.
    const Json review{{"approvalType", "file_change_review"},
                      {"waitId", wait_id},
                      {"toolCallId", "tool_interaction:" +
                                         query_text("SELECT id FROM tool_executions WHERE call_id = 'call_w' AND " + of_run)},
                      {"reviewedInput", reviewed_input},
                      {"mode", "all_selected_no_edits"}};
    return zarvo().call("runtime_resolve_wait",
                        {{"input", {{"waitId", wait_id}, {"action", "approve"}, {"payload", review}}}});
  }
};

TEST_F(FsToolRuns, ListReadThenApprovedLineEditOfALinkedFolder) {
  TempDir files;
  std::filesystem::create_directories(files.path() / "notes");
  { std::ofstream(files.path() / "notes" / "todo.md") << "one\ntwo\nthree\n"; }
  // The temporary stream above is destroyed at the end of its statement, so the three lines are
  // flushed to disk before the folder is linked and indexed.
  const std::string root = (files.path() / "notes").string();
  auto created = zarvo().call("linked_folder_create", {{"id", "n1"}, {"name", "notes"}, {"rootPath", root},
                                                       {"folderType", "custom"}, {"allowWrite", true},
                                                       {"extensions", Json::array()}, {"ignoreGlobs", Json::array()},
                                                       {"maxFileSize", 1000000}});
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  ASSERT_TRUE(zarvo().call("linked_folder_index", {{"folderId", "n1"}}).contains("ok"));

  const Json path_only{{"path", {{"type", "string"}}}};
  const Json tools = Json::array({function_tool("zarvo_fs_list", "List files", path_only, "zarvo"),
                                  function_tool("zarvo_fs_read", "Read a file", path_only, "zarvo"),
                                  function_tool("zarvo_fs_write", "Write a file", path_only, "zarvo")});
  // The list and read calls come first and must finish without an approval: the test answers just
  // one wait, the write's.
  server_.enqueue(FAKE_MODEL_PATH, streamed_tool_call("call_l", "zarvo_fs_list", {{"path", "notes/"}}));
  server_.enqueue(FAKE_MODEL_PATH, streamed_tool_call("call_r", "zarvo_fs_read", {{"path", "notes/todo.md"}}));
  // The edit names its line twice, by number and by the text expected there, and carries no hash
  // of its own. The approval below adds the hash.
  server_.enqueue(FAKE_MODEL_PATH,
                  streamed_tool_call("call_w", "zarvo_fs_write",
                                     {{"path", "notes/todo.md"}, {"lines", "2"}, {"lineMatch", "two"},
                                      {"content", "2"}}));
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Edited."}, 0ms));
  const auto run = start_interaction("thread-fs", "Fix line two.", config_snapshot(tools));

  ASSERT_TRUE(eventually("SELECT COUNT(*) FROM run_waits WHERE status = 'pending' AND run_id = '" + run + "'"))
      << zarvo().stderr_text();
  // Nothing is written before the approval, which carries the hash the read gave.
  EXPECT_EQ(read_file(files.path() / "notes" / "todo.md"), "one\ntwo\nthree\n");
  // The hash comes from the stored result of the earlier read, so the approved input is tied to
  // the content the model was shown.
  const std::string hash = outcome(run, "call_r")["metadata"]["contentHash"];
  const Json resolved = approve_write(run, {{"path", "notes/todo.md"}, {"lines", "2"}, {"lineMatch", "two"},
                                            {"content", "2"}, {"expectedHash", hash}});
  ASSERT_TRUE(resolved.contains("ok")) << resolved.dump();
  ASSERT_TRUE(wait_run_status(run, "completed")) << zarvo().stderr_text();

  const Json listed = outcome(run, "call_l");
  EXPECT_EQ(listed["content"][0]["text"], "Contents of 'notes/':\n- todo.md") << listed.dump();
  EXPECT_EQ(listed["structuredContent"]["data"]["mode"], "list");
  const Json read = outcome(run, "call_r");
  EXPECT_EQ(read["content"][0]["text"], "File: notes/todo.md (lines 1-3 of 3)\n1|one\n2|two\n3|three") << read.dump();
  const Json written = outcome(run, "call_w");
  EXPECT_EQ(written["content"][0]["text"], "Written: notes/todo.md") << written.dump();
  EXPECT_EQ(read_file(files.path() / "notes" / "todo.md"), "one\n2\nthree\n");
  EXPECT_TRUE(projected("thread-fs", "Written: notes/todo.md")) << "the write's result reaches the thread's projection";
}

TEST_F(FsToolRuns, StaleHashIsAnErrorResultAndWritesNothing) {
  TempDir files;
  std::filesystem::create_directories(files.path() / "notes");
  { std::ofstream(files.path() / "notes" / "a.md") << "a\n"; }
  ASSERT_TRUE(zarvo()
                  .call("linked_folder_create", {{"id", "n1"}, {"name", "notes"},
                                                 {"rootPath", (files.path() / "notes").string()},
                                                 {"folderType", "custom"}, {"allowWrite", true},
                                                 {"extensions", Json::array()}, {"ignoreGlobs", Json::array()},
                                                 {"maxFileSize", 1000000}})
                  .contains("ok"));
  const Json tools = Json::array({function_tool("zarvo_fs_write", "Write", {{"path", {{"type", "string"}}}}, "zarvo")});
  // The pattern "a" does occur in the file, so a refusal can't come from a failed match. It has to
  // come from the hash, which is not that of the file's content.
  server_.enqueue(FAKE_MODEL_PATH, streamed_tool_call("call_w", "zarvo_fs_write",
                                                      {{"path", "notes/a.md"}, {"pattern", "a"}, {"content", "b"},
                                                       {"expectedHash", "0123456789abcdef"}}));
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Stale."}, 0ms));
  const auto run = start_interaction("thread-fs2", "Edit.", config_snapshot(tools));
  ASSERT_TRUE(eventually("SELECT COUNT(*) FROM run_waits WHERE status = 'pending' AND run_id = '" + run + "'"))
      << zarvo().stderr_text();
  const Json resolved = approve_write(run, {{"path", "notes/a.md"}, {"pattern", "a"}, {"content", "b"},
                                            {"expectedHash", "0123456789abcdef"}});
  // Approving succeeds even with the stale hash; the conflict appears later, as the result of the
  // call. The run still completes, because the model gets another turn after the error.
  ASSERT_TRUE(resolved.contains("ok")) << resolved.dump();
  ASSERT_TRUE(wait_run_status(run, "completed")) << zarvo().stderr_text();
  const Json written = outcome(run, "call_w");
  EXPECT_TRUE(written.value("error", std::string()).starts_with("CONFLICT: ")) << written.dump();
  EXPECT_EQ(read_file(files.path() / "notes" / "a.md"), "a\n");
  // The call is shown failed, with its error, its event and its duration.
  const std::string call = "FROM tool_executions WHERE call_id = 'call_w' AND run_id = '" + run + "'";
  EXPECT_EQ(query_text("SELECT status " + call), "failed");
  EXPECT_EQ(query_text("SELECT error_text " + call), written.value("error", std::string()));
  EXPECT_EQ(query_count("SELECT COUNT(*) FROM runtime_events WHERE type = 'tool.failed' AND aggregate_id = (SELECT id " +
                        call + ") AND json_type(payload_json, '$.durationMs') = 'integer'"),
            1);
  // The projection's block id is built from the same row id, with the prefix that approve_write
  // uses for toolCallId.
  const std::string block_id = "tool_interaction:" + query_text("SELECT id " + call);
  // Searches the payload depth first for the object with the call's block id and returns its
  // status. A lambda can't name itself, so it recurses through the std::function, captured by
  // reference. An object with the right id but no status is searched further, not taken as a
  // match.
  std::function<std::optional<std::string>(const Json&)> block_status = [&](const Json& v) -> std::optional<std::string> {
    if (v.is_object() && v.value("id", "") == block_id && v.contains("status")) return v["status"].get<std::string>();
    if (v.is_object() || v.is_array()) {
      for (const auto& child : v) {
        if (auto found = block_status(child)) return found;
      }
    }
    return std::nullopt;
  };
  // The table says "failed" where the page's block says "error". A payload without the block gives
  // nullopt, which differs from "error", so the wait goes on to later events.
  auto shown = zarvo().wait_event_where("runtime-thread-projection:thread-fs2", [&](const Json& payload) {
    return block_status(payload) == std::optional<std::string>("error");
  });
  EXPECT_TRUE(shown) << "no thread projection shows the failed call as failed";
}

}  // namespace
}  // namespace zarvo::testing
