#pragma once
// The OAuth credentials of MCP servers: one AES-256-GCM file,
// "oauth-credentials.enc" in the program's configuration folder, whose
// 32-byte master key lives in the secret store (service "zarvo-mcp-oauth",
// account "master-encryption-key"). Loading also carries credentials of
// earlier versions, kept as secret-store entries, over into the file.
//
// Every operation holds one process-wide lock from start to end, reads the
// key and the whole file anew, and writes the whole file back through a
// temporary file, so that a crash mid-save leaves a readable file.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "json/record.h"

namespace zarvo::mcp {

inline constexpr std::string_view OAUTH_SECRET_SERVICE = "zarvo-mcp-oauth";
inline constexpr std::string_view MASTER_KEY_ACCOUNT = "master-encryption-key";
inline constexpr std::string_view CREDENTIALS_FILE_NAME = "oauth-credentials.enc";

struct OAuthToken {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> token_type;
  std::optional<std::string> scope;
  bool operator==(const OAuthToken&) const = default;
};

struct StoredCredentials {
  std::string client_id;
  std::optional<OAuthToken> token_response;
  bool operator==(const StoredCredentials&) const = default;
};

struct EncryptedCredentialsBlob {
  std::uint32_t version = 2;
  std::map<std::string, StoredCredentials> servers;
  std::optional<std::string> migrated_at;
};

// Forms written by earlier versions; read only.
struct LegacyConsolidatedCredentials {
  std::uint32_t version = 0;
  std::map<std::string, StoredCredentials> servers;
  std::optional<std::string> migrated_at;
};
struct LegacyToken {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::vector<std::string>> scopes;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> token_type;
};
struct LegacyCredentials {
  LegacyToken token;
  std::string client_id;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> version;
  std::optional<std::string> stored_at;
  std::optional<std::string> expires_at;
};

using CredentialsLoad = std::expected<std::optional<StoredCredentials>, std::string>;

// Accounts of the OAuth service that hold the store's own entries (the master
// key, the consolidated legacy entry, migration markers): never a server's, so
// never read or deleted as one, and refused as server ids.
bool is_reserved_oauth_account(std::string_view account);

CredentialsLoad load_oauth_credentials(std::string_view server_id);
std::expected<void, std::string> save_oauth_credentials(std::string_view server_id, StoredCredentials record);
std::expected<void, std::string> remove_stored_oauth_credentials(std::string_view server_id);

// The file's full path; creates the folder when missing.
std::expected<std::string, std::string> credentials_file_path();

// A legacy per-server entry's text as a record: the old form with `token`
// first (read as the newer form it would lose its token), then the newer one.
std::optional<StoredCredentials> read_legacy_server_entry(std::string_view text);

}  // namespace zarvo::mcp

template <>
struct zarvo::json::Record<zarvo::mcp::OAuthToken> {
  using T = zarvo::mcp::OAuthToken;
  static constexpr auto layout =
      record<T>("OAuthToken", field("access_token", &T::access_token),
                field("refresh_token", &T::refresh_token).omit_none(),
                field("expires_in", &T::expires_in).omit_none(), field("token_type", &T::token_type).omit_none(),
                field("scope", &T::scope).omit_none());
};
template <>
struct zarvo::json::Record<zarvo::mcp::StoredCredentials> {
  using T = zarvo::mcp::StoredCredentials;
  static constexpr auto layout = record<T>("StoredCredentials", field("client_id", &T::client_id),
                                           field("token_response", &T::token_response).omit_none());
};
template <>
struct zarvo::json::Record<zarvo::mcp::EncryptedCredentialsBlob> {
  using T = zarvo::mcp::EncryptedCredentialsBlob;
  static constexpr auto layout =
      record<T>("EncryptedCredentialsBlob", field("version", &T::version), field("servers", &T::servers),
                field("migrated_at", &T::migrated_at).omit_none());
};
template <>
struct zarvo::json::Record<zarvo::mcp::LegacyConsolidatedCredentials> {
  using T = zarvo::mcp::LegacyConsolidatedCredentials;
  static constexpr auto layout =
      record<T>("LegacyConsolidatedCredentials", field("version", &T::version), field("servers", &T::servers),
                field("migrated_at", &T::migrated_at));
};
template <>
struct zarvo::json::Record<zarvo::mcp::LegacyToken> {
  using T = zarvo::mcp::LegacyToken;
  static constexpr auto layout =
      record<T>("LegacyToken", field("access_token", &T::access_token), field("refresh_token", &T::refresh_token),
                field("scopes", &T::scopes), field("expires_in", &T::expires_in), field("token_type", &T::token_type));
};
template <>
struct zarvo::json::Record<zarvo::mcp::LegacyCredentials> {
  using T = zarvo::mcp::LegacyCredentials;
  static constexpr auto layout =
      record<T>("LegacyCredentials", field("token", &T::token), field("client_id", &T::client_id),
                field("expires_in", &T::expires_in), field("version", &T::version),
                field("stored_at", &T::stored_at), field("expires_at", &T::expires_at));
};
