#include "dev_logger/dev_log_writers.h"

#include <gtest/gtest.h>

#include "dev_log_test_support.h"
#include "json/json.h"

namespace zarvo::dev_logger {
namespace {

using json::Json;

std::string meta(const DevLogEntry& e) { return json::dump(e.metadata); }

TEST(ProviderWriters, RequestRedactsItsBodyAndReturnsItsId) {
  ScopedDevLog log;
  std::string user(250, 'u');
  std::string id = dev_log_provider_request("openai", "gpt-x", 3, 2, {"a", "b"}, user, "conv", "msg",
                                            R"({"headers":{"Authorization":"Bearer abc+/="},"model":"gpt-x"})");
  auto e = log.last();
  EXPECT_EQ(e.id, id);
  EXPECT_EQ(e.title, "[REQUEST] openai gpt-x");
  EXPECT_EQ(e.level, DevLogLevel::Info);
  EXPECT_EQ(e.category, DevLogCategory::Provider);
  EXPECT_EQ(e.conversation_id, "conv");
  EXPECT_EQ(e.message_id, "msg");
  EXPECT_EQ(e.payload, R"({"headers":{Authorization: [REDACTED]},"model":"gpt-x"})");
  EXPECT_EQ(meta(e), R"({"event_type":"request","message_count":3,"model":"gpt-x","provider":"openai",)"
                     R"("tool_names":["a","b"],"tools_count":2,"user_message_preview":")" +
                         std::string(197, 'u') + R"(..."})");

  dev_log_provider_request("openai", "gpt-x", 1, 0, {}, "hi");
  EXPECT_FALSE(log.last().payload);
  EXPECT_FALSE(log.last().conversation_id);
}

TEST(ProviderWriters, ResponseTitleListsCalledTools) {
  ScopedDevLog log;
  dev_log_provider_response("p1", "anthropic", "claude", "tool_use", 100, 20, {"search", "say \"hi\""}, "answer", 1500,
                            120, 7, std::nullopt, std::nullopt, "raw");
  auto e = log.last();
  EXPECT_EQ(e.title, R"([RESPONSE] anthropic claude | tool_use | 100 -> 20 | Tools: ["search", "say \"hi\""])");
  EXPECT_EQ(e.parent_id, "p1");
  EXPECT_EQ(e.duration_ms, 1500u);
  EXPECT_EQ(e.payload, "raw");
  EXPECT_EQ(meta(e), R"({"chunk_count":7,"event_type":"response","finish_reason":"tool_use","model":"claude",)"
                     R"("provider":"anthropic","response_preview":"answer","time_to_first_token_ms":120,)"
                     R"("tokens_input":100,"tokens_output":20,"tool_calls":["search","say \"hi\""]})");

  dev_log_provider_response("p1", "openai", "m", "stop", 1, 2, {}, "x", 10);
  EXPECT_EQ(log.last().title, "[RESPONSE] openai m | stop | 1 -> 2");
  EXPECT_EQ(log.last().metadata["tool_calls"], Json::array());
}

// A payload the log's intake writes ends as the one handed over written:
// the same entry, cut at the same byte, and in the order pushed.
TEST(ProviderWriters, AResponsePayloadWrittenByTheLogIsThePayloadHandedOver) {
  ScopedDevLog log;
  const std::string payloads[] = {"raw", "", std::string(DEV_LOG_MAX_PAYLOAD_BYTES, 'p'),
                                  std::string(DEV_LOG_MAX_PAYLOAD_BYTES - 1, 'p') + "\u00e9 and more"};
  for (const auto& payload : payloads) {
    dev_log_provider_response("p1", "openai", "m", "stop", 1, 2, {"t"}, "answer", 10, std::nullopt, std::nullopt,
                              "conv", std::nullopt, std::optional<std::string_view>(payload));
    dev_log_provider_response("p1", "openai", "m", "stop", 1, 2, {"t"}, "answer", 10, std::nullopt, std::nullopt,
                              "conv", std::nullopt, [payload] { return payload; });
    auto all = log.entries();
    ASSERT_GE(all.size(), 2u);
    const auto& handed = *all[all.size() - 2];
    const auto& made = *all.back();
    EXPECT_EQ(made.payload, handed.payload) << payload.size();
    EXPECT_LE(made.payload->size(), DEV_LOG_MAX_PAYLOAD_BYTES + 40) << payload.size();
    EXPECT_EQ(made.title, handed.title);
    EXPECT_EQ(meta(made), meta(handed));
    EXPECT_EQ(made.conversation_id, "conv");
    EXPECT_NE(made.id, handed.id);
  }
}

