#pragma once
// A private configuration folder with the file secret backend keyed by a
// fresh key file, set up for one test and undone after it.
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <optional>

#include "mcp/secret_store.h"
#include "support/temp_dir.h"

namespace zarvo::mcp::testing_support {

class FileSecrets {
 public:
  FileSecrets()
      : config_("XDG_CONFIG_HOME", dir_.path().string()),
        backend_("ZARVO_SECRET_BACKEND", "file"),
        key_("ZARVO_SECRET_KEY_FILE", (dir_.path() / "secret.key").string()),
        cipher_("ZARVO_LEGACY_CIPHER_KEY", "Abcdefghijklmnopqrstuvwxyz0123456789") {
    write_key(dir_.path() / "secret.key", std::string(32, '\x5a'));
    SecretStore::configure_from_environment();
  }
  ~FileSecrets() {
    ::unsetenv("ZARVO_SECRET_PASSPHRASE");
    SecretStore::configure_from_environment();
  }

  static void write_key(const std::filesystem::path& path, const std::string& bytes, unsigned mode = 0600) {
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), mode);
  }

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path config() const { return dir_.path() / "zarvo"; }

 private:
  testing::TempDir dir_;
  testing::ScopedEnv config_;
  testing::ScopedEnv backend_;
  testing::ScopedEnv key_;
  testing::ScopedEnv cipher_;
};

}  // namespace zarvo::mcp::testing_support
