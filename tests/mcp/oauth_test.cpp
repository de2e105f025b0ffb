/*
 * Runs the OAuth sign-in of an MCP server against a fake sign-in server, with a shell script in
 * place of the browser. oauth_start returns the authorization URL and hands it to the opener, the
 * fake turns that URL into a redirect with a code and a state, and oauth_finish exchanges the
 * code, stores the record and emits an event. Sessions live in the MCPServerState shared by the
 * calls of a test, so a start must come before its finish. Further tests cover validation, which
 * refreshes the stored token, and the helpers that parse tokens and compare URLs.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <future>

#include "framework/application.h"
#include "mcp/credential_store.h"
#include "mcp/mcp_plugin.h"
#include "mcp/oauth_client.h"
#include "mcp/oauth_flow.h"
#include "secret_fixture.h"
#include "support/fake_http_server.h"
#include "support/fake_oauth_server.h"

namespace zarvo::mcp {
namespace {

using testing_support::FileSecrets;

// The browser stand-in: appends each URL it is asked to open to a file.
class RecordingOpener {
 public:
  // Points ZARVO_URL_OPENER at a script written into the given folder. A nonzero exit_code plays a
  // browser that fails, though the URL is still recorded.
  explicit RecordingOpener(const std::filesystem::path& dir, int exit_code = 0)
      : script_(dir / "opener.sh"), record_(dir / "opened.txt"), env_("ZARVO_URL_OPENER", script_.string()) {
    // The script appends its first argument as one line. The temporary stream closes at the end of
    // this statement, so the script is complete before it is made executable and run.
    std::ofstream(script_) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record_.string() << "'\nexit "
                           << exit_code << "\n";
    ::chmod(script_.c_str(), 0700);
  }
  // If the script has not run, the record file does not exist, the stream yields no lines and the
  // list is empty; tests use that to show that no browser was opened.
  std::vector<std::string> opened() const {
    std::vector<std::string> lines;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  // Declared before env_, whose initialiser reads script_.
  std::filesystem::path script_, record_;
  testing::ScopedEnv env_;
};

class OAuthFlow : public ::testing::Test {
 protected:
  OAuthFlow() : app_(framework::AppConfig{"test.mcp.oauth", "Zarvo", "0"}, 1, 1), opener_(secrets_.dir()) {
    // Events may arrive on another thread than the test's, so the list is guarded by mutex_. Name
    // and payload are copied, since the views need not outlive the call.
    app_.handle().listen([this](std::string_view name, std::string_view payload) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(name) + " " + std::string(payload));
    });
    add_server("srv", server_.base_url() + "/mcp");
  }

  // Leaving the URL out registers a server that cannot take part in the flow. An existing id is
  // replaced.
  void add_server(const std::string& id, std::optional<std::string> url) {
    std::lock_guard lock(state_.servers_mutex);
    state_.servers[id] = MCPServer{id, id, std::move(url), std::nullopt, std::nullopt};
  }
  // Returns a copy taken under the lock, so the caller can compare it while the listener goes on
  // adding.
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // start, follow the URL, finish: the stored record.
  StoredCredentials authorise(const std::string& id = "srv") {
    auto url = oauth_start(state_, id);
    // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_TRUE(url) << url.error();
    auto redirect = server_.authorize(*url);
    EXPECT_TRUE(redirect);
    auto done = oauth_finish(&app_.handle(), state_, id, redirect->code, redirect->state);
    EXPECT_TRUE(done) << done.error();
    return **load_oauth_credentials(id);
  }

  // Must stay ahead of opener_: members are built in declaration order, and opener_ takes its
  // folder from secrets_.
  FileSecrets secrets_;
  testing::FakeOAuthServer server_;
  framework::Application app_;
  RecordingOpener opener_;
  MCPServerState state_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// A new sign-in started and left unfinished does not hide the credentials
// stored by the last one: a connection still finds them, and the sign-in
// can still be finished.
TEST_F(OAuthFlow, AnAbandonedSignInLeavesTheStoredCredentialsInUse) {
  authorise();
  auto again = oauth_start(state_, "srv");
  ASSERT_TRUE(again) << again.error();
  const auto record = *state_.find_server("srv");
  // Run while the second sign-in is still pending: the state reports a session, yet the stored
  // credentials count.
  const auto ready = prepare_oauth_state(state_, record);
  EXPECT_EQ(ready.state_type, "Session");
  EXPECT_TRUE(ready.has_creds);
  auto redirect = server_.authorize(*again);
  ASSERT_TRUE(redirect);
  EXPECT_TRUE(oauth_finish(&app_.handle(), state_, "srv", redirect->code, redirect->state));
  // Without stored credentials a pending sign-in still has none to give.
  ASSERT_TRUE(forget_server_oauth_credentials("srv"));
  ASSERT_TRUE(oauth_start(state_, "srv"));
  // The same pending state as above, but with the record forgotten, which shows that has_creds
  // came from the store and not from the session.
  EXPECT_FALSE(prepare_oauth_state(state_, record).has_creds);
}

TEST_F(OAuthFlow, RunsEndToEndAndStoresTheTokens) {
  auto url = oauth_start(state_, "srv");
  ASSERT_TRUE(url) << url.error();
  // Opened exactly once, with the same URL that the caller receives.
  EXPECT_EQ(opener_.opened(), std::vector<std::string>{*url});
  EXPECT_NE(url->find("code_challenge_method=S256"), std::string::npos);
  EXPECT_NE(url->find("redirect_uri=zarvo%3A%2F%2Foauth%2Fcallback"), std::string::npos);
  auto redirect = server_.authorize(*url);
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->location.rfind("zarvo://oauth/callback?code=", 0), 0u);

  ASSERT_TRUE(oauth_finish(&app_.handle(), state_, "srv", redirect->code, redirect->state));
  // The fake refuses a code exchanged without the verifier that matches the challenge.
  EXPECT_NE(server_.last_token_form().find("code_verifier="), std::string::npos);
  auto stored = load_oauth_credentials("srv");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(json::write_text(**stored),
            R"({"client_id":"client-1","token_response":{"access_token":"access-2","refresh_token":"refresh-2",)"
            R"("expires_in":3600,"token_type":"Bearer","scope":"read write"}})");
  EXPECT_EQ(events(), std::vector<std::string>{R"(oauth_event_success {"server_id":"srv"})"});
  EXPECT_TRUE(has_oauth_credentials("srv"));

  // The same callback again: success, and nothing is done twice.
  ASSERT_TRUE(oauth_finish(&app_.handle(), state_, "srv", redirect->code, redirect->state));
  // The repeated callback is answered without another exchange. The code has been spent, so
  // sending it again could turn a finished sign-in into an error.
  EXPECT_EQ(server_.token_requests(), 1);
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(OAuthFlow, APendingSessionIsReopenedAndACompletedOneStartsAnew) {
  auto first = oauth_start(state_, "srv");
  auto second = oauth_start(state_, "srv");
  ASSERT_TRUE(first && second);
  // An equal URL means an equal state, so a redirect from either browser window finishes the same
  // session.
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(server_.registrations(), 1);
  // The client is registered once, but the browser is opened for both starts.
  EXPECT_EQ(opener_.opened().size(), 2u);
  auto redirect = server_.authorize(*second);
  ASSERT_TRUE(oauth_finish(&app_.handle(), state_, "srv", redirect->code, redirect->state));
  auto third = oauth_start(state_, "srv");
  ASSERT_TRUE(third);
  // A finished session is not reused: the next start registers a client again and issues a new
  // URL.
  EXPECT_NE(*third, *first);
  EXPECT_EQ(server_.registrations(), 2);
}

TEST_F(OAuthFlow, CallbacksForStatesWeDidNotIssueOrThatFailedNeverSucceed) {
  // A token is stored, but a callback with an unknown state proves nothing.
  authorise();
  // The state matches no session, so the call must fail even though the server has a valid stored
  // token that could pass for success.
  auto stray = oauth_finish(&app_.handle(), state_, "srv", "code", std::string("forged-state"));
  ASSERT_FALSE(stray);
  EXPECT_EQ(stray.error(), "OAuth state not found for server");
  auto missing = oauth_finish(&app_.handle(), state_, "srv", "code", std::nullopt);
  EXPECT_EQ(missing.error(),
            "OAuth callback missing state parameter. The OAuth server may not be returning the state parameter "
            "correctly.");

  // A failed exchange stores nothing, and its retry is not answered with success.
  ASSERT_TRUE(remove_stored_oauth_credentials("srv"));
  auto url = oauth_start(state_, "srv");
  auto redirect = server_.authorize(*url);
  // Affects one request, so the sign-in at the end of the test goes through.
  server_.fail_next_token_request(400, "invalid_grant");
  auto failed = oauth_finish(&app_.handle(), state_, "srv", redirect->code, redirect->state);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to handle OAuth callback: OAuth token exchange failed: invalid_grant");
  // Same code and state as the failed attempt. It must not be mistaken for the repeat of a
  // successful callback.
  auto retry = oauth_finish(&app_.handle(), state_, "srv", redirect->code, redirect->state);
  ASSERT_FALSE(retry);
  // The earlier record was removed above, so a record found here could only come from the failed
  // exchange.
  EXPECT_FALSE(*load_oauth_credentials("srv"));
  // The next start is a fresh session that completes.
  auto again = oauth_start(state_, "srv");
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *url);
  auto second = server_.authorize(*again);
  ASSERT_TRUE(oauth_finish(&app_.handle(), state_, "srv", second->code, second->state));
  EXPECT_TRUE(has_oauth_credentials("srv"));
}

TEST_F(OAuthFlow, StartRefusalsAndUnsafeMetadata) {
  EXPECT_EQ(oauth_start(state_, "nope").error(), "Server not found");
  add_server("stdio", std::nullopt);
  EXPECT_EQ(oauth_start(state_, "stdio").error(), "Server URL is required for OAuth flow, even for stdio servers.");

  const std::string base = server_.base_url();
  struct Case {
    const char* name;
    std::string metadata;
  };
  // Each case spoils one endpoint and leaves the other two at the fake's own address, so the
  // refusal can be traced to that endpoint.
  const Case cases[] = {
      {"authorization endpoint on plain http elsewhere",
       R"({"authorization_endpoint":"http://evil.example/authorize","token_endpoint":")" + base +
           R"(/token","registration_endpoint":")" + base + R"(/register"})"},
      {"token endpoint of another scheme",
       R"({"authorization_endpoint":")" + base + R"(/authorize","token_endpoint":"file:///etc/passwd",)"
       R"("registration_endpoint":")" + base + R"(/register"})"},
      {"registration endpoint on plain http elsewhere",
       R"({"authorization_endpoint":")" + base + R"(/authorize","token_endpoint":")" + base +
           R"(/token","registration_endpoint":"http://evil.example/register"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set_metadata_override(c.metadata);
    auto url = oauth_start(state_, "srv");
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().rfind("Failed to start authorization: Metadata error: ", 0), 0u) << url.error();
  }
  // The metadata is checked before use: even when just the token endpoint is bad, no client is
  // registered and no browser is opened.
  EXPECT_EQ(server_.registrations(), 0);
  EXPECT_TRUE(opener_.opened().empty());
}

// The sign-in server is the MCP server's choice: its answers are read only
// up to their bound, not held in memory whole (an endless one took the
// process's memory within seconds).
TEST_F(OAuthFlow, AnswersOfTheSignInServerAreReadOnlyUpToTheirBound) {
  testing::FakeHttpServer flood;
  testing::ScriptedResponse endless;
  // Four pieces of 512 << 10 = 524288 bytes make 2097152 in total. The bound of 1048576 is used up
  // by the first two, so the third exceeds it.
  endless.pieces = std::vector<testing::BodyPiece>(4, testing::BodyPiece{std::chrono::milliseconds(0), std::string(512 << 10, ' ')});
  endless.stall_after_pieces = true;  // 2 MiB, then nothing more and no end
  flood.check_requests([&](const testing::RecordedRequest&) -> std::optional<testing::ScriptedResponse> { return endless; });
  add_server("flood", flood.base_url() + "/mcp");
  // Runs on its own thread so that a client waiting for the end of the stalled answer shows up as
  // a timeout in the wait below.
  auto started = std::async(std::launch::async, [&] { return oauth_start(state_, "flood"); });
  ASSERT_EQ(started.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the metadata was read past its bound";
  auto url = started.get();
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error(), "Failed to start authorization: HTTP error: the response body exceeds 1048576 bytes");
  EXPECT_TRUE(opener_.opened().empty());
}

TEST_F(OAuthFlow, ABrowserThatWillNotOpenKeepsTheSessionForTheNextStart) {
  // Built after the fixture's opener, so its script is the one now in the environment. The parent
  // folder keeps it from overwriting the fixture's opener.sh.
  RecordingOpener failing(secrets_.dir() / "..", 3);
  auto url = oauth_start(state_, "srv");
  ASSERT_FALSE(url);
  // The path is reported as given, with ".." unresolved, so the expected text is put together the
  // same way.
  EXPECT_EQ(url.error(), "Failed to open browser for OAuth flow: " + (secrets_.dir() / ".." / "opener.sh").string() +
                             " exited with status 3");
  // Registration comes before the browser, so it has already happened when the opener fails.
  EXPECT_EQ(server_.registrations(), 1);
}

TEST_F(OAuthFlow, ValidationRefreshesAndWritesBack) {
  // Missing credentials are a verdict, not a failed call.
  EXPECT_EQ(json::dump(*validate_oauth_credentials(state_, "srv")),
            R"({"error":"No credentials found","needs_auth":true,"valid":false})");
  auto before = authorise();
  auto verdict = validate_oauth_credentials(state_, "srv");
  ASSERT_TRUE(verdict);
  EXPECT_EQ(json::dump(*verdict), R"({"error":null,"needs_auth":false,"valid":true})");
  auto after = **load_oauth_credentials("srv");
  // Validation refreshes although the token was issued a moment ago with 3600 seconds to live; the
  // changed access token proves it.
  EXPECT_NE(after.token_response->access_token, before.token_response->access_token);
  // The fake rotates refresh tokens, so the new one must be written back or the next refresh would
  // present a dead token.
  EXPECT_EQ(after.token_response->refresh_token, server_.last_refresh_token_issued());

  // A refused refresh is classified; the stored credentials stay as they were.
  server_.fail_next_token_request(400, "invalid_grant");
  auto refused = *validate_oauth_credentials(state_, "srv");
  EXPECT_EQ(refused["valid"], false);
  EXPECT_EQ(refused["needs_auth"], true);
  EXPECT_EQ(refused["error"], "Stored MCP credentials were rejected by the server.");
  EXPECT_EQ(refused["error_report"]["kind"], "invalid_credentials");
  // json::dump gives the keys in alphabetical order, whereas this text has a fixed order: valid,
  // needs_auth, error, then error_report.
  auto text = validation_answer_text(refused);
  EXPECT_EQ(text.rfind(R"({"valid":false,"needs_auth":true,"error":"Stored MCP credentials were rejected by the server.",)"
                       R"("error_report":{"layer":"auth","kind":"invalid_credentials","message":)", 0), 0u) << text;
  EXPECT_EQ(**load_oauth_credentials("srv"), after);

  // Unknown to the registry but stored: the command fails.
  ASSERT_TRUE(save_oauth_credentials("ghost", after));
  // An id missing from the registry gives an error in place of a verdict, even with a record in
  // the store.
  EXPECT_EQ(validate_oauth_credentials(state_, "ghost").error(), "Server not found or has no URL");
}

TEST_F(OAuthFlow, ARotatedTokenThatCannotBeSavedIsReported) {
  authorise();
  // The secret store becomes unusable while the refresh is on the wire, so
  // the rotated token cannot be saved.
  auto key_file = secrets_.dir() / "secret.key";
  // The hook runs before the fake answers, so the key is still usable when the stored token is
  // read and unusable when the new one is saved. The path is captured by copy because the fake
  // keeps the hook.
  server_.set_before_token_answer([key_file] { ::chmod(key_file.c_str(), 0644); });
  auto verdict = *validate_oauth_credentials(state_, "srv");
  ::chmod(key_file.c_str(), 0600);
  EXPECT_EQ(verdict["valid"], false);
  // The old refresh token was spent and its successor is lost, so the user has to sign in again.
  EXPECT_EQ(verdict["needs_auth"], true);
  EXPECT_EQ(verdict["error"].get<std::string>().rfind("Failed to save refreshed credentials: ", 0), 0u) << verdict;

  // Without rotation the stored refresh token still works: the failed save loses nothing.
  // (The first server's stored refresh token is dead now: exactly what was reported.)
  server_.set_before_token_answer(nullptr);
  server_.set_rotate_refresh_token(false);
  add_server("srv2", server_.base_url() + "/mcp");
  authorise("srv2");
  // Set after authorise(), whose code exchange is a token request too: with the hook in place,
  // that first record could not be saved.
  server_.set_before_token_answer([key_file] { ::chmod(key_file.c_str(), 0644); });
  verdict = *validate_oauth_credentials(state_, "srv2");
  ::chmod(key_file.c_str(), 0600);
  EXPECT_EQ(verdict["valid"], true) << verdict;
}

TEST(OAuthClient, TokenResponsesAndHelpers) {
  // The known type "mac" is matched without regard to its case, and the double space in the scope
  // must not yield an empty entry between x and y.
  auto ok = parse_token_response(json::Json::parse(R"({"access_token":"a","token_type":"mac","scope":"x  y"})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(token_type_name(ok->token_type), "Mac");
  EXPECT_EQ(*ok->scopes, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(token_type_name("DPoP"), "Extension(\"DPoP\")");
  // A missing token_type is refused, as is a negative lifetime in the next case.
  EXPECT_FALSE(parse_token_response(json::Json::parse(R"({"access_token":"a"})")));
  EXPECT_FALSE(parse_token_response(json::Json::parse(R"({"access_token":"a","token_type":"b","expires_in":-1})")));

  // The first of two state parameters wins, and both %20 and + decode to a space: "a%20b+c"
  // becomes "a b c".
  EXPECT_EQ(extract_state_param("https://a/auth?x=1&state=a%20b+c&state=2"), "a b c");
  EXPECT_FALSE(extract_state_param("https://a/auth?x=1"));
  // The path is dropped while the port and the query stay. Text that does not parse as a URL comes
  // back unchanged.
  EXPECT_EQ(oauth_base_url("https://h.example:8443/a/b/c?q=1"), "https://h.example:8443/?q=1");
  EXPECT_EQ(oauth_base_url("not a url"), "not a url");
  // 443 is the default port of https, so both URLs share an origin and the path does not matter.
  // Another host or another scheme, as below, withholds the token.
  EXPECT_TRUE(bearer_allowed("https://mcp.example/v1", "https://mcp.example:443/other"));
  EXPECT_FALSE(bearer_allowed("https://mcp.example/v1", "https://auth.example/token"));
  EXPECT_FALSE(bearer_allowed("https://mcp.example/v1", "http://mcp.example/v1"));
}

}  // namespace
}  // namespace zarvo::mcp
