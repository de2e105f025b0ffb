/*
 * Runs the secret store, the env-secret helpers and the OAuth credential file against a running
 * Secret Service. The tests share the process-wide store from SecretStore::instance(), so each one
 * configures it from the environment before use. They tell a secret that is absent, which is a
 * successful read of nothing, from a keyring that cannot be reached or is locked, which must be an
 * error all the way up through load_oauth_credentials.
 */
#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include "mcp/credential_store.h"
#include "mcp/env_secrets.h"
#include "mcp/secret_store.h"
#include "support/temp_dir.h"

namespace zarvo::mcp {
namespace {

class Keyring : public ::testing::Test {
 protected:
  Keyring() : config_("XDG_CONFIG_HOME", dir_.path().string()) {
    ::unsetenv("ZARVO_SECRET_BACKEND");
    SecretStore::configure_from_environment();
  }
  // Declared before config_, whose initializer reads dir_.path(); swapping the two would use an
  // unconstructed folder.
  testing::TempDir dir_;
  testing::ScopedEnv config_;
};

TEST_F(Keyring, SecretsLiveInTheSecretService) {
  auto& store = SecretStore::instance();
  ASSERT_EQ(store.backend_name(), "secret-service");
  auto missing = store.read("zarvo-test", "absent");
  ASSERT_TRUE(missing.has_value()) << missing.error();
  // Two layers: the outer result says whether the keyring answered, the inner optional whether the
  // entry exists.
  EXPECT_FALSE(*missing);
  auto first = store.write("zarvo-test", "a", "first");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(store.write("zarvo-test", "a", "second ✓"));
  EXPECT_EQ(**store.read("zarvo-test", "a"), "second ✓");
  // Another account of the same service is another entry.
  EXPECT_FALSE(*store.read("zarvo-test", "b"));
  EXPECT_TRUE(*store.erase("zarvo-test", "a"));
  // erase reports whether an entry was there, so the second call succeeds with false.
  EXPECT_FALSE(*store.erase("zarvo-test", "a"));

  ASSERT_TRUE(store_env_secret("srv", "TOKEN", "t"));
  EXPECT_EQ(env_secret_metadata_json("srv", "TOKEN"), R"({"has_value":true,"last_written_at":null,"last_read_ok":true})");
  // NONE was never stored, and a name without a secret must not fail the bulk delete.
  ASSERT_TRUE(delete_all_env_secrets("srv", {"TOKEN", "NONE"}));
}

TEST_F(Keyring, CredentialFileKeyedFromTheKeyring) {
  StoredCredentials record{"c", OAuthToken{"at", "rt", 60, "Bearer", std::nullopt}};
  ASSERT_TRUE(save_oauth_credentials("srv", record));
  auto key = SecretStore::instance().read(OAUTH_SECRET_SERVICE, MASTER_KEY_ACCOUNT);
  // Saving the file has to leave its master key in the keyring.
  ASSERT_TRUE(key && *key);
  EXPECT_EQ(**load_oauth_credentials("srv"), record);
}

// Run in its own process with an unreachable session bus (see CMakeLists.txt).
TEST(KeyringUnreachable, NoDaemonIsAFailureNotAnEmptyStore) {
  testing::TempDir dir;
  testing::ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
  SecretStore::configure_from_environment();
  auto read = SecretStore::instance().read("zarvo-test", "a");
  ASSERT_FALSE(read.has_value());
  // rfind with position 0 is a prefix test; the rest of the message varies.
  EXPECT_EQ(read.error().rfind("cannot reach the Secret Service: ", 0), 0u) << read.error();
  auto key = load_oauth_credentials("srv");
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().rfind("Failed to read master key: ", 0), 0u) << key.error();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "zarvo" / "oauth-credentials.enc"));
}

// Last: it leaves the keyring locked.
TEST_F(Keyring, ALockedKeyringIsAFailureNotAnEmptyStore) {
  auto& store = SecretStore::instance();
  ASSERT_TRUE(store.write("zarvo-test", "locked", "v"));
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_TRUE(service) << (error ? error->message : "");
  GList* collections = secret_service_get_collections(service);
  ASSERT_TRUE(collections);
  // The call returns how many collections it locked; with none locked, the reads below would prove
  // nothing.
  ASSERT_GE(secret_service_lock_sync(service, collections, nullptr, nullptr, &error), 1) << (error ? error->message : "");
  g_list_free_full(collections, g_object_unref);
  g_object_unref(service);

  auto read = store.read("zarvo-test", "locked");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "the keyring is locked");
  EXPECT_FALSE(store.write("zarvo-test", "other", "v").has_value());
  auto key = load_oauth_credentials("srv");
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().rfind("Failed to read master key: ", 0), 0u) << key.error();
}

}  // namespace
}  // namespace zarvo::mcp
