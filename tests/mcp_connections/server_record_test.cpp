#include <gtest/gtest.h>

#include "mcp/mcp_server.h"

namespace zarvo::mcp {
namespace {

json::Json parse(const char* text) { return *json::parse(text); }

TEST(ServerRecord, ReadsMapAndArrayFormsAndWritesFieldOrder) {
  auto record = mcp_server_from_json(parse(
      R"({"id":"a","name":"A","type":"stdio","command":"node","args":["x"],"env":[{"key":"K","value":"v"}],
          "connected":true,"enabled":false,"version":"1","scriptPath":"ignored","use_oauth":null})"));
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->command, "node");
  EXPECT_FALSE(record->script_path);  // camel case is not a key of the record
  EXPECT_FALSE(record->use_oauth);
  ASSERT_TRUE(record->env);
  EXPECT_EQ((*record->env)[0].value, "v");
  const auto text = mcp_server_to_json_text(*record);
  EXPECT_TRUE(text.starts_with(R"({"id":"a","name":"A","url":null,"type":"stdio","command":"node","script_path":null,"cwd":null,"args":["x"],"env":[{"key":"K","value":"v"}],"headers":null,)")) << text;
  EXPECT_NE(text.find(R"("connected":true,"enabled":false,"error":null)"), std::string::npos);

  auto back = mcp_server_from_json(*json::parse(text));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(mcp_server_to_json_text(*back), text);

  auto array = mcp_server_from_json(parse(R"(["b","B",null,"sse"])"));
  EXPECT_FALSE(array);  // required fields further on are missing
}

TEST(ServerRecord, ReadFailuresNameTheFault) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(5)", "invalid type: integer `5`, expected struct MCPServer"},
      {R"({"id":"a","name":"A","type":"stdio","connected":true,"enabled":true})", "missing field `version`"},
      {R"({"id":1})", "invalid type: integer `1`, expected a string"},
      {R"({"id":"a","name":"A","type":"stdio","connected":null,"enabled":true,"version":""})",
       "invalid type: null, expected a boolean"},
      {R"({"args":"x"})", "invalid type: string \"x\", expected a sequence"},
      {R"({"env":[{"key":"K"}]})", "missing field `value`"},
  };
  for (const auto& [text, error] : cases) {
    auto record = mcp_server_from_json(parse(text));
    ASSERT_FALSE(record) << text;
    EXPECT_EQ(record.error(), error) << text;
  }
}

TEST(ServerRecord, Validation) {
  struct Case {
    const char* type;
    std::optional<std::string> command;
    std::optional<std::string> url;
    bool valid;
  };
  const Case cases[] = {
      {"stdio", "node", std::nullopt, true},
      {"stdio", std::nullopt, std::nullopt, false},
      {"stdio", "", std::nullopt, false},
      {"streamable-http", std::nullopt, "https://mcp.example/x", true},
      {"sse", std::nullopt, "http://127.0.0.1:3000/sse", true},
      {"streamable-http", std::nullopt, std::nullopt, false},
      {"http", std::nullopt, "https://mcp.example", false},
      {"STDIO", "node", std::nullopt, false},
      // A stdio record's URL (used for sign-in) is checked too.
      {"stdio", "node", "file:///etc/passwd", false},
      {"stdio", "node", "https://", false},
      {"stdio", "node", "https://auth.example/mcp", true},
  };
  for (const auto& c : cases) {
    MCPServer server;
    server.type = c.type;
    server.command = c.command;
    server.url = c.url;
    EXPECT_EQ(validate_mcp_server(server).has_value(), c.valid) << c.type << " " << c.url.value_or("-");
  }
}

}  // namespace
}  // namespace zarvo::mcp
