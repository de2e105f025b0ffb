/*
 * Tests bundle handling from the zip file up to an installed server. The first tests call the
 * unpacker, the manifest reader and the bridge response reader directly and compare their error
 * texts. The Bundles fixture then runs the whole path inside an application: a bundle is unpacked,
 * its manifest is checked and filled in, sensitive values go to the secret store and a record goes
 * out as an event. The failure cases also check that nothing is left on disk.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <tuple>

#include "bundle_zip.h"
#include "framework/application.h"
#include "mcp/env_secrets.h"
#include "mcp/mcp_plugin.h"
#include "mcp/mcpb_bridge.h"
#include "mcp/mcpb_installer.h"
#include "mcp/mcpb_manifest.h"
#include "mcp/mcpb_unpack.h"
#include "secret_fixture.h"

namespace zarvo::mcp {
namespace {

using testing_support::FileSecrets;
using testing_support::write_zip;
using testing_support::ZipEntry;

// A folder that does not exist gives an empty list, the same as an empty one, because the error
// code ends the loop. The result is sorted since directory order is not defined.
std::vector<std::string> listing(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(std::filesystem::relative(it->path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Each refusal is tested for its message and also for what it leaves on disk, since a correct
// message after a partial write would not be enough.
TEST(BundleUnpack, HostileArchivesStopWithAClearErrorAndWriteNothingOutside) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    std::string error;  // a part of the error text
  };
  // The first case puts a harmless file before the bad entry: an unpacker that checked entries
  // while writing would leave ok.txt behind.
  const std::vector<Case> cases = {
      {"parent", {{"ok.txt", "a"}, {"../evil.txt", "x"}}, "entry \"../evil.txt\" climbs out of the bundle"},
      {"nested parent", {{"a/../../evil.txt", "x"}}, "climbs out of the bundle"},
      {"absolute", {{"/tmp/evil.txt", "x"}}, "is an absolute path"},
      {"backslash", {{"..\\evil.txt", "x"}}, "has a backslash"},
      {"symlink", {{"link", "/etc/passwd", S_IFLNK | 0777}}, "entry \"link\" is a symbolic link"},
      {"device", {{"dev", "", S_IFCHR | 0644}}, "is not a regular file or folder"},
      {"control character", {{"a\nb", "x"}}, "control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto archive = dir.path() / (std::string(c.name) + ".zip");
    write_zip(archive, c.entries);
    // Every case unpacks two levels below the temporary folder, so "../evil.txt" would land in out
    // and be found by the checks after the loop. "a/../../evil.txt" steps up twice but enters a
    // first, and would end in the same place.
    auto out = dir.path() / "out" / c.name;
    auto result = unpack_mcpb(archive, out);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
    EXPECT_EQ(listing(out), std::vector<std::string>{});  // checked before anything is written
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "evil.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "out" / "evil.txt"));

  // Zip bombs: 8 MiB of zeros packs into a few kilobytes. Limits scaled down
  // so the test stays small: one entry over the entry limit, and two that
  // together pass the total.
  auto bomb = dir.path() / "bomb.zip";
  write_zip(bomb, {{"a.bin", "", std::nullopt, 8ull << 20}, {"b.bin", "", std::nullopt, 8ull << 20}});
  EXPECT_LT(std::filesystem::file_size(bomb), 100'000u);
  // The limits are the number of entries, the total size and the size of one entry. In the first
  // case 8 MiB is over the 4 MiB entry limit. In the second each file fits into 10 MiB, but
  // together they make 16 MiB, over the total of 12 MiB.
  const std::pair<UnpackLimits, const char*> bombs[] = {
      {UnpackLimits{10, 64ull << 20, 4ull << 20}, "entry \"a.bin\" unpacks to 8388608 bytes, more than the 4194304 allowed"},
      {UnpackLimits{10, 12ull << 20, 10ull << 20}, "it unpacks to more than the 12582912 bytes allowed"},
  };
  for (const auto& [limits, error] : bombs) {
    auto out = dir.path() / "bomb-out";
    auto limited = unpack_mcpb(bomb, out, limits);
    ASSERT_FALSE(limited);
    EXPECT_NE(limited.error().find(error), std::string::npos) << limited.error();
    EXPECT_EQ(listing(out), std::vector<std::string>{});
  }

  // Folders: a few kilobytes of names must not become a tree that fills the
  // disk or that removing it needs more descriptors than the process has.
  std::string deep;
  // 65 levels, one more than the 64 allowed.
  for (int i = 0; i < 65; ++i) deep += "d/";
  // The last two limits are the depth and the number of folders. The third case makes six folders:
  // a, a/b, c, d, d/e and d/e/f. Those that exist only as part of a file's path count as well,
  // otherwise only d/e/f would be counted.
  const std::tuple<const char*, std::vector<ZipEntry>, UnpackLimits, std::string> trees[] = {
      {"deep", {{deep + "x.txt", "x"}}, UnpackLimits{}, "entry \"" + deep + "x.txt\" is nested more than 64 folders deep"},
      {"deep folder", {{deep, ""}}, UnpackLimits{}, "is nested more than 64 folders deep"},
      {"folders", {{"a/x", "x"}, {"a/b/x", "x"}, {"c/x", "x"}, {"d/e/f/", ""}}, UnpackLimits{10, 1 << 20, 1 << 20, 64, 5},
       "Failed to unpack bundle: it creates more than the 5 folders allowed"},
  };
  for (const auto& [name, entries, limits, error] : trees) {
    SCOPED_TRACE(name);
    auto archive = dir.path() / (std::string(name) + ".zip");
    write_zip(archive, entries);
    auto out = dir.path() / "trees" / name;
    auto result = unpack_mcpb(archive, out, limits);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find(error), std::string::npos) << result.error();
    EXPECT_EQ(listing(out), std::vector<std::string>{});
  }
  // Five folders are within a limit of five.
  auto five = dir.path() / "five.zip";
  // The same tree without d/e/f. The result is 3 because files are counted and the folder entry
  // d/e/ is not.
  write_zip(five, {{"a/x", "x"}, {"a/b/x", "x"}, {"c/x", "x"}, {"d/e/", ""}});
  EXPECT_EQ(*unpack_mcpb(five, dir.path() / "five", UnpackLimits{10, 1 << 20, 1 << 20, 64, 5}), 3u);

  // Too many entries.
  auto crowded = dir.path() / "many.zip";
  // More than 65535 entries, so the real count stands only in the ZIP64 record, and the reader has
  // to take it from there to refuse.
  testing_support::write_many_empty_entries_zip(crowded, 100'000);
  auto refused = unpack_mcpb(crowded, dir.path() / "many");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to unpack bundle: it has 100000 entries, more than the 20000 allowed");
  // Not even the target folder is made, so the count is checked before the first step on disk.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "many"));
  // Below the limit, the same writer's archive unpacks (the refusal is the limit, not the file).
  auto fewer = dir.path() / "fewer.zip";
  testing_support::write_many_empty_entries_zip(fewer, 300);
  EXPECT_EQ(*unpack_mcpb(fewer, dir.path() / "fewer"), 300u);

  // A duplicate entry can never overwrite what an earlier one wrote.
  auto twice = dir.path() / "twice.zip";
  // The two names differ as text, so libzip accepts both, but they lead to the same path. The
  // duplicate is noticed while unpacking: the first file is already written and must keep its
  // content.
  write_zip(twice, {{"a.txt", "first"}, {"./a.txt", "second"}});
  auto dup = unpack_mcpb(twice, dir.path() / "twice");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().find("appears twice"), std::string::npos) << dup.error();
  EXPECT_EQ(testing::read_file(dir.path() / "twice" / "a.txt"), "first");

  // rfind with position 0 tests for a prefix: the result is 0 only if the text starts with it.
  EXPECT_EQ(unpack_mcpb(dir.path() / "missing.zip", dir.path() / "x").error().rfind("Failed to open bundle ", 0), 0u);
}

TEST(BundleUnpack, WritesFilesFoldersAndModes) {
  testing::TempDir dir;
  auto archive = dir.path() / "ok.zip";
  // server has an entry of its own, while bin exists only in the path of bin/tool. Both have to
  // appear as folders.
  write_zip(archive, {{"manifest.json", "{}"}, {"server/", ""}, {"server/index.js", "run()"},
                      {"bin/tool", "#!/bin/sh", S_IFREG | 0755}});
  // Neither level exists yet, so the unpacker has to create the whole path.
  auto out = dir.path() / "new" / "folder";
  auto files = unpack_mcpb(archive, out);
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(*files, 3u);
  EXPECT_EQ(listing(out), (std::vector<std::string>{"bin", "bin/tool", "manifest.json", "server", "server/index.js"}));
  EXPECT_EQ(testing::read_file(out / "server/index.js"), "run()");
  // Only the owner's execute bit is compared, so the test does not depend on which bits the umask
  // removes for others.
  EXPECT_EQ(std::filesystem::status(out / "bin/tool").permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::owner_exec);
}

TEST(BundleManifest, ReadsAndWritesWithExactMessages) {
  // The smallest accepted manifest, plus an icon key the reader does not know. That key is ignored
  // and does not come back in the output below.
  const char* minimal = R"({"manifest_version":"0.2","name":"n","version":"1","description":"d",
    "author":{"name":"a"},"server":{"type":"node","entry_point":"i.js","mcp_config":{"command":"node","args":[]}},
    "icon":"x.png"})";
  auto manifest = mcpb_manifest_from_value(json::Json::parse(minimal));
  ASSERT_TRUE(manifest) << manifest.error();
  // The key order is fixed, and options that were absent are written as null.
  EXPECT_EQ(mcpb_manifest_to_json(*manifest),
            R"({"manifest_version":"0.2","name":"n","display_name":null,"version":"1","description":"d",)"
            R"("author":{"name":"a","email":null,"url":null},"server":{"type":"node","entry_point":"i.js",)"
            R"("mcp_config":{"command":"node","args":[],"env":null}},"user_config":null,"tools":null,"prompts":null})");
  // Reading the output back shows that those nulls are accepted as absent options and that a
  // second pass changes nothing.
  auto round = mcpb_manifest_from_value(json::Json::parse(mcpb_manifest_to_json(*manifest)));
  ASSERT_TRUE(round);
  EXPECT_EQ(mcpb_manifest_to_json(*round), mcpb_manifest_to_json(*manifest));

  // Parses a fresh copy of the minimal manifest with one key replaced or removed, so the cases do
  // not affect one another. The value is JSON text: 1 is a number, while "1" would need its own
  // quotes.
  auto with = [&](const char* key, const char* value) {
    auto v = json::Json::parse(minimal);
    if (std::string(value) == "<remove>") v.erase(key);
    else v[key] = json::Json::parse(value);
    return mcpb_manifest_from_value(v);
  };
  struct Case {
    const char* key;
    const char* value;
    const char* error;
  };
  // A null error means the manifest must be accepted. Note that an absent or null env is fine,
  // while args must be a list: null is refused there.
  const Case cases[] = {
      {"description", "<remove>", "missing field `description`"},
      {"author", "null", "invalid type: null, expected struct McpbAuthor"},
      {"version", "1", "invalid type: integer `1`, expected a string"},
      {"server", R"({"type":"t","entry_point":"e","mcp_config":{"command":"c","args":null}})",
       "invalid type: null, expected a sequence"},
      {"server", R"({"type":"t","entry_point":"e","mcp_config":{"command":"c","args":[],"env":{"A":1}}})",
       "invalid type: integer `1`, expected a string"},
      {"user_config", R"({"k":{"type":"number","title":"K","min":"1"}})", "invalid type: string \"1\", expected f64"},
      {"user_config", R"({"k":{"type":"number","title":"K","min":1,"max":2.5,"default":[1,"a"]}})", nullptr},
      {"name", "<remove>", "missing field `name`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value);
    auto result = with(c.key, c.value);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    } else {
      ASSERT_TRUE(result) << result.error();
      // The limits are floating-point, so the integer 1 from the input is written as 1.0, and the
      // absent multiple becomes null.
      EXPECT_NE(mcpb_manifest_to_json(*result).find(R"("min":1.0,"max":2.5,"multiple":null)"), std::string::npos);
    }
  }
  // Kind faults are met while the keys are taken, absent keys only at the end.
  auto v = json::Json::parse(minimal);
  v.erase("name");
  v["author"] = "someone";
  EXPECT_EQ(mcpb_manifest_from_value(v).error(), "invalid type: string \"someone\", expected struct McpbAuthor");
  // A manifest may also be given as an array with its fields in order. This one is too short, and
  // the message counts its 3 elements against the 10 expected.
  EXPECT_EQ(mcpb_manifest_from_value(json::Json::parse(R"(["0.2","n",null])")).error(),
            "invalid length 3, expected struct McpbManifest with 10 elements");
}

TEST(BundleBridge, ResponsesAreReadStrictly) {
  struct Case {
    std::string output;
    std::optional<std::string> data;  // dumped; none: failure
    std::string error;                // prefix of the failure
  };
  // The answer may be an object or an array of its fields in order, and success without data gives
  // null. Text before the JSON, a repeated key or a success that is not a boolean makes the whole
  // answer fail, so stray output from the script is not taken for a result.
  const Case cases[] = {
      {R"({"success":true,"data":{"a":1}})" "\n", R"({"a":1})", ""},
      {R"({"success":true})", "null", ""},
      {R"([true,[1],null,null])", "[1]", ""},
      {R"({"success":false})", std::nullopt, "Unknown error"},
      {R"({"success":false,"error":"boom","stack":"s"})", std::nullopt, "boom"},
      {R"(log line{"success":true})", std::nullopt, "Failed to parse bridge response: "},
      {"", std::nullopt, "Failed to parse bridge response: "},
      {R"({"success":"yes"})", std::nullopt, "Failed to parse bridge response: invalid type: string \"yes\", expected a boolean"},
      {R"({"success":true,"success":true})", std::nullopt, "Failed to parse bridge response: duplicate field `success`"},
      {"{\"success\":true,\"data\":\"\xff\"}", std::nullopt, "Invalid UTF-8 in response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto result = read_bridge_response(c.output);
    if (c.data) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(json::dump(*result), *c.data);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().rfind(c.error, 0), 0u) << result.error();
    }
  }
  // A parse error carries the raw output at its end, so that whatever the script printed can be
  // read in the message.
  auto whole = read_bridge_response("oops");
  EXPECT_NE(whole.error().find(". Response: oops"), std::string::npos);
}

// Runs an application with its data folder, temporary folder and secrets all under one test
// directory. Events with finished server records are collected in records_.
class Bundles : public ::testing::Test {
 protected:
  // The environment variables are set before the application is built, because members are
  // initialized in the order of their declaration, whatever the order in this list.
  Bundles()
      : data_("XDG_DATA_HOME", (secrets_.dir() / "data").string()),
        tmp_("TMPDIR", (secrets_.dir() / "tmp").string()),
        app_(framework::AppConfig{"test.mcp.bundles", "Zarvo", "0"}, 2, 2) {
    std::filesystem::create_directories(secrets_.dir() / "tmp");
    app_.handle().listen([this](std::string_view name, std::string_view payload) {
      // The listener and records() take the same lock, so a test can read the list while an event
      // comes in.
      std::lock_guard lock(mutex_);
      if (name == "mcpb_install_ready") records_.push_back(json::Json::parse(payload));
    });
  }

  // The counter gives each archive a new name, bundle-1.mcpb and so on, so one test can make
  // several.
  std::filesystem::path bundle(const std::string& manifest) {
    auto path = secrets_.dir() / ("bundle-" + std::to_string(++count_) + ".mcpb");
    write_zip(path, {{"manifest.json", manifest}, {"server/index.js", "console.log(1)"}});
    return path;
  }
  // Returns a copy made under the lock, so the caller can go on using it without holding the lock.
  std::vector<json::Json> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

  // Covers the ways an env value can arise: from sensitive options, from the process environment
  // through ${HOME}, and as the plain text 3000. Only api_key is required; token and units fall
  // back to their defaults.
  static constexpr const char* kManifest = R"({
    "manifest_version":"0.2","name":"weather","display_name":"Weather","version":"1.2.0",
    "description":"Forecasts","author":{"name":"Ana"},
    "server":{"type":"node","entry_point":"server/index.js","mcp_config":{
      "command":"node","args":["${__dirname}/server/index.js","--units","${user_config.units}"],
      "env":{"API_KEY":"${user_config.api_key}","WEATHER_TOKEN":"${user_config.token}","HOME_DIR":"${HOME}",
             "PORT":"3000"}}},
    "user_config":{
      "api_key":{"type":"string","title":"API key","sensitive":true,"required":true},
      "token":{"type":"string","title":"Token","sensitive":true,"default":"t-default"},
      "units":{"type":"string","title":"Units","default":"metric"}}})";

  // Declared first because the two variables below take their paths from its directory, which must
  // also outlive them.
  FileSecrets secrets_;
  testing::ScopedEnv data_;
  testing::ScopedEnv tmp_;
  framework::Application app_;
  std::mutex mutex_;
  std::vector<json::Json> records_;
  int count_ = 0;
};

TEST_F(Bundles, PreviewInstallAndUninstall) {
  auto file = bundle(kManifest);
  auto manifest = get_mcpb_manifest(app_.handle(), file.string());
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->display_name, "Weather");
  EXPECT_EQ(listing(secrets_.dir() / "tmp"), std::vector<std::string>{});  // no preview folder left

  // Gives just the required option, so the token and the units below must come from the manifest's
  // defaults.
  auto id = install_mcpb_from_file(app_.handle(), file.string(), json::Json{{"api_key", "sk-123"}});
  ASSERT_TRUE(id) << id.error();
  // The middle part is the application's identifier from the constructor, and the last is the id
  // that the install returned.
  auto folder = secrets_.dir() / "data" / "test.mcp.bundles" / "mcp_extensions" / *id;
  EXPECT_TRUE(std::filesystem::exists(folder / "server/index.js"));
  auto got = records();
  // The record is already there when the install call returns, so the test does not need to wait.
  ASSERT_EQ(got.size(), 1u);
  const auto& record = got[0];
  std::string server_id = record["id"];
  // Two ids are in play: the extension id names the folder and is used to uninstall, the server id
  // is the one secrets are stored under.
  EXPECT_NE(server_id, *id);
  EXPECT_EQ(record["name"], "Weather");
  EXPECT_EQ(record["type"], "stdio");
  // An installed server starts switched off, so nothing from the bundle runs as a result of
  // installing it.
  EXPECT_EQ(record["enabled"], false);
  // ${__dirname} becomes the folder the bundle was unpacked to, the plain argument stays as it is,
  // and the units option gives its default.
  EXPECT_EQ(record["args"], json::Json::array({(folder / "server/index.js").string(), "--units", "metric"}));
  // API_KEY: a sensitive option's own name. WEATHER_TOKEN: made from a
  // sensitive option under another name; stored all the same.
  EXPECT_EQ(record["env"], json::Json::parse(fmt::format(
                               R"([{{"key":"API_KEY","value":"@keychain"}},{{"key":"HOME_DIR","value":"{}"}},)"
                               R"({{"key":"PORT","value":"3000"}},{{"key":"WEATHER_TOKEN","value":"@keychain"}}])",
                               std::getenv("HOME"))));
  EXPECT_EQ(**get_env_secret(server_id, "API_KEY"), "sk-123");
  // A default of a sensitive option is treated as a secret too, although its text can be read in
  // the manifest.
  EXPECT_EQ(**get_env_secret(server_id, "WEATHER_TOKEN"), "t-default");
  EXPECT_EQ(record["mcpb_metadata"], json::Json::parse(fmt::format(
                                         R"({{"extension_id":"{}","extraction_path":"{}","manifest_version":"0.2",)"
                                         R"("author":"Ana","display_name":"Weather"}})",
                                         *id, folder.string())));

  ASSERT_TRUE(uninstall_mcpb(app_.handle(), *id));
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_TRUE(uninstall_mcpb(app_.handle(), *id));  // already gone
  // None of these is the plain name of one folder below mcp_extensions. Joined to that path, ".."
  // would mean the application's data folder and "." the folder of all extensions.
  for (const char* bad : {"..", ".", "", "a/b", "a\\b", "c:x"}) {
    auto refused = uninstall_mcpb(app_.handle(), bad);
    ASSERT_FALSE(refused) << bad;
  }
  // Neither the uninstall nor the refused ids removed the parent folder.
  EXPECT_TRUE(std::filesystem::exists(secrets_.dir() / "data" / "test.mcp.bundles" / "mcp_extensions"));
}

TEST_F(Bundles, FailuresOfTheBridgeManifestAndSecretStore) {
  // The same preview call gives two different errors: valid JSON that is not a manifest names the
  // missing field, while broken JSON is reported as such.
  auto bad_manifest = bundle(R"({"name":"x"})");
  auto preview = get_mcpb_manifest(app_.handle(), bad_manifest.string());
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error(), "Failed to parse manifest: missing field `manifest_version`");
  auto not_json = bundle("{oops");
  EXPECT_EQ(get_mcpb_manifest(app_.handle(), not_json.string()).error().rfind("Manifest is not valid JSON: ", 0), 0u);

  // A required option missing: the script's own error, unchanged.
  auto file = bundle(kManifest);
  auto missing = install_mcpb_from_file(app_.handle(), file.string(), std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Missing required user_config option: api_key");
  // A failed install leaves nothing of the bundle in the data folder, also
  // when the archive fails half-way through unpacking.
  const auto extensions = secrets_.dir() / "data" / "test.mcp.bundles" / "mcp_extensions";
  EXPECT_EQ(listing(extensions), std::vector<std::string>{});
  auto half = secrets_.dir() / "half.mcpb";
  // manifest.json is written as a file first, and the last entry then needs a folder of that name.
  // The clash comes after other entries were unpacked, so the install has something to clean up.
  write_zip(half, {{"manifest.json", kManifest}, {"big.bin", "", std::nullopt, 1u << 20}, {"manifest.json/x", "x"}});
  auto broken = install_mcpb_from_file(app_.handle(), half.string(), json::Json{{"api_key", "sk"}});
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find("collides with a file"), std::string::npos) << broken.error();
  EXPECT_EQ(listing(extensions), std::vector<std::string>{});

  // The store refuses the sensitive value: the install fails, no record goes out.
  FileSecrets::write_key(secrets_.dir() / "secret.key", std::string(32, '\x5a'), 0644);
  // Has the store take up its settings again, so that it meets the replaced key file.
  SecretStore::configure_from_environment();
  auto refused = install_mcpb_from_file(app_.handle(), file.string(), json::Json{{"api_key", "sk"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("Failed to store secret in keychain for ", 0), 0u) << refused.error();
  // Covers the three failed installs of this test: none of them may announce a server.
  EXPECT_TRUE(records().empty());
  // The previews and installs above failed at different stages, and none may leave a working
  // folder behind.
  EXPECT_EQ(listing(secrets_.dir() / "tmp"), std::vector<std::string>{});
}

}  // namespace
}  // namespace zarvo::mcp
