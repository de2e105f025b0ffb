#pragma once
// Secrets of stdio servers' environments: one secret-store entry per server
// and variable (service "zarvo-mcp-env", account "<server id>:<name>"); the
// server record holds "@keychain" in the value's place.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::mcp {

inline constexpr std::string_view ENV_SECRET_SERVICE = "zarvo-mcp-env";
inline constexpr std::string_view KEYCHAIN_REFERENCE = "@keychain";

// The stored value, none when there is no entry, or an error text.
std::expected<std::optional<std::string>, std::string> get_env_secret(std::string_view server_id, std::string_view key);
std::expected<void, std::string> store_env_secret(std::string_view server_id, std::string_view key,
                                                  std::string_view value);
// Success also when there was no entry.
std::expected<void, std::string> delete_env_secret(std::string_view server_id, std::string_view key);
std::expected<void, std::string> delete_all_env_secrets(std::string_view server_id,
                                                        const std::vector<std::string>& keys);

// The value a stdio server's variable gets: the stored secret for the
// reference (an error when there is none or the store fails), else the value
// as written. Scrambled values of earlier versions are decoded only by the
// secrets migration, which recognises them; a plain value such as "3000" is
// never taken for one here.
std::expected<std::string, std::string> resolve_server_env_value(std::string_view server_id, std::string_view key,
                                                                 std::string_view value);

// {"has_value", "last_written_at", "last_read_ok"} for the page; never the value.
std::string env_secret_metadata_json(std::string_view server_id, std::string_view key);

}  // namespace zarvo::mcp
