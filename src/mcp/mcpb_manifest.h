/*
 * Pairs plain structs with Record specializations that tie each member to its JSON key. Reading
 * and writing a manifest both go through these layouts, from McpbManifest down into the nested
 * records, so a new member has no effect on the JSON until its layout names it. McpbMetadata
 * stands apart: it is not part of a manifest but is written into the server record when a bundle
 * is installed.
 */
#pragma once
// The manifest of a bundle ("manifest.json") as the records the back end
// reads and writes; and the provenance record of an installed bundle.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace zarvo::mcp {

struct McpbAuthor {
  std::string name;
  std::optional<std::string> email;
  std::optional<std::string> url;
};

// The launch settings as the manifest states them. Installing does not start from these but from
// the configuration the bridge works out.
struct McpbMcpConfig {
  std::string command;
  std::vector<std::string> args;
  std::optional<std::map<std::string, std::string>> env;
};

struct McpbServer {
  std::string type;
  std::string entry_point;
  McpbMcpConfig mcp_config;
};

// One setting the user may fill in; its name is the key in McpbManifest::user_config. An absent
// "sensitive" is treated as false when the server record is built.
struct McpbUserConfigOption {
  std::string type;
  std::string title;
  std::optional<std::string> description;
  std::optional<bool> required;
  std::optional<bool> sensitive;
  // Kept as raw JSON, so the default may be of whatever type the option calls for. The member has
  // another name than its key because "default" is a C++ keyword.
  std::optional<json::Json> default_value;  // "default"
  std::optional<double> min;
  std::optional<double> max;
  std::optional<bool> multiple;
};

struct McpbTool {
  std::string name;
  std::optional<std::string> description;
};

struct McpbPromptRecord {
  std::string name;
  std::optional<std::string> description;
};

// The root record. Where a display name is missing, the server record uses the plain name instead.
struct McpbManifest {
  std::string manifest_version;
  std::string name;
  std::optional<std::string> display_name;
  std::string version;
  std::string description;
  McpbAuthor author;
  McpbServer server;
  std::optional<std::map<std::string, McpbUserConfigOption>> user_config;
  std::optional<std::vector<McpbTool>> tools;
  std::optional<std::vector<McpbPromptRecord>> prompts;
};

// Links a server record back to its bundle. The extension id is also the folder name under
// "mcp_extensions" and the argument uninstall_mcpb expects, and author holds just the name from
// McpbAuthor.
struct McpbMetadata {
  std::string extension_id;
  std::string extraction_path;
  std::string manifest_version;
  std::optional<std::string> author;
  std::optional<std::string> display_name;
};

// Gives an error text when the value does not fit the layouts below.
std::expected<McpbManifest, std::string> mcpb_manifest_from_value(const json::Json& value);
std::string mcpb_manifest_to_json(const McpbManifest& manifest);

}  // namespace zarvo::mcp

// The specializations stand outside zarvo::mcp, since Record belongs to zarvo::json, and in the
// header, so that code using these structs sees the same layouts.
template <>
struct zarvo::json::Record<zarvo::mcp::McpbAuthor> {
  using T = zarvo::mcp::McpbAuthor;
  static constexpr auto layout =
      record<T>("McpbAuthor", field("name", &T::name), field("email", &T::email), field("url", &T::url))
          .visit_keys_sorted();
};
template <>
struct zarvo::json::Record<zarvo::mcp::McpbMcpConfig> {
  using T = zarvo::mcp::McpbMcpConfig;
  static constexpr auto layout =
      record<T>("McpbMcpConfig", field("command", &T::command), field("args", &T::args), field("env", &T::env))
          .visit_keys_sorted();
};
template <>
struct zarvo::json::Record<zarvo::mcp::McpbServer> {
  using T = zarvo::mcp::McpbServer;
  static constexpr auto layout = record<T>("McpbServer", field("type", &T::type),
                                           field("entry_point", &T::entry_point), field("mcp_config", &T::mcp_config))
                                     .visit_keys_sorted();
};
template <>
struct zarvo::json::Record<zarvo::mcp::McpbUserConfigOption> {
  using T = zarvo::mcp::McpbUserConfigOption;
  static constexpr auto layout =
      record<T>("McpbUserConfigOption", field("type", &T::type), field("title", &T::title),
                field("description", &T::description), field("required", &T::required),
                field("sensitive", &T::sensitive), field("default", &T::default_value), field("min", &T::min),
                field("max", &T::max), field("multiple", &T::multiple))
          .visit_keys_sorted();
};
template <>
struct zarvo::json::Record<zarvo::mcp::McpbTool> {
  using T = zarvo::mcp::McpbTool;
  static constexpr auto layout =
      record<T>("McpbTool", field("name", &T::name), field("description", &T::description)).visit_keys_sorted();
};
// The layout calls itself "McpbPrompt", without the suffix of the struct.
template <>
struct zarvo::json::Record<zarvo::mcp::McpbPromptRecord> {
  using T = zarvo::mcp::McpbPromptRecord;
  static constexpr auto layout =
      record<T>("McpbPrompt", field("name", &T::name), field("description", &T::description)).visit_keys_sorted();
};
template <>
struct zarvo::json::Record<zarvo::mcp::McpbManifest> {
  using T = zarvo::mcp::McpbManifest;
  static constexpr auto layout =
      record<T>("McpbManifest", field("manifest_version", &T::manifest_version), field("name", &T::name),
                field("display_name", &T::display_name), field("version", &T::version),
                field("description", &T::description), field("author", &T::author), field("server", &T::server),
                field("user_config", &T::user_config), field("tools", &T::tools), field("prompts", &T::prompts))
          .visit_keys_sorted();
};
// Unlike the manifest layouts above, this one does not ask for visit_keys_sorted.
template <>
struct zarvo::json::Record<zarvo::mcp::McpbMetadata> {
  using T = zarvo::mcp::McpbMetadata;
  static constexpr auto layout =
      record<T>("McpbMetadata", field("extension_id", &T::extension_id), field("extraction_path", &T::extraction_path),
                field("manifest_version", &T::manifest_version), field("author", &T::author),
                field("display_name", &T::display_name));
};
