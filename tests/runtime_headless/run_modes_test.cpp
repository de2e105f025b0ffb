// Runs whose answer comes from elsewhere, end to end through `zarvo
// --headless`: a remote action posts the model's payload to a loopback
// webhook whose reply becomes the answer, and a Codex run is answered by a
// scripted app-server whose approval request waits for the user.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "runtime_headless_fixture.h"
#include "support/codex_peer.h"

namespace zarvo::testing {
namespace {

using json::Json;

// Each test scripts the loopback server or an agent first, starts an interaction with a snapshot
// that selects the backend, and waits for a run status or a pending wait. It then checks what was
// stored through SQL and, where requests matter, what the server recorded. Remote action runs use
// the server as both model and webhook, told apart by path. Codex runs launch an agent program
// named through the environment, which the fixture constructors prepare before any run starts.
constexpr const char* HOOK_PATH = "/hook";

class RemoteActionRun : public RuntimeHeadlessTest {
 protected:
  // Extends the ordinary snapshot, so the run still has a model connection: the model first
  // produces the payload, and with rephrasing on it is asked again about the webhook's reply.
  Json remote_action_snapshot(bool rephrasing) const {
    Json snapshot = config_snapshot();
    snapshot["remoteAction"] = {{"snippetName", "Order lookup"},
                                {"webhook", server_.url(HOOK_PATH)},
                                {"headers", Json::array({{{"key", "X-Hook-Key"}, {"value", "k1"}}})},
                                {"rephrasing", rephrasing}};
    return snapshot;
  }
  // One server records both model and webhook traffic, so counts and indexes only make sense after
  // filtering by path.
  std::vector<RecordedRequest> requests_to(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.requests()) {
      if (r.path == path) out.push_back(std::move(r));
    }
    return out;
  }
  // A bare SQL condition that callers append after WHERE or AND.
  std::string of_run(const std::string& run_id) const { return "run_id = '" + run_id + "'"; }
};

TEST_F(RemoteActionRun, WebhookReplyIsTheToolResultAndTheAnswer) {
  // The reply carries a think block and a space inside the JSON. Neither may reach the webhook,
  // whose body is checked below as exactly {"order":"A-17"}.
  server_.enqueue(FAKE_MODEL_PATH, whole_answer(R"(<think>look it up</think> {"order": "A-17"})"));
  server_.on(HOOK_PATH, ScriptedResponse::json(200, R"({"status":"shipped","eta":"Friday"})"));
  const auto run_id = start_interaction("thread-ra", "Where is order A-17?", remote_action_snapshot(false));
  ASSERT_TRUE(wait_run_status(run_id, "completed")) << zarvo().stderr_text();

  const auto hooks = requests_to(HOOK_PATH);
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0].method, "POST");
  EXPECT_EQ(hooks[0].body, R"({"order":"A-17"})");
  EXPECT_EQ(hooks[0].header("x-hook-key"), "k1");
  EXPECT_EQ(hooks[0].header("content-type"), "application/json");
  // The webhook's header reached it from memory: the stored run holds it blank.
  EXPECT_EQ(query_count("SELECT COUNT(*) FROM runs WHERE id = '" + run_id + "' AND json_extract(config_snapshot_json, "
                        "'$.remoteAction.headers[0].key') = 'X-Hook-Key' AND json_extract(config_snapshot_json, "
                        "'$.remoteAction.headers[0].value') = ''"),
            1);

  EXPECT_EQ(query_text("SELECT domain || '|' || tool_name || '|' || status || '|' || args_json FROM tool_executions "
                       "WHERE " + of_run(run_id)),
            R"(remote_action|Order lookup|completed|{"order":"A-17"})");
  // The parsed reply sits under data beside the HTTP status. Its keys come out sorted, so eta
  // precedes status although the webhook sent them the other way round.
  EXPECT_EQ(query_text("SELECT outcome_json FROM tool_executions WHERE " + of_run(run_id)),
            R"({"data":{"eta":"Friday","status":"shipped"},"status":200})");
  // Two stands for one started and one completed event.
  EXPECT_EQ(query_count("SELECT COUNT(*) FROM runtime_events WHERE type IN ('tool.started', 'tool.completed') AND " +
                        of_run(run_id)),
            2);
  // Without rephrasing the answer is the data part alone, indented by two spaces inside a json
  // fence; the HTTP status is left out.
  EXPECT_EQ(query_text("SELECT output_text FROM output_items WHERE role = 'assistant' AND " + of_run(run_id)),
            "```json\n{\n  \"eta\": \"Friday\",\n  \"status\": \"shipped\"\n}\n```");
  // A second model request here would mean the reply had been rephrased although the flag is
  // false.
  EXPECT_EQ(requests_to(FAKE_MODEL_PATH).size(), 1u);
}

