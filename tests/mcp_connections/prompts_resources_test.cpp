// Prompts and resources against a scripted peer: paging, failures, lookups,
// the resource cache and the time-out settings.
#include <gtest/gtest.h>

#include <functional>

#include "mcp/mcp_prompts_resources.h"
#include "support/temp_dir.h"

namespace zarvo::mcp {
namespace {

using json::Json;

// A session whose peer answers each request at once: a result, or an error
// when the answer holds "error".
using Script = std::function<Json(const std::string& method, const Json& params)>;

// Builds a client whose send function plays the peer. The function needs the session to deliver
// replies, but the session owns the function, so it holds only a weak pointer; a shared one would
// keep both alive forever.
std::shared_ptr<McpClientService> scripted_service(Script script, std::vector<Json>* seen) {
  auto holder = std::make_shared<std::weak_ptr<JsonRpcSession>>();
  auto session = std::make_shared<JsonRpcSession>([holder, script, seen](const std::string& text) -> std::expected<void, std::string> {
    auto message = *json::parse(text);
    // Notifications carry no id and get no reply. They are not recorded either, so indexes into
    // `seen` count requests only.
    if (!message.contains("id")) return {};
    if (seen) seen->push_back(message);
    Json answer = script(message["method"].get<std::string>(), message.contains("params") ? message["params"] : Json(nullptr));
    Json reply{{"jsonrpc", "2.0"}, {"id", message["id"]}};
    if (answer.is_object() && answer.contains("error")) reply["error"] = answer["error"];
    else reply["result"] = answer;
    // The reply is delivered inside the send call, on the same thread, before send returns.
    if (auto s = holder->lock()) s->receive(json::dump(reply));
    return {};
  });
  *holder = session;
  return std::make_shared<McpClientService>(nullptr, session);
}

Json rpc_error(int code, const char* message) { return Json{{"error", {{"code", code}, {"message", message}}}}; }

// A connections table with the single server "s". The script's session keeps a pointer to `seen`,
// so a Table must not be moved or copied while in use.
struct Table {
  explicit Table(Script script, bool connected = true) {
    auto& entry = table.connections["s"];
    entry.server_record.id = "s";
    // Sets only the flag in the record; the client service exists either way, which lets tests
    // separate the two conditions.
    entry.server_record.connected = connected;
    entry.client_service = scripted_service(std::move(script), &seen);
  }
  McpConnections table;
  std::vector<Json> seen;
};

TEST(Prompts, AllPagesInOrderOrTheFailure) {
  // Three linked pages: no cursor gives prompt "p" and next "1", cursor "1" gives "p1" and next
  // "2", and cursor "2" gives "p2" with no next, which ends the listing.
  auto pages = [](bool fail_third) {
    return [fail_third](const std::string& method, const Json& params) -> Json {
      const std::string cursor = params.is_object() && params.contains("cursor") ? params["cursor"].get<std::string>() : "";
      if (cursor == "2" && fail_third) return rpc_error(-32000, "boom");
      Json prompt{{"name", "p" + cursor}, {"arguments", Json::array({{{"name", "a"}, {"required", true}, {"extra", 1}}})}, {"unknown", 1}};
      Json page{{"prompts", Json::array({prompt})}};
      if (cursor != "2") page["nextCursor"] = cursor.empty() ? "1" : "2";
      return page;
    };
  };
  Table ok(pages(false));
  auto listed = list_server_prompts(ok.table, "s");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 3u);
  // The keys "extra" and "unknown" sent by the peer are dropped, and the missing description isn't
  // added.
  EXPECT_EQ((*listed)[0], (Json{{"name", "p"}, {"arguments", Json::array({{{"name", "a"}, {"required", true}}})}}));
  EXPECT_EQ((*listed)[2]["name"], "p2");
  EXPECT_EQ(ok.seen[1]["params"]["cursor"], "1");

