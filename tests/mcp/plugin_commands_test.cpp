/*
 * Sends JSON commands to a running application that carries the MCP plugin and compares the text
 * or error that comes back. Each test gets its own application over its own secret folder, so
 * servers and credentials stored by one test are not there for the next. Tests either wait for one
 * answer at a time or hold several futures open at once. Beyond the answers, they look at the
 * stored credentials, the developer log and the order in which waiting commands finish.
 */
#include <gtest/gtest.h>

#include <future>

#include "dev_logger/dev_log_test_support.h"
#include "framework/application.h"
#include "mcp/credential_store.h"
#include "mcp/mcp_plugin.h"
#include "mcp/oauth_flow.h"
#include "secret_fixture.h"
#include "support/app_dispatch.h"
#include "support/fake_http_server.h"

namespace zarvo::mcp {
namespace {

using testing_support::FileSecrets;

class PluginCommands : public ::testing::Test {
 protected:
  // The sign-in test below posts its load on the understanding that this application has 2
  // workers; changing the numbers here means changing the counts there.
  PluginCommands() : app_(framework::AppConfig{"test.mcp.plugin", "Zarvo", "0"}, 2, 2) {
    app_.add_plugin(build_mcp_plugin());
    app_.start({});
  }

  // Blocks until the command answers, with no time limit, so a command that never finishes hangs
  // the test. Where that matters, use post and wait on the future for a set time.
  framework::CommandResult call(const std::string& command, json::Json args) { return post(command, std::move(args)).get(); }
  // Returns without waiting, which lets a test have several commands in flight. The plugin prefix
  // is added here: "oauth_start" is dispatched as "plugin:mcp|oauth_start".
  std::future<framework::CommandResult> post(const std::string& command, json::Json args) {
    return zarvo::testing::dispatch_command(app_, "plugin:mcp|" + command, std::move(args));
  }

  // Must stay above app_. Members are built in order of declaration and destroyed in reverse, so
  // the environment variables and the secret store are in place before the application is built
  // and are put back once it is gone.
  FileSecrets secrets_;
  framework::Application app_;
};

// The rows run in order against one application and one secret folder, so whatever a row stores is
// still there for the rows after it. A row that expects nothing stored has to come before a row
// that stores it.
TEST_F(PluginCommands, RouteArgumentsAndAnswers) {
  struct Case {
    const char* command;
    const char* args;
    const char* answer;  // JSON text, or the error text after "!"
  };
  const Case cases[] = {
      {"get_env_secret_metadata", R"({"serverId":"s","key":"K"})",
       R"({"has_value":false,"last_written_at":null,"last_read_ok":null})"},
      {"clear_env_secret", R"({"serverId":"s","key":"K"})", "null"},
      {"get_env_secret_metadata", R"({"serverId":"s"})",
       "!invalid args `key` for command `get_env_secret_metadata`: command get_env_secret_metadata missing "
       "required key key"},
      {"migrate_mcp_secrets_to_keychain", R"({"servers":[{"id":"s","env":[{"key":"TOKEN","value":"t"}]}]})",
       R"([{"env":[{"key":"TOKEN","value":"@keychain"}],"id":"s"}])"},
      {"migrate_mcp_secrets_to_keychain", R"({"servers":{}})",
       "!invalid args `servers` for command `migrate_mcp_secrets_to_keychain`: invalid type: map, expected a "
       "sequence"},
      {"has_oauth_credentials", R"({"serverId":"s"})", "false"},
      {"oauth_start", R"({"serverId":"s"})", "!Server not found"},
      {"oauth_finish", R"({"serverId":"s","code":"c","csrfToken":null})",
       "!OAuth callback missing state parameter. The OAuth server may not be returning the state parameter "
       "correctly."},
      {"validate_oauth_credentials", R"({"serverId":"s"})",
       R"({"valid":false,"needs_auth":true,"error":"No credentials found"})"},
      {"forget_oauth_credentials", R"({"serverId":"s"})", "null"},
      {"uninstall_mcpb", R"({"extensionId":"not-installed"})", "null"},
      {"uninstall_mcpb", R"({"extensionId":".."})", "!Invalid extension id \"..\": it must be a single folder name"},
      {"install_mcpb_from_file", R"({"filePath":"/x.mcpb","userConfig":[1]})",
       "!invalid args `userConfig` for command `install_mcpb_from_file`: invalid type: sequence, expected a map"},
      {"resolve_runtime_diagnostics", R"({"command":"/no/such/zarvo-tool"})",
       R"({"command":"/no/such/zarvo-tool","resolved":null,"tried":[{"path":"/no/such/zarvo-tool","ok":false}]})"},
      {"smart_resolve_runtime", R"({"command":"zarvo-no-such-runtime"})", R"("zarvo-no-such-runtime")"},
      {"resolve_runtime_command", R"({"command":"zarvo-no-such-runtime"})",
       "!Configuration error: Runtime 'zarvo-no-such-runtime' not found in any known locations or in PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    auto result = call(c.command, json::Json::parse(c.args));
    // JSON text cannot begin with "!", so the mark is never mistaken for an answer. "!Server not
    // found" means the call must fail with exactly "Server not found", which is what c.answer + 1
    // points at.
    if (c.answer[0] == '!') {
      ASSERT_FALSE(result.has_value()) << result->text;
      EXPECT_EQ(result.error(), c.answer + 1);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error();
      // The texts are compared as strings, not as parsed JSON, so the order of the keys and the
      // absence of spaces are part of what is checked.
      EXPECT_EQ(result->text, c.answer);
    }
  }
}

TEST_F(PluginCommands, RegistryValidatesKeepsThePagesErrorAndForgetsUnregisteredCredentials) {
  struct Case {
    const char* server;
    const char* error;
  };
  // Each row breaks a different rule: a blank name, a reserved id, plain HTTP to a remote host,
  // and a port above 65535. The last row is plain HTTP as well, but it names localhost and is
  // refused for its port.
  const Case refused[] = {
      {R"({"id":"s","name":" ","type":"stdio","command":"node"})", "Validation failed for s: Server name is required"},
      {R"({"id":"master-encryption-key","name":"n","type":"stdio","command":"node"})",
       "Validation failed for master-encryption-key: Server ID 'master-encryption-key' is reserved"},
      {R"({"id":"h","name":"n","type":"streamable-http","url":"http://mcp.example/mcp","use_oauth":true})",
       "Validation failed for h: Only HTTPS URLs are allowed for remote MCP servers"},
      {R"({"id":"p","name":"n","type":"streamable-http","url":"http://localhost:99999/mcp"})",
       "Validation failed for p: Invalid URL format: invalid port number"},
  };
  auto record_of = [](const char* fields) {
    json::Json record{{"connected", false}, {"enabled", true}, {"version", ""}};
    // Fields given by the caller replace the defaults: the record for "k" below is sent with
    // connected true although the default is false.
    record.update(json::Json::parse(fields));
    return record;
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.server);
    auto result = call("add_mcp_server", json::Json{{"server", record_of(c.server)}});
    ASSERT_FALSE(result.has_value()) << result->text;
    EXPECT_EQ(result.error(), c.error);
  }
  // An empty list shows that none of the four refused records was kept in spite of its error.
  auto listed = call("list_mcp_servers", json::Json::object());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->text, "[]");