TEST_F(RemoteActionRun, RephrasingAsksTheRunsModelAboutTheReply) {
  // Queue order matters: the first reply becomes the webhook payload, the second becomes the final
  // answer.
  server_.enqueue(FAKE_MODEL_PATH, whole_answer(R"({"order": "A-17"})"));
  server_.enqueue(FAKE_MODEL_PATH, whole_answer("Your order ships on Friday."));
  server_.on(HOOK_PATH, ScriptedResponse::json(200, R"({"eta":"Friday"})"));
  const auto run_id = start_interaction("thread-rr", "Where is order A-17?", remote_action_snapshot(true));
  ASSERT_TRUE(wait_run_status(run_id, "completed")) << zarvo().stderr_text();

  const auto calls = requests_to(FAKE_MODEL_PATH);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].header("authorization"), FAKE_CONNECTION_KEY) << "the rephrasing uses the run's connection";
  // calls[0] asked for the payload, so calls[1] is the rephrasing. It carries everything in a
  // single user message rather than replaying the conversation.
  const auto messages = calls[1].json_body()["messages"];
  ASSERT_EQ(messages.size(), 1u) << messages.dump();
  EXPECT_EQ(messages[0]["role"], "user");
  // The checks below fit only plain string content. An array of parts would be dumped with a
  // leading bracket, fail the starts_with check and show itself in the failure output.
  const std::string prompt = messages[0]["content"].is_string() ? messages[0]["content"].get<std::string>()
                                                                : messages[0]["content"].dump();
  EXPECT_TRUE(prompt.starts_with("You're Helper and you're speaking with User right now.")) << prompt;
  EXPECT_NE(prompt.find("name: Order lookup"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("USER: Where is order A-17?"), std::string::npos) << prompt;
  // The prompt quotes the outcome in the same compact data and status form that the tool execution
  // stores.
  EXPECT_NE(prompt.find(R"({"data":{"eta":"Friday"},"status":200})"), std::string::npos) << prompt;
  EXPECT_EQ(query_text("SELECT output_text FROM output_items WHERE role = 'assistant' AND " + of_run(run_id)),
            "Your order ships on Friday.");
}

TEST_F(RemoteActionRun, FailingWebhookFailsTheRunAndItsExecution) {
  server_.enqueue(FAKE_MODEL_PATH, whole_answer(R"({"order": "A-17"})"));
  // The error text is built from both parts of this reply: status 500 and the body "scenario
  // broke" give "Remote action failed with status 500: scenario broke".
  server_.on(HOOK_PATH, ScriptedResponse::text(500, "text/plain", "scenario broke"));
  const auto run_id = start_interaction("thread-rf", "Where is order A-17?", remote_action_snapshot(false));
  ASSERT_TRUE(wait_run_status(run_id, "failed")) << zarvo().stderr_text();
  EXPECT_EQ(query_text("SELECT status || '|' || error_text FROM tool_executions WHERE " + of_run(run_id)),
            "failed|Remote action failed with status 500: scenario broke");
  // The column holds JSON, but the message has no character that JSON escapes, so a plain
  // substring search finds it.
  EXPECT_NE(query_text("SELECT error_json FROM runs WHERE id = '" + run_id + "'")
                .find("Remote action failed with status 500: scenario broke"),
            std::string::npos);
  // The failure must not leak into the conversation as an assistant message.
  EXPECT_EQ(query_count("SELECT COUNT(*) FROM output_items WHERE role = 'assistant' AND " + of_run(run_id)), 0);
}

