// The agent SDK commands over the scripted app-server: the SDK check, the
// account as the page sees it, the device-code sign-in with its URL check and
// its pending id, sign-out, and the model list.
#include <gtest/gtest.h>

#include <future>

#include "commands/agent_sdk/agent_sdk_commands.h"
#include "framework/application.h"
#include "scripted_codex_fixture.h"
#include "support/app_dispatch.h"

namespace zarvo::agent_sdk::testing {
namespace {

using json::Json;
using namespace commands::agent_sdk;

class AgentSdkCommandsTest : public ScriptedCodexTest {
 protected:
  // The login id and the user code are fixed and just the URL varies, so the tests can name "L1"
  // as the pending sign-in.
  void login_answer(const std::string& url) {
    scenario({{"login", {{"type", "chatgptDeviceCode"}, {"loginId", "L1"}, {"verificationUrl", url}, {"userCode", "U-9"}}}});
  }
};

// The SDK id is matched exactly, so "Codex" is refused where "codex" is served. The missing
// pids.log shows that the refusal came before any app-server was started.
TEST_F(AgentSdkCommandsTest, OnlyTheCodexSdkIsServedAndAnOtherOneStartsNothing) {
  EXPECT_EQ(json::write_text(agent_sdk_descriptors()),
            R"([{"id":"codex","displayName":"Codex","authKind":"device_code","supportsModels":true,"supportsApprovals":true}])");
  auto status = agent_sdk_auth_status(state_, {"Codex"});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "unsupported agent SDK `Codex`");
  EXPECT_EQ(agent_sdk_logout(state_, "claude").error(), "unsupported agent SDK `claude`");
  EXPECT_FALSE(std::filesystem::exists(home() / "pids.log"));
}

// Missing values reach the page as null, not as false or an empty string. The second scripted
// answer leaves requiresOpenaiAuth out, so it turns from true to null although an account is
// present.
TEST_F(AgentSdkCommandsTest, TheAccountAsThePageSeesIt) {
  auto none = agent_sdk_auth_status(state_, {"codex"});
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(json::write_text(*none),
            R"({"sdk":"codex","accountPresent":false,"requiresOpenaiAuth":true,"authMode":null,"planType":null,"accountEmail":null})");
  scenario({{"account", {{"account", {{"type", "chatgpt"}, {"planType", "plus"}, {"email", "a@b.c"}}}}}});
  auto some = agent_sdk_auth_status(state_, {"codex"});
  ASSERT_TRUE(some) << some.error();
  EXPECT_EQ(json::write_text(*some),
            R"({"sdk":"codex","accountPresent":true,"requiresOpenaiAuth":null,"authMode":"chatgpt","planType":"plus","accountEmail":"a@b.c"})");
  // Two lines precede the first command's request, so index 2 is the account/read of the first
  // status call. Asking for the status must not refresh the token.
  EXPECT_EQ(received().at(2), R"({"id":2,"method":"account/read","params":{"refreshToken":false}})");
}

TEST_F(AgentSdkCommandsTest, VerificationUrlsOnlyOfTheSignInDomains) {
  // An empty second value means the URL is accepted. The others are the start of the expected
  // error, since an invalid URL's message goes on after the colon.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://auth.openai.com/codex/device", ""},
      {"https://AUTH.OpenAI.com/device", ""},
      {"https://login.chatgpt.com/x", ""},
      {"http://auth.openai.com/device", "Codex verification URL must use https"},
      {"https://evilchatgpt.com/", "Codex verification URL host is not trusted: evilchatgpt.com"},
      {"https://chatgpt.com.evil.test/", "Codex verification URL host is not trusted: chatgpt.com.evil.test"},
      {"https://chatgpt.com@evil.test/", "Codex verification URL host is not trusted: evil.test"},
      {"not a url", "Codex returned invalid verification URL: "},
      // A browser reads a backslash as a slash: the host is the one before it.
      {R"(https://evil.example\@auth.openai.com/)", "Codex verification URL host is not trusted: evil.example"},
      {R"(https:\\evil.example\@chatgpt.com/)", "Codex verification URL host is not trusted: evil.example"},
      // Forms other openers read otherwise are refused even on a trusted host.
      {R"(https://auth.openai.com\device)", "Codex returned invalid verification URL: "},
      {" https://auth.openai.com/device", "Codex returned invalid verification URL: "},
      {"https://auth.openai.com/de vice", "Codex returned invalid verification URL: "},
      {"https://auth.openai.com/\tdevice", "Codex returned invalid verification URL: "},
      {"https://auth.openai.com/device\x7f", "Codex returned invalid verification URL: "},
      {"https://user@auth.openai.com/device", "Codex returned invalid verification URL: "},
      {"https://:x@chatgpt.com/", "Codex returned invalid verification URL: "},
      {"https:///", "Codex returned invalid verification URL: "},
  };
  for (const auto& [url, error] : cases) {
    auto valid = validate_codex_verification_url(url);
    // The text streamed after an expectation is built only when it fails, so error() is not asked
    // of a result that holds a value.
    if (error.empty()) {
      EXPECT_TRUE(valid) << url << ": " << valid.error();
    } else {
      ASSERT_FALSE(valid) << url;
      EXPECT_TRUE(valid.error().starts_with(error)) << url << ": " << valid.error();
    }
  }
}

