/*
 * Checks how the JSON stores of a data folder become settings in memory, and how later lookups use
 * those settings. The loading tests write files into a fresh temporary folder, call
 * load_settings_stores on it, and compare either the error text or the decoded fields. The key and
 * connection tests build their structures by hand and go straight to the lookup functions, without
 * touching the disk. The last test covers the mode of the Codex working folder. Several error
 * texts are compared in full, so rewording a message means changing it here too.
 */
#include "api/runtime_assembly/settings_stores.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "api/runtime_assembly/legacy_secret.h"
#include "support/planted_pipe.h"
#include "support/temp_dir.h"

namespace zarvo::api {
namespace {

// Binary mode keeps bytes as given, which the byte order mark and 0xFF inputs need. The temporary
// stream closes at the end of the statement, so the file is complete before a test loads it.
void write(const std::filesystem::path& dir, std::string_view name, std::string_view text) {
  std::ofstream(dir / name, std::ios::binary) << text;
}

constexpr std::string_view kMinimalAssistant = R"({"uuid":"a1","name":"A","model":"gpt-4o","prompt":"p"})";

TEST(SettingsStores, StoreFileErrorsFailTheWholeFile) {
  struct Case {
    std::string_view file;
    std::string text;
    std::string cause;  // expected end of "failed to parse {path}: ..."
  };
  // The rows show how strict the reader is. A byte order mark is not skipped, and blank text fails
  // just like empty text. A field given twice is an error even when the second spelling is an
  // alias, so sandboxPolicy plus sandbox_policy counts as a repeat. Numbers are not coerced:
  // 4096.0 is refused for an integer field, and -1 is refused for a snippet's unsigned maxTokens,
  // though an assistant's signed one takes it. Null for headers is refused although leaving
  // headers out is allowed.
  const Case cases[] = {
      {USER_STORE, R"({"state":null})", "invalid type: null, expected struct PersistedUser"},
      {USER_STORE, "", "EOF while parsing a value at line 1 column 0"},
      {USER_STORE, " \n\t", "EOF while parsing a value at line 1 column 0"},
      {USER_STORE, "\xEF\xBB\xBF{\"state\":{}}", "expected value at line 1 column 1"},
      {USER_STORE, R"({"metadata":{}})", "missing field `state`"},
      {USER_STORE, R"({"state":{},"state":{}})", "duplicate field `state`"},
      {ASSISTANTS_STORE, R"({"state":{"a1":{"uuid":"a1","name":"A","model":"m"}}})", "missing field `prompt`"},
      {ASSISTANTS_STORE,
       R"({"state":{"a1":{"uuid":"a1","name":"A","model":"m","prompt":"p","sandboxPolicy":{},"sandbox_policy":{}}}})",
       "duplicate field `sandboxPolicy`"},
      {ASSISTANTS_STORE, R"({"state":{"a1":{"uuid":"a1","name":"A","model":"m","prompt":"p","maxTokens":4096.0}}})",
       "invalid type: floating point `4096.0`, expected i64"},
      {ASSISTANTS_STORE,
       R"({"state":{"a1":{"uuid":"a1","name":"A","model":"m","prompt":"p","sandboxPolicy":{"network":{"mode":"wide"}}}}})",
       "unknown variant `wide`, expected one of `off`, `mcp_only`, `allowlist`, `open`"},
      {SNIPPETS_STORE, R"({"state":{"s":{"uuid":"s","name":"S","settings":null}}})",
       "invalid type: null, expected struct PersistedSnippetSettings"},
      {SNIPPETS_STORE, R"({"state":{"s":{"uuid":"s","name":"S","settings":{"maxTokens":-1}}}})",
       "invalid value: integer `-1`, expected u32"},
      {SNIPPETS_STORE, R"({"state":{"s":{"uuid":"s","name":"S","settings":{"nativeTools":{},"native_tools":{}}}}})",
       "duplicate field `nativeTools`"},
      {CUSTOM_CONNECTIONS_STORE, R"({"state":[{"id":"c","name":"C","url":"u","models":["m"]}]})",
       "invalid type: string \"m\", expected struct PersistedCustomModel"},
      {CUSTOM_CONNECTIONS_STORE, R"({"state":[{"id":"c","name":"C","url":"u","headers":null}]})",
       "invalid type: null, expected a sequence"},
      {CUSTOM_CONNECTIONS_STORE, R"({"state":{}})", "invalid type: map, expected a sequence"},
  };
  // A new folder for each row holds one bad file and nothing else. Missing stores are no error, so
  // the message can come from this row's file alone.
  for (const auto& c : cases) {
    testing::TempDir dir;
    write(dir.path(), c.file, c.text);
    auto stores = load_settings_stores(dir.path());
    ASSERT_FALSE(stores) << c.text;
    auto path = (dir.path() / c.file).string();
    EXPECT_EQ(stores.error(), fmt::format("failed to parse {}: {}", path, c.cause)) << c.text;
  }
}

TEST(SettingsStores, TrailingTextAndUnreadableFilesAreErrors) {
  testing::TempDir dir;
  // The JSON value is complete before the x, so this fails only if the parser insists on reaching
  // the end of the file.
  write(dir.path(), USER_STORE, R"({"state":{}} x)");
  auto trailing = load_settings_stores(dir.path());
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(trailing.error().starts_with("failed to parse " + (dir.path() / USER_STORE).string() + ": "));
  // The file has to go first, since a directory cannot be created over a regular file of the same
  // name.
  std::filesystem::remove(dir.path() / USER_STORE);
  std::filesystem::create_directory(dir.path() / USER_STORE);
  auto folder = load_settings_stores(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().starts_with("failed to read " + (dir.path() / USER_STORE).string() + ": "));
  std::filesystem::remove(dir.path() / USER_STORE);
  // The byte 0xFF cannot occur in UTF-8. The JSON around it is well formed, and the expected
  // prefix shows that bad encoding counts as a read failure, not a parse failure.
  write(dir.path(), USER_STORE, "{\"state\":{\"name\":\"\xff\"}}");
  auto utf8 = load_settings_stores(dir.path());
  ASSERT_FALSE(utf8);
  EXPECT_TRUE(utf8.error().starts_with("failed to read ")) << utf8.error();
}

// The stores are the page's files in the data folder: a pipe in a store's
// place is an error at once (a run's assembly must not wait on it) and a
// link is not followed out of the folder.
TEST(SettingsStores, APlantedPipeOrLinkIsAReadErrorNotAWait) {
  testing::TempDir dir;
  const auto pipe = dir.path() / USER_STORE;
  ASSERT_TRUE(testing::plant_pipe(pipe));
  // Opening a pipe for reading normally blocks until a writer appears, hence the time limit. The
  // result has two layers: the outer one tells whether the call finished, the inner one is what
  // the load returned.
  auto piped = testing::finishes_within(std::chrono::seconds(5), pipe, [&] { return load_settings_stores(dir.path()); });
  ASSERT_TRUE(piped) << "the read waited on a pipe";
  ASSERT_FALSE(*piped);
  EXPECT_EQ(piped->error(), "failed to read " + pipe.string() + ": Not a regular file");

  std::filesystem::remove(pipe);
  testing::TempDir elsewhere;
  // The link's target is a valid store, so following the link would make the load succeed and the
  // test fail.
  write(elsewhere.path(), USER_STORE, R"({"state":{}})");
  std::filesystem::create_symlink(elsewhere.path() / USER_STORE, dir.path() / USER_STORE);
  auto linked = load_settings_stores(dir.path());
  ASSERT_FALSE(linked);
  // ELOOP is what POSIX open gives for a symbolic link it was told not to follow. The variable
  // pipe still names the store's path, though the pipe itself is gone.
  EXPECT_EQ(linked.error(), "failed to read " + pipe.string() + ": " + std::strerror(ELOOP));
}

TEST(SettingsStores, MissingFilesAreEmptyStoresAndAbsentKeysTakeDefaults) {
  testing::TempDir dir;
  auto empty = load_settings_stores(dir.path());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->assistants.empty());
  EXPECT_FALSE(empty->user);
  EXPECT_TRUE(empty->connections.empty());

