#pragma once
// The configuration snapshot stored with every run: its required keys, the
// finishing step that lays the page's pass-through facts over the assembled
// object, and the secrets that are never stored with it.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "api/runtime_assembly/settings_stores.h"
#include "json/json.h"

namespace zarvo::api {

// Nothing when all 16 required keys are present, else
// "runtime config snapshot missing required field(s): a, b".
std::expected<void, std::string> check_required_snapshot_keys(const json::Json& snapshot);

// Copies the seed's pass-through facts into the snapshot and adds the
// self-awareness sheet and the active MCP prompt part.
void build_runtime_config_snapshot(json::Json& snapshot, const json::Json& seed);

// The keys that hold secrets: provider and image keys, every header value of
// the custom connection ("settings.customHeaders") and of the remote action's
// webhook ("remoteAction.headers"). A snapshot is stored with these emptied;
// the executor puts them back from the settings stores when the run executes.
// Answers what was emptied, JSON pointer -> value (non-blank values only).
json::Json strip_runtime_config_secrets(json::Json& snapshot);

// Secrets the page sent with a run (its own key, webhook headers) that no
// store holds: kept in this process's memory only, by run id, and laid over
// the snapshot at execution, after the stores' values. A restarted process
// has only the stores.
void remember_run_secrets(std::string run_id, json::Json secrets);
void apply_remembered_run_secrets(std::string_view run_id, json::Json& snapshot);
std::expected<void, std::string> resolve_runtime_config_secrets(json::Json& snapshot, const SettingsStores& stores);
std::expected<void, std::string> resolve_runtime_config_secrets(json::Json& snapshot,
                                                                const std::filesystem::path& data_dir);

}  // namespace zarvo::api
