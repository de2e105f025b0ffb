// A bundle through the real program: the plugin's commands over the headless
// bridge, the bridge script found beside the executable, Node.js, and the
// secret kept by the file backend.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "bundle_zip.h"
#include "support/bridge_process.h"
#include "support/temp_dir.h"

namespace zarvo::mcp {
namespace {

// Runs preview, install and uninstall in one process and checks the files on disk after the
// install and again after the uninstall.
TEST(BundlesEndToEnd, PreviewInstallAndUninstallThroughTheBridge) {
  testing::TempDir home;
  auto key = home.path() / "secret.key";
  std::ofstream(key, std::ios::binary) << std::string(32, '\x11');
  ::chmod(key.c_str(), 0600);
  auto bundle = home.path() / "hello.mcpb";
  // The manifest refers to ${user_config.key}, which the install call fills in. Since the option
  // is marked sensitive, its value must go to the secret store and not into the record.
  testing_support::write_zip(
      bundle, {{"manifest.json",
                R"({"manifest_version":"0.2","name":"hello","version":"0.1.0","description":"Says hello",
                    "author":{"name":"Ana"},"server":{"type":"node","entry_point":"index.js",
                    "mcp_config":{"command":"node","args":["${__dirname}/index.js"],"env":{"API_KEY":"${user_config.key}"}}},
                    "user_config":{"key":{"type":"string","title":"Key","sensitive":true}}})"},
               {"index.js", "console.log('hello')"}});
  // Configuration, key file and home all point into the temporary folder, so the run leaves the
  // user's own settings and secrets alone.
  testing::BridgeProcess zarvo{home.path(),
                               {},
                               {{"XDG_CONFIG_HOME", (home.path() / "config").string()},
                                {"ZARVO_SECRET_BACKEND", "file"},
                                {"ZARVO_SECRET_KEY_FILE", key.string()},
                                {"HOME", home.path().string()}}};
  auto preview = zarvo.call("plugin:mcp|get_mcpb_manifest", {{"filePath", bundle.string()}});
  ASSERT_TRUE(preview.contains("ok")) << preview.dump();
  EXPECT_EQ(preview["ok"]["name"], "hello");
  // The manifest has no display_name. It comes back as null, not as a missing key and not replaced
  // by the name.
  EXPECT_EQ(preview["ok"]["display_name"], nullptr);

  auto installed = zarvo.call("plugin:mcp|install_mcpb_from_file",
                              {{"filePath", bundle.string()}, {"userConfig", {{"key", "sk-e2e"}}}});
  ASSERT_TRUE(installed.contains("ok")) << installed.dump() << zarvo.stderr_text();
  std::string id = installed["ok"];
  // The call returns just the extension id. The server record arrives separately, as an event.
  auto ready = zarvo.wait_event("mcpb_install_ready");
  ASSERT_TRUE(ready);
  const auto& record = (*ready)["payload"];
  // The record carries a marker in place of the secret, so whoever stores the record does not
  // store the key.
  EXPECT_EQ(record["env"], json::Json::parse(R"([{"key":"API_KEY","value":"@keychain"}])"));
  auto folder = home.path() / "data" / "app.zarvo.desktop" / "mcp_extensions" / id;
  EXPECT_EQ(record["args"][0], (folder / "index.js").string());
  EXPECT_TRUE(std::filesystem::exists(folder / "index.js"));
  // The secret is not in the clear anywhere under the program's folders.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path() / "config")) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(testing::read_file(entry.path()).find("sk-e2e"), std::string::npos);
    }
  }
  // Secrets are filed under the server id from the record, not under the extension id that
  // uninstall takes. The answer tells that a value exists.
  auto metadata = zarvo.call("plugin:mcp|get_env_secret_metadata", {{"serverId", record["id"]}, {"key", "API_KEY"}});
  EXPECT_EQ(metadata["ok"]["has_value"], true);

  EXPECT_EQ(zarvo.call("plugin:mcp|uninstall_mcpb", {{"extensionId", id}})["ok"], nullptr);
  EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
}  // namespace zarvo::mcp