  // The doubled braces are fmt escapes; the single pair after a1 receives kMinimalAssistant. Entry
  // b is written twice, first in full and then bare. Unknown members such as extra and the
  // top-level metadata are accepted and ignored.
  write(dir.path(), ASSISTANTS_STORE,
        fmt::format(R"({{"metadata":{{"v":1}},"state":{{"a1":{},"b":{{"uuid":"b","name":"B","model":"m","prompt":"p",
          "agentSdk":{{"codex":{{"sandbox":"read-only"}}}},"maxTokens":-1,"reasoning":null,
          "mcp_settings":[{{"id":"srv","tools":{{"t":{{}}}}}}],"nativeTools":{{"zarvo_bash":{{}}}},
          "native_tools_settings":{{"x":null}},"skills":[{{"uuid":"k"}}],"extra":[1,{{"deep":true}}]}},
          "b":{{"uuid":"b2","name":"B2","model":"m","prompt":"p"}}}}}})",
                    kMinimalAssistant));
  // 4294967295 is the largest unsigned 32-bit value, so it marks the upper edge of what maxTokens
  // takes. A snippet's sandboxPolicy is kept as raw JSON, so even plain text passes, unlike the
  // typed policy of an assistant.
  write(dir.path(), SNIPPETS_STORE,
        R"({"state":{"s":{"uuid":"s","name":"S","createdAt":5,"metadata":null,
            "settings":{"temperature":1,"maxTokens":4294967295,"sandboxPolicy":"text"}}}})");
  write(dir.path(), CUSTOM_CONNECTIONS_STORE, R"({"state":[{"id":"c","name":"C","url":"u"}]})");
  auto stores = load_settings_stores(dir.path());
  ASSERT_TRUE(stores) << stores.error();
  const auto& a = stores->assistants.at("a1");
  EXPECT_FALSE(a.default_online || a.default_mcp || a.default_docs || a.default_memory || a.default_history);
  EXPECT_FALSE(a.max_tokens);
  EXPECT_TRUE(a.native_tools.empty() && a.mcp_settings.empty() && a.skills.empty());
  EXPECT_FALSE(a.image_generation.enabled || a.image_generation.model || a.acp.enabled);
  EXPECT_EQ(a.sandbox_policy, default_sandbox_policy());
  // The a1 entry has no agentSdk at all, yet the nested codex settings still come out filled with
  // their defaults.
  EXPECT_EQ(a.agent_sdk.codex.working_directory, "");
  EXPECT_EQ(a.agent_sdk.codex.approval_policy, "untrusted");
  EXPECT_EQ(a.agent_sdk.codex.sandbox, "workspace-write");

  // The later member of a repeated store key wins.
  const auto& b = stores->assistants.at("b");
  EXPECT_EQ(b.uuid, "b2");
  // Three members were written, two of them under b, so the repeat replaces an entry instead of
  // adding one.
  EXPECT_EQ(stores->assistants.size(), 2u);

  const auto& s = stores->snippets.at("s");
  EXPECT_EQ(s.prompt, "");
  EXPECT_FALSE(s.metadata);
  EXPECT_EQ(*s.settings.temperature, 1.0f);
  EXPECT_EQ(*s.settings.max_tokens, 4294967295u);
  EXPECT_EQ(*s.settings.sandbox_policy, json::Json("text"));
  // The two flags default in opposite directions: a connection that mentions neither is enabled
  // but not streaming.
  EXPECT_TRUE(stores->connections.at(0).is_enabled);
  EXPECT_FALSE(stores->connections.at(0).is_streaming);
}

