/*
 * Previews, installs and uninstalls bundles. Preview and install share the same first steps,
 * unpacking into a fresh folder and reading the manifest through the bridge, but a preview always
 * removes its folder while an install keeps it on success. Install then asks the bridge for the
 * launch configuration, builds a server record from it and emits that record to the page. Two ids
 * are in play: the extension id names the folder and is what uninstall takes, while the server id
 * is created with the record and its secrets are filed under it.
 */
#include "mcp/mcpb_installer.h"

#include <cstdlib>

#include <fmt/format.h>

#include "commands/files/base_folders.h"
#include "framework/async_runtime.h"
#include "json/writer.h"
#include "mcp/mcpb_bridge.h"
#include "mcp/mcpb_unpack.h"
#include "mcp/secrets_migration.h"
#include "util/ids.h"

namespace zarvo::mcp {

namespace {

// Gathers the folders passed to the bridge as "systemDirs". A folder that cannot be determined is
// left out, so the script must cope with missing keys.
json::Json collect_system_dirs(const framework::AppHandle& app) {
  json::Json dirs = json::Json::object();
  std::error_code ec;
  const char* home = std::getenv("HOME");
  if (home && *home) {
    dirs["HOME"] = home;
    // A variable from the environment is taken without checking that the folder exists; the
    // fallback under the home folder counts only if it is a directory. With HOME unset neither is
    // tried.
    auto folder = [&](const char* variable, const char* fallback) -> std::optional<std::string> {
      if (const char* v = std::getenv(variable); v && *v) return std::string(v);
      auto path = std::filesystem::path(home) / fallback;
      if (std::filesystem::is_directory(path, ec)) return path.string();
      return std::nullopt;
    };
    if (auto d = folder("XDG_DESKTOP_DIR", "Desktop")) dirs["DESKTOP"] = *d;
    if (auto d = folder("XDG_DOCUMENTS_DIR", "Documents")) dirs["DOCUMENTS"] = *d;
  }
  if (auto downloads = commands::files::base_folder(commands::files::DOWNLOADS_BASE, app.app_data_dir())) {
    dirs["DOWNLOADS"] = downloads->string();
  }
  return dirs;
}

// Unpacks, then reads the manifest through the bridge.
std::expected<json::Json, std::string> unpack_and_read(const framework::AppHandle& app, std::string_view file_path,
                                                       const std::filesystem::path& folder) {
  // A failure here or in the bridge call leaves the folder as it is; both callers remove it.
  if (auto unpacked = unpack_mcpb(std::filesystem::path(std::string(file_path)), folder); !unpacked) {
    return std::unexpected(unpacked.error());
  }
  return call_mcpb_bridge(&app, "readManifest", json::Json{{"manifestPath", (folder / "manifest.json").string()}});
}

// Keeps uninstall_mcpb inside "mcp_extensions". The id is joined to that path and the outcome
// removed recursively, so ".." would mean the whole data folder and an empty id the folder of all
// extensions.
bool single_folder_name(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find_first_of("/\\:") == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

}  // namespace

std::expected<McpbManifest, std::string> get_mcpb_manifest(const framework::AppHandle& app,
                                                           std::string_view file_path) {
  // A new UUID per preview keeps simultaneous previews out of each other's folders.
  auto folder = app.temp_dir() / ("mcpb-preview-" + util::new_uuid_v4());
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("Failed to create temp directory: {}", ec.message()));
  auto value = unpack_and_read(app, file_path, folder);
  // The preview folder goes whatever happened: a failed preview must not
  // leave the unpacked bundle (or part of it) behind.
  std::filesystem::remove_all(folder, ec);
  if (!value) return std::unexpected(value.error());
  auto manifest = mcpb_manifest_from_value(*value);
  if (!manifest) return std::unexpected(fmt::format("Failed to parse manifest: {}", manifest.error()));
  return manifest;
}

// Writes the record in a fixed key order from two sources: descriptive fields come from the
// manifest, while command, args and env come from the bridge's answer. A missing command is an
// error, but missing args or env simply give empty arrays.
std::expected<std::string, std::string> build_mcpb_server_record(const McpbManifest& manifest,
                                                                 const json::Json& launch_config,
                                                                 std::string_view extension_id,
                                                                 std::string_view extraction_path) {
  if (!launch_config.is_object()) return std::unexpected(std::string("MCP config is not an object"));
  auto command = launch_config.find("command");
  if (command == launch_config.end() || !command->is_string()) {
    return std::unexpected(std::string("Missing command in MCP config"));
  }
  // Joins two sets of names, because an option and the variable made from it may be called
  // differently: an option "token" can end up in "API_TOKEN", which only "sensitive_env" would
  // list.
  std::set<std::string> sensitive;
  if (manifest.user_config) {
    for (const auto& [name, option] : *manifest.user_config) {
      if (option.sensitive.value_or(false)) sensitive.insert(name);
    }
  }
  if (auto made = launch_config.find("sensitive_env"); made != launch_config.end() && made->is_array()) {
    for (const auto& key : *made)
      if (key.is_string()) sensitive.insert(key.get<std::string>());
  }
  // Created before the env loop, since the secrets are stored under this id and the record must
  // carry the same one to find them again.
  std::string server_id = util::new_uuid_v4();
  json::JsonWriter w;
  w.begin_object();
  w.key("id").value(server_id);
  w.key("name").value(manifest.display_name.value_or(manifest.name));
  w.key("type").value("stdio");
  w.key("command").value(command->get_ref<const std::string&>());
  w.key("script_path").null();
  w.key("args").begin_array();
  if (auto args = launch_config.find("args"); args != launch_config.end() && args->is_array()) {
    // Items that are not strings are skipped, which moves later arguments forward.
    for (const auto& a : *args)
      if (a.is_string()) w.value(a.get_ref<const std::string&>());
  }
  w.end_array();
  w.key("env").begin_array();
  if (auto env = launch_config.find("env"); env != launch_config.end() && env->is_object()) {
    for (const auto& [key, value] : env->items()) {  // ascending byte order of the keys
      // Returns the pair to write into the record; an error abandons the whole record.
      auto entry = secure_bundle_env_entry(server_id, sensitive, key, value);
      if (!entry) return std::unexpected(entry.error());
      w.begin_object().key("key").value(entry->first).key("value").value(entry->second).end_object();
    }
  }
  w.end_array();
  w.key("instructions").value(manifest.description);
  w.key("version").value(manifest.version);
  // The server is handed over disabled, so installing alone does not mark it for use.
  w.key("enabled").value(false);
  w.key("mcpb_metadata");
  json::write(w, McpbMetadata{std::string(extension_id), std::string(extraction_path), manifest.manifest_version,
                              manifest.author.name, manifest.display_name});
  w.end_object();
  return std::move(w).str();
}

// Returns the extension id once the page has been sent the record. The steps run in a lambda
// called on the spot, so that every early return passes through the single cleanup below.
std::expected<std::string, std::string> install_mcpb_from_file(const framework::AppHandle& app,
                                                               std::string_view file_path,
                                                               std::optional<json::Json> user_config) {
  auto extension_id = util::new_uuid_v4();
  auto data_dir = app.app_data_dir();
  if (!data_dir) return std::unexpected(fmt::format("Failed to get app data directory: {}", data_dir.error()));
  auto extensions = *data_dir / "mcp_extensions";
  std::error_code ec;
  std::filesystem::create_directories(extensions, ec);
  if (ec) return std::unexpected(fmt::format("Failed to create extensions directory: {}", ec.message()));
  auto folder = extensions / extension_id;
  auto installed = [&]() -> std::expected<std::string, std::string> {
    auto value = unpack_and_read(app, file_path, folder);
    if (!value) return std::unexpected(value.error());
    auto manifest = mcpb_manifest_from_value(*value);
    if (!manifest) return std::unexpected(fmt::format("Failed to parse manifest: {}", manifest.error()));
    // Needs the unpacked folder in its final place, because the script is given its path as
    // "extensionPath". Without a user configuration "userConfig" is null.
    auto config = call_mcpb_bridge(&app, "getMcpConfig",
                                   json::Json{{"manifestPath", (folder / "manifest.json").string()},
                                              {"extensionPath", folder.string()},
                                              {"systemDirs", collect_system_dirs(app)},
                                              {"userConfig", user_config ? *user_config : json::Json()}});
    if (!config) return std::unexpected(config.error());
    // The bridge reports success without data as null, so this case gets its own message, ahead of
    // the general type check.
    if (config->is_null()) {
      return std::unexpected(std::string("getMcpConfig returned null - check user_config and manifest"));
    }
    if (!config->is_object()) {
      return std::unexpected(fmt::format("getMcpConfig returned invalid type: {}", json::dump(*config)));
    }
    auto record = build_mcpb_server_record(*manifest, *config, extension_id, folder.string());
    if (!record) return std::unexpected(record.error());
    // Comes last, so that the page hears of an extension only after its folder and record are
    // complete.
    if (auto sent = app.emit("mcpb_install_ready", *record); !sent) {
      return std::unexpected(fmt::format("Failed to emit install event: {}", sent.error()));
    }
    return extension_id;
  }();
  // A failed install names no extension, so nothing could ever remove what
  // it unpacked (up to the unpacking's byte limit): it goes now.
  if (!installed) std::filesystem::remove_all(folder, ec);
  return installed;
}

// Removing an extension that no longer exists succeeds, so the call can be repeated. Just the
// folder is removed here; the server record and its stored secrets are not touched.
std::expected<void, std::string> uninstall_mcpb(const framework::AppHandle& app, std::string_view extension_id) {
  if (!single_folder_name(extension_id)) {
    return std::unexpected(fmt::format("Invalid extension id \"{}\": it must be a single folder name", extension_id));
  }
  auto data_dir = app.app_data_dir();
  if (!data_dir) return std::unexpected(fmt::format("Failed to get app data directory: {}", data_dir.error()));
  auto folder = *data_dir / "mcp_extensions" / std::string(extension_id);
  std::error_code ec;
  // Does not follow a symbolic link, so a link with a missing target still counts as present and
  // is removed itself.
  auto status = std::filesystem::symlink_status(folder, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found) return {};  // already gone
  // The task holds its own copy of the path and hands the error code back as its value.
  auto removal = app.runtime().spawn_blocking([folder] {
    std::error_code remove_error;
    std::filesystem::remove_all(folder, remove_error);
    return remove_error;
  });
  try {
    // Waits for the task to end. An exception from it is turned into an error text below, as this
    // function reports failures by value.
    if (auto error = removal.get()) {
      return std::unexpected(fmt::format("Failed to remove extension directory: {}", error.message()));
    }
  } catch (...) {
    return std::unexpected(std::string("Failed to remove extension directory: background task failed"));
  }
  return {};
}

}  // namespace zarvo::mcp
