// The remote action of a run: its tool execution records, the webhook
// request and the reading of its reply, and the answer handed to finalize.
#include <gtest/gtest.h>

#include <thread>

#include "claimed_job_fixture.h"
#include "dev_logger/dev_log_test_support.h"
#include "runtime/executor/remote_action.h"
#include "runtime/executor/remote_action_tool_executions.h"
#include "support/crowded_json.h"
#include "support/fake_http_server.h"

namespace zarvo::runtime::executor::testing {
namespace {

using zarvo::testing::FakeHttpServer;
using zarvo::testing::ScriptedResponse;

// Reads the configuration through the same reader that serves stored ones. If the reader refuses
// the text, the failure is recorded and an empty configuration stands in, so the test goes on
// without touching a missing value.
store::RuntimeRemoteActionConfig config_from(const std::string& text) {
  auto parsed = json::Reader<store::RuntimeRemoteActionConfig>::read(json::parse(text).value());
  EXPECT_TRUE(parsed) << parsed.error();
  return parsed.value_or(store::RuntimeRemoteActionConfig{});
}

// Builds a message with a single text part, the shape in which the model's answer carries the
// payload for the webhook.
finalize::FinalMessage text_message(std::string role, std::string text) {
  finalize::FinalMessage m;
  m.role = std::move(role);
  m.content = json::Json::array({{{"type", "text"}, {"text", std::move(text)}}});
  return m;
}

// Runs the remote action against a local HTTP server, with the steps around the call replaced
// through steps_. The request, the reading of the reply and the database rows are real; parsing
// the payload and finalizing are small substitutes, and the last tests replace the rephrasing as
// well.
class RemoteActionTest : public ClaimedJobTest {
 protected:
  void SetUp() override {
    ClaimedJobTest::SetUp();
    // Broken JSON and JSON that is no object give the same message, which the "[1,2]" case of the
    // last test expects back unchanged.
    steps_.parse_payload = [](std::string_view text) -> std::expected<json::Json, std::string> {
      auto parsed = json::parse(text);
      if (!parsed || !parsed->is_object()) return std::unexpected(std::string("Remote action payload must be a JSON object."));
      return *parsed;
    };
    // Keeps the request instead of finishing the job. The job therefore stays as claimed and one
    // test can run the action twice, and an empty finalized_ shows that this step was not reached.
    steps_.finalize = [this](const finalize::SuccessRequest& request)
        -> std::expected<finalize::FinalizeOutcome, std::string> {
      finalized_ = request;
      return finalize::FinalizeOutcome::Finalized;
    };
  }
  // Writes the snapshot into the run's row and reads the row back, so the returned record carries
  // it. The text is placed between single quotes in the SQL and must not contain one itself.
  store::RunRecord run(const std::string& snapshot = "{}") {
    exec("UPDATE runs SET config_snapshot_json = '" + snapshot + "' WHERE id = '" + job_.run_id + "'");
    return run_record();
  }

  // Calls the webhook step alone, without execution rows or finalizing. It shares the fixture's
  // token, so once a test has cancelled it, later calls in that test start out cancelled.
  std::expected<json::Json, std::string> call(const std::string& config_json, const std::string& payload,
                                             store::RuntimeRemoteActionAttachments captured = {}) {
    return call_remote_action_webhook(config_from(config_json), json::parse(payload).value(), captured, steps_,
                                      token_);
  }
  // The extra text is pasted in before the closing brace and must bring its own leading comma:
  // hook(R"(,"method":"GET")") gives an object with the keys webhook and method.
  std::string hook(const std::string& extra = "") {
    return R"({"webhook":")" + server_.url("/hook") + R"(")" + extra + "}";
  }

