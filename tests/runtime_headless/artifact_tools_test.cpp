// The artifact and attachment tools through a real `zarvo --headless`: the
// model saves an artifact, and a spawned sub-agent receives an image the
// parent's thread holds, but never a file outside the attachment folders.
#include <gtest/gtest.h>

#include <fstream>

#include "runtime_headless_fixture.h"

namespace zarvo::testing {
namespace {

using json::Json;
using namespace std::chrono_literals;

// Adds the approval round trip that a file write needs before its run can complete; the artifact
// test uses it twice, once with a current hash and once with a stale one.
class RuntimeArtifactTools : public RuntimeHeadlessTest {
 protected:
  // Runs one turn whose model calls zarvo_fs_write with `input`, approves the
  // file review as the user would, and waits for the run to complete.
  void approved_write(const std::string& thread, const Json& tools, const Json& input) {
    // Both model replies are queued before the run starts: the first asks for the write, the
    // second ends the turn once the tool has answered.
    server_.enqueue(FAKE_MODEL_PATH, streamed_tool_call("call_w", "zarvo_fs_write", input));
    server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Done."}, 0ms));
    const auto run = start_interaction(thread, "Change it.", config_snapshot(tools));
    const std::string of_run = "run_id = '" + run + "'";
    // The wait's id is read just below, so its row must exist first. A failed ASSERT leaves only
    // this helper, and the calling test goes on.
    ASSERT_TRUE(eventually("SELECT COUNT(*) FROM run_waits WHERE status = 'pending' AND " + of_run))
        << zarvo().stderr_text();
    // Looking rows up by run alone is enough, because the scripted model makes a single tool call
    // per run. The tool call is named by its tool_executions id behind a prefix, not by the
    // model's own "call_w".
    const Json review{{"approvalType", "file_change_review"},
                      {"waitId", query_text("SELECT id FROM run_waits WHERE " + of_run)},
                      {"toolCallId", "tool_interaction:" + query_text("SELECT id FROM tool_executions WHERE " + of_run)},
                      {"reviewedInput", input},
                      {"mode", "manual_edit"}};
    auto answered = zarvo().call("runtime_resolve_wait",
                                 {{"input", {{"waitId", review["waitId"]}, {"action", "approve"}, {"payload", review}}}});
    ASSERT_TRUE(answered.contains("ok")) << answered.dump();
    // The run is expected to complete even when the write is refused, since a tool error goes back
    // to the model as an answer and the model then says "Done.".
    ASSERT_TRUE(wait_run_status(run, "completed", 40s)) << zarvo().stderr_text();
  }
};

TEST_F(RuntimeArtifactTools, CreatedArtifactIsStoredAndAnswered) {
  const Json create_tool = function_tool("zarvo_artifact_create", "Save an artifact",
                                         {{"title", {{"type", "string"}}}, {"code", {{"type", "string"}}}});
  // The title is padded on purpose. The stored title is expected trimmed, "Greeting", while the
  // tool's answer repeats it as given, so the expected text has two spaces before the word, one
  // from the message and one from the title, and one after it.
  server_.enqueue(FAKE_MODEL_PATH, streamed_tool_call("call_a", "zarvo_artifact_create",
                                                      {{"title", " Greeting "}, {"code", "<p>hello</p>\n"}}));
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"Saved."}, 0ms));
  const auto run = start_interaction("thread-art", "Save a greeting page.", config_snapshot(Json::array({create_tool})));
  ASSERT_FALSE(run.empty());
  ASSERT_TRUE(wait_run_status(run, "completed", 40s)) << zarvo().stderr_text();

  const auto id = query_text("SELECT id FROM artifacts WHERE thread_id = 'thread-art'");
  // Fatal, because the id goes into the file path and the queries that follow.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(query_text("SELECT title FROM artifacts WHERE id = '" + id + "'"), "Greeting");
  EXPECT_EQ(query_text("SELECT tool_call_id FROM artifacts WHERE id = '" + id + "'"), "call_a");
  // The stream iterators skip no whitespace, so the final newline is compared too. A file that
  // cannot be opened reads as an empty string and fails the comparison.
  std::ifstream file(data_dir() / "artifacts" / id / "index.html");
  std::string stored((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(stored, "<p>hello</p>\n");
  EXPECT_EQ(query_text("SELECT status FROM tool_executions WHERE run_id = '" + run + "'"), "completed");
  // The model's second call carries the tool's answer.
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(mentions(requests[1].json_body()["messages"], "Created static artifact:  Greeting ")) << requests[1].body;
  auto in_projection = [&](const std::string& text) { return projected("thread-art", text); };
  EXPECT_TRUE(in_projection("Created static artifact:  Greeting ")) << "the create result reaches the thread's projection";
  // Matches an event of the given name only if it mentions this artifact's id, and waits up to
  // five seconds for it.
  auto page_saw = [&](const std::string& event) {
    return zarvo().wait_event_where(event, [&](const Json& e) { return mentions(e, id); }, 5s).has_value();
  };
  EXPECT_TRUE(page_saw("artifact-updated")) << "the page hears of the new artifact";

  // An update with the hash the model read is written; the same old hash
  // again is stale and answered as an error, leaving the file alone.
  const Json write_tool = function_tool("zarvo_fs_write", "Write a file", {{"path", {{"type", "string"}}}});
  const Json tools = Json::array({create_tool, write_tool});
  const std::string path = "artifacts/" + id + "/index.html";
  // Kept for both writes below: it is the current hash for the first and, once that write has
  // changed the content, an outdated one for the second.
  const std::string read_hash = query_text("SELECT content_hash FROM artifacts WHERE id = '" + id + "'");
  approved_write("thread-art", tools, {{"path", path}, {"content", "<p>bye</p>\n"}, {"expectedHash", read_hash}});
  std::ifstream updated(data_dir() / "artifacts" / id / "index.html");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(updated)), {}), "<p>bye</p>\n");
  const std::string new_hash = query_text("SELECT content_hash FROM artifacts WHERE id = '" + id + "'");
  EXPECT_NE(new_hash, read_hash);

  EXPECT_TRUE(in_projection("Written: " + path)) << "the update's result reaches the thread's projection";

  approved_write("thread-art", tools, {{"path", path}, {"content", "<p>again</p>\n"}, {"expectedHash", read_hash}});
  // The row must still hold the hash of the first write; the hash of "<p>again</p>" here would
  // mean that the stale write had gone through.
  EXPECT_EQ(query_text("SELECT content_hash FROM artifacts WHERE id = '" + id + "'"), new_hash);
  // The earlier list is a copy taken after two model calls, so it is fetched again. The last
  // request is the one that followed the refused write and carries the error naming both hashes.
  requests = server_.requests();
  EXPECT_TRUE(mentions(requests.back().json_body()["messages"],
                       "stale artifact source: expected hash " + read_hash + ", current hash " + new_hash))
      << requests.back().body;
}