TEST_F(AgentSdkCommandsTest, ASignInIsPendingUntilTheAccountIsThere) {
  // The host is compared without regard to case, but the URL goes to the page exactly as received,
  // with its capitals and its query.
  login_answer("https://Auth.OpenAI.com/codex/device?x=1");
  auto started = agent_sdk_login_start(state_, {"codex"});
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(json::write_text(*started),
            R"({"sdk":"codex","loginId":"L1","verificationUrl":"https://Auth.OpenAI.com/codex/device?x=1","userCode":"U-9"})");

  // A wrong id is refused without touching the sign-in in progress: the next call still finds "L1"
  // and gets the other error.
  EXPECT_EQ(agent_sdk_login_completed(state_, {"codex", "L2"}).error(), "Codex login session is no longer active");
  // "Not completed yet" leaves the sign-in pending, so the page can go on asking with the same id
  // until the account appears.
  EXPECT_EQ(agent_sdk_login_completed(state_, {"codex", "L1"}).error(), "Codex login is not completed yet");
  // Present but an API-key account where the sign-in needs ChatGPT: not yet.
  scenario({{"account", {{"account", {{"type", "apiKey"}}}, {"requiresOpenaiAuth", true}}}});
  EXPECT_EQ(agent_sdk_login_completed(state_, {"codex", "L1"}).error(), "Codex login is not completed yet");
  scenario({{"account", {{"account", {{"type", "chatgpt"}}}, {"requiresOpenaiAuth", true}}}});
  auto done = agent_sdk_login_completed(state_, {"codex", "L1"});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->auth_mode, "chatgpt");
  // Success uses up the pending id, so completing a second time is refused even though the account
  // is still there.
  EXPECT_EQ(agent_sdk_login_completed(state_, {"codex", "L1"}).error(), "Codex login session is no longer active");
}

TEST_F(AgentSdkCommandsTest, LoginAnswersThatAreRefused) {
  // The missing type is read as an empty string, which is why the message ends in an empty pair of
  // backquotes.
  scenario({{"login", {{"loginId", "L1"}}}});
  EXPECT_EQ(agent_sdk_login_start(state_, {"codex"}).error(), "Codex returned unsupported login response type ``");
  scenario({{"login", {{"type", "chatgptDeviceCode"}, {"verificationUrl", "https://chatgpt.com/"}}}});
  EXPECT_EQ(agent_sdk_login_start(state_, {"codex"}).error(), "Codex response missing string field `loginId`");
  // This answer has every field it needs, including a login id, so the URL check is all that keeps
  // "L1" from becoming pending.
  login_answer("https://chatgpt.com.evil.test/");
  EXPECT_EQ(agent_sdk_login_start(state_, {"codex"}).error(),
            "Codex verification URL host is not trusted: chatgpt.com.evil.test");
  EXPECT_FALSE(state_.pending_login) << "a refused sign-in is not pending";
}