// Uses the same details as the first b entry of the previous test, where the repeated key hides
// them. Camel case and snake case names are mixed on purpose of coverage: maxTokens and
// nativeTools beside mcp_settings and native_tools_settings.
TEST(SettingsStores, AssistantDetailsAreReadUnderTheirAliases) {
  testing::TempDir dir;
  write(dir.path(), ASSISTANTS_STORE, R"({"state":{"b":{"uuid":"b","name":"B","model":"m","prompt":"p",
      "agentSdk":{"codex":{"sandbox":"read-only"}},"maxTokens":-1,"reasoning":null,
      "mcp_settings":[{"id":"srv","tools":{"t":{}}}],"nativeTools":{"zarvo_bash":{}},
      "native_tools_settings":{"x":null},"skills":[{"uuid":"k"}],"extra":[1,{"deep":true}]}}})");
  auto stores = load_settings_stores(dir.path());
  ASSERT_TRUE(stores) << stores.error();
  const auto& b = stores->assistants.at("b");
  EXPECT_EQ(b.agent_sdk.codex.sandbox, "read-only");
  // The codex object gives only sandbox, so defaults are filled in field by field and not just
  // when the whole object is absent.
  EXPECT_EQ(b.agent_sdk.codex.approval_policy, "untrusted");
  EXPECT_EQ(*b.max_tokens, -1);
  EXPECT_FALSE(b.reasoning);
  ASSERT_EQ(b.mcp_settings.size(), 1u);
  // An MCP server without an enabled member is off, while a tool listed under it as an empty
  // object is on.
  EXPECT_FALSE(b.mcp_settings[0].enabled);
  EXPECT_TRUE(b.mcp_settings[0].tools.at("t").enabled);
  EXPECT_FALSE(b.mcp_settings[0].tools.at("t").trusted);
  EXPECT_TRUE(b.native_tools.at("zarvo_bash").enabled);
  // A null value stays in the map as an entry; it is not treated as an absent key.
  EXPECT_TRUE(b.native_tools_settings.at("x").is_null());
  EXPECT_TRUE(b.skills.at(0).active);
}

