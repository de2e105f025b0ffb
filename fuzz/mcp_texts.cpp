// The texts the MCP secrets and bundle code reads from outside: bridge
// responses, legacy credential entries, bundle manifests and legacy
// scrambled values. Reading never crashes; a manifest that reads writes back
// to text that reads to the same text again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mcp/credential_store.h"
#include "mcp/legacy_cipher.h"
#include "mcp/mcpb_bridge.h"
#include "mcp/mcpb_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool key = [] {
    ::setenv("ZARVO_LEGACY_CIPHER_KEY", "Abcdefghijklmnopqrstuvwxyz0123456789", 1);
    return true;
  }();
  (void)key;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zarvo::mcp::read_bridge_response(text);
  (void)zarvo::mcp::read_legacy_server_entry(text);
  if (auto plain = zarvo::mcp::unscramble_legacy_env_secret(text)) {
    if (*zarvo::mcp::scramble_legacy_env_secret(*plain) != [&] {
          std::string lower(text);
          for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          return lower;
        }()) {
      std::abort();
    }
  }
  if (auto parsed = zarvo::json::parse_strict(text)) {
    if (auto manifest = zarvo::mcp::mcpb_manifest_from_value(*parsed)) {
      auto written = zarvo::mcp::mcpb_manifest_to_json(*manifest);
      auto again = zarvo::mcp::mcpb_manifest_from_value(*zarvo::json::parse_strict(written));
      if (!again || zarvo::mcp::mcpb_manifest_to_json(*again) != written) std::abort();
    }
  }
  return 0;
}
