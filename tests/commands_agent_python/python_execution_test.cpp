// Python runs handed to the page: the registry where a request and the
// page's answer meet, the waiting side's outcomes, the tool's arguments and
// the output the model reads.
#include <gtest/gtest.h>

#include "commands/agent/python/python_execution.h"
#include "providers/provider_test_app.h"

namespace zarvo::commands::agent::python {
namespace {

using json::Json;

// A canned page answer. Stdout and a duration of 17 are set for failures as well, which lets a
// test tell an answer that was passed through from a result made on the waiting side.
PythonExecutionResult answer(bool success) {
  PythonExecutionResult r;
  r.success = success;
  r.stdout_text = "42\n";
  r.duration = 17;
  return r;
}

// Works on the registry and its slots alone, with no handler in between. The steps build on each
// other: "a" and "b" share the message "msg", one is resolved and the other removed, and the waits
// further down read how each slot was settled.
TEST(InteractionRegistryTest, AnswersMeetOnlyTheirPendingRequest) {
  InteractionRegistry registry;
  auto unknown = registry.resolve_pending_python_execution("python-x", answer(true));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Python execution not found: python-x");

  // The slots are shared pointers, so the test can still ask a slot how it ended after the
  // registry has let go of its entry.
  auto first = std::make_shared<ReplySlot>();
  auto second = std::make_shared<ReplySlot>();
  registry.register_execution("msg", "a", first);
  registry.register_execution("msg", "b", second);
  ASSERT_TRUE(registry.resolve_pending_python_execution("a", answer(true)));
  // Resolving "a" must also take it out of the message's set, which leaves "b" alone there.
  EXPECT_EQ(registry.executions_of_message("msg"), std::set<std::string>{"b"});
  EXPECT_FALSE(registry.resolve_pending_python_execution("a", answer(true))) << "delivered once";
  // The return value says whether an entry was there to remove, so the second removal of the same
  // id reports false.
  EXPECT_TRUE(registry.remove_execution("b"));
  EXPECT_FALSE(registry.remove_execution("b"));
  EXPECT_TRUE(registry.executions_of_message("msg").empty());

  PythonExecutionResult got;
  // The deadline has already come, so this wait cannot hang. It also requires that a delivered
  // answer wins over an expired deadline.
  EXPECT_EQ(first->wait(std::chrono::steady_clock::now(), nullptr, got), ReplySlot::Ended::Delivered);
  EXPECT_EQ(got.stdout_text, "42\n");
  // Removing "b" without an answer closes its slot, so its waiter is told of the end and does not
  // sit out its deadline.
  EXPECT_EQ(second->wait(std::chrono::steady_clock::now(), nullptr, got), ReplySlot::Ended::Closed);

  // A second registration of an id closes the first waiter.
  auto again = std::make_shared<ReplySlot>();
  auto replacement = std::make_shared<ReplySlot>();
  registry.register_execution("msg", "c", again);
  registry.register_execution("msg", "c", replacement);
  // With no deadline and no token, the close made by the second registration is the one thing that
  // can end this wait. If it were lost, the test would hang instead of failing.
  EXPECT_EQ(again->wait(std::nullopt, nullptr, got), ReplySlot::Ended::Closed);
  EXPECT_EQ(registry.executions_of_message("msg"), std::set<std::string>{"c"});
}

class PythonHandlerTest : public ::testing::Test {
 protected:
  providers::TestApp app_;
  InteractionRegistry registry_;
  // In order: the id, the code, the packages, the input files and the names of the files wanted
  // back. The last two appear in the event as `files` and `returnFiles`.
  PythonExecutionRequest request_{"python-1", "print(42)", {"numpy"}, {{"in.csv", "YQ=="}}, {"out.png"}};
};

// The listener plays the page and answers as soon as it hears the request. The handler must
// therefore register the execution before it emits the event, or the answer could arrive with
// nothing pending and be refused.
TEST_F(PythonHandlerTest, PageAnswerComesBackUnchanged) {
  app_.app.listen([this](std::string_view event, std::string_view payload) {
    if (event != "python-execution-request") return;
    auto request = json::parse(payload);
    ASSERT_TRUE(request.has_value());
    // A failed answer is used so that the handler can be seen handing back the page's own error
    // and stdout, with no text of its own in their place.
    auto result = answer(false);
    result.error = "NameError";
    ASSERT_TRUE(registry_.resolve_pending_python_execution((*request)["id"], result));
  });
  PythonExecutionHandler handler(app_.app, "msg-1", "conv-1", registry_);
  auto result = handler.execute(request_, 5000, nullptr);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error, "NameError");
  EXPECT_EQ(result.stdout_text, "42\n");

