// The Python tool of a run, from the model's arguments to the tool result:
// argument defaults, handler ids, earlier attachments and their confinement,
// cancellation by the run's key.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "python_handler_fixture.h"
#include "runtime/executor/python_commands.h"
#include "runtime/executor/python_tool.h"

namespace zarvo::runtime::executor {
namespace {

namespace fs = std::filesystem;

// Runs the tool inside the test process: call() hands over the model's arguments, the tool emits a
// request, and the page callback stores that request and resolves it with a copy of reply_. A test
// shapes a run by changing env_ or reply_ before call(), then looks at the tool result, requests_,
// the page events or the log titles. env_ points at the fixture's page, folder and cancellation
// manager, so it must not be used beyond the fixture.
class PythonToolTest : public PythonStoreTest {
 protected:
  void SetUp() override {
    // Goes first because it opens the database and installs the logger that log_titles() reads.
    PythonStoreTest::SetUp();
    fs::create_directories(data() / "uploads");
    env_.emit = page_.emitter();
    env_.app_data_dir = [this] { return std::expected<fs::path, std::string>(data()); };
    env_.cancellations = &cancellations_;
    // The page answers at once with what `reply` says, keeping the request.
    page_.on_request = [this](const json::Json& r) {
      requests_.push_back(r);
      if (!reply_) return;
      // The reply is copied so that it can serve several calls, and each copy takes the id the
      // tool made up for that request.
      PythonExecutionResultArgs args = *reply_;
      args.execution_id = r["id"];
      ASSERT_TRUE(resolve_python_execution(std::move(args)));
    };
    PythonExecutionResultArgs ok;
    ok.success = true;
    ok.stdout_text = "done";
    ok.duration = 5;
    reply_ = ok;
  }
  fs::path data() const { return dir_.path() / "data"; }

  // No token is passed by default, so cancelling through the context's key can be tested on its
  // own.
  NativeToolResult call(const json::Json& args, PythonToolCallContext context = {std::string("conv-1")},
                        std::optional<framework::CancellationToken> token = std::nullopt) {
    return execute_python_tool(env_, "call-1", std::string(PYTHON_TOOL_NAME), args, context, token);
  }

