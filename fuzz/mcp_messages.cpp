// What an MCP server sends us: JSON-RPC messages read by the session, and
// the server records the page hands in. Reading never crashes; a record that
// reads writes back to text that reads to the same text again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mcp/jsonrpc_session.h"
#include "mcp/mcp_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto session = std::make_shared<zarvo::mcp::JsonRpcSession>(
      [](const std::string&) { return std::expected<void, std::string>{}; });
  session->on_request([](const std::string&, const zarvo::json::Json& params, const zarvo::json::Json&) -> zarvo::mcp::RpcAnswer {
    return params;
  });
  session->receive(text);
  if (auto value = zarvo::json::parse(text)) {
    if (auto record = zarvo::mcp::mcp_server_from_json(*value)) {
      const auto written = zarvo::mcp::mcp_server_to_json_text(*record);
      auto again = zarvo::mcp::mcp_server_from_json(*zarvo::json::parse(written));
      if (!again || zarvo::mcp::mcp_server_to_json_text(*again) != written) std::abort();
    }
  }
  return 0;
}
