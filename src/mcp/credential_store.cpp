/*
 * Keeps OAuth credentials by server id in one AES-256-GCM sealed file, while the 32-byte key that
 * opens it sits base64-encoded in the secret store. Loading, saving and removing each take the
 * same lock, fetch or create the key, and decrypt the whole file into a blob. Saving and removing
 * change one entry and write the whole blob back. Loading also moves records from two older secret
 * store layouts into the file, and erases the old entries only once the file holds their contents.
 */
#include "mcp/credential_store.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "mcp/secret_store.h"
#include "util/aes_gcm.h"
#include "util/atomic_file.h"
#include "util/base64.h"
#include "util/file_access.h"
#include "util/ids.h"
#include "util/time.h"

namespace zarvo::mcp {

namespace {

constexpr std::string_view kConsolidatedAccount = "all-credentials";
constexpr std::string_view kMarkerPrefix = "__zarvo_oauth_migration_v2__";

// Held across each whole read, change and write of the file. Without it, two saves could start
// from the same blob and the later write would drop the earlier one's record. The helpers do not
// lock, and the mutex is not recursive, so the public operations must not call one another.
std::mutex CREDENTIAL_STORE_LOCK;

template <class T>
std::expected<T, std::string> parse_record(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  return json::read<T>(*parsed);
}

void console(std::FILE* stream, const std::string& line) {
  std::fprintf(stream, "[MCP Credential Store] %s\n", line.c_str());
  std::fflush(stream);
}

// A failed read of the secret store is returned as an error, not treated as a missing key;
// otherwise a passing failure would set a good file aside. A key that does not decode or has the
// wrong length is likewise reported and left in place.
std::expected<std::string, std::string> get_or_create_master_key() {
  auto& store = SecretStore::instance();
  auto read = store.read(OAUTH_SECRET_SERVICE, MASTER_KEY_ACCOUNT);
  if (!read) return std::unexpected(fmt::format("Failed to read master key: {}", read.error()));
  if (*read) {
    auto key = util::base64_decode(**read);
    if (!key) return std::unexpected(fmt::format("Failed to decode master key: {}", key.error()));
    if (key->size() != 32) {
      return std::unexpected(fmt::format("Invalid master key length: expected 32, got {}", key->size()));
    }
    return *key;
  }
  // No key. A non-empty file was sealed with a key that is gone: a new key
  // would never open it, and every later save would fail on it. Keep it aside
  // (the old key may come back) and start a fresh file.
  auto path = credentials_file_path();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // On failure, as when there is no file, file_size returns the largest value, which passes the
  // first test, so the check of ec is what skips the move.
  if (std::filesystem::file_size(*path, ec) > 0 && !ec) {
    // The random suffix keeps the rename from replacing a file set aside earlier.
    auto aside = *path + ".orphaned-" + util::new_uuid_v4();
    std::filesystem::rename(*path, aside, ec);
    if (ec) {
      return std::unexpected(fmt::format("Failed to store master key: the master key is missing and {} cannot be "
                                         "moved aside: {}",
                                         *path, ec.message()));
    }
    console(stderr, fmt::format("Warning: master key missing; moved the unreadable credentials file to {}", aside));
  }
  auto fresh = util::random_bytes(32);
  if (!fresh) return std::unexpected(fmt::format("Failed to store master key: {}", fresh.error()));
  // The key is stored before it is handed out, so no file is ever sealed with a key that was not
  // kept.
  if (auto written = store.write(OAUTH_SECRET_SERVICE, MASTER_KEY_ACCOUNT, util::base64_encode(*fresh)); !written) {
    return std::unexpected(fmt::format("Failed to store master key: {}", written.error()));
  }
  console(stdout, "Generated new master encryption key");
  return *fresh;
}

// A missing or empty file gives an empty blob, which is how the first save starts. Any other
// failure is an error, so callers stop before they write.
std::expected<EncryptedCredentialsBlob, std::string> read_credentials_file(const std::string& key) {
  auto path = credentials_file_path();
  if (!path) return std::unexpected(path.error());
  // A link or anything but a regular file in its place is refused, not read;
  // so is a file past any real size. Every save reads first, so a refused
  // file is never replaced by one that lost the credentials it held.
  auto data = util::read_regular_file(*path, MAX_SECRET_FILE_BYTES, /*follow_final_link=*/false);
  if (!data) {
    if (data.error().missing()) return EncryptedCredentialsBlob{};
    return std::unexpected(fmt::format("Failed to read credentials file: {}", data.error().text));
  }
  if (data->empty()) return EncryptedCredentialsBlob{};
  if (data->size() < util::AES_GCM_NONCE_BYTES) return std::unexpected(std::string("Encrypted data too short"));
  auto plain = util::aes256_gcm_open(key, *data);
  if (!plain) return std::unexpected(plain.error());
  auto blob = parse_record<EncryptedCredentialsBlob>(*plain);
  if (!blob) return std::unexpected(fmt::format("Failed to parse credentials: {}", blob.error()));
  return blob;
}

// Replaces the whole file: a server absent from the blob is gone afterwards, so callers pass the
// blob they have just read and changed. Mode 0600 limits the file to its owner.
std::expected<void, std::string> write_credentials_file(const EncryptedCredentialsBlob& blob, const std::string& key) {
  auto path = credentials_file_path();
  if (!path) return std::unexpected(path.error());
  auto sealed = util::aes256_gcm_seal(key, json::write_text(blob));
  if (!sealed) return std::unexpected(sealed.error());
  if (auto written = util::write_file_atomically(*path, *sealed, 0600); !written) {
    return std::unexpected(fmt::format("Failed to write credentials file: {}", written.error()));
  }
  return {};
}

std::expected<void, std::string> delete_legacy_consolidated_entry() {
  auto erased = SecretStore::instance().erase(OAUTH_SECRET_SERVICE, kConsolidatedAccount);
  if (!erased) return std::unexpected(fmt::format("Failed to delete legacy entry: {}", erased.error()));
  if (*erased) console(stdout, "Deleted legacy consolidated keychain entry");
  return {};
}

void delete_legacy_server_entries(std::string_view server_id) {
  // Without this check, a server id equal to the master key's account name would erase the key,
  // and the credentials file could no longer be opened.
  if (is_reserved_oauth_account(server_id)) return;
  // Failures are ignored: the entries are only leftovers.
  auto& store = SecretStore::instance();
  (void)store.erase(OAUTH_SECRET_SERVICE, server_id);
  (void)store.erase(OAUTH_SECRET_SERVICE, fmt::format("{}_{}", kMarkerPrefix, server_id));
}

StoredCredentials from_legacy(LegacyCredentials legacy) {
  OAuthToken token{std::move(legacy.token.access_token), std::move(legacy.token.refresh_token),
                   legacy.token.expires_in, std::move(legacy.token.token_type), std::nullopt};
  return StoredCredentials{std::move(legacy.client_id), std::move(token)};
}

}  // namespace

bool is_reserved_oauth_account(std::string_view account) {
  return account == MASTER_KEY_ACCOUNT || account == kConsolidatedAccount || account.starts_with(kMarkerPrefix);
}

std::expected<std::string, std::string> credentials_file_path() {
  auto dir = zarvo_config_dir();
  if (!dir) return std::unexpected(dir.error());
  return (*dir / CREDENTIALS_FILE_NAME).string();
}

// An object with a "token" key is tried as the legacy form first, then as the current one. The
// last attempt serves values that skipped the first. Text that fits neither form gives nullopt,
// and the caller leaves that entry alone.
std::optional<StoredCredentials> read_legacy_server_entry(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::nullopt;
  if (parsed->is_object() && parsed->contains("token")) {
    if (auto legacy = json::read<LegacyCredentials>(*parsed)) return from_legacy(std::move(*legacy));
  }
  if (auto stored = json::read<StoredCredentials>(*parsed)) return *stored;
  if (auto legacy = json::read<LegacyCredentials>(*parsed)) return from_legacy(std::move(*legacy));
  return std::nullopt;
}

CredentialsLoad load_oauth_credentials(std::string_view server_id) {
  std::lock_guard lock(CREDENTIAL_STORE_LOCK);
  auto key = get_or_create_master_key();
  if (!key) return std::unexpected(key.error());
  auto blob = read_credentials_file(*key);
  if (!blob) return std::unexpected(blob.error());
  auto& store = SecretStore::instance();
  bool changed = false;
  bool delete_consolidated = false;

  // A failed read of a legacy entry is passed over like a missing one, so it does not block
  // credentials already in the file.
  if (auto entry = store.read(OAUTH_SECRET_SERVICE, kConsolidatedAccount); entry && *entry) {
    if (auto legacy = parse_record<LegacyConsolidatedCredentials>(**entry)) {
      console(stdout, fmt::format("Migrating {} servers from legacy consolidated storage", legacy->servers.size()));
      for (auto& [id, record] : legacy->servers) {
        // emplace never overwrites, so the file's record wins. If the file holds A and the old
        // entry holds A and B, only B is added.
        if (blob->servers.emplace(id, std::move(record)).second) changed = true;
      }
      delete_consolidated = true;
    }
  }
  bool migrated_server = false;
  // Runs after the merge above, so a consolidated record wins over a per-server one. A reserved id
  // is skipped because its entry is not a server's credentials.
  if (!blob->servers.contains(std::string(server_id)) && !is_reserved_oauth_account(server_id)) {
    if (auto entry = store.read(OAUTH_SECRET_SERVICE, server_id); entry && *entry) {
      if (auto record = read_legacy_server_entry(**entry)) {
        console(stdout, fmt::format("Migrating server {} from per-server entry", server_id));
        blob->servers[std::string(server_id)] = std::move(*record);
        changed = migrated_server = true;
      }
    }
  }
  // The write comes before any deletion. If it fails, the legacy entries are still there and the
  // next load migrates them again.
  if (changed) {
    blob->migrated_at = util::now_rfc3339();
    if (auto written = write_credentials_file(*blob, *key); !written) return std::unexpected(written.error());
  }
  if (delete_consolidated) {
    // Failure here is only a warning: the records are already in the file, and merging them again
    // changes nothing there.
    if (auto deleted = delete_legacy_consolidated_entry(); !deleted) {
      console(stderr, fmt::format("Warning: Failed to delete legacy entry: {}", deleted.error()));
    }
  }
  if (migrated_server) delete_legacy_server_entries(server_id);
  auto it = blob->servers.find(std::string(server_id));
  // No record is a success with an empty optional, distinct from an error.
  if (it == blob->servers.end()) return std::optional<StoredCredentials>();
  return std::optional<StoredCredentials>(it->second);
}

std::expected<void, std::string> save_oauth_credentials(std::string_view server_id, StoredCredentials record) {
  std::lock_guard lock(CREDENTIAL_STORE_LOCK);
  auto key = get_or_create_master_key();
  if (!key) return std::unexpected(key.error());
  auto blob = read_credentials_file(*key);
  if (!blob) return std::unexpected(blob.error());
  blob->servers[std::string(server_id)] = std::move(record);
  return write_credentials_file(*blob, *key);
}

std::expected<void, std::string> remove_stored_oauth_credentials(std::string_view server_id) {
  std::lock_guard lock(CREDENTIAL_STORE_LOCK);
  auto key = get_or_create_master_key();
  if (!key) return std::unexpected(key.error());
  auto blob = read_credentials_file(*key);
  if (!blob) return std::unexpected(blob.error());
  // Erasing an unknown id does nothing, and the file is still rewritten.
  blob->servers.erase(std::string(server_id));
  if (auto written = write_credentials_file(*blob, *key); !written) return std::unexpected(written.error());
  // A per-server entry left behind would be migrated back by the next load.
  delete_legacy_server_entries(server_id);
  return {};
}

}  // namespace zarvo::mcp