  dev_logger::ScopedDevLog dev_log_;
  FakeHttpServer server_;
  RemoteActionSteps steps_;
  framework::CancellationToken token_;
  // Empty until the finalize step runs; a test that runs the action twice resets it in between, so
  // that the second check cannot read the first result.
  std::optional<finalize::SuccessRequest> finalized_;
};

TEST_F(RemoteActionTest, ExecutionRecordsFromStartToEnd) {
  auto record = run();
  // Fixes the starting point for the turn checked below: a run with 0 turns gets its execution
  // recorded under turn 1.
  ASSERT_EQ(record.turn_count, 0);
  struct Case {
    std::string config;
    std::string tool_name;
    std::string webhook_in_event;
  };
  // A missing or blank snippet name becomes "Remote Action". The blank check does not trim the
  // name itself: " Order lookup " is recorded with its spaces.
  const Case cases[] = {
      {R"({"webhook":"https://h.example/x"})", "Remote Action", R"("https://h.example/x")"},
      {R"({"snippetName":"   "})", "Remote Action", "null"},
      {R"({"snippetName":" Order lookup "})", " Order lookup ", "null"},
  };
  for (const auto& c : cases) {
    auto created = runtime_executor_create_remote_action_tool(job_, record, config_from(c.config),
                                                              json::parse(R"({"q":1})").value());
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(created->tool_name, c.tool_name);
    EXPECT_EQ(created->turn, 1);
    EXPECT_EQ(created->status, "running");
    EXPECT_EQ(created->domain, "remote_action");
    EXPECT_TRUE(created->call_id && created->call_id->starts_with("call_"));
    EXPECT_EQ(text("SELECT args_json FROM tool_executions WHERE id = '" + created->id + "'"), R"({"q":1})");
    // Each pass of the loop leaves its rows behind, so the event is looked up by the id of the
    // execution just created.
    auto payload = json::parse(text("SELECT payload_json FROM runtime_events WHERE aggregate_id = '" + created->id +
                                    "' AND type = 'tool.started'"))
                       .value();
    EXPECT_EQ(json::dump(payload["webhook"]), c.webhook_in_event);
    EXPECT_EQ(payload["toolKind"], "remote_action");
    EXPECT_EQ(payload["callId"], *created->call_id);
  }

  auto created = runtime_executor_create_remote_action_tool(job_, record, {}, json::Json::object());
  ASSERT_TRUE(created);
  auto completed = runtime_executor_complete_remote_action_tool(job_, record, *created, {{"status", 200}, {"data", "ok"}});
  ASSERT_TRUE(completed) << completed.error();
  EXPECT_EQ(completed->status, "completed");
  ASSERT_TRUE(completed->duration_ms);
  EXPECT_GE(*completed->duration_ms, 0);
  auto done = json::parse(text("SELECT payload_json FROM runtime_events WHERE aggregate_id = '" + created->id +
                               "' AND type = 'tool.completed'"))
                  .value();
  // The event must carry the duration that the returned record holds, so the two cannot drift
  // apart.
  EXPECT_EQ(done["durationMs"], *completed->duration_ms);
  EXPECT_EQ(done["runId"], job_.run_id);

  // A row without a readable start time has no duration; no outcome stays NULL.
  auto second = runtime_executor_create_remote_action_tool(job_, record, {}, json::Json::object());
  ASSERT_TRUE(second);
  // Alters the copy in memory; the stored row keeps its real start time. That the duration still
  // comes out empty shows that it is worked out from the record passed in.
  auto odd = *second;
  odd.started_at = "yesterday";
  auto failed = runtime_executor_fail_remote_action_tool(job_, record, odd, "boom", std::nullopt);
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ(failed->status, "failed");
  EXPECT_EQ(failed->error_text, "boom");
  EXPECT_FALSE(failed->duration_ms);
  // Tests for SQL NULL on purpose: a JSON null written as text would not match.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tool_executions WHERE id = '" + odd.id + "' AND outcome_json IS NULL"), 1);
  auto fail_event = json::parse(text("SELECT payload_json FROM runtime_events WHERE aggregate_id = '" + odd.id +
                                     "' AND type = 'tool.failed'"))
                        .value();
  // Comparing the whole text also fixes the set of keys, which come out in alphabetical order. The
  // unknown duration is written as null, not left out.
  EXPECT_EQ(json::dump(fail_event),
            R"({"callId":")" + *odd.call_id +
                R"(","durationMs":null,"message":"boom","runId":")" + job_.run_id +
                R"(","toolKind":"remote_action","toolName":"Remote Action"})");
}

TEST_F(RemoteActionTest, RequestShapes) {
  server_.on("/hook", ScriptedResponse::json(200, R"({"ok":true})"));
  struct Case {
    std::string extra_config;
    std::string payload;
    std::string method;
    std::string target;
    std::string body;
  };
  const std::string image = R"({"id":"img1","name":"a.png","mimeType":"image/png","data":"QQ=="})";
  // A GET moves the payload into the query: strings, numbers and booleans become parameters, a
  // space becomes "+", and the null c and the array d are left out, giving a=1&b=x+y&e=true with
  // no body. An empty payload still leaves the "?". The method is trimmed and put in upper case,
  // and is POST when none is configured. In the PUT case the configured images replace the
  // payload's own "images" value, and an attachment without content is sent with a null.
  const Case cases[] = {
      {R"(,"method":"GET")", R"({"a":1,"b":"x y","c":null,"d":[1],"e":true})", "GET", "/hook?a=1&b=x+y&e=true", ""},
      {R"(,"method":" get ")", R"({})", "GET", "/hook?", ""},
      {"", R"({"q":1})", "POST", "/hook", R"({"q":1})"},
      {R"(,"method":"put","contextAttachments":{"images":[)" + image + "]}", R"({"images":"x","q":1})", "PUT",
       "/hook",
       R"({"images":[{"content":null,"data":"QQ==","id":"img1","mimeType":"image/png","name":"a.png"}],"q":1})"},
  };
  for (const auto& c : cases) {
    auto reply = call(hook(c.extra_config), c.payload);
    ASSERT_TRUE(reply) << c.extra_config << ": " << reply.error();
    EXPECT_EQ(json::dump(*reply), R"({"data":{"ok":true},"status":200})");
    auto request = server_.last_request();
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.target, c.target);
    EXPECT_EQ(request.body, c.body);
    // The content type is sent with a GET as well, although that request has no body.
    EXPECT_EQ(request.header("content-type"), "application/json");
  }
  // A captured image with a configured id is not sent twice.
  store::RuntimeRemoteActionAttachments captured;
  // Filled by position: id, name, type, data and content. The image shares its id with the
  // configured one, while the file's id is new.
  captured.images.push_back({"img1", "other.png", "image/png", "Qg==", std::nullopt});
  captured.files.push_back({"f1", "a.txt", "text/plain", "", std::string("hi")});
  auto reply = call(hook(R"(,"contextAttachments":{"images":[)" + image + "]}"), R"({})", captured);
  ASSERT_TRUE(reply) << reply.error();
  auto body = server_.last_request().json_body();
  ASSERT_EQ(body["images"].size(), 1u);
  // The configured image wins over the captured one. The captured file is added to the payload
  // although the configuration names no files.
  EXPECT_EQ(body["images"][0]["name"], "a.png");
  EXPECT_EQ(body["files"][0]["content"], "hi");

