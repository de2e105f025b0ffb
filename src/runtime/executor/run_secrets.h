#pragma once
// The run's provider key at execution time. The stored snapshot carries no
// secrets, and older snapshots lack the key entries altogether: the key comes
// from the settings stores in both cases.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/runtime_assembly/settings_stores.h"
#include "json/json.h"

namespace zarvo::runtime::executor {

// Fills the snapshot's secrets from the stores, the provider key included
// when the snapshot holds no entry for it.
// With `run_id`, the secrets the page sent with that run (kept in memory)
// then take the place of the stores' values.
std::expected<void, std::string> resolve_run_secrets(json::Json& snapshot, const api::SettingsStores& stores,
                                                     std::optional<std::string_view> run_id = std::nullopt);

}  // namespace zarvo::runtime::executor