TEST_F(AgentSdkCommandsTest, CancelAndLogoutEndThePendingSignIn) {
  login_answer("https://chatgpt.com/device");
  ASSERT_TRUE(agent_sdk_login_start(state_, {"codex"}));
  // Cancelling another id succeeds and is still passed on to the app-server, as the search for
  // request 3 shows below, but it leaves "L1" pending.
  ASSERT_TRUE(agent_sdk_login_cancel(state_, {"codex", "other"}));
  EXPECT_EQ(state_.pending_login, "L1");
  ASSERT_TRUE(agent_sdk_login_cancel(state_, {"codex", "L1"}));
  EXPECT_FALSE(state_.pending_login);
  ASSERT_TRUE(agent_sdk_login_start(state_, {"codex"}));
  ASSERT_TRUE(agent_sdk_logout(state_, "codex"));
  EXPECT_FALSE(state_.pending_login);
  auto lines = received();
  EXPECT_NE(std::find(lines.begin(), lines.end(), R"({"id":3,"method":"account/login/cancel","params":{"loginId":"other"}})"),
            lines.end());
  // Each call sends one request, numbered in turn: start 2, cancel 3 and 4, start 5, logout 6.
  // Logout drops the pending sign-in locally without sending a cancel first, which would have made
  // its own number 7.
  EXPECT_EQ(lines.back(), R"({"id":6,"method":"account/logout","params":null})");
}

// An entry without an id is dropped. A missing display name falls back to the raw id, and the
// public id gets the prefix "codex:". The metadata holds the whole entry with its keys sorted,
// including ones the command does not know, such as "extra".
TEST_F(AgentSdkCommandsTest, ModelsAsCodexListsThem) {
  scenario({{"models",
             {{"data", Json::array({{{"id", "m1"}, {"displayName", "Model One"}, {"isDefault", true}, {"extra", 1}},
                                    {{"displayName", "no id"}},
                                    {{"id", "m2"}, {"description", "second"}, {"hidden", true}}})}}}});
  auto models = agent_sdk_list_models(state_, {"codex", std::nullopt});
  ASSERT_TRUE(models) << models.error();
  EXPECT_EQ(json::write_text(*models),
            R"([{"id":"codex:m1","rawId":"m1","displayName":"Model One","description":null,"isDefault":true,"hidden":false,)"
            R"("metadata":{"displayName":"Model One","extra":1,"id":"m1","isDefault":true}},)"
            R"({"id":"codex:m2","rawId":"m2","displayName":"m2","description":"second","isDefault":false,"hidden":true,)"
            R"("metadata":{"description":"second","hidden":true,"id":"m2"}}])");
  // Leaving the choice unset asks for no hidden models. Hiding is left to the app-server: "m2"
  // came back marked hidden and is listed all the same.
  EXPECT_EQ(received().at(2), R"({"id":2,"method":"model/list","params":{"includeHidden":false,"limit":100}})");
  // A "data" of the wrong type is an error, so that a malformed answer is not shown as an empty
  // model list.
  scenario({{"models", {{"data", "none"}}}});
  EXPECT_EQ(agent_sdk_list_models(state_, {"codex", true}).error(), "Codex model/list response missing data array");
}

// The commands as the application routes them, on a shared pool of two
// workers: a call waiting for the app-server holds none of them.
class AgentSdkCommandsInAppTest : public ScriptedCodexTest {
 protected:
  using Clock = std::chrono::steady_clock;
  // The application and the test share one sdk_ state, which lets a test shut the client down
  // while a routed command is waiting on it. The state_ passed directly in the tests above plays
  // no part here.
  AgentSdkCommandsInAppTest() {
    zarvo::testing::declare_main_window_commands(app_, {"agent_sdk_list_descriptors", "agent_sdk_list_models"});
    register_agent_sdk_commands(app_.router());
    app_.handle().state().manage(sdk_);
  }
  std::future<framework::CommandResult> call(const std::string& command, Json args) {
    return zarvo::testing::dispatch_command(app_, command, std::move(args));
  }
  std::future<framework::CommandResult> list_models() {
    return call("agent_sdk_list_models", {{"input", {{"sdk", "codex"}}}});
  }
  // Turns an outcome into one text to compare: "no answer" after ten seconds, "ok: " plus the
  // result, or the error. Waiting with a limit lets a stuck command fail the check instead of
  // blocking in get(). get() empties the future, so an answer can be read this way once.
  static std::string error_of(std::future<framework::CommandResult>& answer) {
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "no answer";
    auto result = answer.get();
    return result ? "ok: " + result->text : result.error();
  }