// A key is returned when its entry exists under the exact provider name, is switched on and is not
// blank. The blank check does not trim the result: the first key keeps its trailing space.
TEST(ActiveProviderApiKey, UsableKeysOnly) {
  PersistedUser user;
  user.api_keys["openai"] = {"sk-abc ", true};
  user.api_keys["gemini"] = {"   ", true};
  user.api_keys["groq"] = {"gsk", false};
  user.api_keys["xai"] = {"", true};
  user.api_keys["anthropic"] = {"plainkey", true};
  std::optional<PersistedUser> u = user;
  EXPECT_EQ(active_provider_api_key(u, "openai"), "sk-abc ");
  EXPECT_EQ(active_provider_api_key(u, "OpenAI"), std::nullopt);
  EXPECT_EQ(active_provider_api_key(u, "gemini"), std::nullopt);
  EXPECT_EQ(active_provider_api_key(u, "groq"), std::nullopt);
  EXPECT_EQ(active_provider_api_key(u, "xai"), std::nullopt);
  EXPECT_EQ(active_provider_api_key(u, "anthropic"), "plainkey");
  EXPECT_EQ(active_provider_api_key(std::nullopt, "openai"), std::nullopt);
}

// Builds the stored form that unscramble_legacy_secret reverses: each byte is XORed with the
// repeating key and written as two lowercase hex digits. With the key below, 'A' (0x41) and '0'
// (0x30) give 71, then 'I' (0x49) and '1' (0x31) give 78. The key must not be empty, because its
// size is the divisor.
std::string scramble(std::string_view plain, std::string_view key) {
  std::string out;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    out += fmt::format("{:02x}", static_cast<unsigned char>(plain[i] ^ key[i % key.size()]));
  }
  return out;
}

