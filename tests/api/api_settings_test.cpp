// The local API's settings file and key, and the checks in front of its
// routes, without a server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "../mcp/secret_fixture.h"
#include "api/api_router.h"
#include "api/api_server_config.h"
#include "util/atomic_file.h"

namespace zarvo::api {
namespace {

// Reads in binary so that comparisons see the exact bytes on disk; a file that cannot be opened
// comes back as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ApiSettings : public ::testing::Test {
 protected:
  // The stream is a temporary, so the text is flushed and the file closed by the end of the
  // statement, before a test loads it. Opening it replaces whatever the file held.
  void write(const std::string& text) { std::ofstream(dir_.path() / API_SERVER_CONFIG_FILE) << text; }
  std::filesystem::path file() const { return dir_.path() / API_SERVER_CONFIG_FILE; }

  mcp::testing_support::FileSecrets secrets_;
  zarvo::testing::TempDir dir_;
};

TEST_F(ApiSettings, SavedFileHoldsNoKeyAndTheStoreHoldsIt) {
  // The result has two layers: the outer one says whether loading worked, the inner optional
  // whether there are settings. A missing file is a success with nothing inside, not an error.
  auto none = load_api_server_config(dir_.path());
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none) << "no file: no settings";

  // The spaces at both ends of the key are there to show trimming anywhere between save and load.
  ASSERT_TRUE(save_api_server_config(dir_.path(), ApiServerConfig{true, 4321, " secret key "}));
  EXPECT_EQ(read_file(file()), "{\n  \"enabled\": true,\n  \"port\": 4321,\n  \"apiKey\": null\n}");
  auto loaded = load_api_server_config(dir_.path());
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error());
  EXPECT_EQ((*loaded)->api_key, std::optional<std::string>(" secret key ")) << "kept exactly, from the store";
  // The mask has eight asterisks although this key has twelve characters, so it does not give away
  // the length.
  EXPECT_EQ(masked_config_json(**loaded), R"({"enabled":true,"port":4321,"apiKey":"********"})");

  ASSERT_TRUE(save_api_server_config(dir_.path(), ApiServerConfig{false, 21137, std::nullopt}));
  loaded = load_api_server_config(dir_.path());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_FALSE((*loaded)->api_key) << "removing the key removed the store's entry";
  // The masked form leaves the field out when there is no key, whereas the file writes it as null.
  EXPECT_EQ(masked_config_json(**loaded), R"({"enabled":false,"port":21137})");
}

TEST_F(ApiSettings, ASaveReplacesTheFileWholeNeverRewritingItInPlace) {
  // A save that truncated and rewrote the file would leave a crash mid-write
  // with settings the next start cannot read. A second name of the old file
  // shows whether its bytes were touched.
  ASSERT_TRUE(save_api_server_config(dir_.path(), ApiServerConfig{true, 4321, std::nullopt}));
  const std::string old_text = read_file(file());
  // A hard link shares the file's data instead of copying it. Writing in place would change the
  // text under both names; swapping in a new file leaves this name with port 4321. The link
  // therefore has to be made between the two saves.
  std::filesystem::create_hard_link(file(), dir_.path() / "old-settings");
  ASSERT_TRUE(save_api_server_config(dir_.path(), ApiServerConfig{false, 1234, std::nullopt}));
  EXPECT_EQ(read_file(dir_.path() / "old-settings"), old_text);
  EXPECT_EQ(read_file(file()), "{\n  \"enabled\": false,\n  \"port\": 1234,\n  \"apiKey\": null\n}");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_.path())) ++entries;
  // The two entries are the settings file and the link made above.
  EXPECT_EQ(entries, 2u) << "no temporary file left beside it";
}

TEST_F(ApiSettings, AKeyLeftInTheFileByAnEarlierVersionMovesToTheStore) {
  // The unknown field `extra` must not make the load fail.
  write(R"({"enabled": true, "port": 21137, "apiKey": "old-key", "extra": 1})");
  auto loaded = load_api_server_config(dir_.path());
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error());
  EXPECT_EQ((*loaded)->api_key, std::optional<std::string>("old-key"));
  // The file is checked after this save. Once the key is gone from it, the load that follows can
  // get the key from nowhere but the store.
  ASSERT_TRUE(save_api_server_config(dir_.path(), **loaded));
  EXPECT_EQ(read_file(file()).find("old-key"), std::string::npos);
  auto again = load_api_server_config(dir_.path());
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->api_key, std::optional<std::string>("old-key"));
}