  // The page's own error text is part of the record it sends.
  auto added = call("add_mcp_server", json::Json{{"server", record_of(
      R"({"id":"k","name":"n","type":"stdio","command":"node","connected":true,"error":"last time it failed"})")}});
  ASSERT_TRUE(added) << added.error();
  auto record = json::Json::parse(added->text);
  EXPECT_EQ(record["error"], "last time it failed");
  // The record was sent with connected true. The error text is taken over from the page, the
  // connection state is not.
  EXPECT_EQ(record["connected"], false);

  // Credentials of an id the registry does not know are still deleted.
  ASSERT_TRUE(save_oauth_credentials("ghost", StoredCredentials{"c", OAuthToken{"at", {}, {}, {}, {}}}));
  // Without this check the last expectation would also pass if the credentials had never been
  // stored.
  ASSERT_TRUE(has_oauth_credentials("ghost"));
  auto removed = call("remove_mcp_server", json::Json{{"serverId", "ghost"}});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(has_oauth_credentials("ghost"));
}

// What adding, updating, refusing and removing a server leave in the
// developer log, at their levels and with their metadata.
TEST_F(PluginCommands, RegistryStepsAreWrittenToTheDeveloperLog) {
  using dev_logger::DevLogLevel;
  dev_logger::ScopedDevLog log;
  auto record = [](const char* id, const char* name) {
    return json::Json{{"server", {{"id", id}, {"name", name}, {"type", "stdio"}, {"command", "node"}, {"connected", false},
                                  {"enabled", true}, {"version", ""}}}};
  };
  // The same record is sent twice on purpose: the first call logs an added server, the second
  // finds the id in place and logs an updated configuration.
  ASSERT_TRUE(call("add_mcp_server", record("s", "Files")));
  ASSERT_TRUE(call("add_mcp_server", record("s", "Files")));
  auto refused = call("add_mcp_server", record("", " "));
  ASSERT_FALSE(refused);
  ASSERT_TRUE(call("remove_mcp_server", json::Json{{"serverId", "s"}}));
  // The record came with an empty id, so the registry made one up that the test cannot know
  // beforehand. It is cut out of the error right after the fixed prefix; a UUID in text form is 36
  // characters long.
  const std::string uuid = refused.error().substr(std::string("Validation failed for ").size(), 36);

  struct Expected {
    DevLogLevel level;
    std::string title;
    json::Json metadata;
  };
  // Four calls with two entries each, in the order they are logged: the first add, the repeated
  // add, the refused add and the removal.
  const Expected expected[] = {
      {DevLogLevel::Debug, "[MCP] Adding server: Files",
       {{"server_id", "s"}, {"server_name", "Files"}, {"event_type", "server_add"}, {"transport", "stdio"}}},
      {DevLogLevel::Info, "[MCP] Server Files added", {{"server_id", "s"}, {"server_name", "Files"}, {"event_type", "server_added"}}},
      {DevLogLevel::Debug, "[MCP] Adding server: Files",
       {{"server_id", "s"}, {"server_name", "Files"}, {"event_type", "server_add"}, {"transport", "stdio"}}},
      {DevLogLevel::Debug, "[MCP] Server Files config updated, state: disconnected",
       {{"server_id", "s"}, {"server_name", "Files"}, {"event_type", "server_updated"}, {"connected", false}}},
      // The refused record's id as received (empty), then the error under the id it was given.
      {DevLogLevel::Debug, "[MCP] Adding server:  ",
       {{"server_id", ""}, {"server_name", " "}, {"event_type", "server_add"}, {"transport", "stdio"}}},
      {DevLogLevel::Error, "[MCP] " + uuid + " | Validation failed for " + uuid + ": Server name is required",
       {{"server_id", uuid}, {"event_type", "error"}, {"error", "Validation failed for " + uuid + ": Server name is required"}}},
      {DevLogLevel::Info, "[MCP] Removing server s", {{"server_id", "s"}, {"event_type", "server_remove"}}},
      {DevLogLevel::Info, "[MCP] Server s removed", {{"server_id", "s"}, {"event_type", "server_removed"}}},
  };
  // Only the registry's own entries: connection and credential steps log too.
  std::vector<dev_logger::SharedDevLogEntry> seen;
  for (const auto& entry : log.entries()) {
    const auto& t = entry->title;
    // Entries are picked by the wording of their titles. A registry message worded differently is
    // dropped here and goes unnoticed until it gets a condition of its own.
    if (t.starts_with("[MCP] Adding server") || t.ends_with(" added") || t.find("config updated") != std::string::npos ||
        t.find("Validation failed") != std::string::npos || t.starts_with("[MCP] Removing server") || t.ends_with(" removed"))
      seen.push_back(entry);
  }
  // The count has to match before the loop runs, because the loop indexes expected by positions in
  // seen. On failure the collected titles are printed, which shows the entry that is missing or
  // extra.
  ASSERT_EQ(seen.size(), std::size(expected)) << [&] {
    std::string all;
    for (const auto& e : seen) all += e->title + "\n";
    return all;
  }();
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(expected[i].title);
    EXPECT_EQ(seen[i]->title, expected[i].title);
    EXPECT_EQ(seen[i]->level, expected[i].level);
    EXPECT_EQ(seen[i]->category, dev_logger::DevLogCategory::Mcp);
    // Compares the whole object, so an additional metadata key fails as much as a wrong value.
    EXPECT_EQ(seen[i]->metadata, expected[i].metadata);
  }
}