class CodexRun : public RuntimeHeadlessTest {
 protected:
  // A child process receives its environment when it is launched, so the entry is set in the
  // constructor, which gtest runs before SetUp and the test body. The base class is already built
  // by then, which makes home_ usable.
  CodexRun() {
    // The scripted app-server stands in for the Codex executable.
    const auto launcher = home_.path() / "codex";
    // exec replaces the shell with node, so the process that was launched is the app-server itself
    // and signals sent to it are not held up by a shell. "$@" hands on the arguments unchanged.
    // The stream closes with the statement, so the script is complete before it is run.
    std::ofstream(launcher) << "#!/bin/sh\nexec /usr/bin/node '" << ZARVO_FAKE_CODEX_APP_SERVER << "' \"$@\"\n";
    // A file made by ofstream has no execute permission, and the launcher could not be started
    // without it.
    std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
    extra_env_["ZARVO_CODEX_BIN"] = launcher.string();
    // The snapshot names this directory as the agent's working directory, so it has to exist
    // before a run starts.
    std::filesystem::create_directories(home_.path() / "project");
  }
  // Built from scratch rather than from config_snapshot(): no model connection is given, since the
  // agent supplies the answer. The model name carries a "codex:" prefix.
  Json codex_snapshot() const {
    return Json{{"backend", "agent_sdk"},
                {"model", "codex:gpt-5-codex"},
                {"workingDirectory", (home_.path() / "project").string()}};
  }
};

TEST_F(CodexRun, ApprovalWaitsForTheUserAndTheAnsweredTurnCompletesTheRun) {
  const auto run_id = start_interaction("thread-cx", "Run the tests, approval first.", codex_snapshot());
  const std::string of_run = "run_id = '" + run_id + "'";
  // The run proceeds in another process, so the pending row is awaited before the status and the
  // wait's contents are read.
  ASSERT_TRUE(eventually("SELECT COUNT(*) FROM run_waits WHERE status = 'pending' AND " + of_run))
      << zarvo().stderr_text();
  EXPECT_EQ(query_text("SELECT status FROM runs WHERE id = '" + run_id + "'"), "waiting");
  EXPECT_EQ(query_text("SELECT kind || '|' || json_extract(request_payload_json, '$.approvalType') FROM run_waits "
                       "WHERE " + of_run),
            "tool_approval|codex_command_execution");
  EXPECT_EQ(query_text("SELECT external_thread_id FROM agent_sdk_sessions WHERE zarvo_thread_id = 'thread-cx'"),
            "th-fake");

  auto resolved = resolve_wait(run_id, "approve");
  ASSERT_TRUE(resolved.contains("ok")) << resolved.dump();
  ASSERT_TRUE(wait_run_status(run_id, "completed")) << zarvo().stderr_text();

  // The turn went on where it stopped: the text before the approval, then
  // what Codex said once it heard the decision.
  const std::string answer = query_text("SELECT content_json FROM output_items WHERE role = 'assistant' AND " + of_run +
                                        " ORDER BY sequence DESC LIMIT 1");
  // Both texts must be in the one item with the highest sequence, which shows that the answer
  // continued the same message after the approval.
  EXPECT_NE(answer.find("Asking first."), std::string::npos) << answer;
  EXPECT_NE(answer.find("Command accept."), std::string::npos) << answer;
  EXPECT_EQ(query_text("SELECT status FROM run_waits WHERE " + of_run), "resolved");
  EXPECT_EQ(server_.request_count(), 0u) << "no model provider was called";
}

TEST_F(CodexRun, PlainTurnStreamsTheAgentsAnswer) {
  const auto run_id = start_interaction("thread-cp", "Say hello.", codex_snapshot());
  ASSERT_TRUE(wait_run_status(run_id, "completed")) << zarvo().stderr_text();
  // The answer repeats the user's text, so this also shows that the prompt reached the app-server.
  EXPECT_EQ(query_text("SELECT output_text FROM output_items WHERE role = 'assistant' AND run_id = '" + run_id + "'"),
            "Hello from Codex: Say hello.");
}