  Table failing(pages(true));
  // Two pages had already arrived, but a failure on the third makes the whole listing an error and
  // not a partial list.
  EXPECT_EQ(list_server_prompts(failing.table, "s").error(), "Failed to list prompts: Mcp error: -32000: boom");
}

TEST(Prompts, GetPassesArgumentsAndLookupsFailByEntry) {
  Table t([](const std::string&, const Json& params) {
    return Json{{"description", "d"}, {"messages", Json::array({{{"role", "user"}, {"content", {{"type", "text"}, {"text", params.dump()}}}}})}};
  }, /*connected=*/false);
  auto got = get_mcp_prompt(t.table, "s", "greet", Json{{"n", 2}});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(t.seen[0]["params"], (Json{{"name", "greet"}, {"arguments", {{"n", 2}}}}));
  (void)get_mcp_prompt(t.table, "s", "greet", nullptr);
  // Null arguments leave the key out of the request.
  EXPECT_FALSE(t.seen[1]["params"].contains("arguments"));
  // Not connected: the listing refuses, a single request is still sent.
  EXPECT_EQ(list_server_prompts(t.table, "s").error(), "Server s is not connected");
  EXPECT_EQ(list_server_prompts(t.table, "x").error(), "Server x not found");
  EXPECT_EQ(get_mcp_prompt(t.table, "x", "n", nullptr).error(), "Server x not found");
  // Now the reverse: flagged as connected but without a service. The listing checks the flag and
  // then the service, while single requests look only at the service and report its absence as
  // "not connected".
  t.table.connections["s"].server_record.connected = true;
  t.table.connections["s"].client_service.reset();
  EXPECT_EQ(list_server_prompts(t.table, "s").error(), "Server s client service not available");
  EXPECT_EQ(get_mcp_prompt(t.table, "s", "n", nullptr).error(), "Server s is not connected");
  EXPECT_EQ(read_mcp_resource(t.table, "s", "u").error(), "Server s is not connected");
}

TEST(Resources, ListingFillsTheCacheReadAndSubscribe) {
  Table t([](const std::string& method, const Json& params) -> Json {
    if (method == "resources/list")
      return Json{{"resources", Json::array({{{"uri", "u"}, {"name", "first"}}, {{"uri", "u"}, {"name", "second"}, {"size", 3}}})}};
    if (method == "resources/read")
      return Json{{"contents", Json::array({{{"uri", params["uri"]}, {"blob", "AAE="}, {"mimeType", "image/png"}}})}, {"other", 1}};
    if (method == "resources/subscribe") return rpc_error(-32601, "Method not found");
    return Json::object();
  });
  auto listed = list_mcp_resources(t.table, "s");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->size(), 2u);  // duplicates stay in the answer
  // The cache is keyed by uri, so the two entries for "u" become one and the later one stays.
  EXPECT_EQ(t.table.connections["s"].resource_cache.size(), 1u);
  EXPECT_EQ(t.table.connections["s"].resource_cache["u"]["name"], "second");
  auto contents = read_mcp_resource(t.table, "s", "file:///x");
  ASSERT_TRUE(contents);
  // Only the contents array is returned; the "other" key beside it is dropped.
  EXPECT_EQ(*contents, Json::array({{{"uri", "file:///x"}, {"blob", "AAE="}, {"mimeType", "image/png"}}}));
  EXPECT_EQ(subscribe_mcp_resource(t.table, "s", "u", true).error(), "Failed to subscribe to resource: Mcp error: -32601: Method not found");
  // False as the last argument unsubscribes. The request is sent even though this uri was not
  // subscribed before.
  EXPECT_TRUE(subscribe_mcp_resource(t.table, "s", "never", false));
  EXPECT_EQ(t.seen.back()["method"], "resources/unsubscribe");
}

TEST(McpTimeouts, ReadFromTheEnvironment) {
  // Digits with an optional plus sign are accepted, and zero is a real value. Spaces, a minus
  // sign, fractions, units, an empty string or a number too large to hold give the default of 10
  // seconds.
  const std::pair<const char*, long> cases[] = {{"+30", 30}, {"30", 30}, {"0", 0}, {"30 ", 10}, {" 30", 10},
                                                 {"-1", 10}, {"", 10}, {"+", 10}, {"1.5", 10}, {"10s", 10},
                                                 {"99999999999999999999999", 10}};
  for (const auto& [value, seconds] : cases) {
    testing::ScopedEnv env("ZARVO_MCP_PROMPTS_TIMEOUT_SECS", value);
    EXPECT_EQ(mcp_timeout_from_env("ZARVO_MCP_PROMPTS_TIMEOUT_SECS").count(), seconds) << "'" << value << "'";
  }
  ::unsetenv("ZARVO_MCP_PROMPTS_TIMEOUT_SECS");
  // An unset variable gives the same default as an unreadable one.
  EXPECT_EQ(mcp_timeout_from_env("ZARVO_MCP_PROMPTS_TIMEOUT_SECS").count(), 10);
}

}  // namespace
}  // namespace zarvo::mcp