// Sign-in steps wait on the sign-in server; they wait off the shared
// workers, so a server that stalls holds up no other command.
TEST_F(PluginCommands, SignInStepsLeaveTheSharedWorkersFree) {
  using namespace std::chrono_literals;
  testing::FakeHttpServer server;
  auto stalled = testing::ScriptedResponse::json(404, "{}");
  stalled.delay_before_headers = 15s;
  server.on("/.well-known/oauth-protected-resource", stalled);
  ASSERT_TRUE(call("add_mcp_server",
                   json::Json{{"server", {{"id", "o"}, {"name", "o"}, {"type", "streamable-http"}, {"url", server.url("/mcp")},
                                          {"use_oauth", true}, {"enabled", true}, {"connected", false}, {"version", ""}}}}));
  std::vector<std::future<framework::CommandResult>> waiting;
  // Four steps against 2 workers: if they ran on the shared workers, both would be taken and two
  // steps would still be queued.
  for (int i = 0; i < 4; ++i) waiting.push_back(post("oauth_start", json::Json{{"serverId", "o"}}));
  // Makes sure two steps are already held by the server before the list command is posted.
  // Otherwise the list could be answered before any step had begun, and the test would prove
  // nothing.
  ASSERT_TRUE(server.wait_for_requests(2, 2s));  // the application has 2 workers

  // The sign-in steps wait 15 s for their server: an answer well before that came past them.
  auto listed = post("list_mcp_servers", json::Json::object());
  // The stall may have begun up to 2 s before this point, which leaves about 13 s of it. An answer
  // within 7 s therefore cannot have waited for a step to end.
  ASSERT_EQ(listed.wait_for(7s), std::future_status::ready) << "list_mcp_servers waited behind the sign-in steps";
  EXPECT_TRUE(listed.get());
  // The server is a local and is destroyed before the fixture's application, so the steps are left
  // to finish while it still exists.
  for (auto& step : waiting) EXPECT_EQ(step.wait_for(60s), std::future_status::ready);
}

}  // namespace
}  // namespace zarvo::mcp
