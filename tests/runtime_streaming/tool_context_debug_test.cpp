/*
 * Feeds JSON snapshots to build_tool_context_debug and checks the record it returns, as dumped
 * text and member by member. A crowded snapshot with blank and missing fields pins the counting,
 * trimming and hiding rules. An empty object pins the shape that is left when there is nothing to
 * summarise.
 */
#include "runtime/streaming/tool_context_debug.h"

#include <gtest/gtest.h>

namespace zarvo::runtime::streaming {
namespace {

using json::Json;

TEST(ToolContextDebug, SummarisesWithoutLeakingSecrets) {
  const Json snapshot = {
      {"model", "m-1"},
      {"apiKey", "sk-live-123"},
      {"openaiApiKey", "   "},
      {"system", "  "},
      {"settings", {{"temperature", 0.5}, {"customHeaders", {{{"key", "X-Token"}, {"value", "secret-token-9"}}}}}},
      {"tools",
       {{{"function", {{"name", " read "}}}, {"serverId", "zarvo"}, {"trusted", true}},
        {{"function", {{"name", "read"}}}, {"serverId", "  "}},
        {{"function", {{"name", "fetch"}}}, {"serverId", " web "}}}},
      {"subagentTargets", {{{"assistantId", "a1"}, {"assistantName", "Ann"}}, {{"assistantId", "a2"}}}},
      {"subagents", {{{"assistantId", "b1"}}, {{"assistantId", "b2"}}, {{"assistantId", "b3"}}}},
  };
  const auto record = build_tool_context_debug(snapshot);
  const auto text = json::dump(record);
  // Searching the whole dump catches a secret wherever it lands, not just under the member it came
  // from.
  EXPECT_EQ(text.find("secret-token-9"), std::string::npos) << text;
  EXPECT_EQ(text.find("sk-live-123"), std::string::npos) << text;
  EXPECT_EQ(record["settings"]["customHeaders"][0]["key"], "X-Token");
  EXPECT_EQ(record["settings"]["temperature"], 0.5);
  EXPECT_TRUE(record["settings"]["topP"].is_null());
  EXPECT_EQ(record["credentials"]["hasApiKey"], true);
  // A key of three spaces counts as absent.
  EXPECT_EQ(record["credentials"]["hasOpenAIApiKey"], false);
  // The length is that of the raw text, but presence is judged after trimming, so two spaces give
  // 2 and false.
  EXPECT_EQ(record["system"], (Json{{"length", 2}, {"present", false}}));

  EXPECT_EQ(record["tools"], record["directTools"]);
  // Names are trimmed and sorted, and duplicates stay: " read " and "read" give two entries.
  EXPECT_EQ(record["tools"]["names"], (Json{"fetch", "read", "read"}));
  EXPECT_EQ(record["tools"]["byServerId"], (Json{{"unknown", 1}, {"web", 1}, {"zarvo", 1}}));
  // Server "zarvo" counts as built_in, "web" as mcp, and a blank id as unknown.
  EXPECT_EQ(record["tools"]["bySource"], (Json{{"built_in", 1}, {"mcp", 1}, {"unknown", 1}}));
  // A tool without a trusted member counts as untrusted: three tools, one marked, leaves 2.
  EXPECT_EQ(record["tools"]["untrustedCount"], 2);

  EXPECT_EQ(record["subagents"]["count"], 3);
  // Names join targets and subagents, five in total, while count covers the three subagents. "a2"
  // has no assistantName, so its id is used.
  EXPECT_EQ(record["subagents"]["names"], (Json{"Ann", "a2", "b1", "b2", "b3"}));
  EXPECT_EQ(record["mcpCodeMode"]["enabled"], false);
  EXPECT_EQ(record["sandbox"], (Json{{"present", false}}));
  EXPECT_EQ(record["promptAssembly"], (Json{{"present", false}}));
}

TEST(ToolContextDebug, AnEmptySnapshotStillCarriesTheSummaryMembers) {
  const auto record = build_tool_context_debug(Json::object());
  EXPECT_EQ(json::dump(record["directTools"]),
            R"({"byServerId":{},"bySource":{},"count":0,"names":[],"trustedCount":0,"untrustedCount":0})");
  EXPECT_EQ(record["mcpCodeMode"]["toolCount"], 0);
  EXPECT_EQ(record["mcpCodeMode"]["serverCount"], 0);
  EXPECT_TRUE(record["settings"].is_null());
}

}  // namespace
}  // namespace zarvo::runtime::streaming
