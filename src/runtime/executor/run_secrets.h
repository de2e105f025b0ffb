#pragma once
// The run's provider key at execution time. The stored snapshot carries no
// secrets, and older snapshots lack the key entries altogether: the key comes
// from the settings stores in both cases.
#include <expected>
#include <string>

#include "api/runtime_assembly/settings_stores.h"
#include "json/json.h"

namespace zarvo::runtime::executor {

// Fills the snapshot's secrets from the stores, the provider key included
// when the snapshot holds no entry for it.
std::expected<void, std::string> resolve_run_secrets(json::Json& snapshot, const api::SettingsStores& stores);

}  // namespace zarvo::runtime::executor
