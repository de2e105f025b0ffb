/*
 * Wraps the secret store for environment variables, turning each store error into a message that
 * names the failed operation. Resolving a value and describing it both go through the same read,
 * which keeps a failed read apart from an absent entry. Nothing is cached here, so each call asks
 * the store again.
 */
#include "mcp/env_secrets.h"

#include <fmt/format.h>

#include "mcp/secret_store.h"

namespace zarvo::mcp {

namespace {

// Reading, storing and deleting must all build the account here, or a stored secret would not be
// found again.
std::string account(std::string_view server_id, std::string_view key) { return fmt::format("{}:{}", server_id, key); }

}  // namespace

std::expected<std::optional<std::string>, std::string> get_env_secret(std::string_view server_id,
                                                                      std::string_view key) {
  auto read = SecretStore::instance().read(ENV_SECRET_SERVICE, account(server_id, key));
  if (!read) return std::unexpected(fmt::format("Failed to retrieve secret from keychain: {}", read.error()));
  return *read;
}

std::expected<void, std::string> store_env_secret(std::string_view server_id, std::string_view key,
                                                  std::string_view value) {
  auto written = SecretStore::instance().write(ENV_SECRET_SERVICE, account(server_id, key), value);
  if (!written) return std::unexpected(fmt::format("Failed to store secret in keychain: {}", written.error()));
  return {};
}

std::expected<void, std::string> delete_env_secret(std::string_view server_id, std::string_view key) {
  auto erased = SecretStore::instance().erase(ENV_SECRET_SERVICE, account(server_id, key));
  if (!erased) return std::unexpected(fmt::format("Failed to delete secret from keychain: {}", erased.error()));
  return {};
}

// A failed key does not stop the loop: with A failing and B deleted, the error lists A alone. An
// empty key list succeeds.
std::expected<void, std::string> delete_all_env_secrets(std::string_view server_id,
                                                        const std::vector<std::string>& keys) {
  std::string failures;
  for (const auto& key : keys) {
    if (auto deleted = delete_env_secret(server_id, key); !deleted) {
      if (!failures.empty()) failures += '\n';
      failures += fmt::format("  - {}: {}", key, deleted.error());
    }
  }
  if (!failures.empty()) return std::unexpected(fmt::format("Failed to delete some keychain entries:\n{}", failures));
  return {};
}

std::expected<std::string, std::string> resolve_server_env_value(std::string_view server_id, std::string_view key,
                                                                 std::string_view value) {
  // Only the exact reference triggers a lookup; "@keychain2" passes through unchanged.
  if (value != KEYCHAIN_REFERENCE) return std::string(value);
  auto secret = get_env_secret(server_id, key);
  if (!secret) return std::unexpected(secret.error());
  // An entry holding an empty string still counts as found and is returned; only an absent one
  // fails.
  if (!*secret) return std::unexpected(fmt::format("No keychain entry for {}:{}", server_id, key));
  return std::move(**secret);
}

// has_value is false for both a failed read and an absent entry; last_read_ok tells them apart,
// false for the first and null for the second.
std::string env_secret_metadata_json(std::string_view server_id, std::string_view key) {
  auto secret = get_env_secret(server_id, key);
  if (!secret) return R"({"has_value":false,"last_written_at":null,"last_read_ok":false})";
  if (!*secret) return R"({"has_value":false,"last_written_at":null,"last_read_ok":null})";
  return R"({"has_value":true,"last_written_at":null,"last_read_ok":true})";
}

}  // namespace zarvo::mcp