TEST(ProviderWriters, StreamCompleteTitleParts) {
  ScopedDevLog log;
  struct Case {
    std::optional<std::uint64_t> ttft;
    std::uint64_t duration;
    std::optional<std::uint64_t> output;
    std::string title;
  };
  std::vector<Case> cases = {
      {350, 2000, 100, "[STREAM] xai grok complete | 12 chunks | 2000ms | TTFT=350ms | 50.0 tok/s"},
      {std::nullopt, 0, 100, "[STREAM] xai grok complete | 12 chunks | 0ms"},
      {std::nullopt, 1000, std::nullopt, "[STREAM] xai grok complete | 12 chunks | 1000ms"},
      {std::nullopt, 3000, 0, "[STREAM] xai grok complete | 12 chunks | 3000ms | 0.0 tok/s"},
      {5, 3, 1, "[STREAM] xai grok complete | 12 chunks | 3ms | TTFT=5ms | 333.3 tok/s"},
  };
  for (const auto& c : cases) {
    dev_log_stream_complete("parent", "xai", "grok", c.ttft, 12, c.duration, std::nullopt, c.output);
    EXPECT_EQ(log.last().title, c.title);
  }
  dev_log_stream_complete("parent", "xai", "grok", 350, 12, 2000, "stop", 100, "text");
  auto e = log.last();
  EXPECT_EQ(e.parent_id, "parent");
  EXPECT_EQ(e.payload, "text");
  EXPECT_EQ(meta(e), R"({"chunk_count":12,"event_type":"response","finish_reason":"stop","model":"grok",)"
                     R"("provider":"xai","time_to_first_token_ms":350,"tokens_output":100})");
}

TEST(ProviderWriters, StreamErrorCutsTheErrorInItsTitleOnly) {
  ScopedDevLog log;
  std::string error(150, 'x');
  dev_log_stream_error(std::nullopt, "groq", "llama", error, 4, 900);
  auto e = log.last();
  EXPECT_EQ(e.level, DevLogLevel::Error);
  EXPECT_EQ(e.title, "[STREAM] groq llama error after 4 chunks (900ms): " + std::string(97, 'x') + "...");
  EXPECT_FALSE(e.parent_id);
  EXPECT_EQ(e.duration_ms, 900u);
  EXPECT_EQ(e.metadata["error"], error);
  EXPECT_EQ(e.metadata["event_type"], "error");
}

TEST(ProviderWriters, CacheMetrics) {
  ScopedDevLog log;
  dev_log_cache_metrics("openai", "gpt", 1000, 250, 40, std::nullopt, "c", "m");
  auto e = log.last();
  EXPECT_EQ(e.title, "[CACHE] openai gpt | in=1000 cached=250 (25.00%)");
  EXPECT_EQ(meta(e), R"({"cache_hit_rate":0.25,"metric_type":"prompt_cache","model":"gpt","provider":"openai",)"
                     R"("tokens_cached":250,"tokens_input":1000,"tokens_output":40,"tokens_reasoning":null})");
  EXPECT_EQ(e.conversation_id, "c");

  dev_log_cache_metrics("openai", "gpt", 0, 10);
  EXPECT_EQ(log.last().title, "[CACHE] openai gpt | in=0 cached=10 (0.00%)");
  EXPECT_EQ(log.last().metadata["cache_hit_rate"], 0.0);
  EXPECT_TRUE(log.last().metadata["tokens_output"].is_null());

  dev_log_cache_metrics("openai", "gpt", 100, 150);
  EXPECT_EQ(log.last().title, "[CACHE] openai gpt | in=100 cached=150 (150.00%)");

  Json extra = {{"cache_eligible", false}, {"provider", "override"}};
  dev_log_cache_metrics("openai", "gpt", 10, 5, std::nullopt, 3, std::nullopt, std::nullopt, &extra);
  EXPECT_EQ(log.last().metadata["cache_eligible"], false);
  EXPECT_EQ(log.last().metadata["provider"], "override");
  EXPECT_EQ(log.last().metadata["tokens_reasoning"], 3);
  Json not_object = Json::array({1});
  dev_log_cache_metrics("openai", "gpt", 10, 5, std::nullopt, std::nullopt, std::nullopt, std::nullopt, &not_object);
  EXPECT_EQ(log.last().metadata.size(), 8u);
}