  PythonToolEnvironment env_;
  RuntimeCancellationManager cancellations_;
  std::optional<PythonExecutionResultArgs> reply_;
  std::vector<json::Json> requests_;
  // A second temporary folder, apart from the data folder, for a file that attachments must not
  // reach.
  testing::TempDir outside_;
};

TEST(PythonToolArgumentsTest, DefaultsForAnythingUnusable) {
  struct Case {
    std::string args;
    std::uint64_t timeout;
    std::vector<std::string> packages;
    std::size_t files;
  };
  // A timeout must be a whole number of zero or more; anything else falls back to 30000, while 0
  // is kept. Lists are treated in two ways: packages drop the entries that are not strings, so
  // ["a",1,"b"] gives a and b, but one incomplete file discards all the files.
  const Case cases[] = {
      {R"({})", 30000, {}, 0},
      {R"([1,2])", 30000, {}, 0},
      {R"({"timeout":120000})", 120000, {}, 0},
      {R"({"timeout":0})", 0, {}, 0},
      {R"({"timeout":-5})", 30000, {}, 0},
      {R"({"timeout":1.5})", 30000, {}, 0},
      {R"({"timeout":"60"})", 30000, {}, 0},
      {R"({"timeout":null})", 30000, {}, 0},
      {R"({"packages":["a",1,"b"]})", 30000, {"a", "b"}, 0},
      {R"({"packages":"a"})", 30000, {}, 0},
      {R"({"files":[{"name":"a","base64Content":"QQ=="},{"name":"b","base64Content":"Qg=="}]})", 30000, {}, 2},
      {R"({"files":[{"name":"a","base64Content":"QQ=="},{"name":"b"}]})", 30000, {}, 0},
      {R"({"files":{"name":"a","base64Content":"QQ=="}})", 30000, {}, 0},
  };
  for (const auto& c : cases) {
    auto read = read_python_tool_arguments(json::parse(c.args).value());
    EXPECT_EQ(read.timeout_ms, c.timeout) << c.args;
    EXPECT_EQ(read.packages, c.packages) << c.args;
    EXPECT_EQ(read.files.size(), c.files) << c.args;
  }
  auto full = read_python_tool_arguments(json::parse(R"({"code":"x=1","returnFiles":["a.png",2]})").value());
  EXPECT_EQ(full.code, "x=1");
  // returnFiles follows the packages rule, so the number 2 is dropped.
  EXPECT_EQ(full.return_files, std::vector<std::string>{"a.png"});
}

TEST_F(PythonToolTest, ABlankConversationIsAToolErrorAndNothingReachesThePage) {
  for (const char* conversation : {"", "  "}) {
    PythonToolCallContext context;
    // An empty entry leaves the id unset, so the loop covers both a missing id and one made of
    // spaces.
    if (*conversation) context.conversation_id = conversation;
    auto result = call(json::Json::object(), context);
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.call_id, "call-1");
    // The refusal is an ordinary tool result that carries the call id, so the model can read the
    // reason.
    EXPECT_EQ(json::dump(result.output),
              R"({"content":[{"text":"Error: conversation_id required for Python execution","type":"text"}],)"
              R"("structuredContent":{"action":"zarvo_python_execute","code":"TOOL_ERROR",)"
              R"("error":"conversation_id required for Python execution","ok":false}})");
  }
  EXPECT_TRUE(page_.seen().empty());
}

TEST_F(PythonToolTest, HandlerIdsAndExecutionIds) {
  struct Case {
    PythonToolCallContext context;
    std::string message_id;
  };
  // The message id is the first one present: the third context field, then the fourth, then one
  // built from the call id.
  const Case cases[] = {
      {{std::string(" conv "), std::nullopt, std::string("exec-9"), std::string("msg-9")}, "exec-9"},
      {{std::string(" conv "), std::nullopt, std::nullopt, std::string("msg-9")}, "msg-9"},
      {{std::string(" conv "), std::nullopt, std::nullopt, std::nullopt}, "runtime-python:call-1"},
  };
  for (const auto& c : cases) {
    auto result = call(json::parse(R"x({"code":"print(1)"})x").value(), c.context);
    EXPECT_FALSE(result.is_error);
    EXPECT_EQ(result.output["message"], "done");
    ASSERT_FALSE(requests_.empty());
    EXPECT_EQ(requests_.back()["messageId"], c.message_id);
    // The conversation id is sent with its spaces; trimming matters only for deciding whether it
    // is blank.
    EXPECT_EQ(requests_.back()["conversationId"], " conv ");
    EXPECT_EQ(requests_.back()["timeout"], 30000);
  }
  ASSERT_EQ(requests_.size(), 3u);
  // The pattern is a random (version 4) UUID after a fixed prefix: the third group starts with 4
  // and the fourth with 8, 9, a or b.
  const std::regex form("python-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& r : requests_) EXPECT_TRUE(std::regex_match(r["id"].get<std::string>(), form)) << r["id"];
  EXPECT_NE(requests_[0]["id"], requests_[1]["id"]);
}

TEST_F(PythonToolTest, EarlierAttachmentsInsideTheAttachmentFoldersBecomeInputFiles) {
  std::ofstream(data() / "uploads" / "prev.csv") << "a,b";
  std::ofstream(outside_.path() / "secret.txt") << "secret";
  // Being inside the data folder is not enough; this file must be refused because it is not in an
  // attachment folder.
  std::ofstream(data() / "settings.json") << "{}";
  env_.attachments = [this](const PythonToolCallContext& context) {
    EXPECT_EQ(context.conversation_id, "conv-1");
    // Of these ten records only prev.csv and prev-abs.csv are sent. Paths are trimmed and then
    // compared as written, so again.csv is a repeat, while the absolute path to the same file
    // counts as a new one.
    return std::expected<std::vector<PythonAttachmentRecord>, std::string>(std::vector<PythonAttachmentRecord>{
        {"prev.csv", " uploads/prev.csv "},
        {"again.csv", "uploads/prev.csv"},               // the same path once more
        {"given.txt", "uploads/prev.csv"},               // a name the arguments already give
        {"secret.txt", (outside_.path() / "secret.txt").string()},
        {"settings.json", "settings.json"},              // in the data folder, not an attachment folder
        {"pic.png", "data:image/png;base64,AAAA"},
        {"remote.png", "https://example.invalid/x.png"},
        {"gone.csv", "uploads/gone.csv"},
        {"nopath", std::nullopt},
        {"prev-abs.csv", (data() / "uploads" / "prev.csv").string()},
    });
  };
  auto result = call(json::parse(R"({"files":[{"name":"given.txt","base64Content":"Zw=="}]})").value());
  EXPECT_FALSE(result.is_error);
  ASSERT_EQ(requests_.size(), 1u);
  // Files from the arguments come first, then the accepted attachments in record order, read from
  // disk and encoded as base64.
  EXPECT_EQ(json::dump(requests_[0]["files"]),
            R"([{"base64Content":"Zw==","name":"given.txt"},{"base64Content":"YSxi","name":"prev.csv"},)"
            R"({"base64Content":"YSxi","name":"prev-abs.csv"}])");
  auto titles = log_titles();
  auto logged = [&](const std::string& title) { return std::find(titles.begin(), titles.end(), title) != titles.end(); };
  // The log shows the path as it was recorded, so one title has an absolute path and the other a
  // relative one.
  EXPECT_TRUE(logged("[ADAPTER] Skipping Python attachment outside app dir: " + (outside_.path() / "secret.txt").string()));
  EXPECT_TRUE(logged("[ADAPTER] Skipping Python attachment outside app dir: settings.json"));
  // A missing file counts as a failed read, not as a path outside the folder. Only the start is
  // compared, as the reason after it can differ between systems.
  EXPECT_TRUE(std::any_of(titles.begin(), titles.end(), [](const std::string& t) {
    return t.starts_with("[ADAPTER] Failed to read Python attachment uploads/gone.csv: ");
  }));
  // Inline data is skipped without being logged, which keeps file contents out of the titles.
  EXPECT_FALSE(std::any_of(titles.begin(), titles.end(),
                           [](const std::string& t) { return t.find("data:") != std::string::npos; }));
}

TEST_F(PythonToolTest, AFailingLookupStillSendsTheGivenFiles) {
  // A failed lookup costs only the earlier attachments: it is logged with the conversation id, and
  // the run goes on with the files it was given.
  env_.attachments = [](const PythonToolCallContext&) {
    return std::expected<std::vector<PythonAttachmentRecord>, std::string>(std::unexpected(std::string("db down")));
  };
  auto result = call(json::parse(R"({"files":[{"name":"a","base64Content":"QQ=="}]})").value());
  EXPECT_FALSE(result.is_error);
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0]["files"].size(), 1u);
  auto titles = log_titles();
  EXPECT_NE(std::find(titles.begin(), titles.end(), "[ADAPTER] Failed to collect runtime Python attachments for conv-1: db down"),
            titles.end());
}