TEST_F(CodexRun, CancelInterruptsAStalledTurn) {
  const auto run_id = start_interaction("thread-cs", "Please stall.", codex_snapshot());
  // Waiting for the session row keeps the cancel from arriving before the agent has a session for
  // this thread.
  ASSERT_TRUE(eventually("SELECT COUNT(*) FROM agent_sdk_sessions WHERE zarvo_thread_id = 'thread-cs'"))
      << zarvo().stderr_text();
  auto cancelled = zarvo().call("runtime_cancel_run", {{"input", {{"runId", run_id}}}});
  ASSERT_TRUE(cancelled.contains("ok")) << cancelled.dump();
  ASSERT_TRUE(wait_run_status(run_id, "cancelled", std::chrono::seconds(10))) << zarvo().stderr_text();
}

// The real Codex agent (its pinned npm package) answers the run, its model a
// loopback Responses fake named in its own configuration.
class CodexPeerRun : public RuntimeHeadlessTest {
 protected:
  CodexPeerRun() {
    // The agent's own configuration points its provider at the loopback server. Its base URL ends
    // in /v1 and the agent adds /responses, which gives the /v1/responses path the tests script.
    std::ofstream(codex_home_.path() / "config.toml")
        << "model = \"gpt-fake\"\nmodel_provider = \"fake\"\n[model_providers.fake]\nname = \"fake\"\n"
        << "base_url = \"" << server_.url("/v1") << "\"\nwire_api = \"responses\"\n";
    // Both entries must be set before the bridge starts: one names the agent's program, the other
    // the home that holds the config.toml written above.
    extra_env_["ZARVO_CODEX_BIN"] = codex_peer_binary().string();
    extra_env_["ZARVO_CODEX_HOME"] = codex_home_.path().string();
    std::filesystem::create_directories(home_.path() / "project");
  }
  // The bridge ends (and stops its agent) before the agent's home goes.
  ~CodexPeerRun() override { zarvo_.reset(); }
  // A Responses stream of these events.
  static ScriptedResponse responses(const std::vector<Json>& events) {
    std::vector<BodyPiece> pieces;
    for (const Json& event : events) {
      // Each event is one piece sent without delay. The type is written twice, on the event line
      // and inside the data, and the blank line ends the event: "event: response.created", then
      // "data: {...}", then an empty line.
      pieces.push_back({std::chrono::milliseconds(0),
                        "event: " + event["type"].get<std::string>() + "\ndata: " + event.dump() + "\n\n"});
    }
    return ScriptedResponse::sse_raw(std::move(pieces));
  }
  // The start of the model's message, streamed in `deltas`.
  static std::vector<Json> message_start(const std::vector<std::string>& deltas) {
    // A message is announced before its text: the response, then an empty item, then an empty text
    // part. The deltas that follow refer back to it through msg_1 and the zero indexes, so those
    // must agree. No closing event is added, so this list sent alone is a stream cut short.
    std::vector<Json> events = {{{"type", "response.created"}, {"response", {{"id", "resp_1"}}}},
                                {{"type", "response.output_item.added"},
                                 {"output_index", 0},
                                 {"item", {{"type", "message"}, {"id", "msg_1"}, {"role", "assistant"},
                                           {"status", "in_progress"}, {"content", Json::array()}}}},
                                {{"type", "response.content_part.added"}, {"item_id", "msg_1"}, {"output_index", 0},
                                 {"content_index", 0}, {"part", {{"type", "output_text"}, {"text", ""}}}}};
    for (const auto& delta : deltas) {
      events.push_back({{"type", "response.output_text.delta"}, {"item_id", "msg_1"}, {"output_index", 0},
                        {"content_index", 0}, {"delta", delta}});
    }
    return events;
  }
  // The model's message, streamed in `deltas`.
  static ScriptedResponse answer(const std::vector<std::string>& deltas) {
    // The closing item repeats the full text, which has to equal the joined deltas: "Hello " and
    // "world" give "Hello world".
    std::string whole;
    for (const auto& delta : deltas) whole += delta;
    auto events = message_start(deltas);
    events.push_back({{"type", "response.output_item.done"},
                      {"output_index", 0},
                      {"item", {{"type", "message"}, {"id", "msg_1"}, {"role", "assistant"},
                                {"content", Json::array({{{"type", "output_text"}, {"text", whole}}})}}}});
    // This event marks the response as finished. Leaving it out makes the agent treat the stream
    // as broken and ask again. The usage adds up: 1 input and 2 output tokens make 3.
    events.push_back({{"type", "response.completed"},
                      {"response", {{"id", "resp_1"}, {"usage", {{"input_tokens", 1}, {"output_tokens", 2}, {"total_tokens", 3}}}}}});
    return responses(events);
  }
  // The model after the prefix matches the one in config.toml, and the directory is the one the
  // constructor created.
  Json peer_snapshot() const {
    return Json{{"backend", "agent_sdk"},
                {"model", "codex:gpt-fake"},
                {"workingDirectory", (home_.path() / "project").string()}};
  }
  // Members of this class are destroyed before those of the base, so the home would vanish while
  // the bridge still ran. The destructor therefore resets zarvo_ first.
  CodexPeerHome codex_home_;
};

