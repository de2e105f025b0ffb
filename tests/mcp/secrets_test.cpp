/*
 * Exercises how server environment secrets are scrambled, stored and migrated. The tests that use
 * the cipher or the store begin with a FileSecrets, which sets the legacy key and gives the store
 * a directory. The migration ties the parts together: scrambled or plain values go in, "@keychain"
 * markers come out, and the secrets are read back through get_env_secret. Two tests end by
 * rewriting the store's key file and configuring the store again, so everything after that point
 * in them runs against a store that fails.
 */
#include <gtest/gtest.h>

#include "mcp/env_secrets.h"
#include "mcp/legacy_cipher.h"
#include "mcp/secrets_migration.h"
#include "secret_fixture.h"

namespace zarvo::mcp {
namespace {

using testing_support::FileSecrets;

TEST(LegacyCipher, ReadsBackWhatEarlierVersionsWrote) {
  FileSecrets env;  // sets the legacy key
  for (std::string text : {"", "sk-abc", "päßwörd ✓", "aa"}) {
    auto scrambled = scramble_legacy_env_secret(text);
    ASSERT_TRUE(scrambled);
    // Lengths are in bytes, not characters: "päßwörd ✓" has 9 characters but 14 UTF-8 bytes, so it
    // becomes 28 digits.
    EXPECT_EQ(scrambled->size(), text.size() * 2);
    EXPECT_EQ(scrambled->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(*unscramble_legacy_env_secret(*scrambled), text);
    std::string upper = *scrambled;
    // std::toupper is undefined for negative values, hence the cast to unsigned char first.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(*unscramble_legacy_env_secret(upper), text);
  }
  // The key byte is the XOR of all key bytes; position plays no part.
  auto aa = *scramble_legacy_env_secret("aa");
  // Each input byte takes two digits, so these two pieces are the two letters.
  EXPECT_EQ(aa.substr(0, 2), aa.substr(2, 2));

  struct Bad {
    std::string text;
    const char* prefix;
  };
  // "+1" and "1 " have an even length, so a length check alone would let them through. Lenient
  // number parsers accept such a sign.
  for (const auto& bad : {Bad{"7", "Failed to parse hex: "}, Bad{"+1", "Failed to parse hex: "},
                          Bad{"1 ", "Failed to parse hex: "}, Bad{"g0", "Failed to parse hex: "}}) {
    auto result = unscramble_legacy_env_secret(bad.text);
    ASSERT_FALSE(result) << bad.text;
    EXPECT_EQ(result.error().rfind(bad.prefix, 0), 0u) << result.error();
  }
  // 0xff ^ key byte is no UTF-8 lead byte for this key (key byte 0x..):
  std::string invalid;
  // XOR with one fixed byte maps the 256 values one to one, and the 128 results from 0x80 up are
  // not valid UTF-8 on their own. The search therefore ends by the 129th candidate at the latest.
  for (int v = 0; v < 256 && invalid.empty(); ++v) {
    auto candidate = fmt::format("{:02x}", v);
    auto r = unscramble_legacy_env_secret(candidate);
    if (!r && r.error().starts_with("Failed to decode UTF-8: ")) invalid = candidate;
  }
  EXPECT_FALSE(invalid.empty());
}

TEST(LegacyCipher, WithoutTheKeySettingNothingDecodes) {
  FileSecrets env;
  ::unsetenv("ZARVO_LEGACY_CIPHER_KEY");
  EXPECT_FALSE(unscramble_legacy_env_secret("4142"));
  ::setenv("ZARVO_LEGACY_CIPHER_KEY", "short", 1);
  EXPECT_FALSE(unscramble_legacy_env_secret("4142"));
}

TEST(EnvSecrets, OperationsKeepAbsenceApartFromFailure) {
  FileSecrets env;
  // A null last_read_ok means nothing is stored; true means a value was read, and false that the
  // store failed.
  EXPECT_EQ(env_secret_metadata_json("srv", "TOKEN"), R"({"has_value":false,"last_written_at":null,"last_read_ok":null})");
  ASSERT_TRUE(store_env_secret("srv", "TOKEN", "one"));
  ASSERT_TRUE(store_env_secret("srv", "TOKEN", "two"));
  // The outer dereference is the success of the read, the inner one the presence of a value. The
  // second store replaced the first.
  EXPECT_EQ(**get_env_secret("srv", "TOKEN"), "two");
  EXPECT_EQ(env_secret_metadata_json("srv", "TOKEN"), R"({"has_value":true,"last_written_at":null,"last_read_ok":true})");
  // "a:b" + "c" and "a" + "b:c" are one account.
  ASSERT_TRUE(store_env_secret("a:b", "c", "shared"));
  EXPECT_EQ(**get_env_secret("a", "b:c"), "shared");
  EXPECT_TRUE(delete_env_secret("srv", "NEVER"));
  ASSERT_TRUE(delete_all_env_secrets("srv", {"TOKEN", "OTHER"}));
  // One dereference only: the read must succeed and find nothing. Testing the result itself would
  // check for a failure instead.
  EXPECT_FALSE(*get_env_secret("srv", "TOKEN"));
  EXPECT_TRUE(delete_all_env_secrets("srv", {}));

  EXPECT_EQ(*resolve_server_env_value("srv", "PORT", "3000"), "3000");
  // The marker is matched with its exact case, so this spelling passes through as an ordinary
  // value.
  EXPECT_EQ(*resolve_server_env_value("srv", "K", "@Keychain"), "@Keychain");
  // TOKEN was deleted above. A marker with no secret behind it is an error, so it never reaches a
  // server as text.
  EXPECT_FALSE(resolve_server_env_value("srv", "TOKEN", "@keychain"));
  ASSERT_TRUE(store_env_secret("srv", "TOKEN", "v"));
  EXPECT_EQ(*resolve_server_env_value("srv", "TOKEN", "@keychain"), "v");

  // A store that fails: metadata says so, deletions name every failure.
  FileSecrets::write_key(env.dir() / "secret.key", std::string(32, '\x5a'), 0640);
  SecretStore::configure_from_environment();
  // "v" is still what was stored last, yet has_value is false. Only last_read_ok tells this apart
  // from an absent secret.
  EXPECT_EQ(env_secret_metadata_json("srv", "TOKEN"), R"({"has_value":false,"last_written_at":null,"last_read_ok":false})");
  auto all = delete_all_env_secrets("srv", {"A", "B"});
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().rfind("Failed to delete some keychain entries:\n  - A: Failed to delete secret from keychain: ", 0), 0u);
  EXPECT_NE(all.error().find("\n  - B: Failed to delete secret from keychain: "), std::string::npos);
  EXPECT_NE(all.error().back(), '\n');
  EXPECT_FALSE(resolve_server_env_value("srv", "TOKEN", "@keychain"));
}

TEST(SecretsMigration, SensitiveNames) {
  // MONKEY counts because it contains KEY: a match may sit anywhere in the name, in either case.
  for (const char* name : {"TOKEN", "Api_Token", "MONKEY", "db_password_file", "MY_CREDENTIAL"}) {
    EXPECT_TRUE(is_sensitive_env_key(name)) << name;
  }
  for (const char* name : {"PORT", "HOST", ""}) EXPECT_FALSE(is_sensitive_env_key(name)) << name;
}

TEST(SecretsMigration, MovesSecretsAndLeavesEverythingElse) {
  FileSecrets env;
  auto legacy = *scramble_legacy_env_secret("sk-legacy-value");  // 30 digits
  auto long_plain = std::string(22, 'a');                          // not sensitive, looks scrambled
  auto servers = json::Json::parse(fmt::format(R"([
    {{"id":"s1","name":"one","env":[
      {{"key":"API_TOKEN","value":"plain-secret"}},
      {{"key":"PASSWORD","value":"@keychain"}},
      {{"key":"SECRET_SHORT","value":"abcdef0123"}},
      {{"key":"SECRET_ODD","value":"abcdef01234"}},
      {{"key":"OLD_KEY","value":"{}"}},
      {{"key":"PORT","value":"3000"}},
      {{"key":"HEX20","value":"{}"}},
      {{"key":"HEX22","value":"{}"}},
      {{"key":"NO_VALUE_TOKEN"}},
      "text-element", 7]}},
    {{"id":"s2","env":"not-an-array","extra":true}},
    {{"id":"s3"}}])",
                                                    legacy, std::string(20, 'b'), long_plain));
  auto migrated = migrate_mcp_secrets_to_keychain(servers);
  ASSERT_TRUE(migrated) << migrated.error();
  const auto& out = (*migrated)[0]["env"];
  auto value_of = [&](const char* key) {
    // The array also holds a string and a number, which have no members, so the object check must
    // come first.
    for (const auto& e : out)
      if (e.is_object() && e.value("key", "") == key) return e.value("value", std::string("<absent>"));
    return std::string("<missing>");
  };
  EXPECT_EQ(value_of("API_TOKEN"), "@keychain");
  EXPECT_EQ(**get_env_secret("s1", "API_TOKEN"), "plain-secret");
  EXPECT_EQ(value_of("PASSWORD"), "@keychain");
  // An existing marker is left alone. Storing it would make the marker text itself the secret.
  EXPECT_FALSE(*get_env_secret("s1", "PASSWORD"));
  // Ten hex digits, and eleven below, are stored as they stand rather than unscrambled.
  EXPECT_EQ(**get_env_secret("s1", "SECRET_SHORT"), "abcdef0123");
  EXPECT_EQ(**get_env_secret("s1", "SECRET_ODD"), "abcdef01234");
  EXPECT_EQ(**get_env_secret("s1", "OLD_KEY"), "sk-legacy-value");
  EXPECT_EQ(value_of("PORT"), "3000");
  EXPECT_EQ(value_of("HEX20"), std::string(20, 'b'));
  // The name is not sensitive; the value moves because its 22 hex digits look scrambled. The 20
  // digits of HEX20 are too few for that.
  EXPECT_EQ(value_of("HEX22"), "@keychain");
  // Not "<absent>": the migration gives the entry an empty value, but stores nothing for it.
  EXPECT_EQ(value_of("NO_VALUE_TOKEN"), "");
  EXPECT_FALSE(*get_env_secret("s1", "NO_VALUE_TOKEN"));
  EXPECT_EQ(out[9], "text-element");
  EXPECT_EQ(out[10], 7);
  EXPECT_EQ((*migrated)[1], servers[1]);
  EXPECT_EQ((*migrated)[2], servers[2]);
  // Running it again on its own answer changes nothing.
  EXPECT_EQ(*migrate_mcp_secrets_to_keychain(*migrated), *migrated);
}

