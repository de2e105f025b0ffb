#pragma once
// Where the program keeps its secrets (the OAuth master key, the secrets of
// MCP server environments): entries addressed by a service and an account.
//
// Three outcomes are always kept apart: a value, no entry, and a failure. A
// locked keyring, a missing daemon or a D-Bus error is a failure, never "no
// entry", so that no caller mistakes an unreachable store for an empty one
// (and, say, mints a new key over data sealed with the old one).
//
// Backends:
//   - the desktop's Secret Service (libsecret), the default;
//   - an AES-256-GCM file, only with ZARVO_SECRET_BACKEND=file, keyed from
//     outside: ZARVO_SECRET_KEY_FILE (a file of 32 random bytes that only its
//     owner may read) or ZARVO_SECRET_PASSPHRASE (scrypt; removed from the
//     environment when the store is set up, before any child starts).
// The first write pins the backend in a marker file; a later run with another
// backend fails every operation instead of silently looking elsewhere.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo::mcp {

// A value, or none when the store holds no such entry.
using SecretRead = std::expected<std::optional<std::string>, std::string>;

class SecretBackend {
 public:
  virtual ~SecretBackend() = default;
  virtual std::string_view name() const = 0;
  // False for a backend that only reports a configuration fault.
  virtual bool configured() const { return true; }
  virtual SecretRead read(std::string_view service, std::string_view account) = 0;
  virtual std::expected<void, std::string> write(std::string_view service, std::string_view account,
                                                 std::string_view value) = 0;
  // True when an entry was deleted, false when there was none.
  virtual std::expected<bool, std::string> erase(std::string_view service, std::string_view account) = 0;
};

// $XDG_CONFIG_HOME/zarvo, or ~/.config/zarvo; created (0700) when missing.
std::expected<std::filesystem::path, std::string> zarvo_config_dir();

// The most read of a file of sealed secrets in that folder (the OAuth
// credentials, the file backend's entries): far past the few small records
// they hold, and a bound all the same, since anything may have been put in
// their place there.
inline constexpr std::uint64_t MAX_SECRET_FILE_BYTES = 16u << 20;

// The most read of the marker that pins the backend: it holds a backend's
// name and a line break.
inline constexpr std::uint64_t MAX_BACKEND_PIN_BYTES = 256;

class SecretStore {
 public:
  // The process-wide store, set up from the environment on first use.
  static SecretStore& instance();
  // Sets the process-wide store up again from the current environment
  // (start-up calls it once early, so the passphrase leaves the environment
  // before any child process; tests call it after changing the environment).
  static void configure_from_environment();

  SecretRead read(std::string_view service, std::string_view account);
  std::expected<void, std::string> write(std::string_view service, std::string_view account, std::string_view value);
  std::expected<bool, std::string> erase(std::string_view service, std::string_view account);

  std::string_view backend_name() const;

 private:
  struct State;
  std::shared_ptr<State> state() const;
  mutable std::mutex mutex_;
  std::shared_ptr<State> state_;
};

}  // namespace zarvo::mcp
