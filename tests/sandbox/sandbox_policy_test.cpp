/*
 * Pins how a sandbox policy is read, written, narrowed and resolved for a run. A stored policy
 * passes a strict reader, an override can then take rights away, and a run imposes fixed settings
 * and rebuilds the mounts from the linked folders. The default policy is the shared starting
 * point: tests edit its text by JSON pointer or change its fields, so a new default value reaches
 * many expectations here. The last tests cover mount names and reading assistants.json from disk,
 * with a link and a pipe put in its place.
 */
#include "api/runtime_assembly/sandbox_policy.h"

#include <gtest/gtest.h>

#include <fstream>

#include "api/runtime_assembly/run_sandbox_policy.h"
#include "api/runtime_assembly/settings_stores.h"
#include "support/planted_pipe.h"
#include "support/temp_dir.h"

namespace zarvo::api {
namespace {

using json::Json;

// Compared byte for byte with the writer's output, so spacing and member order count as much as
// the values.
const char* kDefaultText = R"({
  "enabled": true,
  "runtime": "node_sidecar",
  "osHardening": "best_effort",
  "codeMode": {
    "enabled": true,
    "directMcpToolsHidden": true
  },
  "filesystem": {
    "defaultAccess": "none",
    "mounts": [],
    "writeBacks": "approval_required"
  },
  "network": {
    "mode": "mcp_only",
    "allowedHosts": []
  },
  "packages": {
    "enabled": false,
    "allowlist": []
  },
  "commands": {
    "enabled": false,
    "allowlist": []
  },
  "limits": {
    "timeoutMs": 120000,
    "maxStdoutBytes": 262144,
    "maxStderrBytes": 262144,
    "maxOutputBytes": 52428800,
    "memoryMb": 512
  }
})";

// The default policy with one member of it replaced (a JSON pointer).
std::string with(const std::string& pointer, const Json& value) {
  Json policy = Json::parse(kDefaultText);
  // A discarded value stands for "remove this member". erase takes a plain key and not a pointer,
  // so cutting off the slash works for top-level members such as /osHardening but not for nested
  // ones.
  if (value.is_discarded()) policy.erase(pointer.substr(1));
  else policy[Json::json_pointer(pointer)] = value;
  return policy.dump();
}

TEST(SandboxPolicy, DefaultIsWrittenInDeclarationOrderAndReadsBack) {
  // The fixed text is compared first, so a writer and a reader that agreed on a wrong form would
  // still fail.
  EXPECT_EQ(sandbox_policy_to_text(default_sandbox_policy()), kDefaultText);
  auto back = read_sandbox_policy_text(kDefaultText);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, default_sandbox_policy());
  EXPECT_TRUE(back->code_mode_enabled());
}

