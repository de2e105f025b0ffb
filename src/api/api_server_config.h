#pragma once
// The local HTTP API's settings on disk: "api-server.json" in the data folder
// (enabled and port; "apiKey" always written as null) and the key itself in
// the secret store.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "api/api_server_state.h"

namespace zarvo::api {

inline constexpr const char* API_SERVER_CONFIG_FILE = "api-server.json";
inline constexpr const char* API_KEY_MASK = "********";

// No file gives none. A key left in the file by an earlier version is used
// as it stands; otherwise the secret store's entry is the key.
std::expected<std::optional<ApiServerConfig>, std::string> load_api_server_config(const std::filesystem::path& dir);
// Stores the key (or removes its entry), then replaces the file whole.
std::expected<void, std::string> save_api_server_config(const std::filesystem::path& dir,
                                                        const ApiServerConfig& config);

// The settings as the page sees them: compact, the key masked or left out.
std::string masked_config_json(const ApiServerConfig& config);

// 32 characters drawn uniformly from A-Z, a-z and 0-9.
std::string generate_api_key();

}  // namespace zarvo::api
