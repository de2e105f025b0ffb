// Classification of failure texts, the structured conversions, and the
// texts and flags that follow the kind.
#include <gtest/gtest.h>

#include "mcp/jsonrpc_session.h"
#include "mcp/mcp_connection.h"
#include "mcp/mcp_error.h"

namespace zarvo::mcp {
namespace {

using json::Json;

// One row of the table: the text to classify and what must come out. The last member is an input
// again, not an expectation.
struct Classified {
  const char* text;
  const char* kind;
  const char* layer;
  // Expected http_status. "HTTP 401 Unauthorized" must yield 401 from its wording alone, while
  // "fetched 404 rows" must yield none.
  std::optional<std::uint16_t> status;
  // Status handed to the classifier beside the text. It defaults to empty, so a row that leaves it
  // out tests the wording on its own.
  std::optional<std::uint16_t> transport_status = std::nullopt;
};

// Several texts fit more than one rule, and those rows pin which rule wins. "HTTP 401: protocol
// version not supported" must be a version mismatch and not auth_required, yet it still reports
// 401. Reordering the classifier's rules can therefore break rows that look unrelated.
TEST(McpErrorClassification, RulesInOrder) {
  // Kind and layer are judged separately: "Protocol version error: invalid_token" has a
  // credentials kind but stays in the protocol layer. "Session not found" is plain not_found, and
  // only with HTTP 404 in the text does it become session_expired. Empty text is valid input and
  // gives unknown.
  const Classified cases[] = {
      {"HTTP 401 Unauthorized", "auth_required", "auth", 401},
      {"Rate limit exceeded (HTTP 503)", "rate_limited", "transport", 503},
      {"HTTP 401: protocol version not supported", "protocol_version_mismatch", "protocol", 401},
      {"status 400 during initialize", "protocol_version_mismatch", "protocol", 400},
      // A bare number is no status: only the answer's or one named as such.
      {"Request took 1401 ms", "unknown", "transport", std::nullopt},
      {"Request took 1401 ms", "auth_required", "auth", 401, 401},
      {"fetched 404 rows", "unknown", "transport", std::nullopt},
      {"status 404 and http 500", "not_found", "transport", 404},
      {"Session not found", "not_found", "transport", std::nullopt},
      {"HTTP 404: session not found", "session_expired", "transport", 404},
      {"MCP error -32601: Method not found", "method_not_found", "protocol", std::nullopt},
      {"Resource not found", "not_found", "transport", std::nullopt},
      {"Request cancelled after timeout", "cancelled", "transport", std::nullopt},
      {"Invalid JSON from network peer", "network", "transport", std::nullopt},
      {"unexpected content-type text/html", "bad_content_type", "protocol", std::nullopt},
      {"Deserialize error: EOF", "decode_error", "protocol", std::nullopt},
      {"Forbidden", "forbidden", "auth", std::nullopt},
      {"request failed", "forbidden", "auth", 403, 403},
      {"request failed", "rate_limited", "transport", 429, 429},
      {"request failed", "server_error", "transport", 502, 502},
      {"insufficient scope for files", "insufficient_scope", "auth", std::nullopt},
      {"OAuth: no authorization support", "o_auth_discovery_failed", "auth", std::nullopt},
      {"invalid params: x", "invalid_params", "protocol", std::nullopt},
      {"code -32600", "invalid_request", "protocol", std::nullopt},
      {"Request timed out", "timeout", "transport", std::nullopt},
      {"Failed to resolve runtime command 'node'", "runtime_missing", "runtime", std::nullopt},
      {"Protocol version error: invalid_token", "invalid_credentials", "protocol", std::nullopt},
      {"", "unknown", "transport", std::nullopt},
  };
  for (const auto& c : cases) {
    // The checks below don't print the input, so the trace names the failing row. Two rows share
    // "Request took 1401 ms"; the expected kind tells them apart.
    SCOPED_TRACE(c.text);
    // With "request failed" the wording decides nothing, so the third argument does: 403 gives
    // forbidden, 429 rate_limited, 502 server_error.
    const auto e = classify_mcp_error(c.text, {}, c.transport_status);
    // Comparing names instead of enumerators also fixes the spelling that ends up in JSON, such as
    // "o_auth_discovery_failed".
    EXPECT_EQ(mcp_error_kind_name(e.kind), c.kind);
    EXPECT_EQ(mcp_error_layer_name(e.layer), c.layer);
    EXPECT_EQ(e.http_status, c.status);
    // Message and raw both keep the input unchanged here; the conversion from a JSON-RPC error
    // builds a different raw text.
    EXPECT_EQ(e.message, c.text);
    EXPECT_EQ(e.raw, c.text);
  }
}

TEST(McpErrorClassification, FlagsFollowTheKind) {
  // Each row holds the kind, then the expected retryable and requires_reauth.
  const std::tuple<McpErrorKind, bool, bool> cases[] = {
      {McpErrorKind::RateLimited, true, false},      {McpErrorKind::InsufficientScope, false, true},
      {McpErrorKind::Cancelled, false, false},       {McpErrorKind::SessionExpired, true, false},
      {McpErrorKind::TransportClosed, true, false},  {McpErrorKind::AuthRequired, false, true},
      {McpErrorKind::InvalidCredentials, false, true}, {McpErrorKind::ServerError, true, false},
      {McpErrorKind::Unknown, false, false},
  };
  for (const auto& [kind, retryable, reauth] : cases) {
    SCOPED_TRACE(mcp_error_kind_name(kind));
    // The layer is Transport for every row, even the credential kinds, so the flags can't be
    // coming from the layer.
    auto e = new_mcp_error(McpErrorLayer::Transport, kind, "m", "r", {});
    // Start from the wrong value, so the check passes only if the fill works the flag out again
    // from the kind.
    e.retryable = !retryable;
    fill_mcp_error_texts(e);
    EXPECT_EQ(e.retryable, retryable);
    EXPECT_EQ(e.requires_reauth, reauth);
    // No kind in this table permits deleting credentials by itself, not even InvalidCredentials;
    // the next test shows what does.
    EXPECT_FALSE(e.delete_credentials_allowed);
  }
}

TEST(McpErrorClassification, CredentialsAndGrants) {
  // Both texts mean bad credentials and a new sign-in, but only invalid_grant permits deletion. In
  // OAuth it says the refresh token itself is refused, whereas invalid_token concerns the access
  // token.
  const std::tuple<const char*, bool> cases[] = {{"invalid_grant: refresh token revoked", true}, {"invalid_token", false}};
  for (const auto& [text, deletable] : cases) {
    const auto e = classify_mcp_error(text, {});
    EXPECT_EQ(e.kind, McpErrorKind::InvalidCredentials) << text;
    EXPECT_TRUE(e.requires_reauth);
    EXPECT_EQ(e.delete_credentials_allowed, deletable) << text;
  }
  McpError challenged = new_mcp_error(McpErrorLayer::Auth, McpErrorKind::AuthRequired, "m", "r", {});
  challenged.www_authenticate = R"(Bearer error="invalid_grant", scope="repo")";
  // Reads the header stored just above, so www_authenticate must be set first. The error parameter
  // overrides the kind the error was created with, here AuthRequired.
  apply_www_authenticate(challenged);
  EXPECT_EQ(challenged.kind, McpErrorKind::InvalidCredentials);
  EXPECT_TRUE(challenged.delete_credentials_allowed);
  // The scope is kept without its quotes, and also when the kind is not InsufficientScope.
  EXPECT_EQ(challenged.required_scope, "repo");
}

TEST(McpErrorClassification, ProtocolVersions) {
  using V = std::optional<std::string>;
  // Each row gives the text, the version sent and the version expected. The full stop after the
  // first version matters: without it, as in the second row, neither version is extracted.
  const std::tuple<const char*, V, V> cases[] = {
      {"Unsupported MCP protocol version: 2024-11-05. Expected 2025-06-18", "2024-11-05", "2025-06-18"},
      {"Unsupported MCP protocol version: 2024-11-05 Expected 2025-06-18", std::nullopt, std::nullopt},
      {"Unsupported MCP protocol version: 2024-11-05. Expected: 2025-06-18", "2024-11-05", ":"},
      {"protocol version mismatch", std::nullopt, std::nullopt},
  };
  for (const auto& [text, sent, expected] : cases) {
    const auto e = classify_mcp_error(text, {});
    // The kind doesn't depend on extraction: it holds even where both versions are empty.
    EXPECT_EQ(e.kind, McpErrorKind::ProtocolVersionMismatch) << text;
    EXPECT_EQ(e.sent_protocol_version, sent) << text;
    EXPECT_EQ(e.expected_protocol_version, expected) << text;
  }
  // The first row is the one with both versions, which this summary needs in order to name them.
  const auto both = classify_mcp_error(std::get<0>(cases[0]), {});
  EXPECT_EQ(both.summary, "Protocol version mismatch: Zarvo sent version 2024-11-05 but the server expects 2025-06-18. "
                          "Please check if the server supports the current MCP protocol version.");
  // The suggestion is optional, so this also fails when there is none.
  EXPECT_EQ(both.suggestion,
            "Update the MCP server to a compatible version, or set ZARVO_MCP_PROTOCOL_VERSION to the expected version.");
}

// The subject of a summary comes from the context: a tool name or an operation, and with neither
// the words "MCP request".
TEST(McpErrorClassification, SummariesNameTheSubject) {
  McpErrorContext tool;
  tool.tool_name = "search";
  McpErrorContext op;
  op.operation = "validate_oauth_credentials";
  EXPECT_EQ(new_mcp_error(McpErrorLayer::Service, McpErrorKind::Timeout, "", "", tool).summary,
            "The MCP request timed out while running search.");
  EXPECT_EQ(new_mcp_error(McpErrorLayer::Service, McpErrorKind::Timeout, "", "", op).summary,
            "The MCP request timed out while running validate_oauth_credentials.");
  EXPECT_EQ(new_mcp_error(McpErrorLayer::Tool, McpErrorKind::ToolError, "", "", {}).summary,
            "The MCP tool \"MCP request\" reported an error.");
  auto scoped = new_mcp_error(McpErrorLayer::Auth, McpErrorKind::InsufficientScope, "", "", {});
  // Without a known scope there is nothing to name, so no suggestion is made.
  EXPECT_EQ(scoped.suggestion, std::nullopt);
  scoped.required_scope = "repo";
  // Texts don't follow later changes to the fields. After setting the scope or the kind, the fill
  // must run again.
  fill_mcp_error_texts(scoped);
  EXPECT_EQ(scoped.summary, "MCP credentials need additional scope: repo.");
  EXPECT_EQ(scoped.suggestion, "Re-authorize the server and grant the requested scope: repo.");
  // A kind without a suggestion drops the one it had, in JSON too.
  scoped.kind = McpErrorKind::Unknown;
  // The summary of an Unknown error is its message, so give it one that can be recognised.
  scoped.message = "plain";
  fill_mcp_error_texts(scoped);
  EXPECT_EQ(scoped.summary, "plain");
  // The key has to be absent, not present with null.
  EXPECT_FALSE(mcp_error_to_json(scoped).contains("suggestion"));
}

TEST(McpErrorConversions, JsonRpcToolAndRequestFailures) {
  const std::tuple<int, McpErrorKind, bool> codes[] = {{-32601, McpErrorKind::MethodNotFound, false},
                                                       {-32603, McpErrorKind::ServerError, true},
                                                       {-32000, McpErrorKind::Unknown, false},
                                                       {-32002, McpErrorKind::ResourceNotFound, false}};
  for (const auto& [code, kind, retryable] : codes) {
    // The message "m" says nothing, so the kind has to come from the code: -32601 gives
    // MethodNotFound, and -32000 stays Unknown.
    const auto e = mcp_error_from_jsonrpc_error(code, "m", Json{{"k", 1}}, {});
    EXPECT_EQ(e.kind, kind) << code;
    // The layer stays Protocol whatever the kind, ServerError included.
    EXPECT_EQ(e.layer, McpErrorLayer::Protocol);
    EXPECT_EQ(e.protocol_code, code);
    EXPECT_EQ(e.retryable, retryable);
    // Raw joins code, message and data, so -32601 gives: -32601: m({"k":1}).
    EXPECT_EQ(e.raw, std::to_string(code) + ": m({\"k\":1})");
  }
  const auto broke = mcp_error_from_tool_failure("Something broke", Json{{"a", 1}}, {});
  EXPECT_EQ(broke.kind, McpErrorKind::ToolError);
  EXPECT_EQ(broke.layer, McpErrorLayer::Tool);
  // The extra value of a tool failure is kept in meta.
  EXPECT_EQ(broke.meta, (Json{{"a", 1}}));
  // The wording still picks the kind, and with it the retryable flag, but the layer stays Tool.
  // The same text classified directly lands in transport.
  const auto slow = mcp_error_from_tool_failure("Request timed out", std::nullopt, {});
  EXPECT_EQ(slow.kind, McpErrorKind::Timeout);
  EXPECT_EQ(slow.layer, McpErrorLayer::Tool);
  EXPECT_TRUE(slow.retryable);

  // Cancelled keeps its own text and falls back to "Request cancelled" when that is empty, while
  // Timeout replaces "after 5 ms" with a fixed message. For Send failures the status in the last
  // member gives the kind, unless a www_authenticate challenge in the data says more: 401 is
  // AuthRequired, but with invalid_grant it is InvalidCredentials.
  const std::tuple<RpcFailure, McpErrorKind, McpErrorLayer, std::string> failures[] = {
      {RpcFailure{RpcFailure::Kind::Cancelled, 0, "", nullptr, {}}, McpErrorKind::Cancelled, McpErrorLayer::Service, "Request cancelled"},
      {RpcFailure{RpcFailure::Kind::Cancelled, 0, "by user", nullptr, {}}, McpErrorKind::Cancelled, McpErrorLayer::Service, "by user"},
      {RpcFailure{RpcFailure::Kind::Timeout, 0, "after 5 ms", nullptr, {}}, McpErrorKind::Timeout, McpErrorLayer::Service, "MCP request timed out"},
      {RpcFailure{RpcFailure::Kind::Closed, 0, "Transport closed: gone", nullptr, {}}, McpErrorKind::TransportClosed,
       McpErrorLayer::Transport, "Transport closed: gone"},
      {RpcFailure{RpcFailure::Kind::Send, 0, "Auth required", nullptr, 401}, McpErrorKind::AuthRequired, McpErrorLayer::Auth, "Auth required"},
      {RpcFailure{RpcFailure::Kind::Send, 0, "Session expired (HTTP 404)", nullptr, 404}, McpErrorKind::SessionExpired,
       McpErrorLayer::Transport, "Session expired (HTTP 404)"},
      {RpcFailure{RpcFailure::Kind::Send, 0, "Auth required", Json{{"www_authenticate", R"(Bearer error="invalid_grant")"}}, 401},
       McpErrorKind::InvalidCredentials, McpErrorLayer::Auth, "Auth required"},
      {RpcFailure{RpcFailure::Kind::Send, 0, "Insufficient scope", Json{{"www_authenticate", "Bearer scope=repo"}}, 403},
       McpErrorKind::InsufficientScope, McpErrorLayer::Auth, "Insufficient scope"},
  };
  for (const auto& [failure, kind, layer, message] : failures) {
    const auto e = mcp_error_from_rpc_failure(failure, {});
    EXPECT_EQ(e.kind, kind) << message;
    EXPECT_EQ(e.layer, layer) << message;
    EXPECT_EQ(e.message, message);
  }
  // Rows are picked by position, counted from zero: 6 is the invalid_grant challenge and 7 the
  // scope challenge. Adding a row above them shifts both.
  const auto grant = mcp_error_from_rpc_failure(std::get<0>(failures[6]), {});
  EXPECT_TRUE(grant.delete_credentials_allowed);
  const auto scope = mcp_error_from_rpc_failure(std::get<0>(failures[7]), {});
  // This challenge has scope=repo without quotes, and it reads the same as the quoted form.
  EXPECT_EQ(scope.required_scope, "repo");
  // The conversion fills the texts after reading the challenge, so the caller needs no second
  // fill.
  EXPECT_EQ(scope.summary, "MCP credentials need additional scope: repo.");
}

TEST(McpErrorJson, FieldOrderAndOmissions) {
  auto e = new_mcp_error(McpErrorLayer::Transport, McpErrorKind::OAuthDiscoveryFailed, "m", "r", {});
  // A JSON null counts as a value and is written as null, while optional fields that were not set,
  // such as the required scope, leave no key.
  e.data = Json(nullptr);
  // Comparing the text and not the object makes the order of the keys part of the check.
  EXPECT_EQ(mcp_error_text(mcp_error_to_json(e)),
            R"({"layer":"transport","kind":"o_auth_discovery_failed","message":"m","summary":"The server does not advertise a usable OAuth flow.",)"
            R"("suggestion":"The server must publish OAuth protected-resource or authorization-server metadata.",)"
            R"("retryable":false,"requires_reauth":false,"delete_credentials_allowed":false,"raw":"r","data":null})");
}

}  // namespace
}  // namespace zarvo::mcp