TEST(SandboxPolicy, StrictReaderNamesTheFault) {
  const Json discard = Json(Json::value_t::discarded);
  // A missing member and a null one are told apart: osHardening may be absent but not null. A
  // struct may also be given as an array in field order: ["open"] is a complete network policy
  // with its hosts left out, whereas two elements are too few for the policy itself.
  struct Case {
    std::string text;
    std::string error;  // "" reads
  } cases[] = {
      {"{}", "missing field `enabled`"},
      {"null", "invalid type: null, expected struct SandboxPolicy"},
      {with("/osHardening", discard), ""},
      {with("/osHardening", nullptr), "invalid type: null, expected string or map"},
      {with("/enabled", "true"), "invalid type: string \"true\", expected a boolean"},
      {with("/limits/memoryMb", 4294967296ull), "invalid value: integer `4294967296`, expected u32"},
      {with("/limits/timeoutMs", -1), "invalid value: integer `-1`, expected u64"},
      {with("/limits/timeoutMs", 1.5), "invalid type: floating point `1.5`, expected u64"},
      {with("/limits/timeoutMs", 0), ""},
      {with("/network/allowed_hosts", Json::array({"x"})), ""},
      {with("/network/mode", "OPEN"),
       "unknown variant `OPEN`, expected one of `off`, `mcp_only`, `allowlist`, `open`"},
      {with("/filesystem/mounts", Json::parse(R"([{"folderId":"f1","mountName":"docs"}])")), "missing field `mode`"},
      {with("/filesystem/mounts", Json::parse(R"([{"folderId":"f","mountName":"d","mode":{"read_only":null}}])")), ""},
      {with("/filesystem/mounts", Json::parse(R"([{"folderId":"f","mountName":"d","mode":{"read_only":1}}])")),
       "invalid type: integer `1`, expected unit variant"},
      {with("/filesystem/mounts",
            Json::parse(R"([{"folderId":"f","mountName":"d","mode":{"read_only":null,"read_write":null}}])")),
       "invalid length 2, expected map with a single key"},
      {R"([true, "node_sidecar"])", "invalid length 2, expected struct SandboxPolicy with 9 elements"},
      {with("/commands", Json::parse(R"(["x"])")), "invalid type: string \"x\", expected a boolean"},
      {with("/network", Json::parse(R"(["open"])")), ""},
      {R"({"enabled":true,"enabled":false})", "duplicate field `enabled`"},
      {with("/filesystem/defaultAccess", "read_only"), ""},
  };
  // 4294967296 is one more than a u32 can hold, so memoryMb is refused, while 0 is accepted for
  // timeoutMs. The pointer /network/allowed_hosts adds a member beside allowedHosts instead of
  // replacing it, and the policy still reads. An enum may be written as a map with one key and a
  // null value, hence the read_only rows; a second key or a value other than null is an error.
  for (const auto& c : cases) {
    auto read = read_sandbox_policy_text(c.text);
    // The empty string stands for success, so one comparison covers accepted and refused texts.
    EXPECT_EQ(read ? "" : read.error(), c.error) << c.text;
  }
  // The same repeated key inside a command argument keeps its later value.
  auto arg = json::read<SandboxCommandPolicy>(*json::parse(R"({"enabled":true,"enabled":false})"));
  ASSERT_TRUE(arg);
  EXPECT_FALSE(arg->enabled);
  // Ten elements for a struct of nine. Just the refusal is checked, not its wording.
  auto ten = json::read<SandboxPolicy>(Json::parse(R"([true,"node_sidecar","off",{},{},{},{},{},{},1])"));
  EXPECT_FALSE(ten);
}

// A text that does not read is recorded as a failure and replaced by a default policy, so the loop
// over the rows can go on.
SandboxPolicy policy_from(const std::string& text) {
  auto read = read_sandbox_policy_text(text);
  EXPECT_TRUE(read) << text << ": " << read.error();
  return read.value_or(SandboxPolicy{});
}

// The text is parsed before it is read, so broken JSON throws here, while a well-formed but wrong
// override comes back as an error value.
SandboxPolicyOverride override_from(const std::string& text) {
  auto read = json::read<SandboxPolicyOverride>(Json::parse(text));
  EXPECT_TRUE(read) << text << ": " << read.error();
  return read.value_or(SandboxPolicyOverride{});
}