  // One run sends one request event. Its `seq` starts at 0 and its `timeout` is the 5000 given to
  // execute.
  auto sent = app_.payloads("python-execution-request");
  ASSERT_EQ(sent.size(), 1u);
  auto payload = json::parse(sent[0]).value();
  EXPECT_EQ(payload["type"], "python_execution_request");
  EXPECT_EQ(payload["seq"], 0);
  EXPECT_EQ(payload["messageId"], "msg-1");
  EXPECT_EQ(payload["conversationId"], "conv-1");
  EXPECT_EQ(payload["timeout"], 5000);
  EXPECT_EQ(payload["files"][0]["base64Content"], "YQ==");
  EXPECT_EQ(payload["returnFiles"], Json::array({"out.png"}));
  EXPECT_TRUE(app_.payloads("python-execution-cancel").empty());
}

// The token is cancelled while the request event is being heard, so the run has to notice a
// cancellation that may come before it starts waiting. The timeout of 60,000 ms keeps an ordinary
// timeout from being what ends the run quickly.
TEST_F(PythonHandlerTest, CancelledRunStopsWaitingAndTellsThePage) {
  framework::CancellationToken token;
  app_.app.listen([&](std::string_view event, std::string_view) {
    if (event == "python-execution-request") token.cancel();
  });
  PythonExecutionHandler handler(app_.app, "msg-1", "conv-1", registry_);
  auto result = handler.execute(request_, 60'000, &token);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error, "Python execution cancelled by runtime");
  // Zero rather than a measured time, because no page answer supplied a duration.
  EXPECT_EQ(result.duration, 0u);
  auto notices = app_.payloads("python-execution-cancel");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(json::parse(notices[0]).value(),
            (Json{{"conversationId", "conv-1"}, {"id", "python-1"}, {"messageId", "msg-1"}, {"reason", "runtime_cancelled"}}));
  // The cancelled run must take its entry out of the registry before execute returns.
  EXPECT_FALSE(registry_.resolve_pending_python_execution("python-1", answer(true))) << "a late answer finds nothing";
}

// Each argument falls back separately, and the rules differ. In "given", the number 1 is dropped
// from the packages and "a" and "b" stay, while one file without content empties the whole file
// list. A timeout of 0 is kept as 0; negative, fractional and text values become 30000.
TEST(PythonToolTest, ArgumentsTakeTheirDefaultsWhenUnusable) {
  struct Case {
    const char* name;
    Json arguments;
    std::uint64_t timeout;
    std::vector<std::string> packages;
    std::size_t files;
  };
  const Case cases[] = {
      {"empty", Json::object(), 30000, {}, 0},
      {"not an object", Json::array({1}), 30000, {}, 0},
      {"given", {{"timeout", 120000}, {"packages", {"a", 1, "b"}}, {"files", {{{"name", "x"}, {"base64Content", "eA=="}}}}},
       120000, {"a", "b"}, 1},
      {"zero timeout", {{"timeout", 0}}, 0, {}, 0},
      {"negative timeout", {{"timeout", -5}}, 30000, {}, 0},
      {"fractional timeout", {{"timeout", 1.5}}, 30000, {}, 0},
      {"text timeout", {{"timeout", "60"}}, 30000, {}, 0},
      {"one bad file drops all",
       {{"files", {{{"name", "x"}, {"base64Content", "eA=="}}, {{"name", "y"}}}}}, 30000, {}, 0},
      {"packages as text", {{"packages", "numpy"}}, 30000, {}, 0},
  };
  for (const auto& c : cases) {
    auto read = read_python_tool_arguments(c.arguments, "python-1");
    EXPECT_EQ(read.timeout_ms, c.timeout) << c.name;
    EXPECT_EQ(read.request.packages, c.packages) << c.name;
    EXPECT_EQ(read.request.files.size(), c.files) << c.name;
  }
}

// A missing conversation id and one made of spaces get the same refusal. It must come before
// anything is emitted, which the empty list of event names confirms after both rounds.
TEST(PythonToolTest, NoConversationNoRequest) {
  providers::TestApp app;
  for (std::optional<std::string> conversation : {std::optional<std::string>(), std::optional<std::string>("  ")}) {
    auto outcome = execute_python_tool(app.app, {conversation, "tool_1", std::nullopt}, "call_1", Json::object(), nullptr);
    EXPECT_TRUE(outcome.is_error);
    EXPECT_EQ(outcome.output, (Json{{"error", "conversation_id required for Python execution"}}));
  }
  EXPECT_TRUE(app.names().empty());
}

// The order is the result's `message`, its `_msg`, stdout, the error, then a fixed sentence chosen
// by `success`. Blank messages and blank stdout are passed over, but an empty error is returned as
// it is. The chosen text is not trimmed, so " hi " keeps its spaces.
TEST(PythonResultTest, MessageFollowsItsOrderOfSources) {
  struct Case {
    const char* name;
    PythonExecutionResult result;
    std::string expected;
  };
  auto make = [](bool success, std::optional<std::string> out, std::optional<Json> value, std::optional<std::string> error) {
    PythonExecutionResult r;
    r.success = success;
    r.stdout_text = std::move(out);
    r.result = std::move(value);
    r.error = std::move(error);
    return r;
  };
  const Case cases[] = {
      {"result message", make(true, "out", Json{{"message", " hi "}}, std::nullopt), " hi "},
      {"blank message, _msg", make(true, "out", Json{{"message", "  "}, {"_msg", "m"}}, std::nullopt), "m"},
      {"stdout outranks the error", make(false, "printed", std::nullopt, "boom"), "printed"},
      {"blank stdout, success", make(true, " \n", Json("text result"), std::nullopt), "Python code executed successfully."},
      {"error", make(false, std::nullopt, std::nullopt, ""), ""},
      {"nothing", make(false, std::nullopt, std::nullopt, std::nullopt), "Execution failed."},
  };
  for (const auto& c : cases) EXPECT_EQ(python_result_message(c.result), c.expected) << c.name;
}

TEST(PythonResultTest, OutputShowsWhereFilesAreNotTheirBytes) {
  PythonExecutionResult r;
  r.success = true;
  r.result = Json{{"files", Json::array({{{"raw", "page form"}}})}, {"rows", 3}};
  // The first file has every field set and the second just a name and a path. The summaries show
  // the difference: a missing MIME type leaves the key out instead of writing null.
  r.output_files = {{"plot.png", "/out/plot.png", "BYTES", "image/png", "blob:x"}, {"data.csv", "/out/data.csv", {}, {}, {}}};
  r.interpreter_attachments = {{"plot.png", "/out/plot.png", "image/png", 10}};
  r.duration = 5;
  auto output = python_result_to_tool_output(r);
  const Json summaries = Json::array({{{"mimeType", "image/png"}, {"name", "plot.png"}, {"path", "/out/plot.png"}},
                                      {{"name", "data.csv"}, {"path", "/out/data.csv"}}});
  // The `files` inside the result are replaced by the same summaries as `outputFiles`, while other
  // keys such as `rows` survive. Absent stdout, stderr and error are written as null.
  EXPECT_EQ(output, (Json{{"success", true},
                          {"message", "Python code executed successfully."},
                          {"stdout", nullptr},
                          {"stderr", nullptr},
                          {"result", {{"files", summaries}, {"rows", 3}}},
                          {"error", nullptr},
                          {"outputFiles", summaries},
                          {"duration", 5}}));
  EXPECT_EQ(output.dump().find("BYTES"), std::string::npos);
}

// Missing, null and unknown are three different things here. The unknown key `exitCode` is
// accepted, a null `result` reads as absent, and missing attachments read as an empty list
// although a null in their place is refused.
TEST(PythonResultTest, PageResultIsReadStrictly) {
  const Json good = {{"executionId", "python-1"}, {"success", true}, {"outputFiles", Json::array()}, {"duration", 0},
                     {"result", nullptr}, {"exitCode", 3}};
  auto read = json::read<PythonExecutionResultArgs>(good);
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->result);
  EXPECT_TRUE(read->interpreter_attachments.empty());

  struct Case {
    const char* name;
    Json change;
    std::string error;
  };
  // An empty expected text is found in any string, so those rows check just that the read fails;
  // the first row also requires the field's name in the error.
  const Case cases[] = {
      {"no output files", {{"outputFiles", nullptr}}, "outputFiles"},
      {"null attachments", {{"interpreterAttachments", nullptr}}, ""},
      {"negative duration", {{"duration", -1}}, ""},
      {"fractional duration", {{"duration", 1.5}}, ""},
  };
  for (const auto& c : cases) {
    Json bad = good;
    for (auto& [k, v] : c.change.items()) bad[k] = v;
    // Merging `change` can set a key but not remove one, so this row is recognised by its name.
    // Renaming the row without changing this line would test a null `outputFiles` instead of a
    // missing one.
    if (std::string(c.name) == "no output files") bad.erase("outputFiles");
    auto refused = json::read<PythonExecutionResultArgs>(bad);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_NE(refused.error().find(c.error), std::string::npos) << c.name << ": " << refused.error();
  }
  // The same value under a snake_case key counts as missing; there is no second spelling for the
  // field.
  Json snake = good;
  snake.erase("executionId");
  snake["execution_id"] = "python-1";
  auto missing = json::read<PythonExecutionResultArgs>(snake);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `executionId`");
}

}  // namespace
}  // namespace zarvo::commands::agent::python
