/*
 * Converts manifests between JSON and McpbManifest through the record layouts declared in the
 * header.
 */
#include "mcp/mcpb_manifest.h"

namespace zarvo::mcp {

std::expected<McpbManifest, std::string> mcpb_manifest_from_value(const json::Json& value) {
  return json::read<McpbManifest>(value);
}

std::string mcpb_manifest_to_json(const McpbManifest& manifest) { return json::write_text(manifest); }

}  // namespace zarvo::mcp