TEST(McpWriters, ConnectingMasksEnvironmentCommandAndArguments) {
  ScopedDevLog log;
  std::string id = dev_log_mcp_connecting(
      "srv1", "Files", "stdio", "npx",
      {"-y", "@acme/server", "--api-key", "abc123", "--auth=Basic xyz", "sk-abcdefghijklmnopqrstuvwxyz"},
      std::map<std::string, std::string>{{"GITHUB_TOKEN", "ghp"}, {"DB_PASSWORD", "pw"}, {"PATH", "/usr/bin"}});
  auto e = log.last();
  EXPECT_EQ(e.id, id);
  EXPECT_EQ(e.title, "[MCP] Connecting Files");
  EXPECT_EQ(e.category, DevLogCategory::Mcp);
  EXPECT_EQ(meta(e),
            R"({"args":["-y","@acme/server","--api-key","[REDACTED]","--auth=[REDACTED]","sk-...wxyz"],)"
            R"("command":"npx","env_vars":{"DB_PASSWORD":"[REDACTED]","GITHUB_TOKEN":"[REDACTED]","PATH":"/usr/bin"},)"
            R"("event_type":"connecting","server_id":"srv1","server_name":"Files","transport":"stdio"})");

  dev_log_mcp_connecting("srv2", "Web", "http", std::nullopt, {});
  EXPECT_EQ(meta(log.last()),
            R"({"args":[],"event_type":"connecting","server_id":"srv2","server_name":"Web","transport":"http"})");
}

TEST(McpWriters, ConnectedSummarisesTools) {
  ScopedDevLog log;
  struct Case {
    std::vector<std::string> tools;
    std::string title;
  };
  std::vector<Case> cases = {
      {{}, "[MCP] Files connected | Tools: "},
      {{"a", "b", "c"}, "[MCP] Files connected | Tools: a, b, c"},
      {{"a", "b", "c", "d"}, "[MCP] Files connected | Tools: a, b, c, ... (+1)"},
      {{"a", "b", "c", "d", "e"}, "[MCP] Files connected | Tools: a, b, c, ... (+2)"},
  };
  for (const auto& c : cases) {
    dev_log_mcp_connected("parent", "srv1", "Files", c.tools);
    EXPECT_EQ(log.last().title, c.title);
  }
  dev_log_mcp_connected("parent", "srv1", "Files", {"a"}, Json{{"tools", Json::object()}}, 4242);
  auto e = log.last();
  EXPECT_EQ(e.parent_id, "parent");
  EXPECT_EQ(meta(e), R"({"capabilities":{"tools":{}},"event_type":"connected","pid":4242,"server_id":"srv1",)"
                     R"("server_name":"Files","tools_discovered":["a"]})");
}

TEST(McpWriters, DisconnectedEventAndError) {
  ScopedDevLog log;
  dev_log_mcp_disconnected("srv1", "pipe closed");
  EXPECT_EQ(log.last().title, "[MCP] srv1 disconnected | pipe closed");
  EXPECT_EQ(log.last().level, DevLogLevel::Error);
  EXPECT_EQ(meta(log.last()), R"({"error":"pipe closed","event_type":"disconnected","server_id":"srv1"})");
  dev_log_mcp_disconnected("srv1");
  EXPECT_EQ(log.last().title, "[MCP] srv1 disconnected");
  EXPECT_EQ(log.last().level, DevLogLevel::Info);
  EXPECT_EQ(meta(log.last()), R"({"error":null,"event_type":"disconnected","server_id":"srv1"})");

  dev_log_mcp_event("srv1", mcp::McpEventType::ToolCallStart, "calling");
  EXPECT_EQ(log.last().title, "[MCP] srv1 | ToolCallStart | calling");
  EXPECT_EQ(log.last().level, DevLogLevel::Debug);
  EXPECT_EQ(meta(log.last()), R"({"event_type":"ToolCallStart","server_id":"srv1"})");
  dev_log_mcp_event("srv1", mcp::McpEventType::ServerLog);
  EXPECT_EQ(log.last().title, "[MCP] srv1 | ServerLog | MCP event");

  struct Cut {
    std::string error;
    std::string shown;
  };
  std::vector<Cut> cuts = {
      {std::string(100, 'e'), std::string(100, 'e')},
      {std::string(101, 'e'), std::string(97, 'e') + "..."},
      {std::string(96, 'e') + "\xe2\x82\xac" + "tail", std::string(96, 'e') + "..."},  // € would end at byte 99
  };
  for (const auto& c : cuts) {
    dev_log_mcp_error("srv1", c.error);
    EXPECT_EQ(log.last().title, "[MCP] srv1 | " + c.shown);
    EXPECT_EQ(log.last().metadata["error"], c.error);
    EXPECT_EQ(log.last().level, DevLogLevel::Error);
  }
}

