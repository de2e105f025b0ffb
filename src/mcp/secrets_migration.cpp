/*
 * Moves sensitive environment values of MCP servers into the secret store and leaves
 * KEYCHAIN_REFERENCE in their place. The walk over the server list picks entries by name or by the
 * look of the value, then hands each to the single-value function, which decodes the old form and
 * stores it. Entries that already hold the reference are passed over, so the walk can be repeated.
 * Bundle entries take a shorter way: the caller names the sensitive ones, and they are stored
 * without decoding.
 */
#include "mcp/secrets_migration.h"

#include <fmt/format.h>

#include "mcp/env_secrets.h"
#include "mcp/legacy_cipher.h"
#include "util/text.h"

namespace zarvo::mcp {

namespace {

// True for empty text as well, so callers check the length themselves.
bool all_hex(std::string_view text) {
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Gives empty text for a missing or non-string member, so odd JSON does not throw.
std::string text_of(const json::Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Matches anywhere in the name and ignores case: "GITHUB_TOKEN" counts, and so does "MONKEY",
// which contains "key".
bool is_sensitive_env_key(std::string_view name) {
  auto lower = util::to_lower_unicode(name);
  for (std::string_view word : {"key", "token", "secret", "password", "credential", "api_key", "apikey"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::expected<std::string, std::string> migrate_env_secret_to_keychain(std::string_view server_id,
                                                                       std::string_view key, std::string_view value,
                                                                       bool sensitive) {
  // Comes first, or the reference itself would be stored as the secret and overwrite the real one.
  if (value == KEYCHAIN_REFERENCE) return std::string(KEYCHAIN_REFERENCE);
  if (!sensitive) return std::string(value);
  if (value.empty()) return std::string();
  std::string to_store(value);
  // Short hex text such as "deadbeef", with 8 digits, is stored as it stands without trying to
  // decode it.
  if (value.size() > 10 && all_hex(value)) {
    // A value of an earlier version in its scrambled form; one that does not
    // decode is taken as it stands.
    if (auto plain = unscramble_legacy_env_secret(value)) to_store = std::move(*plain);
  }
  if (auto stored = store_env_secret(server_id, key, to_store); !stored) return std::unexpected(stored.error());
  return std::string(KEYCHAIN_REFERENCE);
}

// A server that is no object or has no string id fails the whole call, while an env element that
// is no object is only skipped.
std::expected<json::Json, std::string> migrate_mcp_secrets_to_keychain(json::Json servers) {
  json::Json answer = json::Json::array();
  for (auto& server : servers) {
    if (!server.is_object()) return std::unexpected(std::string("Server is not a JSON object"));
    auto id = server.find("id");
    if (id == server.end() || !id->is_string()) return std::unexpected(std::string("Server missing ID"));
    std::string server_id = id->get<std::string>();
    if (auto env = server.find("env"); env != server.end() && env->is_array()) {
      for (auto& element : *env) {
        if (!element.is_object()) continue;
        std::string name = text_of(element, "key");
        std::string value = text_of(element, "value");
        // Under a name that is not sensitive, a value is still taken if it looks like the old
        // scrambled form: hex digits, even in number and more than 20. So 22 digits pass, while 20
        // or 21 do not.
        if (is_sensitive_env_key(name)) {
          if (value == KEYCHAIN_REFERENCE) continue;
        } else if (value.empty() || value.size() % 2 != 0 || value.size() <= 20 || !all_hex(value)) {
          continue;
        }
        // Passes true because the choice was made just above; with false, a scrambled value under
        // an ordinary name would come back unchanged.
        auto migrated = migrate_env_secret_to_keychain(server_id, name, value, true);
        // A value the store refuses stays as it was; the others go on.
        if (migrated) element["value"] = std::move(*migrated);
      }
    }
    answer.push_back(std::move(server));
  }
  return answer;
}

std::expected<std::pair<std::string, std::string>, std::string> secure_bundle_env_entry(
    std::string_view server_id, const std::set<std::string>& sensitive_names, std::string_view key,
    const json::Json& value) {
  std::string text = value.is_string() ? value.get<std::string>() : std::string();
  // The caller's set decides here, by exact name, and not is_sensitive_env_key. Empty text is not
  // stored.
  if (sensitive_names.contains(std::string(key)) && !text.empty()) {
    // A refused store is an error for the entry, so the plain value is not handed back in its
    // place.
    if (auto stored = store_env_secret(server_id, key, text); !stored) {
      return std::unexpected(fmt::format("Failed to store secret in keychain for {}:{}: {}", server_id, key,
                                         stored.error()));
    }
    return std::pair<std::string, std::string>(std::string(key), std::string(KEYCHAIN_REFERENCE));
  }
  return std::pair<std::string, std::string>(std::string(key), std::move(text));
}

}  // namespace zarvo::mcp
