/*
 * Checks the encrypted file that holds OAuth client records, mostly through the load, save and
 * remove calls that production code uses. A record is sealed under a master key kept in
 * SecretStore, so the tests damage, lose or block either the file or the key and look at what the
 * next call answers. Each test builds a FileSecrets before it touches the store. Loads answer in
 * two layers: the outer one carries an error, and the inner one is empty when the server has no
 * record.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "mcp/credential_store.h"
#include "mcp/oauth_flow.h"
#include "mcp/secret_store.h"
#include "secret_fixture.h"
#include "util/base64.h"

namespace zarvo::mcp {
namespace {

using testing_support::FileSecrets;

// Fills every token field: access token, refresh token, lifetime in seconds, type and scope.
// Comparing a loaded record with this one therefore catches a field lost on the way through the
// file.
StoredCredentials sample(std::string client = "client-1") {
  return StoredCredentials{std::move(client), OAuthToken{"at", "rt", 3600, "Bearer", "read write"}};
}

// Needs credentials_file_path() to hold a value, since the result is dereferenced without a check.
std::filesystem::path file_path() { return std::filesystem::path(*credentials_file_path()); }

// Replaces the whole file with the given bytes, untranslated. The temporary stream is closed at
// the end of the statement, so the bytes are written out before the next load.
void write_raw(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(CredentialStore, FirstLoadMintsTheKeyButNoFileAndRecordsRoundTrip) {
  FileSecrets env;
  auto first = load_oauth_credentials("s1");
  ASSERT_TRUE(first.has_value()) << first.error();
  // No record is a success with an empty inner value, not an error.
  EXPECT_FALSE(*first);
  EXPECT_FALSE(std::filesystem::exists(file_path()));
  auto key = SecretStore::instance().read(OAUTH_SECRET_SERVICE, MASTER_KEY_ACCOUNT);
  ASSERT_TRUE(key && *key);
  // The key is stored as base64 text: 32 bytes make 11 groups of three, the last one padded, and
  // 11 * 4 = 44 characters.
  EXPECT_EQ((*key)->size(), 44u);

  // Three shapes of record: a full token, a token with just its access token, and a client id
  // without a token.
  ASSERT_TRUE(save_oauth_credentials("s1", sample()));
  ASSERT_TRUE(save_oauth_credentials("s2", StoredCredentials{"c2", OAuthToken{"only", {}, {}, {}, {}}}));
  ASSERT_TRUE(save_oauth_credentials("s3", StoredCredentials{"c3", std::nullopt}));
  EXPECT_EQ(**load_oauth_credentials("s1"), sample());
  // Absent optional fields are left out of the JSON instead of being written as null.
  EXPECT_EQ(json::write_text(**load_oauth_credentials("s2")), R"({"client_id":"c2","token_response":{"access_token":"only"}})");
  EXPECT_EQ(json::write_text(**load_oauth_credentials("s3")), R"({"client_id":"c3"})");
  // A save replaces the record whole.
  ASSERT_TRUE(save_oauth_credentials("s1", StoredCredentials{"client-1", std::nullopt}));
  EXPECT_FALSE((**load_oauth_credentials("s1")).token_response);

  struct stat st {};
  ASSERT_EQ(::stat(file_path().c_str(), &st), 0);
  // The mask keeps the permission bits of st_mode, which must give read and write to the owner and
  // nothing to others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto before = testing::read_file(file_path());
  ASSERT_TRUE(remove_stored_oauth_credentials("never-stored"));
  EXPECT_NE(testing::read_file(file_path()), before);  // rewritten with a fresh nonce
  ASSERT_TRUE(remove_stored_oauth_credentials("s2"));
  EXPECT_FALSE(*load_oauth_credentials("s2"));
  EXPECT_TRUE(*load_oauth_credentials("s3"));
}

TEST(CredentialStore, DamagedFilesAndKeysGiveTheirErrors) {
  struct Case {
    const char* name;
    // nullopt leaves the file absent, while an empty string plants a file of zero bytes.
    std::optional<std::string> file;
    std::optional<std::string> key;  // base64 text stored as the master key
    std::string error;               // prefix of the answer; empty: success without record
  };
  // An empty file counts as one without records. Five bytes are refused for their length alone,
  // while 20 bytes get as far as decryption and fail there.
  const Case cases[] = {
      {"empty file", std::string(), std::nullopt, ""},
      {"5 bytes", std::string(5, 'x'), std::nullopt, "Encrypted data too short"},
      {"20 bytes", std::string(20, 'x'), std::nullopt, "Decryption failed: "},
      {"16-byte key", std::nullopt, util::base64_encode(std::string(16, 'k')),
       "Invalid master key length: expected 32, got 16"},
      {"key not base64", std::nullopt, std::string("not base64!"), "Failed to decode master key: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment for each case, so no key or file carries over from the one before.
    FileSecrets env;
    if (c.key) {
      // Stored before the first load, which would otherwise find no key and mint a good one.
      ASSERT_TRUE(SecretStore::instance().write(OAUTH_SECRET_SERVICE, MASTER_KEY_ACCOUNT, *c.key));
    }
    ASSERT_TRUE(credentials_file_path());
    if (c.file) {
      // Without a key in place, the load under test would take the missing-key path, which sets an
      // old file aside and reports success, and the damage would go unseen.
      ASSERT_TRUE(load_oauth_credentials("warm-up"));  // the key exists before the damaged file
      write_raw(file_path(), *c.file);
    }
    auto load = load_oauth_credentials("s");
    if (c.error.empty()) {
      ASSERT_TRUE(load.has_value()) << load.error();
      EXPECT_FALSE(*load);
    } else {
      ASSERT_FALSE(load.has_value());
      // rfind with position 0 can match just at the start, so this is a prefix test; the rest of
      // the message may vary.
      EXPECT_EQ(load.error().rfind(c.error, 0), 0u) << load.error();
      // A save has to read the existing records first, so it fails as well and does not replace
      // what it could not open.
      EXPECT_FALSE(save_oauth_credentials("s", sample()).has_value());
    }
  }
}

// Anything may stand in the file's place in the configuration folder: a
// link is neither read nor written through, and a file past any real size
// is not read whole. Either is an error for every operation, so that no save
// starts afresh over credentials it could not read.
TEST(CredentialStore, ALinkOrAnOversizedFileInItsPlaceIsRefused) {
  struct Case {
    const char* name;
    // Receives the credentials file, already holding a good record, and a free path beside it.
    std::function<void(const std::filesystem::path& file, const std::filesystem::path& elsewhere)> plant;
    std::string error;
  };
  const Case cases[] = {
      {"link to a sealed file",
       [](const auto& file, const auto& elsewhere) {
         // The link leads to a validly sealed file, so a refusal can come from the link itself and
         // not from its contents.
         std::filesystem::rename(file, elsewhere);
         std::filesystem::create_symlink(elsewhere, file);
       },
       "Failed to read credentials file: Too many levels of symbolic links"},
      {"one byte past the bound",
       [](const auto& file, const auto&) { std::filesystem::resize_file(file, MAX_SECRET_FILE_BYTES + 1); },
       "Failed to read credentials file: File too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileSecrets env;
    ASSERT_TRUE(save_oauth_credentials("s1", sample()));
    const auto elsewhere = env.dir() / "elsewhere.enc";
    c.plant(file_path(), elsewhere);
    // is_symlink looks at the link and does not follow it. For a link, the bytes to guard are
    // those of its target.
    const bool linked = std::filesystem::is_symlink(file_path());
    const auto planted = testing::read_file(linked ? elsewhere : file_path());

    // Generic because load, save and remove need not share one result type; a success becomes a
    // text that matches no expected error.
    auto error_of = [](const auto& result) { return result ? std::string("no error") : result.error(); };
    EXPECT_EQ(error_of(load_oauth_credentials("s1")), c.error);
    EXPECT_EQ(error_of(save_oauth_credentials("s2", sample("c2"))), c.error);
    EXPECT_EQ(error_of(remove_stored_oauth_credentials("s1")), c.error);
    EXPECT_EQ(std::filesystem::is_symlink(file_path()), linked);
    // Compared inside EXPECT_TRUE so that a mismatch does not print the contents, which in one
    // case exceed the size bound.
    EXPECT_TRUE(testing::read_file(linked ? elsewhere : file_path()) == planted);
  }
}

TEST(CredentialStore, ALostKeyMovesTheOldFileAsideInsteadOfBrickingIt) {
  FileSecrets env;
  ASSERT_TRUE(save_oauth_credentials("s1", sample()));
  auto sealed = testing::read_file(file_path());
  ASSERT_TRUE(*SecretStore::instance().erase(OAUTH_SECRET_SERVICE, MASTER_KEY_ACCOUNT));

  // With the key gone the old records cannot be opened, so the load answers "no record" and the
  // store is usable again.
  auto load = load_oauth_credentials("s1");
  ASSERT_TRUE(load.has_value()) << load.error();
  EXPECT_FALSE(*load);
  ASSERT_TRUE(save_oauth_credentials("s2", sample("c2")));
  EXPECT_EQ((**load_oauth_credentials("s2")).client_id, "c2");
  int aside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(file_path().parent_path())) {
    if (entry.path().filename().string().starts_with("oauth-credentials.enc.orphaned-")) {
      ++aside;
      // The file set aside keeps its sealed bytes unchanged.
      EXPECT_EQ(testing::read_file(entry.path()), sealed);
    }
  }
  // One file, although a load and a save both ran after the loss: the save does not set anything
  // aside a second time.
  EXPECT_EQ(aside, 1);
}

TEST(CredentialStore, AnUnavailableStoreFailsClearlyAndMintsNoKey) {
  FileSecrets env;
  ASSERT_TRUE(save_oauth_credentials("s1", sample()));
  auto sealed = testing::read_file(file_path());
  // The two writes of this key file differ in mode alone. With 0644 the store refuses to work;
  // with 0600 it is usable again.
  FileSecrets::write_key(env.dir() / "secret.key", std::string(32, '\x5a'), 0644);
  SecretStore::configure_from_environment();
  auto load = load_oauth_credentials("s1");
  ASSERT_FALSE(load.has_value());
  // An unreadable key must be told apart from a missing one. Treated as missing, it would lead to
  // a new key and the good file being moved aside.
  EXPECT_EQ(load.error().rfind("Failed to read master key: ", 0), 0u) << load.error();
  EXPECT_FALSE(save_oauth_credentials("s1", sample()).has_value());
  // Once the store is reachable again, the same key opens the same file.
  FileSecrets::write_key(env.dir() / "secret.key", std::string(32, '\x5a'), 0600);
  SecretStore::configure_from_environment();
  // Neither the failed load nor the failed save changed the file.
  EXPECT_EQ(testing::read_file(file_path()), sealed);
  EXPECT_EQ(**load_oauth_credentials("s1"), sample());
}

TEST(CredentialStore, LegacyEntriesMoveIntoTheFileOnce) {
  FileSecrets env;
  auto& store = SecretStore::instance();
  // B is in the file before the legacy entries appear, which sets up the conflict checked below.
  ASSERT_TRUE(save_oauth_credentials("B", sample("file-B")));
  ASSERT_TRUE(store.write(OAUTH_SECRET_SERVICE, "all-credentials",
                          R"({"version":1,"servers":{"A":{"client_id":"legacy-A"},"B":{"client_id":"legacy-B"}}})"));
  // The old per-server form: read as the newer one it would lose its token.
  ASSERT_TRUE(store.write(OAUTH_SECRET_SERVICE, "C",
                          R"({"client_id":"legacy-C","token":{"access_token":"at-C","refresh_token":"rt-C",)"
                          R"("scopes":["x"],"expires_in":60,"token_type":"Bearer"},"stored_at":"t"})"));
  ASSERT_TRUE(store.write(OAUTH_SECRET_SERVICE, "__zarvo_oauth_migration_v2___C", "1"));

  auto c = load_oauth_credentials("C");
  ASSERT_TRUE(c.has_value()) << c.error();
  ASSERT_TRUE(*c);
  // The old form's "scopes" list is not carried over, so the scope stays empty; the other token
  // fields survive.
  EXPECT_EQ(**c, (StoredCredentials{"legacy-C", OAuthToken{"at-C", "rt-C", 60, "Bearer", std::nullopt}}));
  EXPECT_EQ((**load_oauth_credentials("A")).client_id, "legacy-A");
  // For an id found in both places, the record in the file wins over the legacy one.
  EXPECT_EQ((**load_oauth_credentials("B")).client_id, "file-B");
  // The old entries and the marker are erased, so there is nothing left to import a second time.
  for (const char* account : {"all-credentials", "C", "__zarvo_oauth_migration_v2___C"}) {
    EXPECT_FALSE(*store.read(OAUTH_SECRET_SERVICE, account)) << account;
  }
}

TEST(CredentialStore, AKillMidSaveLeavesAReadableFile) {
  FileSecrets env;
  ASSERT_TRUE(save_oauth_credentials("s0", sample()));
  // The kill comes 1 to 5 ms after the child's signal, a millisecond later each round, to hit
  // different moments of a save.
  for (int round = 0; round < 5; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      // Runs until killed. The ids wrap at 50 (i = 52 writes s2 again), so the file stays bounded
      // while long client ids make it large. s0 is overwritten too, hence the check below for its
      // presence and not its contents.
      for (int i = 0;; ++i) {
        (void)save_oauth_credentials("s" + std::to_string(i % 50), sample(std::string(2000, 'c')));
        // Signals after the third save, so that the parent's delay starts with saving well under
        // way.
        if (i == 2) (void)::write(ready[1], "x", 1);
      }
    }
    ::close(ready[1]);
    char byte;
    // Blocks until the child signals. As the parent has closed its own write end, a child that
    // dies early gives 0 here instead of a hang.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::usleep(static_cast<useconds_t>(1000 * (round + 1)));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    auto load = load_oauth_credentials("s0");
    ASSERT_TRUE(load.has_value()) << load.error();
    EXPECT_TRUE(*load);
  }
}

// A server id that names one of the store's own accounts must never reach
// them: forgetting or removing "master-encryption-key" once wiped every
// stored credential.
TEST(CredentialStore, ReservedAccountsAreNeverTreatedAsServers) {
  FileSecrets env;
  auto& store = SecretStore::instance();
  ASSERT_TRUE(save_oauth_credentials("s1", sample()));
  const auto key = *store.read(OAUTH_SECRET_SERVICE, MASTER_KEY_ACCOUNT);
  ASSERT_TRUE(key);
  ASSERT_TRUE(store.write(OAUTH_SECRET_SERVICE, "__zarvo_oauth_migration_v2___x", "1"));
  for (const char* id : {"master-encryption-key", "all-credentials", "__zarvo_oauth_migration_v2___x"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(is_reserved_oauth_account(id));
    auto loaded = load_oauth_credentials(id);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_FALSE(*loaded);
    // Forgetting a reserved id reports success but must leave the account alone, which the key
    // comparison after the loop confirms.
    EXPECT_TRUE(forget_server_oauth_credentials(id));
  }
  EXPECT_EQ(*store.read(OAUTH_SECRET_SERVICE, MASTER_KEY_ACCOUNT), key);
  auto s1 = load_oauth_credentials("s1");
  ASSERT_TRUE(s1.has_value()) << s1.error();
  ASSERT_TRUE(*s1);
  EXPECT_EQ(**s1, sample());
  // The key account's name is matched whole: a longer id that merely starts with it is an ordinary
  // server.
  EXPECT_FALSE(is_reserved_oauth_account("master-encryption-key-2"));
}

}  // namespace
}  // namespace zarvo::mcp
