#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <fstream>

#include "api/runtime_assembly/settings_stores.h"
#include "commands/utils/settings_export.h"
#include "support/temp_dir.h"

namespace zarvo::commands::utils {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

struct Entry {
  std::string name;
  std::string content;
  unsigned mode = 0;
};

std::vector<Entry> read_archive(const fs::path& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  EXPECT_NE(archive, nullptr) << error;
  std::vector<Entry> out;
  if (!archive) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, i, 0, &st);
    Entry entry{st.name, std::string(st.size, '\0')};
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    zip_fread(file, entry.content.data(), st.size);
    zip_fclose(file);
    zip_uint8_t os;
    zip_uint32_t attributes;
    zip_file_get_external_attributes(archive, i, 0, &os, &attributes);
    entry.mode = (attributes >> 16) & 07777;
    out.push_back(std::move(entry));
  }
  zip_close(archive);
  return out;
}

const auto kWhen = std::chrono::system_clock::now();

TEST(SettingsExport, SecretsAreBlankedAndTheOtherStoresKeptByteForByte) {
  TempDir data, downloads;
  // The stores as the page writes them: keys by provider name, connections
  // as the "state" array with their header lists.
  const std::string user =
      R"({"state":{"name":"Ana","apiKeys":{"openai":{"key":"sk-live-1","active":true},"groq":{"key":"gsk-2"}},)"
      R"("openaiApiKey":"sk-top","authToken":"tok","theme":"dark"},"version":3})";
  const std::string connections =
      R"({"state":[{"id":"c1","name":"Local","url":"https://llm.example/v1","apiKey":"ck-9",)"
      R"("headers":[{"key":"Authorization","value":"Bearer hdr-secret"},{"key":"X-Team","value":"blue"}]}]})";
  // What the back end's own store reader finds in them.
  auto user_in = api::parse_store_text<api::PersistedUser>(user);
  ASSERT_TRUE(user_in) << user_in.error();
  ASSERT_EQ(api::active_provider_api_key(user_in->state, "openai"), "sk-live-1");
  auto connections_in = api::parse_store_text<api::CustomConnections>(connections);
  ASSERT_TRUE(connections_in) << connections_in.error();
  ASSERT_EQ(connections_in->state.at(0).headers.at(0).value, "Bearer hdr-secret");

  const std::string assistants = "{ \"not\": \"reformatted\" }\n";
  const std::string messages = "not json at all";
  write(data.path() / "user.json", user);
  write(data.path() / "customConnections.json", connections);
  write(data.path() / "assistants.json", assistants);
  write(data.path() / "messages.json", messages);

  auto exported = export_user_settings(data.path(), downloads.path() / "Downloads", kWhen);
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_EQ(exported->parent_path(), downloads.path() / "Downloads");  // created when missing
  EXPECT_EQ(exported->filename().string(), settings_archive_name(kWhen));
  EXPECT_TRUE(exported->filename().string().starts_with("zarvo-settings-"));
  struct stat st {};
  ASSERT_EQ(::stat(exported->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto entries = read_archive(*exported);
  ASSERT_EQ(entries.size(), 4u);
  std::vector<std::string> names;
  for (const auto& e : entries) {
    names.push_back(e.name);
    EXPECT_EQ(e.mode, 0644u) << e.name;
    for (auto secret : {"sk-live-1", "gsk-2", "sk-top", "tok\"", "ck-9", "hdr-secret"}) {
      EXPECT_EQ(e.content.find(secret), std::string::npos) << e.name << " holds " << secret;
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"user.json", "assistants.json", "customConnections.json", "messages.json"}));
  EXPECT_EQ(entries[1].content, assistants);
  EXPECT_EQ(entries[3].content, messages);
  // The blanked stores still read as stores, with everything but the secrets.
  auto user_out = api::parse_store_text<api::PersistedUser>(entries[0].content);
  ASSERT_TRUE(user_out) << user_out.error();
  EXPECT_EQ(user_out->state.name, "Ana");
  EXPECT_EQ(user_out->state.api_keys.at("openai").key, "");
  EXPECT_TRUE(user_out->state.api_keys.at("openai").active);
  EXPECT_EQ(api::active_provider_api_key(user_out->state, "openai"), std::nullopt);
  EXPECT_EQ((*json::parse(entries[0].content))["state"]["theme"], "dark");
  auto connections_out = api::parse_store_text<api::CustomConnections>(entries[2].content);
  ASSERT_TRUE(connections_out) << connections_out.error();
  const auto& c = connections_out->state.at(0);
  EXPECT_EQ(c.url, "https://llm.example/v1");
  EXPECT_EQ(c.headers.at(0).value, "");
  EXPECT_EQ(c.headers.at(1).key, "X-Team");
  EXPECT_EQ(c.headers.at(1).value, "blue") << "a header that is no credential keeps its value";
}

TEST(SettingsExport, AnUnreadableSecretStoreFailsTheExportAndNoStoresGiveAnEmptyArchive) {
  TempDir data, downloads;
  auto empty = export_user_settings(data.path(), downloads.path(), kWhen);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(read_archive(*empty).empty());

  // Its secrets cannot be found: an archive without it would pass for a whole one.
  write(data.path() / "user.json", R"({"apiKeys":[{"key":"sk-cut)");
  write(data.path() / "snippets.json", "[]");
  auto refused = export_user_settings(data.path(), downloads.path(), kWhen);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Failed to read user.json: not valid JSON")) << refused.error();
  auto left = read_archive(*empty);
  EXPECT_TRUE(left.empty()) << "the earlier archive of that second is not replaced";
}

// Every place a secret is kept, in the three stores that keep them; what is
// not a secret keeps its bytes, numbers their digits.
TEST(SettingsExport, SecretsAreFoundByNameAndPlaceAndTheRestKeepsItsText) {
  struct Case {
    std::string store;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"user.json", R"({"state":{"sttKey":"stt-1","groqApiKey":"gq-2","password":"pw-3","uiKey":"ui"}})",
       R"({"state":{"sttKey":"","groqApiKey":"","password":"","uiKey":"ui"}})"},
      {"user.json", R"({"n":123456789012345678901234567890, "f": 1.50e+3,"t":true})",
       R"({"n":123456789012345678901234567890, "f": 1.50e+3,"t":true})"},
      // Every value under "apiKeys" is a secret, a plain text entry too.
      {"user.json", R"({"apiKeys":{"openai":{"key":"sk-1","label":"key"},"brave":"bk-1"},"headers":{"X-Auth":"h-1","X-Team":"t"}})",
       R"({"apiKeys":{"openai":{"key":"","label":""},"brave":""},"headers":{"X-Auth":"","X-Team":"t"}})"},
      {"user.json", R"({"state":{"braveKey":"b-1","passphrase":"p-2","bearer":"b-3","pin":"1234","spin":"x"}})",
       R"({"state":{"braveKey":"","passphrase":"","bearer":"","pin":"","spin":"x"}})"},
      // A URL keeps everything but its credentials.
      {"user.json", R"({"state":{"ollamaUrl":"https://bob:hunter2@llm.example/v1?key=k-1&api-version=2024&access_token=t-2#top"}})",
       R"({"state":{"ollamaUrl":"https://[REDACTED]@llm.example/v1?key=[REDACTED]&api-version=2024&access_token=[REDACTED]#top"}})"},
      // Names that hold a word but no secret stay as they are.
      {"user.json", R"({"state":{"tokenLimitPolicy":"strict","tokenizerMode":"fast","maxTokens":9}})",
       R"({"state":{"tokenLimitPolicy":"strict","tokenizerMode":"fast","maxTokens":9}})"},
      {"assistants.json",
       R"({"state":{"a":{"apiKey":"ak-1","mcpServers":[{"name":"gh","env":{"GITHUB_TOKEN":"ghp-2","MODE":"x"},)"
       R"("args":["--token"]}],"max":99999999999999999999}}})",
       R"({"state":{"a":{"apiKey":"","mcpServers":[{"name":"gh","env":{"GITHUB_TOKEN":"","MODE":""},)"
       R"("args":["--token"]}],"max":99999999999999999999}}})"},
      // A server as add_mcp_server stores it: its environment as a list, its
      // arguments with their tokens, and the names of its OAuth variables.
      {"assistants.json",
       R"({"state":{"s":{"mcpServers":[{"env":[{"key":"GITHUB_PERSONAL_ACCESS_TOKEN","value":"ghp-3"},)"
       R"({"key":"KEPT","value":"@keychain"}],"args":["--token","t-4","--api-key=k-5","--port","8080"],)"
       R"("headers":[{"key":"Authorization","value":"@keychain"},{"key":"X-Team","value":"blue"}],)"
       R"("oauth_env_access_token":"MY_TOKEN","oauth_env_refresh_token":"MY_REFRESH"}]}}})",
       R"({"state":{"s":{"mcpServers":[{"env":[{"key":"GITHUB_PERSONAL_ACCESS_TOKEN","value":""},)"
       R"({"key":"KEPT","value":"@keychain"}],"args":["--token","","--api-key=","--port","8080"],)"
       R"("headers":[{"key":"Authorization","value":"@keychain"},{"key":"X-Team","value":"blue"}],)"
       R"("oauth_env_access_token":"MY_TOKEN","oauth_env_refresh_token":"MY_REFRESH"}]}}})"},
      {"customConnections.json", R"({"state":[{"name":"a\"key","authToken":"t\"x","customHeaders":[{"key":"A","value":"v"},{"key":"X-Api-Key","value":"x-1"}]}]})",
       R"({"state":[{"name":"a\"key","authToken":"","customHeaders":[{"key":"A","value":"v"},{"key":"X-Api-Key","value":""}]}]})"},
      // An address keeps its host and plain parameters; its credentials go.
      {"customConnections.json",
       R"({"state":[{"baseUrl":"http://alice:Pw0rd@host/v1?api-key=qtok&v=2&sig=s1","note":"see https://e.com/?a=1"}]})",
       R"({"state":[{"baseUrl":"http://[REDACTED]@host/v1?api-key=[REDACTED]&v=2&sig=[REDACTED]","note":"see https://e.com/?a=1"}]})"},
  };
  for (const auto& c : cases) {
    TempDir data, downloads;
    write(data.path() / c.store, c.text);
    auto exported = export_user_settings(data.path(), downloads.path(), kWhen);
    ASSERT_TRUE(exported) << c.text << ": " << exported.error();
    auto entries = read_archive(*exported);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].content, c.expected) << c.text;
  }
}

TEST(SettingsExport, ADirectoryOrALinkInPlaceOfAStoreFailsTheExport) {
  TempDir data, downloads, elsewhere;
  fs::create_directory(data.path() / "assistants.json");
  auto dir = export_user_settings(data.path(), downloads.path(), kWhen);
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().starts_with("Failed to read assistants.json: ")) << dir.error();

  fs::remove(data.path() / "assistants.json");
  write(elsewhere.path() / "secret.txt", "outside the data folder");
  fs::create_symlink(elsewhere.path() / "secret.txt", data.path() / "messages.json");
  auto link = export_user_settings(data.path(), downloads.path(), kWhen);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error(), "Failed to read messages.json: not a regular file");
}

}  // namespace
}  // namespace zarvo::commands::utils