// Each kind of member narrows in its own way: enabled flags are ANDed, hiding the direct tools is
// ORed because true is the stricter value, modes take the stricter side, limits the smaller
// number, and lists keep what both sides share. Runtime and defaultAccess take no part, so even
// the value "rw" is passed over without an error.
TEST(SandboxPolicyOverride, OnlyNarrows) {
  const std::string mounts = R"([{"folderId":"a","mountName":"docs","mode":"read_write"},
                                 {"folderId":"b","mountName":"code","mode":"read_only"}])";
  // Each row: the base as edits of the default policy, the override, and the
  // members of the effective policy that are checked.
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, Json>> base;
    const char* override_;
    std::vector<std::pair<std::string, Json>> expected;
  };
  // In the row "mounts matched by folder" the override asks for b, z and a. The result is b, then
  // a: the order is the override's, but the names "code" and "docs" are the base's, b stays
  // read-only although read_write was asked, and z is dropped because the base has no such folder.
  // An empty list removes the mounts, while null leaves them as they were.
  const std::vector<Row> rows = {
      {"empty override", {}, "{}", {}},
      {"enabled only ANDs", {{"/enabled", false}}, R"({"enabled":true})", {{"/enabled", false}}},
      {"hardening stays required", {{"/osHardening", "required"}}, R"({"osHardening":"off"})",
       {{"/osHardening", "required"}}},
      {"hardening tightens", {{"/osHardening", "off"}}, R"({"osHardening":"best_effort"})",
       {{"/osHardening", "best_effort"}}},
      {"hidden ORs", {}, R"({"codeMode":{"directMcpToolsHidden":false,"enabled":false}})",
       {{"/codeMode/directMcpToolsHidden", true}, {"/codeMode/enabled", false}}},
      {"runtime and defaultAccess ignored", {}, R"({"runtime":"node_sidecar","filesystem":{"defaultAccess":"rw"}})",
       {{"/filesystem/defaultAccess", "none"}}},
      {"mounts matched by folder", {{"/filesystem/mounts", Json::parse(mounts)}},
       R"({"filesystem":{"mounts":[{"folderId":"b","mountName":"x","mode":"read_write"},
                                   {"folderId":"z","mountName":"z","mode":"read_write"},
                                   {"folderId":"a","mountName":"y","mode":"read_write"}]}})",
       {{"/filesystem/mounts", Json::parse(R"([{"folderId":"b","mountName":"code","mode":"read_only"},
                                               {"folderId":"a","mountName":"docs","mode":"read_write"}])")}}},
      {"mounts [] removes all", {{"/filesystem/mounts", Json::parse(mounts)}}, R"({"filesystem":{"mounts":[]}})",
       {{"/filesystem/mounts", Json::array()}}},
      {"mounts null keeps", {{"/filesystem/mounts", Json::parse(mounts)}}, R"({"filesystem":{"mounts":null}})",
       {{"/filesystem/mounts", Json::parse(mounts)}}},
      {"write-backs stricter", {{"/filesystem/writeBacks", "trusted_mounts"}},
       R"({"filesystem":{"writeBacks":"disabled"}})", {{"/filesystem/writeBacks", "disabled"}}},
      {"write-backs never looser", {}, R"({"filesystem":{"writeBacks":"trusted_mounts"}})",
       {{"/filesystem/writeBacks", "approval_required"}}},
      {"network {} empties hosts of mcp_only", {{"/network/allowedHosts", Json::array({"a"})}}, R"({"network":{}})",
       {{"/network/allowedHosts", Json::array()}}},
      {"network {} normalises allowlist",
       {{"/network/mode", "allowlist"}, {"/network/allowedHosts", Json::array({" a ", "", "a", "B"})}},
       R"({"network":{}})", {{"/network/allowedHosts", Json::array({"a", "B"})}}},
      {"allowlist hosts without mode keep base",
       {{"/network/mode", "allowlist"}, {"/network/allowedHosts", Json::array({"A", "B"})}},
       R"({"network":{"allowedHosts":["B","C"]}})", {{"/network/allowedHosts", Json::array({"A", "B"})}}},
      {"allowlist hosts intersect",
       {{"/network/mode", "allowlist"}, {"/network/allowedHosts", Json::array({"A", "B"})}},
       R"({"network":{"mode":"allowlist","allowedHosts":["b"," B ","C"]}})",
       {{"/network/allowedHosts", Json::array({"B"})}}},
      {"open narrowed to allowlist", {{"/network/mode", "open"}}, R"({"network":{"mode":"allowlist"}})",
       {{"/network/mode", "allowlist"}, {"/network/allowedHosts", Json::array()}}},
      {"network never opens", {}, R"({"network":{"mode":"open"}})", {{"/network/mode", "mcp_only"}}},
      {"packages {} over disabled empties",
       {{"/packages/allowlist", Json::parse(R"([{"name":"x","version":"1"}])")}}, R"({"packages":{}})",
       {{"/packages/allowlist", Json::array()}, {"/packages/enabled", false}}},
      {"packages filtered by name and version",
       {{"/packages/enabled", true},
        {"/packages/allowlist", Json::parse(R"([{"name":"x","version":"1"},{"name":"y","version":"2"}])")}},
       R"({"packages":{"allowlist":[{"name":"y","version":"2"},{"name":"x","version":"9"}]}})",
       {{"/packages/enabled", true}, {"/packages/allowlist", Json::parse(R"([{"name":"y","version":"2"}])")}}},
      {"commands cannot be enabled", {}, R"({"commands":{"enabled":true,"allowlist":["ls"]}})",
       {{"/commands/enabled", false}, {"/commands/allowlist", Json::array()}}},
      {"commands intersect", {{"/commands/enabled", true}, {"/commands/allowlist", Json::array({"ls", "cat"})}},
       R"({"commands":{"allowlist":[" cat","rm","LS"]}})", {{"/commands/allowlist", Json::array({"cat"})}}},
      {"limits take the smaller", {},
       R"({"limits":{"timeoutMs":999999999,"maxStdoutBytes":10,"memoryMb":0}})",
       {{"/limits/timeoutMs", 120000}, {"/limits/maxStdoutBytes", 10}, {"/limits/memoryMb", 0}}},
  };
  // A network object is not neutral even when empty. Under mcp_only it clears the hosts; under
  // allowlist it trims them and drops blanks and repeats, so [" a ", "", "a", "B"] becomes ["a",
  // "B"]. Hosts given without a mode are ignored. With the mode, "b", " B " and "C" against A and
  // B leave B alone, since the comparison trims but respects case. A package has to match in name
  // and version, so x at 9 does not keep x at 1.
  for (const auto& row : rows) {
    Json base = Json::parse(kDefaultText);
    for (const auto& [pointer, value] : row.base) base[Json::json_pointer(pointer)] = value;
    auto effective = sandbox_policy_to_json(
        apply_sandbox_policy_override(policy_from(base.dump()), override_from(row.override_)));
    // The expectation starts as the base, so a member that the row does not list must come through
    // unchanged. That is why the empty override lists nothing.
    Json expected = base;
    for (const auto& [pointer, value] : row.expected) expected[Json::json_pointer(pointer)] = value;
    EXPECT_EQ(effective, expected) << row.name;
  }
}