TEST(McpWriters, ToolCallAndResult) {
  ScopedDevLog log;
  Json args = {{"path", std::string(100, 'p')}};
  dev_log_mcp_tool_call("srv1", "read", "call-1", &args);
  std::string compact = json::dump(args);
  EXPECT_EQ(log.last().title, "[MCP] srv1.read call | " + compact.substr(0, 77) + "...");
  EXPECT_EQ(meta(log.last()),
            R"({"call_id":"call-1","event_type":"tool_call_start","server_id":"srv1","tool_name":"read"})");
  dev_log_mcp_tool_call("srv1", "read", "call-2");
  EXPECT_EQ(log.last().title, "[MCP] srv1.read call | ");

  struct Case {
    bool success;
    std::optional<std::string_view> error;
    std::string title;
    DevLogLevel level;
    std::string metadata;
  };
  std::vector<Case> cases = {
      {true, std::nullopt, "[MCP] srv1.read complete", DevLogLevel::Info,
       R"({"call_id":"c","error":null,"event_type":"tool_call_complete","server_id":"srv1","success":true,"tool_name":"read"})"},
      {false, "boom", "[MCP] srv1.read failed | boom", DevLogLevel::Error,
       R"({"call_id":"c","error":"boom","event_type":"tool_call_error","server_id":"srv1","success":false,"tool_name":"read"})"},
      {true, "odd", "[MCP] srv1.read failed | odd", DevLogLevel::Info,
       R"({"call_id":"c","error":"odd","event_type":"tool_call_complete","server_id":"srv1","success":true,"tool_name":"read"})"},
      {false, std::nullopt, "[MCP] srv1.read complete", DevLogLevel::Error,
       R"({"call_id":"c","error":null,"event_type":"tool_call_error","server_id":"srv1","success":false,"tool_name":"read"})"},
  };
  for (const auto& c : cases) {
    dev_log_mcp_tool_result("srv1", "read", "c", c.success, c.error);
    EXPECT_EQ(log.last().title, c.title);
    EXPECT_EQ(log.last().level, c.level) << c.title;
    EXPECT_EQ(meta(log.last()), c.metadata);
  }
}

TEST(SystemWriter, LevelFollowsTheTypeAndMetadataIsKept) {
  ScopedDevLog log;
  std::vector<std::pair<SystemEventType, DevLogLevel>> levels = {
      {SystemEventType::Cancellation, DevLogLevel::Warn}, {SystemEventType::CancellationConfirmed, DevLogLevel::Warn},
      {SystemEventType::Error, DevLogLevel::Error},       {SystemEventType::AppStart, DevLogLevel::Info},
      {SystemEventType::ModelChange, DevLogLevel::Info},  {SystemEventType::WindowBlur, DevLogLevel::Info},
  };
  for (auto [type, level] : levels) {
    dev_log_system_event(type, "title");
    EXPECT_EQ(log.last().level, level);
    EXPECT_EQ(meta(log.last()), R"({"event_type":")" + std::string(json::enum_name(type)) + R"("})");
    EXPECT_EQ(log.last().category, DevLogCategory::System);
  }
  SystemEventMetadata m;
  m.event_type = SystemEventType::ConfigChange;
  m.config_key = "theme";
  m.tokens_charged = 5;
  m.provider_acknowledged = false;
  dev_log_system_event(SystemEventType::Error, "Theme changed", m);
  EXPECT_EQ(log.last().title, "Theme changed");
  EXPECT_EQ(log.last().level, DevLogLevel::Error);
  EXPECT_EQ(meta(log.last()),
            R"({"config_key":"theme","event_type":"config_change","provider_acknowledged":false,"tokens_charged":5})");
}

TEST(Writers, ReturnIdsAlsoWithoutARunningLog) {
  install_dev_logger(nullptr);
  EXPECT_EQ(dev_log_provider_request("p", "m", 0, 0, {}, "").size(), 36u);
  EXPECT_EQ(dev_log_mcp_connecting("s", "n", "stdio", std::nullopt, {}).size(), 36u);
}

}  // namespace
}  // namespace zarvo::dev_logger