TEST_F(CodexPeerRun, TheAgentsStreamedAnswerCompletesTheRun) {
  ZARVO_REQUIRE_CODEX_PEER();
  server_.on("/v1/responses", answer({"Hello from ", "the real agent."}));
  const auto run_id = start_interaction("thread-peer", "Say hello.", peer_snapshot());
  ASSERT_TRUE(wait_run_status(run_id, "completed", std::chrono::seconds(60))) << zarvo().stderr_text();
  EXPECT_EQ(query_text("SELECT output_text FROM output_items WHERE role = 'assistant' AND run_id = '" + run_id + "'"),
            "Hello from the real agent.");
  const auto asked = server_.requests();
  // Calling back() on an empty vector is undefined, so the test stops here if nothing was
  // recorded.
  ASSERT_FALSE(asked.empty());
  // The last request is examined because the agent may send more than one.
  EXPECT_EQ(asked.back().path, "/v1/responses");
  EXPECT_TRUE(mentions(asked.back().json_body(), "Say hello.")) << asked.back().body;
}

// The model's stream is cut after its text; the agent sends the request
// again and streams the same message once more. The answer is stored once.
TEST_F(CodexPeerRun, ARetriedStreamStoresItsTextOnce) {
  ZARVO_REQUIRE_CODEX_PEER();
  // The queued reply is used up by the first request and ends without its closing events. The next
  // request then falls through to the standing reply below, which is complete.
  server_.enqueue("/v1/responses", responses(message_start({"Hello ", "world"})));
  server_.on("/v1/responses", answer({"Hello ", "world"}));
  const auto run_id = start_interaction("thread-peer-retry", "Say hello.", peer_snapshot());
  // The longer limit leaves room for the agent's pause before it tries again.
  ASSERT_TRUE(wait_run_status(run_id, "completed", std::chrono::seconds(90))) << zarvo().stderr_text();
  EXPECT_GE(server_.request_count(), 2u) << "the agent sent the request again";
  // Keeping the text of both attempts would give "Hello worldHello world".
  EXPECT_EQ(query_text("SELECT output_text FROM output_items WHERE role = 'assistant' AND run_id = '" + run_id + "'"),
            "Hello world");
}

