/*
 * Checks how the answer to a bridge call is reduced to the summary kept in the run's outcome, and
 * how such a summary is read from JSON. summarize_mcp_bridge_call copies the names and the error
 * and looks for a UI resource in several places of the result. read_mcp_call_summary takes the
 * same fields as an object or as an array.
 */
#include <gtest/gtest.h>

#include "sandbox/execute/bridge/bridge_protocol.h"
#include "sandbox/execute/bridge/call_summary.h"

namespace zarvo::sandbox {
namespace {

// A successful answer whose result is the part under test. With mcp_tool false it counts as coming
// from a skill, which matters for a URI in structuredContent.
McpBridgeResponse answer(json::Json result, bool mcp_tool = true) {
  McpBridgeResponse r;
  r.id = "mcp_1";
  r.binding = "W.f";
  r.server_id = "srv";
  r.tool_name = "forecast";
  r.ok = true;
  r.result = std::move(result);
  r.tool_input = json::Json{{"city", "Oslo"}};
  r.is_mcp_tool = mcp_tool;
  return r;
}

TEST(CallSummary, UnknownBindingGivesNoSummaryAndFailuresKeepTheirError) {
  // Without a binding there is no server or tool to name, so the call leaves no summary at all.
  EXPECT_FALSE(summarize_mcp_bridge_call(bridge_error_response("mcp_1", nullptr, "MCP binding is not loaded for this execute call")));
  commands::ai::McpCodeModeToolBinding b;
  b.binding = "W.f";
  b.server_id = "srv";
  b.remote_name = "forecast";
  auto failed = summarize_mcp_bridge_call(bridge_error_response("mcp_1", &b, "boom"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(json::write_text(*failed), R"({"binding":"W.f","ok":false,"serverId":"srv","toolName":"forecast","error":"boom"})");
}

TEST(CallSummary, FindsTheUiResourceOfAResult) {
  struct Case {
    const char* name;
    json::Json result;
    bool mcp_tool;
    const char* uri;  // nullptr: no UI summary
  };
  const Case cases[] = {
      {"meta ui after blank ui", json::Json{{"ui", {{"resourceUri", "  "}}}, {"_meta", {{"ui", {{"resourceUri", " ui://a/b "}}}}}}, true, "ui://a/b"},
      {"structured ui scheme in capitals", json::Json{{"structuredContent", {{"resourceUri", "UI://x"}}}}, true, "UI://x"},
      {"structured https", json::Json{{"structuredContent", {{"resourceUri", "https://x"}}}}, true, nullptr},
      {"structured uidata scheme", json::Json{{"structuredContent", {{"resourceUri", "uidata:x"}}}}, true, nullptr},
      {"structured from a skill", json::Json{{"structuredContent", {{"resourceUri", "ui://x"}}}}, false, nullptr},
      {"snake case fallback", json::Json{{"structuredContent", {{"resourceUri", 3}}}, {"structured_content", {{"resourceUri", "ui://s"}}}}, true, "ui://s"},
      {"output template any scheme", json::Json{{"_meta", {{"openai/outputTemplate", "https://t"}}}}, true, "https://t"},
      {"not an object", json::Json("text"), true, nullptr},
  };
  for (const auto& c : cases) {
    auto summary = summarize_mcp_bridge_call(answer(c.result, c.mcp_tool));
    ASSERT_TRUE(summary) << c.name;
    if (!c.uri) {
      EXPECT_FALSE(summary->ui) << c.name;
      continue;
    }
    ASSERT_TRUE(summary->ui) << c.name;
    EXPECT_EQ(summary->ui->resource_uri, c.uri) << c.name;
    EXPECT_EQ(summary->ui->title, "Embedded UI") << c.name;
    EXPECT_EQ(summary->ui->mode_label, "preview") << c.name;
    EXPECT_EQ(summary->ui->server_label, "srv") << c.name;
    // The UI gets the whole result, not just the part that held the URI.
    EXPECT_EQ(summary->ui->tool_result, c.result) << c.name;
  }
  // A title in structuredContent, trimmed, replaces the default "Embedded UI".
  auto titled = summarize_mcp_bridge_call(answer(json::Json{{"resourceUri", "ui://r"}, {"structuredContent", {{"title", "  Map  "}}}}));
  EXPECT_EQ(titled->ui->title, "Map");
}

TEST(CallSummary, ReaderRules) {
  EXPECT_EQ(read_mcp_call_summary(R"({"binding":"a","serverId":"s","toolName":"t"})").error(), "missing field `ok`");
  // A null result reads the same as an absent one.
  auto nulls = read_mcp_call_summary(R"({"binding":"a","ok":true,"serverId":"s","toolName":"t","result":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->result);
  // The array form goes by position: three elements lack the tool name, while eight with nulls for
  // the optional fields are accepted.
  EXPECT_FALSE(read_mcp_call_summary(R"(["a",true,"s"])"));
  EXPECT_TRUE(read_mcp_call_summary(R"(["a",true,"s","t",null,null,null,null])"));
}

}  // namespace
}  // namespace zarvo::sandbox