TEST(ActiveProviderApiKey, LegacyScrambledValuesNeedTheKeySettingAndNeverCorruptPlainValues) {
  const std::string key = "0123456789abcdefghijklmnopqrstuvwxyz";
  ASSERT_EQ(key.size(), 36u);
  PersistedUser user;
  user.api_keys["legacy"] = {scramble("AIzaSecretValue", key), true};
  // A plain hexadecimal key: unscrambled it gives bytes outside printable text.
  user.api_keys["hex"] = {"d47674ac2c7e54972b55dccb0338e717", true};
  std::optional<PersistedUser> u = user;
  {
    testing::ScopedEnv env(std::string(LEGACY_SECRET_KEY_ENV), key);
    EXPECT_EQ(active_provider_api_key(u, "legacy"), "AIzaSecretValue");
    // The first byte, 0xd4, XORed with 0x30 gives 0xe4, which is not printable ASCII. The attempt
    // is therefore dropped and the stored text returned unchanged.
    EXPECT_EQ(active_provider_api_key(u, "hex"), "d47674ac2c7e54972b55dccb0338e717");
  }
  {
    // Without the setting there is no built-in key: the value is read as stored.
    testing::ScopedEnv env(std::string(LEGACY_SECRET_KEY_ENV), "");
    EXPECT_EQ(active_provider_api_key(u, "legacy"), user.api_keys["legacy"].key);
  }
  // The first value has no hex digits and the second has an odd number of them, so neither can be
  // split into bytes.
  EXPECT_EQ(unscramble_legacy_secret("zz", key), std::nullopt);
  EXPECT_EQ(unscramble_legacy_secret("abc", key), std::nullopt);
}

TEST(CustomConnections, SlugsAndLookups) {
  EXPECT_EQ(slugify_connection_name("My Local LLM"), "my-local-llm");
  // Underscores at the ends vanish, and the space and bracket in the middle become one hyphen.
  // Model slugs differ: they keep dots, slashes and colons, and drop an underscore without putting
  // a hyphen in its place.
  EXPECT_EQ(slugify_connection_name("__Ollama (GPU)__"), "ollama-gpu");
  EXPECT_EQ(slugify_model_name("GPT 4.1 Mini"), "gpt-4.1-mini");
  EXPECT_EQ(slugify_model_name("org/Model_Name:latest"), "org/modelname:latest");

  // The list carries deliberate clashes: two connections share the id c1, and the first and third
  // models of My Local LLM both slug to qwen2.5:7b. The second model slugs to qwen2.5-7b and must
  // not match.
  CustomConnections connections{
      {"c0", "Other", "u", {}, {{"x"}}, true, false, {}},
      {"c1", "My Local LLM", "u", {}, {{"Qwen2.5:7b"}, {"qwen2.5 7b"}, {"QWEN2.5:7B"}}, true, false, {}},
      {"c1", "Second", "u", {}, {}, true, false, {}},
  };
  auto found = resolve_custom_connection_for_model(connections, "custom-connection-my-local-llm-model-qwen2.5:7b");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "My Local LLM");
  // The reference carries slugs, but the result is the model's stored spelling, taken from the
  // first model whose slug fits.
  EXPECT_EQ(custom_connection_model_value(*found, "custom-connection-my-local-llm-model-qwen2.5:7b"), "Qwen2.5:7b");
  EXPECT_EQ(custom_connection_model_value(*found, "custom-connection-my-local-llm-model-none"), std::nullopt);
  EXPECT_EQ(find_custom_connection_by_id(connections, "c1")->name, "My Local LLM");
  connections[1].is_enabled = false;
  auto disabled = resolve_custom_connection_for_model(connections, "custom-connection-my-local-llm-model-qwen2.5:7b");
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error(),
            "failed to resolve custom connection for model custom-connection-my-local-llm-model-qwen2.5:7b");
  // Switching a connection off removes it from model resolution only; a lookup by id still finds
  // it.
  EXPECT_NE(find_custom_connection_by_id(connections, "c1"), nullptr);
}

TEST(CodexWorkDir, IsAPerUserFolderOfTheDataFolderWithOwnerOnlyMode) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "codex-work");
  ::chmod((dir.path() / "codex-work").c_str(), 0777);
  // The folder already exists with mode 0777, so the call has to tighten an existing folder as
  // well as create a new one. The chmod sets that mode regardless of the umask.
  auto work = codex_work_dir(dir.path());
  ASSERT_TRUE(work) << work.error();
  EXPECT_EQ(*work, dir.path() / "codex-work");
  struct stat st {};
  ASSERT_EQ(::stat(work->c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace zarvo::api