// The model tries two delegations in one run: first with the ref "secret", which must be refused
// without starting a child, then with "cat", which must reach the child. The parent carries on
// after the refusal, so one run shows both outcomes.
TEST_F(RuntimeArtifactTools, SpawnedAgentGetsOnlyConfinedAttachments) {
  const auto folder = data_dir() / "app" / "attachments" / "2026-01-01" / "thread-att";
  std::filesystem::create_directories(folder);
  // The length is given because the literal holds zero bytes: built from the pointer alone, the
  // string would end after 8 of its 16 bytes.
  std::ofstream(folder / "cat.png", std::ios::binary) << std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);
  // The file exists, but outside the attachment folder made above, so the refusal cannot be put
  // down to a missing file. The temporary stream closes at the end of the statement, before any
  // run starts.
  std::ofstream(home_.path() / "secret.png") << "not for a child";

  const Json spawn_tool = function_tool("spawn_agent", "Start another assistant",
                                        {{"assistant", {{"type", "string"}}},
                                         {"task", {{"type", "string"}}},
                                         {"attachmentRefs", {{"type", "array"}}}});
  Json child_config = config_snapshot();
  child_config["assistantName"] = "Viewer";
  Json parent_config = config_snapshot(Json::array({spawn_tool}));
  parent_config["subagents"] =
      Json::array({{{"assistantId", "viewer-1"}, {"assistantName", "Viewer"}, {"configSnapshot", child_config}}});

  // Replies are queued in the order the calls are expected: the parent's refused spawn, its second
  // spawn, the child's answer, then the parent's closing answer. The child's comes third because
  // the parent waits for it.
  server_.enqueue(FAKE_MODEL_PATH,
                  streamed_tool_call("call_bad", "spawn_agent",
                                     {{"assistant", "@viewer"}, {"task", "Look."}, {"attachmentRefs", {"secret"}}}));
  server_.enqueue(FAKE_MODEL_PATH,
                  streamed_tool_call("call_ok", "spawn_agent",
                                     {{"assistant", "@viewer"}, {"task", "Describe the cat."}, {"attachmentRefs", {"cat"}}}));
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"A cat."}, 0ms));
  server_.enqueue(FAKE_MODEL_PATH, streamed_answer({"The viewer saw a cat."}, 0ms));
  // Both files are attached to the parent's message under the ids that the spawn calls use, so
  // "secret" is a known ref and is refused for where it points. The cat's path is relative, the
  // other one absolute.
  const Json content = Json::array(
      {Json{{"type", "text"}, {"text", "Have the viewer describe it."}},
       Json{{"type", "file"},
            {"file", {{"id", "cat"}, {"path", "app/attachments/2026-01-01/thread-att/cat.png"}, {"mimeType", "image/png"}}}},
       Json{{"type", "file"},
            {"file", {{"id", "secret"}, {"path", (home_.path() / "secret.png").string()}, {"mimeType", "image/png"}}}}});
  // Called directly rather than through start_interaction, which is given only a thread, a text
  // and a configuration here and so has no place for the file parts.
  auto started = zarvo().call("runtime_start_interaction", {{"input",
                                                             {{"conversationId", "thread-att"},
                                                              {"threadId", "thread-att"},
                                                              {"task", "Have the viewer describe it."},
                                                              {"inputText", "Have the viewer describe it."},
                                                              {"inputContentJson", content},
                                                              {"configSnapshot", parent_config}}}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  // The condition on parent_run_id picks the parent, so a child completing in the same thread
  // could not end this wait early.
  ASSERT_TRUE(eventually("SELECT COUNT(*) FROM runs WHERE thread_id = 'thread-att' AND parent_run_id IS NULL AND "
                         "status = 'completed'",
                         60s))
      << zarvo().stderr_text();
  const auto parent = query_text("SELECT id FROM runs WHERE thread_id = 'thread-att' AND parent_run_id IS NULL");
  const auto child = query_text("SELECT id FROM runs WHERE parent_run_id = '" + parent + "'");
  ASSERT_FALSE(child.empty());
  EXPECT_EQ(query_count("SELECT COUNT(*) FROM runs WHERE parent_run_id = '" + parent + "'"), 1)
      << "the refused delegation started no child";
  EXPECT_EQ(query_text("SELECT status FROM runs WHERE id = '" + child + "'"), "completed");
  // The child's user item is what it was really given: the cat's path must be in it, and the word
  // "secret" must appear nowhere, neither as an id nor as a path.
  const auto child_input =
      query_text("SELECT content_json FROM output_items WHERE role = 'user' AND run_id = '" + child + "'");
  EXPECT_NE(child_input.find("thread-att/cat.png"), std::string::npos) << child_input;
  EXPECT_EQ(child_input.find("secret"), std::string::npos) << child_input;

  // The refused call answered the model with the reason.
  auto requests = server_.requests();
  // Every request is searched, as the refusal may be in more than one: a tool result stays in the
  // history sent with later calls.
  bool refused = false;
  for (const auto& r : requests) {
    refused = refused || mentions(r.json_body(), "Attachment ref `secret` cannot be delegated because it has no "
                                                 "durable host path.");
  }
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace zarvo::testing
