#pragma once
// Bundle commands: preview a bundle's manifest, install it (unpack into
// "mcp_extensions/<extension id>", work out its launch configuration, store
// its sensitive values, hand the page a server record through
// "mcpb_install_ready") and uninstall it.
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "framework/app_handle.h"
#include "json/json.h"
#include "mcp/mcpb_manifest.h"

namespace zarvo::mcp {

std::expected<McpbManifest, std::string> get_mcpb_manifest(const framework::AppHandle& app, std::string_view file_path);

// The extension id.
std::expected<std::string, std::string> install_mcpb_from_file(const framework::AppHandle& app,
                                                               std::string_view file_path,
                                                               std::optional<json::Json> user_config);

std::expected<void, std::string> uninstall_mcpb(const framework::AppHandle& app, std::string_view extension_id);

// The server record (compact JSON) of an installed bundle. Every env entry
// whose name is a sensitive option, or that the bridge says it made from one,
// goes to the secret store under a new server id.
std::expected<std::string, std::string> build_mcpb_server_record(const McpbManifest& manifest,
                                                                 const json::Json& launch_config,
                                                                 std::string_view extension_id,
                                                                 std::string_view extraction_path);

}  // namespace zarvo::mcp