TEST(SandboxPolicyOverride, ReaderRefusesMalformedOverrides) {
  // Overrides can be given as arrays too, and the two wrong lengths are worded differently: one
  // element is too few for a struct of two, and three are reported as too many.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"limits":{"timeoutMs":-1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"network":{"mode":"wide"}})", "unknown variant `wide`, expected one of `off`, `mcp_only`, `allowlist`, `open`"},
      {R"({"codeMode":[true]})", "invalid length 1, expected struct SandboxCodeModePolicyOverride with 2 elements"},
      {R"({"codeMode":[true,null,null]})", "invalid length 3, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto read = json::read<SandboxPolicyOverride>(Json::parse(c.text));
    EXPECT_EQ(read ? "" : read.error(), c.error) << c.text;
  }
}

TEST(RunSandboxPolicy, ImposesSettingsRebuildsMountsAndLetsSnippetsOnlyNarrow) {
  // The stored policy departs from what a run imposes: hardening is required and the direct tools
  // are visible, yet the resolved policy has best effort and hidden tools.
  SandboxPolicy stored = default_sandbox_policy();
  stored.os_hardening = SandboxOsHardeningMode::Required;
  stored.code_mode.direct_mcp_tools_hidden = false;
  stored.network.mode = SandboxNetworkMode::Open;
  // The third mount has no linked folder behind it and disappears when the mounts are rebuilt.
  stored.filesystem.mounts = {{"f1", "Custom Name", SandboxMountMode::ReadWrite},
                              {"f2", "ro", SandboxMountMode::ReadOnly},
                              {"gone", "gone", SandboxMountMode::ReadWrite}};
  using Folder = runtime::store::RuntimePromptLinkedFolder;
  // The last member says whether the folder may be written. f1 may not, which overrides its stored
  // read-write mount; f2 may, but keeps the stored read-only mode. f3 to f6 have no stored mount,
  // so they follow the folder's flag and take their mount names from the folder names.
  std::vector<Folder> folders = {{"f1", "A", {}, "custom", 0, false},     {"f2", "B", {}, "custom", 0, true},
                                 {"f3", "My Docs", {}, "custom", 0, true}, {"f4", "Input", {}, "custom", 0, true},
                                 {"f5", "notes", {}, "custom", 0, true},  {"f6", "Notes", {}, "custom", 0, true}};
  // Empty for now: a tool without an entry counts as switched on, so code mode stays enabled until
  // "execute" is set to false further down.
  std::map<std::string, PersistedNativeToolSetting> tools;
  // A snippet cannot widen: "open" stays the stored mode only when narrower is not asked.
  Json snippet = Json::parse(R"({"network":{"mode":"off"},"codeMode":{"enabled":true},"enabled":true})");
  auto policy = resolve_run_sandbox_policy(stored, snippet, folders, tools);
  EXPECT_EQ(policy.os_hardening, SandboxOsHardeningMode::BestEffort);
  EXPECT_TRUE(policy.code_mode.direct_mcp_tools_hidden);
  EXPECT_TRUE(policy.code_mode.enabled);
  // The stored mode is open, so off is a true narrowing and takes effect.
  EXPECT_EQ(policy.network.mode, SandboxNetworkMode::Off);
  // Stored names are normalised as well, "Custom Name" to custom-name. "Input" cannot be used as
  // it is and becomes folder, and "Notes" collides with "notes" once lower-cased, so it gets the
  // suffix -2.
  const std::vector<SandboxFolderMountPolicy> mounts = {
      {"f1", "custom-name", SandboxMountMode::ReadOnly},  // not writable: read-only whatever was asked
      {"f2", "ro", SandboxMountMode::ReadOnly},          {"f3", "my-docs", SandboxMountMode::ReadWrite},
      {"f4", "folder", SandboxMountMode::ReadWrite},     {"f5", "notes", SandboxMountMode::ReadWrite},
      {"f6", "notes-2", SandboxMountMode::ReadWrite}};
  EXPECT_EQ(policy.filesystem.mounts, mounts);

  // A snippet that asks for more than the assistant allows gets nothing more.
  Json wider = Json::parse(R"({"network":{"mode":"open"},"limits":{"timeoutMs":99999999}})");
  // The default policy has mcp_only and 120000 ms, both tighter than what the snippet asks for, so
  // both must survive.
  SandboxPolicy narrow = default_sandbox_policy();
  auto widened = resolve_run_sandbox_policy(narrow, wider, {}, tools);
  EXPECT_EQ(widened.network.mode, SandboxNetworkMode::McpOnly);
  EXPECT_EQ(widened.limits.timeout_ms, 120000u);

  // "execute" switched off turns code mode off; a switched-off sandbox keeps its mounts.
  tools["execute"] = {false};
  // Switching the sandbox off skips the rebuilding of mounts. The three stored ones therefore
  // remain, "gone" included, with "Custom Name" not normalised, where the enabled policy above had
  // six rebuilt mounts.
  stored.enabled = false;
  auto off = resolve_run_sandbox_policy(stored, std::nullopt, folders, tools);
  EXPECT_FALSE(off.code_mode.enabled);
  EXPECT_EQ(off.filesystem.mounts.size(), 3u);
  EXPECT_EQ(off.filesystem.mounts[0].mount_name, "Custom Name");
}

