#pragma once
// Moving secrets out of MCP server records into the secret store, leaving
// "@keychain" in their place: the page's migration of its records, and the
// sensitive values of a newly installed bundle.
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "json/json.h"

namespace zarvo::mcp {

// True when the lower-cased name contains "key", "token", "secret",
// "password", "credential", "api_key" or "apikey".
bool is_sensitive_env_key(std::string_view name);

// The value the record holds from now on, or the store's error text.
std::expected<std::string, std::string> migrate_env_secret_to_keychain(std::string_view server_id,
                                                                       std::string_view key, std::string_view value,
                                                                       bool sensitive);

// `servers` is the page's array of server records; the answer is the same
// array with every secret found replaced by the reference.
std::expected<json::Json, std::string> migrate_mcp_secrets_to_keychain(json::Json servers);

// One variable of a new bundle server: a non-empty text under a sensitive
// name goes to the store and becomes "@keychain". A store failure is an
// error: the value is never kept in a weaker form.
std::expected<std::pair<std::string, std::string>, std::string> secure_bundle_env_entry(
    std::string_view server_id, const std::set<std::string>& sensitive_names, std::string_view key,
    const json::Json& value);

}  // namespace zarvo::mcp
