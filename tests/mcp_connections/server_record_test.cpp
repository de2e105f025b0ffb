/*
 * Checks how an MCP server record is read from JSON, written back as text and judged valid. The
 * reading tests pass small JSON literals through parse into mcp_server_from_json and compare the
 * record's fields or the error text, and the written text is read again to see that it survives.
 * The validation test skips JSON: it builds records in memory and compares what
 * validate_mcp_server says with the expected text.
 */
#include <gtest/gtest.h>

#include "mcp/mcp_server.h"

namespace zarvo::mcp {
namespace {

// Dereferences the parse result without looking at it, so the text must be well-formed JSON; a bad
// record has to fail later, in mcp_server_from_json.
json::Json parse(const char* text) { return *json::parse(text); }

TEST(ServerRecord, ReadsMapAndArrayFormsAndWritesFieldOrder) {
  // Leaves out url, cwd and headers and gives use_oauth as null, so one record covers a present
  // value, a missing key and an explicit null. scriptPath shows that an unknown key is passed
  // over.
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
  // Pins the order of the written fields, and that an absent optional is written as null, not
  // dropped: url was never given and still stands between name and type.
  EXPECT_TRUE(text.starts_with(R"({"id":"a","name":"A","url":null,"type":"stdio","command":"node","script_path":null,"cwd":null,"args":["x"],"env":[{"key":"K","value":"v"}],"headers":null,)")) << text;
  EXPECT_NE(text.find(R"("connected":true,"enabled":false,"error":null)"), std::string::npos);

  auto back = mcp_server_from_json(*json::parse(text));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(mcp_server_to_json_text(*back), text);

  // In the array form a value belongs to the field at its position, in the written order: "b" is
  // id, "B" name, null url and "sse" type.
  auto array = mcp_server_from_json(parse(R"(["b","B",null,"sse"])"));
  EXPECT_FALSE(array);  // required fields further on are missing
}

TEST(ServerRecord, ReadFailuresNameTheFault) {
  // {"id":1} also lacks name, type and more, yet the expected text is about the type of id: a bad
  // value is reported before missing fields are. The env row fails one level down, where a pair
  // without its value fails the whole record.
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

// The rules in their order: the first that fails gives the text.
TEST(ServerRecord, Validation) {
  auto pairs = [](std::initializer_list<const char*> keys) {
    std::vector<KeyValuePair> out;
    for (const char* k : keys) out.push_back({k, "v"});
    return out;
  };
  struct Case {
    MCPServer server;
    std::string error;  // empty: valid
  };
  // Leaves type unset, so the stdio rows rest on the default type of MCPServer. std::nullopt gives
  // a record without a command, a separate case from a blank one, though both get the same error.
  auto stdio = [](std::optional<std::string> command = "node") {
    MCPServer s;
    s.id = "s1";
    s.name = "Server";
    s.command = std::move(command);
    return s;
  };
  auto http = [](std::optional<std::string> url, std::string type = "streamable-http") {
    MCPServer s;
    s.id = "h1";
    s.name = "Remote";
    s.type = std::move(type);
    s.url = std::move(url);
    return s;
  };
  // Takes the record by value and returns the changed copy, so a row can alter fields inside the
  // table's initializer.
  auto with = [](MCPServer s, auto change) {
    change(s);
    return s;
  };
  const std::string https_only = "Only HTTPS URLs are allowed for remote MCP servers";
  const Case cases[] = {
      {stdio(), ""},
      {with(stdio(), [](MCPServer& s) { s.name = "   "; s.id = ""; }), "Server name is required"},
      {with(stdio(), [](MCPServer& s) { s.id = " \u00a0"; }), "Server ID is required"},
      {with(stdio(), [](MCPServer& s) { s.id = "master-encryption-key"; }), "Server ID 'master-encryption-key' is reserved"},
      {with(stdio(), [](MCPServer& s) { s.id = "all-credentials"; }), "Server ID 'all-credentials' is reserved"},
      {with(stdio(), [](MCPServer& s) { s.type = "http"; }),
       "Unsupported transport type: 'http'. Supported types are 'streamable-http' and 'stdio' (note: 'sse' is "
       "deprecated and maps to 'streamable-http')"},
      {with(stdio(), [](MCPServer& s) { s.type = " stdio"; }),
       "Unsupported transport type: ' stdio'. Supported types are 'streamable-http' and 'stdio' (note: 'sse' is "
       "deprecated and maps to 'streamable-http')"},
      {stdio(std::nullopt), "Command executable is required for stdio servers"},
      {stdio("  "), "Command executable is required for stdio servers"},
      {with(stdio(), [&](MCPServer& s) { s.env = pairs({"A", "=B", " "}); }),
       "Environment variable key cannot contain '=': '=B'"},
      {with(stdio(), [&](MCPServer& s) { s.env = pairs({""}); }), "Environment variable key cannot be empty"},
      {with(stdio(), [&](MCPServer& s) { s.env = pairs({" PATH "}); }), ""},
      // Headers are not examined for stdio.
      {with(stdio(), [&](MCPServer& s) { s.headers = pairs({""}); }), ""},
      // A local server's sign-in URL carries tokens too.
      {with(stdio(), [](MCPServer& s) { s.url = "http://auth.example/mcp"; }), https_only},
      {with(stdio(), [](MCPServer& s) { s.url = "https://auth.example/mcp"; }), ""},
      {http(std::nullopt), "URL is required for HTTP servers"},
      {http(" "), "URL is required for HTTP servers"},
      {http("https://mcp.example/x"), ""},
      {http("https://mcp.example/x", "sse"), ""},
      {http("HTTPS://MCP.Example/x"), ""},
      {http("mcp.example/x"), "Invalid URL format: relative URL without a base"},
      {http("http://localhost:99999/mcp"), "Invalid URL format: invalid port number"},
      {http("http://localhost:3000/mcp"), ""},
      {http("http://LOCALHOST/mcp"), ""},
      {http("http://127.0.0.1:8080"), ""},
      {http("http://[::1]:8080/mcp"), ""},
      {http("ws://localhost/mcp"), ""},
      {http("http://mcp.example/x"), https_only},
      {http("http://192.168.1.10/mcp"), https_only},
      {http("http://127.0.0.2/mcp"), https_only},
      {http("http://0.0.0.0/mcp"), https_only},
      {http("ftp://mcp.example/x"), https_only},
      // Read as the URL Standard reads them: a path, query or user name
      // with a space is still a URL, tabs inside are dropped, any run of
      // slashes and backslashes leads to the host, and a number-like host
      // is an IPv4 address or nothing.
      {http("https://mcp.example/a b?q=x y"), ""},
      {http("https://us er:pa ss@mcp.example/"), ""},
      {http("https://mcp.ex\tample/x"), ""},
      {http("http:localhost:3000/mcp"), ""},
      {http(R"(http:\\127.0.0.1\mcp)"), ""},
      {http(R"(http://mcp.example\@localhost/)"), https_only},
      {http("http://127.0.0.1./mcp"), ""},
      {http("http://0x7f.1/mcp"), ""},
      {http("http://[0:0:0:0:0:0:0:1]/mcp"), ""},
      {http("http://[::ffff:127.0.0.1]/mcp"), https_only},
      {http("http://%6C%6Fcalhost/mcp"), ""},
      {http("https://999.1.1.1/"), "Invalid URL format: invalid IPv4 address"},
      {http("https://1.2.3.4.5/"), "Invalid URL format: invalid IPv4 address"},
      {http("https://[::1/"), "Invalid URL format: invalid IPv6 address"},
      {http("https://[::1]x/"), "Invalid URL format: invalid IPv6 address"},
      {http("https://mcp.ex%20ample/"), "Invalid URL format: invalid domain character"},
      {http("https://localhost:3000a/"), "Invalid URL format: invalid port number"},
      {http("https:"), "Invalid URL format: empty host"},
      {http("https://user@/x"), "Invalid URL format: empty host"},
      {http("file:///etc/passwd"), https_only},
      {http("file://localhost/etc/passwd"), https_only},
      {with(http("https://mcp.example"), [&](MCPServer& s) { s.headers = pairs({"X-Api Key"}); }),
       "Invalid header key format: 'X-Api Key'"},
      {with(http("https://mcp.example"), [&](MCPServer& s) { s.headers = pairs({"X-Ok:", " "}); }),
       "Header key cannot be empty"},
      // The environment is not examined for HTTP.
      {with(http("https://mcp.example"), [&](MCPServer& s) { s.env = pairs({""}); }), ""},
  };
  for (const auto& c : cases) {
    auto valid = validate_mcp_server(c.server);
    // A valid result becomes an empty string, so both outcomes go through one comparison, and a
    // record wrongly accepted shows as empty text against the expected error.
    EXPECT_EQ(valid ? std::string() : valid.error(), c.error) << c.server.type << " " << c.server.url.value_or("-");
  }
}

}  // namespace
}  // namespace zarvo::mcp