  std::shared_ptr<AgentSdkState> sdk_ = std::make_shared<AgentSdkState>();
  // Declared after sdk_ and so destroyed before it.
  framework::Application app_{framework::AppConfig{"test.agent_sdk", "Zarvo", "0"}, 2, 2};
};

// The input by key or by position; "includeHidden" may be left off in both.
TEST_F(AgentSdkCommandsInAppTest, TheModelListInputMayLeaveIncludeHiddenOff) {
  const std::pair<Json, bool> inputs[] = {
      {Json{{"sdk", "codex"}}, false}, {Json::array({"codex"}), false}, {Json::array({"codex", true}), true},
      {Json::array({"codex", nullptr}), false}};
  // An explicit null counts as left off, the same as a missing key or a shorter array.
  for (const auto& [input, hidden] : inputs) {
    SCOPED_TRACE(input.dump());
    auto answer = call("agent_sdk_list_models", {{"input", input}});
    EXPECT_EQ(error_of(answer), "ok: []");
    // The answer has already been awaited, so the last line received is this call's request and
    // not an earlier one.
    const Json sent = *json::parse(received().back());
    EXPECT_EQ(sent["method"], "model/list");
    // The extra parentheses keep the commas inside the braces from being read as further macro
    // arguments.
    EXPECT_EQ(sent["params"], (Json{{"includeHidden", hidden}, {"limit", 100}}));
  }
}

TEST_F(AgentSdkCommandsInAppTest, SlowCallsHoldNoWorkerOfTheSharedPool) {
  // Starts the app-server beforehand, so that its start-up does not count in the times measured
  // below.
  auto warm = list_models();
  ASSERT_EQ(error_of(warm), "ok: []");
  scenario({{"modelsAfterMs", 2000}, {"models", {{"data", Json::array({{{"id", "m1"}}})}}}});
  // With six calls of two seconds each on two workers, calls that held their worker would take
  // three rounds, about six seconds. Waiting side by side they end after about two, so the limit
  // of four seconds at the end tells the cases apart.
  const auto sent = Clock::now();
  std::vector<std::future<framework::CommandResult>> slow;
  for (int i = 0; i < 6; ++i) slow.push_back(list_models());
  auto cheap = call("agent_sdk_list_descriptors", Json::object());
  // One second is less than the two that the slow calls need, so the cheap command must finish
  // while all six are still waiting.
  ASSERT_EQ(cheap.wait_for(std::chrono::milliseconds(1000)), std::future_status::ready)
      << "a cheap command waited behind calls waiting for the app-server";
  EXPECT_TRUE(cheap.get());
  for (auto& answer : slow) {
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto models = answer.get();
    ASSERT_TRUE(models) << models.error();
    EXPECT_TRUE(models->text.starts_with(R"([{"id":"codex:m1")")) << models->text;
  }
  // The six were waited for side by side, not two at a time.
  EXPECT_LT(Clock::now() - sent, std::chrono::milliseconds(4000));
}

TEST_F(AgentSdkCommandsInAppTest, ACallEndsAtItsTimeOutAndAtQuit) {
  auto warm = list_models();
  ASSERT_EQ(error_of(warm), "ok: []");
  scenario({{"modelsAfterMs", 5000}});
  {
    // The short time-out holds inside this block, and the answer is read before the block ends.
    // The app-server would take five seconds, so it cannot reply first.
    ScopedEnv quick("ZARVO_CODEX_REQUEST_TIMEOUT_MS", "300");
    auto late = list_models();
    EXPECT_EQ(error_of(late), "Codex request `model/list` timed out");
  }
  // Sent with the usual time-out back in force. The warm call left three lines in the log and the
  // timed-out one a fourth, so the loop below ends once this request, the fifth, has reached the
  // app-server.
  auto waiting = list_models();
  while (received().size() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Shutting down waits for the child to stop; the call is answered at once.
  auto quit = std::async(std::launch::async, [&] { codex::shutdown_codex_client(*sdk_); });
  // One second is well short of the app-server's five, so the answer has to come from the
  // shutdown. That runs on its own thread because it blocks until the child has stopped.
  ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(1000)), std::future_status::ready);
  EXPECT_EQ(error_of(waiting), "Codex client is shut down");
  quit.get();
  // Nothing starts again once shut down.
  auto after = list_models();
  EXPECT_EQ(error_of(after), "Codex client is shut down");
}

}  // namespace
}  // namespace zarvo::agent_sdk::testing
