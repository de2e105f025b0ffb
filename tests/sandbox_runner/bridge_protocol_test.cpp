/*
 * Checks the line protocol between a sandboxed script and the host: splitting the output stream
 * into lines, sorting the lines, and writing the answers. A whole line goes to
 * classify_bridge_line, which makes it a call, a skill summary or plain output. A line cut at the
 * size bound goes to answer_cut_bridge_call, which can still refuse the call if its id is
 * readable. Whatever fails the strict reading comes back as output with its bytes unchanged, so
 * nothing a program prints gets lost.
 */
#include <gtest/gtest.h>

#include "sandbox/execute/bridge/bridge_protocol.h"
#include "sandbox/execute/bridge/call_summary.h"

namespace zarvo::sandbox {
namespace {

struct LineCase {
  const char* line;
  const char* kind;  // "call", "skill" or "output"
};

// A call line cut at the bound is answered from its first bytes when they
// name the call; any other cut line stays output (empty answer).
TEST(BridgeProtocol, ACutCallIsAnsweredByItsId) {
  // Leaves each line unfinished, so it is not valid JSON. The lines are far shorter than the
  // bound: the function takes it as given that its input was cut and does not measure it.
  const std::string tail(64, 'z');
  // The id must be the first key of the object or the first element of the array, closed by its
  // quote, free of escapes and not too long; 300 characters are past the bound. Spaces around the
  // tokens do no harm.
  const std::pair<std::string, std::string> cases[] = {
      {"__ZARVO_MCP_CALL__{\"id\":\"mcp_7\",\"runtimeName\":\"A__b\",\"args\":{\"m\":\"" + tail, "mcp_7"},
      {"__ZARVO_MCP_CALL__ { \"id\" : \"mcp_8\", \"args\":\"" + tail, "mcp_8"},
      {"__ZARVO_MCP_CALL__[\"mcp_9\",\"A__b\",\"" + tail, "mcp_9"},
      {"__ZARVO_MCP_CALL__{\"runtimeName\":\"A__b\",\"id\":\"mcp_1\",\"" + tail, ""},  // id not first
      {"__ZARVO_MCP_CALL__{\"id\":\"mcp\\u0031\",\"" + tail, ""},                       // an escape in the id
      {"__ZARVO_MCP_CALL__{\"id\":\"" + std::string(300, 'i') + "\"," + tail, ""},           // an id past its bound
      {"__ZARVO_MCP_CALL__{\"id\":\"" + tail, ""},                                          // the id itself cut
      {"__ZARVO_SKILL_CALL__{\"id\":\"mcp_1\",\"" + tail, ""},
      {"output " + tail, ""},
  };
  for (const auto& [line, id] : cases) {
    auto answer = answer_cut_bridge_call(line);
    if (id.empty()) {
      EXPECT_FALSE(answer) << line;
      continue;
    }
    ASSERT_TRUE(answer) << line;
    EXPECT_EQ(answer->id, id);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->error_message, "MCP bridge call exceeds 1048576 bytes");
  }
}

TEST(BridgeProtocol, ClassifiesLines) {
  // After the marker, at the very start of the line, exactly one JSON value must follow. A numeric
  // id, trailing text, a repeated key or leading spaces each turn the line into output. An unknown
  // key such as "extra" is tolerated in a skill line, a missing "ok" is not.
  const LineCase cases[] = {
      {"__ZARVO_MCP_CALL__{\"id\":\"mcp_1\",\"runtimeName\":\"A__b\",\"args\":{}}\r\n", "call"},
      {"__ZARVO_MCP_CALL__ {\"id\":\"mcp_1\",\"runtimeName\":\"A__b\",\"args\":{}}\n", "call"},
      {"__ZARVO_MCP_CALL__[\"mcp_1\",\"A__b\"]\n", "call"},
      {"__ZARVO_MCP_CALL__{\"id\":1,\"runtimeName\":\"A__b\"}\n", "output"},
      {"__ZARVO_MCP_CALL__{\"id\":\"mcp_1\",\"runtimeName\":\"A__b\"} trailing\n", "output"},
      {"__ZARVO_MCP_CALL__{\"id\":\"a\",\"id\":\"b\",\"runtimeName\":\"A__b\"}\n", "output"},
      {"__ZARVO_MCP_CALL__\n", "output"},
      {"__ZARVO_MCP_CALL__not json\n", "output"},
      {"  __ZARVO_MCP_CALL__{\"id\":\"mcp_1\",\"runtimeName\":\"A__b\"}\n", "output"},
      {"__ZARVO_SKILL_CALL__{\"binding\":\"S.run\",\"ok\":true,\"serverId\":\"skills\",\"toolName\":\"pdf/run\","
       "\"result\":null,\"extra\":1}\n",
       "skill"},
      {"__ZARVO_SKILL_CALL__{\"binding\":\"S.run\",\"serverId\":\"skills\",\"toolName\":\"pdf/run\"}\n", "output"},
      {"plain output\n", "output"},
  };
  for (const auto& c : cases) {
    auto event = classify_bridge_line(c.line);
    std::string kind = std::holds_alternative<McpBridgeCall>(event)          ? "call"
                       : std::holds_alternative<SandboxMcpCallSummary>(event) ? "skill"
                                                                              : "output";
    EXPECT_EQ(kind, c.kind) << c.line;
    if (auto* out = std::get_if<BridgeOutputLine>(&event)) {
      // The output keeps its line feed and leading spaces, so it can be passed on as it was
      // printed.
      EXPECT_EQ(out->bytes, c.line);
    }
  }
  // The line feed is optional. Missing args arrive as null rather than as an empty object, and
  // handle_bridge_call refuses null for a server tool.
  auto without_args = std::get<McpBridgeCall>(classify_bridge_line("__ZARVO_MCP_CALL__{\"id\":\"x\",\"runtimeName\":\"y\"}"));
  EXPECT_TRUE(without_args.args.is_null());
  EXPECT_EQ(without_args.id, "x");
}

TEST(BridgeProtocol, SkillCallLinesLoseTheirUi) {
  auto event = classify_bridge_line(
      "__ZARVO_SKILL_CALL__{\"binding\":\"S.run\",\"ok\":true,\"serverId\":\"s\",\"toolName\":\"t\","
      "\"ui\":{\"resourceUri\":\"ui://forged\",\"serverId\":\"s\",\"title\":\"x\",\"modeLabel\":\"m\","
      "\"serverLabel\":\"l\",\"toolResult\":null}}\n");
  auto* summary = std::get_if<SandboxMcpCallSummary>(&event);
  ASSERT_NE(summary, nullptr);
  // The "ui" object is complete and well formed and is dropped all the same, because the running
  // code writes this line itself and could name any resource in it.
  EXPECT_FALSE(summary->ui);
  // Fields without a value are left out of the text instead of being written as null.
  EXPECT_EQ(json::write_text(*summary), R"({"binding":"S.run","ok":true,"serverId":"s","toolName":"t"})");
}

TEST(BridgeProtocol, AnswersAreWrittenInProtocolOrder) {
  commands::ai::McpCodeModeToolBinding binding;
  binding.binding = "W.f";
  binding.server_id = "srv";
  binding.remote_name = "forecast";
  // Comparing the whole text pins the order of the keys. A null tool input is still written on
  // success, while the failure below, which has no binding, leaves out binding, server and tool.
  EXPECT_EQ(bridge_response_line(bridge_success_response("mcp_1", binding, json::Json{{"a", 1}}, nullptr)),
            "__ZARVO_MCP_RESPONSE__{\"id\":\"mcp_1\",\"binding\":\"W.f\",\"ok\":true,\"result\":{\"a\":1},"
            "\"toolInput\":null,\"serverId\":\"srv\",\"toolName\":\"forecast\"}\n");
  EXPECT_EQ(bridge_response_json(bridge_error_response("mcp_2", nullptr, "MCP binding is not loaded for this execute call")),
            R"({"id":"mcp_2","ok":false,"error":{"message":"MCP binding is not loaded for this execute call"}})");
}

TEST(BridgeLineSplitter, SplitsOnBytesAndCutsLongLines) {
  BridgeLineSplitter splitter;
  std::vector<std::pair<std::string, bool>> lines;
  auto collect = [&](std::string_view line, bool cut) { lines.emplace_back(std::string(line), cut); };
  // The split is on the line feed byte alone, so the invalid byte 0xFF passes through. "b" has no
  // line feed yet and is held for the next feed.
  splitter.feed("a\xff\nb", collect);
  splitter.feed(std::string(kMaxBridgeLineBytes + 10, 'x') + "\nc", collect);
  splitter.finish(collect);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::make_pair(std::string("a\xff\n"), false));
  // The held "b" counts towards the bound: the cut line is "b" and kMaxBridgeLineBytes - 1 of the
  // x's. Of the kMaxBridgeLineBytes + 10 x's, 11 remain, and with the line feed that makes the 12
  // skipped bytes below.
  EXPECT_EQ(lines[1].first.size(), kMaxBridgeLineBytes);
  EXPECT_EQ(lines[1].first.substr(0, 2), "bx");
  EXPECT_TRUE(lines[1].second);
  // "c" never got a line feed; finish() hands it over as a whole line.
  EXPECT_EQ(lines[2], std::make_pair(std::string("c"), false));
  // The rest of the cut line, its line feed included, is skipped and counted.
  EXPECT_EQ(splitter.skipped_bytes(), 12u);
}

}  // namespace
}  // namespace zarvo::sandbox