TEST(RunSandboxPolicy, MountNames) {
  // Shared by the calls in the loop, so each result depends on the names handed out before it.
  std::set<std::string> used;
  std::vector<std::string> got;
  for (const char* name : {"My Docs", "Input", "---", "Notes", "notes", "notes-2", "a..b", "Café"}) {
    // The call records its result in used; nothing else here does, and the suffixes depend on it.
    // "---" leaves no characters and falls back to folder, already taken by "Input", so it becomes
    // folder-2. "notes" takes notes-2, which pushes the later "notes-2" on to notes-2-2. A run of
    // dots gives a single dash.
    got.push_back(sandbox_mount_name(name, used));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"my-docs", "folder", "folder-2", "notes", "notes-2", "notes-2-2", "a-b",
                                           "caf"}));
}

TEST(AssistantSandboxSettings, StoredPolicyOrDefaultOrTheReadersText) {
  testing::TempDir dir;
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before the next load. Each call replaces the whole file.
  auto store = [&](const std::string& text) { std::ofstream(dir.path() / "assistants.json") << text; };
  // Nothing has been stored yet, so this is the missing-file case and must stay ahead of the first
  // store.
  EXPECT_TRUE(load_assistant_sandbox_policy(dir.path(), "a").error().starts_with("Failed to read assistants.json: "));
  // The policy text is spliced in between two pieces of JSON, and the closing braces belong to b,
  // state and the document. Assistant a has no policy and gets the default; its other members do
  // not get in the way.
  store(R"({"metadata":{"x":[1]},"state":{"a":{"name":"kept unread","mcp_settings":[]},
            "b":{"sandbox_policy":)" + with("/limits/memoryMb", 64) + "}}}");
  auto a = load_assistant_sandbox_policy(dir.path(), "a");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, default_sandbox_policy());
  EXPECT_EQ(load_assistant_sandbox_policy(dir.path(), "b")->limits.memory_mb, 64u);
  // The id is compared untrimmed. The two spaces in the message are its separator and the one that
  // belongs to the id.
  EXPECT_EQ(load_assistant_sandbox_policy(dir.path(), " a").error(), "Assistant not found for sandbox policy:  a");
  // A policy that is present but null is an error, unlike an absent one, which gives the default.
  store(R"({"state":{"a":{"sandbox_policy":null}}})");
  EXPECT_EQ(load_assistant_sandbox_policy(dir.path(), "a").error(),
            "Failed to parse assistants.json: invalid type: null, expected struct SandboxPolicy");
  // The object itself is complete; the text left over after it makes the whole file unreadable.
  store(R"({"state":{}} x)");
  EXPECT_TRUE(load_assistant_sandbox_policy(dir.path(), "a").error().starts_with("Failed to parse assistants.json: "));

  // The page's file in the data folder: a link put in its place is not
  // followed, nor is a pipe waited on.
  testing::TempDir planted;
  // The target is a valid store that contains assistant a, so following the link would succeed and
  // the check below would notice.
  std::ofstream(dir.path() / "elsewhere.json") << R"({"state":{"a":{}}})";
  std::filesystem::create_symlink(dir.path() / "elsewhere.json", planted.path() / "assistants.json");
  auto linked = load_assistant_sandbox_policy(planted.path(), "a");
  ASSERT_FALSE(linked) << "the link was followed";
  // The end of the message is the platform's text for ELOOP, so this line depends on the system's
  // wording.
  EXPECT_EQ(linked.error(), "Failed to read assistants.json: Too many levels of symbolic links");
  // This removes the link and not its target, and frees the name for the pipe.
  std::filesystem::remove(planted.path() / "assistants.json");
  ASSERT_TRUE(testing::plant_pipe(planted.path() / "assistants.json"));
  // Opening a pipe for reading can block until a writer appears, so the load runs under a
  // ten-second limit. The outer result says whether it finished and the inner one what it
  // returned, so the outer must be checked before it is dereferenced.
  auto piped = testing::finishes_within(std::chrono::seconds(10), planted.path() / "assistants.json",
                                        [&] { return load_assistant_sandbox_policy(planted.path(), "a"); });
  ASSERT_TRUE(piped) << "the read waited on a pipe";
  ASSERT_FALSE(*piped);
  EXPECT_TRUE(piped->error().starts_with("Failed to read assistants.json: ")) << piped->error();

  // A sandbox tool call of a run: the run's policy, else the stored one, else
  // the default; an unreadable store falls back silently.
  store(R"({"state":{"b":{"sandbox_policy":)" + with("/limits/memoryMb", 64) + "}}}");
  // The run's 100 differs from the stored 64, the default 512 and the override's 80, so each
  // figure below shows which source was used.
  SandboxPolicy run = default_sandbox_policy();
  run.limits.memory_mb = 100;
  auto narrowing = json::read<SandboxPolicyOverride>(Json::parse(R"({"limits":{"memoryMb":80}})"));
  // The run's policy wins over the one stored for b, and the override then lowers 100 to 80. Had
  // the stored policy been taken, the smaller value would have been 64.
  EXPECT_EQ(resolve_tool_sandbox_policy(run, "b", dir.path(), *narrowing).limits.memory_mb, 80u);
  EXPECT_EQ(resolve_tool_sandbox_policy(std::nullopt, "b", dir.path(), std::nullopt).limits.memory_mb, 64u);
  // The file is readable here but has no assistant zz. load_assistant_sandbox_policy reports that
  // as an error, whereas this call returns the default.
  EXPECT_EQ(resolve_tool_sandbox_policy(std::nullopt, "zz", dir.path(), std::nullopt), default_sandbox_policy());
}

}  // namespace
}  // namespace zarvo::api