TEST_F(ApiSettings, FilesThatDoNotReadAreErrorsNamingThePath) {
  const std::string path = file().string();
  struct Case {
    std::string text;
    std::string error;
  };
  // 70000 is above 65535, the largest u16. The repeated `port` is refused although both values
  // would be valid, so neither one silently wins.
  const Case cases[] = {
      {R"({"enabled": true, "port": 70000})", "failed to parse " + path + ": invalid value: integer `70000`, expected u16"},
      {R"({"enabled": true})", "failed to parse " + path + ": missing field `port`"},
      {R"({"enabled": true, "port": 1, "port": 2})", "failed to parse " + path + ": duplicate field `port`"},
  };
  for (const auto& c : cases) {
    write(c.text);
    auto loaded = load_api_server_config(dir_.path());
    ASSERT_FALSE(loaded) << c.text;
    EXPECT_EQ(loaded.error(), c.error);
  }
  // The object is complete before the stray `x`, yet the load must fail. The check stops at the
  // prefix and leaves the parser's own wording open.
  write(R"({"enabled": true, "port": 1} x)");
  auto trailing = load_api_server_config(dir_.path());
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(trailing.error().starts_with("failed to parse " + path + ": ")) << trailing.error();

  // A link in place of the file is never followed.
  std::filesystem::remove(file());
  // The link's target holds valid settings, so the failure can come from nothing but the link. The
  // prefix is "failed to read", not "failed to parse": the content is not what was rejected.
  std::ofstream(dir_.path() / "elsewhere.json") << R"({"enabled": true, "port": 1})";
  std::filesystem::create_symlink(dir_.path() / "elsewhere.json", file());
  auto linked = load_api_server_config(dir_.path());
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().starts_with("failed to read " + path + ": ")) << linked.error();
}

TEST(ApiKeyGeneration, ThirtyTwoCharactersOfTheAlphabetEachTime) {
  std::set<std::string> keys;
  for (int i = 0; i < 50; ++i) {
    auto key = generate_api_key();
    ASSERT_EQ(key.size(), 32u);
    EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
    keys.insert(key);
  }
  // The set drops duplicates, so 50 entries mean 50 different keys. With 62 characters in 32
  // places, a repeat by chance is out of the question.
  EXPECT_EQ(keys.size(), 50u);
}

ApiRequest with_headers(std::vector<std::pair<std::string, std::string>> headers) {
  ApiRequest r;
  r.method = "GET";
  r.path = "/api/agents";
  r.headers = std::move(headers);
  return r;
}

TEST(ApiKeyCheck, OnlyTheExactKeyInEitherHeaderPasses) {
  ApiRouterState state;
  state.api_key = "s3cret";
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool passes;
  };
  // One right header is enough even when the other is wrong. The key must match in case and
  // length: one character less or two bytes more fail. The `Bearer` prefix is case-sensitive and
  // takes exactly one space, as a second one counts as part of the key.
  const Case cases[] = {
      {{{"x-api-key", "s3cret"}}, true},
      {{{"authorization", "Bearer s3cret"}}, true},
      {{{"x-api-key", "wrong"}, {"authorization", "Bearer s3cret"}}, true},
      {{{"x-api-key", "s3cret"}, {"authorization", "Bearer wrong"}}, true},
      {{{"x-api-key", "S3CRET"}}, false},
      {{{"x-api-key", "s3cre"}}, false},
      {{{"x-api-key", "s3cret\xc3\xa9"}}, false},
      {{{"authorization", "bearer s3cret"}}, false},
      {{{"authorization", "Bearer  s3cret"}}, false},
      {{{"authorization", "s3cret"}}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(require_api_key(state, with_headers(c.headers)), c.passes) << ::testing::PrintToString(c.headers);
  }
  // With no key configured, an empty header must not pass as equal to the missing key.
  ApiRouterState no_key;
  EXPECT_FALSE(require_api_key(no_key, with_headers({{"x-api-key", ""}})));
  no_key.api_key = "";
  EXPECT_FALSE(require_api_key(no_key, with_headers({{"x-api-key", ""}}))) << "an empty key refuses everything";
}

TEST(ApiHostCheck, LoopbackNamesOnly) {
  struct Case {
    std::optional<std::string> host;
    bool allowed;
  };
  const Case cases[] = {
      {std::nullopt, true},          {"127.0.0.1", true},      {"127.0.0.1:21137", true}, {"LocalHost:80", true},
      {"[::1]:9", true},             {"[::1]", true},          {"evil.example:21137", false},
      {"127.0.0.1.evil.example", false}, {"localhost:x", false}, {"127.0.0.2", false},
  };
  for (const auto& c : cases) {
    ApiRequest r;
    // An absent host means no header at all, which is a different case from an empty value.
    if (c.host) r.headers.emplace_back("host", *c.host);
    EXPECT_EQ(host_allowed(r), c.allowed) << c.host.value_or("(none)");
  }
}

}  // namespace
}  // namespace zarvo::api