TEST(SecretsMigration, FailuresOfServersAndOfTheStore) {
  FileSecrets env;
  auto bad = json::Json::parse(R"([{"id":"s1","env":[{"key":"TOKEN","value":"v1"}]},{"env":[]},{"id":"s3"}])");
  auto result = migrate_mcp_secrets_to_keychain(bad);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Server missing ID");
  // Servers are handled in order and nothing is rolled back: s1's secret stays stored although the
  // next server failed the whole run.
  EXPECT_EQ(**get_env_secret("s1", "TOKEN"), "v1");
  EXPECT_EQ(migrate_mcp_secrets_to_keychain(json::Json::parse(R"([1])")).error(), "Server is not a JSON object");
  EXPECT_EQ(*migrate_mcp_secrets_to_keychain(json::Json::array()), json::Json::array());

  FileSecrets::write_key(env.dir() / "secret.key", std::string(32, '\x5a'), 0640);
  SecretStore::configure_from_environment();
  auto servers = json::Json::parse(R"([{"id":"s1","env":[{"key":"TOKEN","value":"v2"}]}])");
  // When the store fails, the migration still succeeds and leaves the plain value in place, so the
  // secret is not lost.
  EXPECT_EQ(*migrate_mcp_secrets_to_keychain(servers), servers);

  // A bundle's sensitive value is never kept in a weaker form: the store's
  // failure is the answer.
  auto entry = secure_bundle_env_entry("s9", {"API_KEY"}, "API_KEY", json::Json("secret"));
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().rfind("Failed to store secret in keychain for s9:API_KEY: ", 0), 0u) << entry.error();
  // An empty value needs no storing, so it succeeds even with the failing store.
  EXPECT_EQ(*secure_bundle_env_entry("s9", {"API_KEY"}, "API_KEY", json::Json("")),
            (std::pair<std::string, std::string>("API_KEY", "")));
  EXPECT_EQ(*secure_bundle_env_entry("s9", {"API_KEY"}, "PORT", json::Json(8080)),
            (std::pair<std::string, std::string>("PORT", "")));
}

}  // namespace
}  // namespace zarvo::mcp