  // A header with a blank key is skipped without failing the call. Keys are trimmed, but the value
  // keeps its two inner spaces.
  auto headed = call(hook(R"(,"headers":[{"key":"  ","value":"x"},{"key":" X-Token ","value":"v  w"}])"), "{}");
  ASSERT_TRUE(headed) << headed.error();
  EXPECT_EQ(server_.last_request().header("x-token"), "v  w");
}

TEST_F(RemoteActionTest, RefusedConfigurations) {
  struct Case {
    std::string config;
    std::string error;
  };
  // Trimming the method does not help "GE T", whose space is inside. The header value holds a line
  // break, which would end the header early and turn the rest into a header of its own, so the
  // request is refused.
  const Case cases[] = {
      {R"({"webhook":"  "})", "Webhook URL is required for remote actions"},
      {R"({})", "Webhook URL is required for remote actions"},
      {hook(R"(,"method":"GE T")"), "invalid remote action method `GE T`: invalid HTTP method"},
      {hook(R"(,"headers":[{"key":"X-A","value":"a\r\nX-Injected: 1"}])"),
       "remote action request failed: invalid header `X-A`"},
  };
  for (const auto& c : cases) {
    auto reply = call(c.config, "{}");
    ASSERT_FALSE(reply) << c.config;
    EXPECT_EQ(reply.error(), c.error);
  }
  auto bad_url = call(R"({"webhook":"not a url"})", "{}");
  ASSERT_FALSE(bad_url);
  // What follows the colon is the URL parser's own reason, so just the start is compared.
  EXPECT_TRUE(bad_url.error().starts_with("invalid remote action webhook URL `not a url`: ")) << bad_url.error();
  // The refusals, including those whose configuration names the fake server, came before anything
  // was sent.
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(RemoteActionTest, ReadingTheReply) {
  // This is the host of the fake server, so replies in this test count as coming from the
  // automation service until the domain is changed further down.
  steps_.automation_domain = "127.0.0.1";
  steps_.automation_name = "Automator";
  struct Case {
    ScriptedResponse response;
    std::string expected;  // the reply's JSON, or "error: ..." for a failure
  };
  // A failing status and an empty body are errors, even with status 204. A JSON content type is
  // recognised in any letter case and with parameters after it; under it, a body that does not
  // parse is kept as a string, but one with too many values is an error. Under text/plain even
  // valid JSON stays a string. "  Accepted " is trimmed before it is taken for the automation
  // service's bare acknowledgement.
  const Case cases[] = {
      {ScriptedResponse::text(500, "text/plain", "broken"), "error: Remote action failed with status 500: broken"},
      {ScriptedResponse::text(204, "text/plain", ""), "error: Remote action returned an empty response body."},
      {ScriptedResponse::text(200, "Application/JSON; charset=utf-8", R"({"a":1})"), R"({"data":{"a":1},"status":200})"},
      {ScriptedResponse::text(200, "application/json", "not json"), R"({"data":"not json","status":200})"},
      {ScriptedResponse::text(200, "application/json", zarvo::testing::zeros_array(json::MAX_PEER_JSON_VALUES)),
       "error: failed to read remote action response body: the text holds more than 2000000 JSON values"},
      {ScriptedResponse::text(200, "text/plain", R"({"a":1})"), R"({"data":"{\"a\":1}","status":200})"},
      {ScriptedResponse::text(200, "text/plain", "  Accepted "),
       "error: Automation was triggered (probably) but no response was received. Please ensure your Automator "
       "scenario is active and ends with a 'Webhook Response' module."},
  };
  for (const auto& c : cases) {
    server_.enqueue("/hook", c.response);
    auto reply = call(hook(), "{}");
    EXPECT_EQ(reply ? json::dump(*reply) : "error: " + reply.error(), c.expected);
  }
  // The same body from a host that is not the automation domain is an ordinary answer, so the
  // special message depends on both host and text.
  steps_.automation_domain = "automation.invalid";
  server_.enqueue("/hook", ScriptedResponse::text(200, "text/plain", "Accepted"));
  auto other = call(hook(), "{}");
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ((*other)["data"], "Accepted");
}

TEST_F(RemoteActionTest, AnOversizedReplyIsRefused) {
  // The limit is inclusive: with 16 set, a body of 17 bytes is refused and one of exactly 16 is
  // accepted.
  steps_.max_reply_bytes = 16;
  server_.on("/hook", ScriptedResponse::text(200, "text/plain", std::string(17, 'x')));
  auto reply = call(hook(), "{}");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "failed to read remote action response body: larger than 16 bytes");
  server_.on("/hook", ScriptedResponse::text(200, "text/plain", std::string(16, 'x')));
  EXPECT_TRUE(call(hook(), "{}"));
}