// The real agent asks before it runs a command; the user's answer reaches it
// through the runtime's wait: approved, the command runs; declined, it does
// not. Either way the agent answers and the turn completes.
TEST_F(CodexPeerRun, TheUsersAnswerToACommandApprovalReachesTheAgent) {
  ZARVO_REQUIRE_CODEX_PEER();
  // This standing reply serves the request that follows each queued command call, so one
  // registration covers both cases.
  server_.on("/v1/responses", answer({"Done asking."}));
  // The action is sent as the wait's answer and also names the thread. Each case has its own file,
  // so the one created by the approved command cannot disturb the check for the rejected one.
  struct Case {
    std::string action;
    std::string file;
    bool runs;
  };
  for (const Case& c : {Case{"approve", "approved.txt", true}, Case{"reject", "rejected.txt", false}}) {
    SCOPED_TRACE(c.action);
    // The arguments are a string holding JSON, not a nested object, hence the dump(): for the
    // first case {"cmd":"touch approved.txt"}.
    const Json call = {{"type", "function_call"}, {"id", "fc_1"}, {"call_id", "call_1"}, {"name", "exec_command"},
                       {"arguments", Json{{"cmd", "touch " + c.file}}.dump()}};
    // The response completes with a function call and no message, so the agent has to deal with
    // the command before it asks the model again.
    server_.enqueue("/v1/responses",
                    responses({{{"type", "response.created"}, {"response", {{"id", "r1"}}}},
                               {{"type", "response.output_item.done"}, {"output_index", 0}, {"item", call}},
                               {{"type", "response.completed"}, {"response", {{"id", "r1"}}}}}));
    const auto run_id = start_interaction("thread-peer-" + c.action, "Make a file.", peer_snapshot());
    const std::string of_run = "run_id = '" + run_id + "'";
    ASSERT_TRUE(eventually("SELECT COUNT(*) FROM run_waits WHERE status = 'pending' AND " + of_run, std::chrono::seconds(60)))
        << zarvo().stderr_text();
    EXPECT_EQ(query_text("SELECT kind || '|' || json_extract(request_payload_json, '$.approvalType') FROM run_waits "
                         "WHERE " + of_run),
              "tool_approval|codex_command_execution");
    // While the wait is pending the command must not have run. touch is given a relative name, so
    // the file would appear in the run's working directory.
    EXPECT_FALSE(std::filesystem::exists(home_.path() / "project" / c.file));

    auto resolved = resolve_wait(run_id, c.action);
    ASSERT_TRUE(resolved.contains("ok")) << resolved.dump();
    ASSERT_TRUE(wait_run_status(run_id, "completed", std::chrono::seconds(60))) << zarvo().stderr_text();
    // Checked only after the run has completed, when an approved command has had its chance to run
    // and a rejected one would have left its file behind.
    EXPECT_EQ(std::filesystem::exists(home_.path() / "project" / c.file), c.runs);
    const std::string text = query_text("SELECT content_json FROM output_items WHERE role = 'assistant' AND " + of_run +
                                        " ORDER BY sequence DESC LIMIT 1");
    EXPECT_NE(text.find("Done asking."), std::string::npos) << text;
  }
}

// A turn whose model never finishes: cancelling the run interrupts the
// agent's turn, and the run ends cancelled.
TEST_F(CodexPeerRun, CancelInterruptsTheAgentsTurn) {
  ZARVO_REQUIRE_CODEX_PEER();
  // Only the opening event is sent, and the connection is then held open. Merely ending the stream
  // would count as a cut and lead to another request, as in the retry test.
  auto stalled = responses({{{"type", "response.created"}, {"response", {{"id", "r1"}}}}});
  stalled.stall_after_pieces = true;
  server_.on("/v1/responses", stalled);
  const auto run_id = start_interaction("thread-peer-stall", "Think forever.", peer_snapshot());
  // The cancel is sent only once the model request has arrived, so it meets a turn in progress
  // rather than an agent still starting up.
  ASSERT_TRUE(server_.wait_for_requests(1, std::chrono::seconds(60))) << zarvo().stderr_text();
  auto cancelled = zarvo().call("runtime_cancel_run", {{"input", {{"runId", run_id}}}});
  ASSERT_TRUE(cancelled.contains("ok")) << cancelled.dump();
  ASSERT_TRUE(wait_run_status(run_id, "cancelled", std::chrono::seconds(20))) << zarvo().stderr_text();
  // The agent heard the interrupt: it gave up its model request.
  EXPECT_TRUE(server_.wait_for_disconnect(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace zarvo::testing
