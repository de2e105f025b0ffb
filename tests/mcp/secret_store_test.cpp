#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "mcp/secret_store.h"
#include "secret_fixture.h"
#include "support/temp_dir.h"

namespace zarvo::mcp {
namespace {

using testing_support::FileSecrets;

// Reading, writing and erasing all fail with `error`.
void expect_every_operation_fails(SecretStore& store, const std::string& error) {
  auto error_of = [](const auto& result) { return result ? std::string("no error") : result.error(); };
  EXPECT_EQ(error_of(store.read("svc", "acct")), error);
  EXPECT_EQ(error_of(store.write("svc", "other", "v")), error);
  EXPECT_EQ(error_of(store.erase("svc", "acct")), error);
}

TEST(FileSecretStore, KeepsValueAbsenceAndDeletionApartAndPersists) {
  FileSecrets env;
  auto& store = SecretStore::instance();
  EXPECT_EQ(store.backend_name(), "file");
  auto missing = store.read("svc", "acct");
  ASSERT_TRUE(missing.has_value()) << missing.error();
  EXPECT_FALSE(*missing);

  ASSERT_TRUE(store.write("svc", "acct", "first"));
  ASSERT_TRUE(store.write("svc", "acct", std::string("se\0cret", 7)));
  ASSERT_TRUE(store.write("svc", "other", "x"));
  // A fresh store over the same file (a restart) reads what was written.
  SecretStore::configure_from_environment();
  EXPECT_EQ(**store.read("svc", "acct"), std::string("se\0cret", 7));
  EXPECT_EQ(*store.erase("svc", "acct"), true);
  EXPECT_EQ(*store.erase("svc", "acct"), false);
  EXPECT_FALSE(*store.read("svc", "acct"));
  EXPECT_EQ(**store.read("svc", "other"), "x");

  // Nothing of a value appears in the file in the clear, and only the owner may read it.
  auto bytes = testing::read_file(env.config() / "secrets.enc");
  EXPECT_EQ(bytes.find("other"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((env.config() / "secrets.enc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The secrets file lies in the configuration folder, where anything may
// stand in its place: a link is neither read nor written through, and a file
// past any real size is not read whole. Every operation fails on it, so no
// write starts an empty file over secrets it could not read.
TEST(FileSecretStore, ALinkOrAnOversizedFileInPlaceOfTheSecretsIsRefused) {
  struct Case {
    const char* name;
    bool link;  // else grown one byte past the bound
    const char* cause;
  };
  const Case cases[] = {
      {"link to a sealed file", true, "Too many levels of symbolic links"},
      {"one byte past the bound", false, "File too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileSecrets env;
    auto& store = SecretStore::instance();
    ASSERT_TRUE(store.write("svc", "acct", "kept"));
    const auto file = env.config() / "secrets.enc";
    const auto elsewhere = env.dir() / "elsewhere.enc";
    if (c.link) {
      std::filesystem::rename(file, elsewhere);
      std::filesystem::create_symlink(elsewhere, file);
    } else {
      std::filesystem::resize_file(file, MAX_SECRET_FILE_BYTES + 1);
    }
    const auto planted = testing::read_file(c.link ? elsewhere : file);
    SecretStore::configure_from_environment();

    const std::string error = "cannot read " + file.string() + ": " + c.cause;
    expect_every_operation_fails(store, error);
    EXPECT_EQ(std::filesystem::is_symlink(file), c.link);
    EXPECT_TRUE(testing::read_file(c.link ? elsewhere : file) == planted);
  }
}

TEST(FileSecretStore, RefusesKeysThatAreNotPrivateOrMalformedAndFailsEveryOperation) {
  struct Case {
    const char* name;
    std::string bytes;
    unsigned mode;
    const char* fragment;
  };
  const Case cases[] = {
      {"group-readable", std::string(32, 'k'), 0640, "can be read by group or others"},
      {"world-readable", std::string(32, 'k'), 0604, "can be read by group or others"},
      {"short", std::string(16, 'k'), 0600, "must hold exactly 32 bytes, not 16"},
      {"long", std::string(64, 'k'), 0600, "must hold exactly 32 bytes, not 64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileSecrets env;
    FileSecrets::write_key(env.dir() / "secret.key", c.bytes, c.mode);
    SecretStore::configure_from_environment();
    auto& store = SecretStore::instance();
    auto read = store.read("svc", "a");
    ASSERT_FALSE(read.has_value());
    EXPECT_NE(read.error().find(c.fragment), std::string::npos) << read.error();
    EXPECT_FALSE(store.write("svc", "a", "v").has_value());
    EXPECT_FALSE(store.erase("svc", "a").has_value());
    EXPECT_FALSE(std::filesystem::exists(env.config() / "secrets.enc"));
  }
}

TEST(FileSecretStore, PassphraseLeavesTheEnvironmentAndAWrongOneCannotOpenTheFile) {
  FileSecrets env;
  ::unsetenv("ZARVO_SECRET_KEY_FILE");
  ::setenv("ZARVO_SECRET_PASSPHRASE", "correct horse", 1);
  SecretStore::configure_from_environment();
  EXPECT_EQ(std::getenv("ZARVO_SECRET_PASSPHRASE"), nullptr);
  auto& store = SecretStore::instance();
  ASSERT_TRUE(store.write("svc", "a", "v"));
  EXPECT_EQ(**store.read("svc", "a"), "v");

  ::setenv("ZARVO_SECRET_PASSPHRASE", "wrong horse", 1);
  SecretStore::configure_from_environment();
  auto read = store.read("svc", "a");
  ASSERT_FALSE(read.has_value());
  EXPECT_NE(read.error().find("cannot open"), std::string::npos) << read.error();
}

TEST(SecretStorePin, AnotherBackendAfterTheFirstWriteFailsInsteadOfSwitching) {
  FileSecrets env;
  auto& store = SecretStore::instance();
  ASSERT_TRUE(store.write("svc", "a", "v"));
  EXPECT_EQ(testing::read_file(env.config() / "secret-backend"), "file\n");
  {
    testing::ScopedEnv other("ZARVO_SECRET_BACKEND", "secret-service");
    SecretStore::configure_from_environment();
    auto read = store.read("svc", "a");
    ASSERT_FALSE(read.has_value());
    EXPECT_NE(read.error().find("pinned at the first write"), std::string::npos) << read.error();
    EXPECT_FALSE(store.write("svc", "a", "w").has_value());
  }
  testing::ScopedEnv unknown("ZARVO_SECRET_BACKEND", "plaintext");
  SecretStore::configure_from_environment();
  EXPECT_NE(store.read("svc", "a").error().find("unknown secret backend"), std::string::npos);
}

// The pin lies in the configuration folder too: a link in its place is not
// followed (not even one naming the backend in use, nor one leading
// nowhere, which would otherwise pass for no pin and be pinned over), and
// a file past any backend's name is not read. Every operation fails, so no
// secret is read from or written to a backend the pin did not name.
TEST(SecretStorePin, ALinkOrAnOversizedFileInPlaceOfThePinIsRefused) {
  enum class Planted { Link, DanglingLink, Oversized };
  struct Case {
    const char* name;
    Planted planted;
    const char* cause;
  };
  const Case cases[] = {
      {"a link to a pin naming this backend", Planted::Link, "Too many levels of symbolic links"},
      {"a link leading nowhere", Planted::DanglingLink, "Too many levels of symbolic links"},
      {"the backend's name padded one byte past the bound", Planted::Oversized, "File too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileSecrets env;
    auto& store = SecretStore::instance();
    ASSERT_TRUE(store.write("svc", "acct", "kept"));
    const auto pin = env.config() / "secret-backend";
    const auto elsewhere = env.dir() / "elsewhere-pin";
    if (c.planted == Planted::Link) {
      std::filesystem::rename(pin, elsewhere);
      std::filesystem::create_symlink(elsewhere, pin);
    } else if (c.planted == Planted::DanglingLink) {
      std::filesystem::remove(pin);
      std::filesystem::create_symlink(elsewhere, pin);
    } else {
      std::string padded = "file\n";
      padded.resize(MAX_BACKEND_PIN_BYTES + 1, ' ');
      std::ofstream(pin, std::ios::binary | std::ios::trunc) << padded;
    }
    const auto secrets = testing::read_file(env.config() / "secrets.enc");
    SecretStore::configure_from_environment();

    const std::string error = "cannot read " + pin.string() + ": " + c.cause;
    expect_every_operation_fails(store, error);
    EXPECT_TRUE(testing::read_file(env.config() / "secrets.enc") == secrets);
    EXPECT_EQ(std::filesystem::is_symlink(pin), c.planted != Planted::Oversized);
    if (c.planted == Planted::Link) {
      EXPECT_EQ(testing::read_file(elsewhere), "file\n");
    } else if (c.planted == Planted::DanglingLink) {
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(elsewhere)));
    }
  }
}

}  // namespace
}  // namespace zarvo::mcp
