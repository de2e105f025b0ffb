#pragma once
// The backends behind `SecretStore` (secret_store.h); only it makes them.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "mcp/secret_store.h"

namespace zarvo::mcp {

std::unique_ptr<SecretBackend> make_secret_service_backend();

struct FileBackendKey {
  std::optional<std::filesystem::path> key_file;  // 32 raw bytes
  std::optional<std::string> passphrase;          // stretched with scrypt
};
std::unique_ptr<SecretBackend> make_file_secret_backend(std::filesystem::path file, FileBackendKey key);

// A backend that fails every operation with `reason` (a misconfigured store
// keeps the program running, but nothing is read or written).
std::unique_ptr<SecretBackend> make_failing_secret_backend(std::string name, std::string reason);

}  // namespace zarvo::mcp