TEST_F(PythonToolTest, AFailedRunIsAnErrorResultWithTheFullOutput) {
  // success keeps its default of false, which makes this a failed run.
  PythonExecutionResultArgs failed;
  failed.error = "NameError: x";
  failed.duration = 8;
  reply_ = failed;
  auto result = call(json::Json::object());
  EXPECT_TRUE(result.is_error);
  EXPECT_EQ(result.tool_name, "zarvo_python_execute");
  // With no result and no stdout, the error text also becomes the message. The output keeps its
  // full set of keys, with null for absent values.
  EXPECT_EQ(json::dump(result.output),
            R"({"duration":8,"error":"NameError: x","message":"NameError: x","outputFiles":[],"result":null,)"
            R"("stderr":null,"stdout":null,"success":false})");
}

TEST_F(PythonToolTest, TheRunsCancellationKeyFindsItsToken) {
  reply_.reset();
  // The call gets no token of its own, so the cancel can reach it only if the tool looks up the
  // same key in the manager.
  auto token = cancellations_.get_or_create("run-key");
  page_.on_request = [&](const json::Json&) { token.cancel(); };
  PythonToolCallContext context{std::string("conv-1"), std::string("run-key"), std::nullopt, std::nullopt};
  // The ten minute limit makes sure the cancel ends the wait, not the timeout.
  auto result = call(json::parse(R"({"timeout":600000})").value(), context);
  EXPECT_TRUE(result.is_error);
  EXPECT_EQ(result.output["error"], "Python execution cancelled by runtime");
  auto events = page_.seen();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].first, "python-execution-cancel");
}

}  // namespace
}  // namespace zarvo::runtime::executor