TEST_F(RemoteActionTest, ASilentWebhookIsBoundedAndCancellationEndsTheWait) {
  ScriptedResponse slow = ScriptedResponse::json(200, "{}");
  // The delay lies well above the 10 s checked below, so a call that waited for the answer and
  // ignored its 300 ms timeout would fail the test.
  slow.delay_before_headers = std::chrono::milliseconds(15'000);
  server_.on("/hook", slow);
  steps_.http.total_timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  auto timed_out = call(hook(), "{}");
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().starts_with("remote action request failed: ")) << timed_out.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10'000)) << "the answer's own delay ended it";

  // Raised above the server's 15 s delay, so a timeout cannot be what ends the second call.
  steps_.http.total_timeout = std::chrono::milliseconds(60'000);
  std::thread canceller([this] {
    // The pause gives the call time to get going, so the cancellation is meant to reach it while
    // it waits for the reply.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    token_.cancel();
  });
  auto cancelled = call(hook(), "{}");
  // Join before any ASSERT: a failed one returns from the test at once, and destroying a thread
  // that is still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "remote action request cancelled");
}

TEST_F(RemoteActionTest, RawAnswers) {
  struct Case {
    std::string reply;
    std::string content;
  };
  // A string is used as it is, and other data is printed with two spaces of indent inside a json
  // code fence. Null and blank data give no parts at all, not a part with empty text.
  const Case cases[] = {
      {R"({"status":200,"data":"Done"})", R"([{"text":"Done","type":"text"}])"},
      {R"({"status":200,"data":{"x":1}})", R"([{"text":"```json\n{\n  \"x\": 1\n}\n```","type":"text"}])"},
      {R"({"status":200,"data":null})", "[]"},
      {R"({"status":200,"data":"   "})", "[]"},
  };
  for (const auto& c : cases) {
    auto answer = remote_action_raw_answer(json::parse(c.reply).value());
    EXPECT_EQ(answer.role, "assistant");
    EXPECT_EQ(json::dump(answer.content), c.content) << c.reply;
  }
}

TEST_F(RemoteActionTest, RephrasePromptDefaultsAndContext) {
  std::vector<finalize::FinalMessage> messages;
  messages.push_back(text_message("system", "sys"));
  // Twelve messages in all: a system message, m0 to m9 from user and assistant in turn, and a tool
  // message.
  for (int i = 0; i < 10; ++i) messages.push_back(text_message(i % 2 ? "assistant" : "user", fmt::format("m{}", i)));
  messages.push_back(text_message("tool", "t"));
  auto record = run(R"({"assistantName":"  "})");
  // The time is passed in, so the prompt does not depend on when the test runs.
  const auto when = std::chrono::system_clock::time_point{};
  auto prompt = remote_action_rephrase_prompt(record, {}, messages, json::parse(R"({"data":1,"status":200})").value(), when);
  EXPECT_TRUE(prompt.starts_with("You're Zarvo and you're speaking with User right now. Please striclly follow the "
                                 "rules.\n  \n<rules>\n"))
      << prompt;
  EXPECT_NE(prompt.find("<action> (do not perform this)###\nname: \n\n</action>"), std::string::npos) << prompt;
  // The context is the last six messages of user and assistant, m4 to m9. Other roles are left out
  // before counting; if the tool message took one of the six places, m4 would be missing.
  EXPECT_NE(prompt.find("<conversation_context>\nUSER: m4\nASSISTANT: m5\nUSER: m6\nASSISTANT: m7\nUSER: m8\n"
                        "ASSISTANT: m9\n</conversation_context>"),
            std::string::npos)
      << prompt;
  EXPECT_NE(prompt.find("Rephrase a RESPONSE to become a natural answer to the User's message."), std::string::npos);
  // The reply goes in as compact JSON, status included, and the reminder has to be the last thing
  // in the prompt.
  EXPECT_TRUE(prompt.ends_with("<response data=\"Extract relevant information from the following response\">\n"
                               "{\"data\":1,\"status\":200}\n</response>\n  \n"
                               "Remember: Answer using the most relevant information from the response."));
}

TEST_F(RemoteActionTest, WholeActionFinishesTheJobWithTheReply) {
  server_.on("/hook", ScriptedResponse::json(200, R"("Order 7 shipped")"));
  // The text of the assistant's message is the payload: {"order":7} is parsed and arrives as the
  // request body checked below. Rephrasing is switched on, but no provider can be told from
  // "mystery-model".
  RemoteActionInput input{job_, run(R"({"model":"mystery-model","remoteAction":)" + hook(R"(,"rephrasing":true)") + "}"),
                          text_message("assistant", R"({"order":7})"), {}, token_};
  auto outcome = execute_remote_action(input, steps_);
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_TRUE(finalized_);
  EXPECT_EQ(finalized_->run_id, job_.run_id);
  EXPECT_EQ(finalized_->job.attempt_id, job_.attempt_id);
  // The provider cannot be inferred: the raw reply is the answer, and the
  // developer log says why.
  EXPECT_EQ(json::dump(finalized_->message.content), R"([{"text":"Order 7 shipped","type":"text"}])");
  auto titles = dev_log_.titles();
  EXPECT_NE(std::find(titles.begin(), titles.end(),
                      "Runtime remote action rephrasing failed for run " + job_.run_id + " / attempt " +
                          job_.attempt_id + ". Falling back to raw response: unsupported provider in runtime config: "
                          "mystery-model"),
            titles.end());
  // The fallback still counts as success: the execution is recorded as completed, because the
  // webhook itself answered.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tool_executions WHERE domain = 'remote_action' AND status = 'completed'"), 1);
  EXPECT_EQ(server_.last_request().body, R"({"order":7})");

  // With a known provider the model's rephrasing is the answer.
  finalized_.reset();
  std::string seen_prompt;
  // Replaces the model call and keeps its prompt. The lambda holds a reference to a local string,
  // so it must not be called once this test has returned.
  steps_.rephrase = [&](const store::RunRecord&, const std::string& prompt, const framework::CancellationToken&)
      -> std::expected<finalize::FinalMessage, std::string> {
    seen_prompt = prompt;
    return text_message("assistant", "Your order shipped.");
  };
  // The prefix before the colon names the provider, which is what lets this second run reach the
  // rephrasing.
  input.run = run(R"({"model":"openai:gpt-4o","remoteAction":)" + hook(R"(,"rephrasing":true)") + "}");
  ASSERT_TRUE(execute_remote_action(input, steps_));
  EXPECT_EQ(json::dump(finalized_->message.content), R"([{"text":"Your order shipped.","type":"text"}])");
  // The model is shown the whole reply with its status, not just the text that would have been the
  // raw answer.
  EXPECT_NE(seen_prompt.find(R"({"data":"Order 7 shipped","status":200})"), std::string::npos);
}

TEST_F(RemoteActionTest, FailuresBeforeAndDuringTheCall) {
  struct Case {
    std::string snapshot;
    std::string answer;
    std::string error;
    std::int64_t executions;  // failed remote-action rows afterwards
  };
  // The first three cases fail before an execution row is made: no configuration, no text, and a
  // payload that is an array. The last has a usable payload, so its row exists by the time the
  // blank webhook is refused, and the failure is recorded there.
  const Case cases[] = {
      {R"({})", R"({"a":1})", "remote action config missing from runtime snapshot", 0},
      {R"({"remoteAction":{"webhook":"http://127.0.0.1:1/x"}})", "", "Remote action response did not contain any text payload.", 0},
      {R"({"remoteAction":{"webhook":"http://127.0.0.1:1/x"}})", "[1,2]", "Remote action payload must be a JSON object.", 0},
      {R"({"remoteAction":{"webhook":"  "}})", R"({"a":1})", "Webhook URL is required for remote actions", 1},
  };
  for (const auto& c : cases) {
    RemoteActionInput input{job_, run(c.snapshot), text_message("assistant", c.answer), {}, token_};
    // An empty answer stands for a message without any parts, which differs from one holding an
    // empty text.
    if (c.answer.empty()) input.answer.content = json::Json::array();
    auto outcome = execute_remote_action(input, steps_);
    ASSERT_FALSE(outcome) << c.snapshot;
    EXPECT_EQ(outcome.error(), c.error);
    // Rows add up over the loop, so the cases expecting 0 have to stay ahead of the one that
    // leaves a row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM tool_executions WHERE domain = 'remote_action'"), c.executions) << c.error;
  }
  // Reads the single row left by the last case: the error returned to the caller is also the one
  // stored with the execution.
  EXPECT_EQ(text("SELECT error_text FROM tool_executions WHERE domain = 'remote_action'"),
            "Webhook URL is required for remote actions");
  EXPECT_FALSE(finalized_);
}

}  // namespace
}  // namespace zarvo::runtime::executor::testing
