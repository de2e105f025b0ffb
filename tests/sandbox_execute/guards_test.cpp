/*
 * Checks the guards applied to a sandbox run as pure functions: policy rules, mount names, script
 * scans and the matching of requested tool names to MCP bindings. Most tests are tables that
 * compare whole results or exact error texts, so both the wording and the order of messages are
 * pinned. The script tests first exercise the scans for network imports, module syntax and
 * internal runtime names alone, then through check_script, which runs them in a fixed order and
 * stops at the first failure. Catalogues are built in memory, and no script is executed.
 */
#include "sandbox/execute/guards.h"

#include <gtest/gtest.h>

#include "api/runtime_assembly/sandbox_policy.h"
#include "sandbox/code_mode/code_mode_loading.h"

namespace zarvo::sandbox {
namespace {

namespace ai = commands::ai;

// A complete policy that breaks no rule, so each message in the table below comes from that case's
// patch alone.
json::Json default_policy() {
  return json::Json::parse(R"({"enabled":true,"runtime":"node_sidecar","osHardening":"best_effort",
    "codeMode":{"enabled":true,"directMcpToolsHidden":true},
    "filesystem":{"defaultAccess":"none","mounts":[],"writeBacks":"approval_required"},
    "network":{"mode":"mcp_only","allowedHosts":[]},"packages":{"enabled":false,"allowlist":[]},
    "commands":{"enabled":false,"allowlist":[]},
    "limits":{"timeoutMs":120000,"maxStdoutBytes":262144,"maxStderrBytes":262144,"maxOutputBytes":52428800,"memoryMb":512}})");
}

// The four names are given separately so that a test can make them differ, or collide, and show
// which one a lookup used.
ai::McpCodeModeToolBinding tool(std::string binding, std::string runtime, std::string member, std::string remote,
                                bool executable = true) {
  ai::McpCodeModeToolBinding t;
  t.binding = std::move(binding);
  t.runtime_name = std::move(runtime);
  t.member = std::move(member);
  t.remote_name = std::move(remote);
  t.executable = executable;
  t.server_id = "s";
  return t;
}

TEST(PolicyValidation, ReportsEveryBrokenRuleInOrder) {
  EXPECT_TRUE(validate_sandbox_policy(api::default_sandbox_policy()).empty());
  struct Case {
    std::string patch;
    std::vector<std::string> expected;
  };
  // Patches follow JSON merge rules: objects merge key by key, while an array such as mounts
  // replaces the old one whole. An allowlist network without hosts gives only the hosts message
  // even with packages enabled, because that mode already counts as direct network access. In the
  // mounts case the blank folderId and the name `work` are both reported for the first mount, and
  // the repeated `docs` mounts add no message.
  const std::vector<Case> cases = {
      {R"({"filesystem":{"defaultAccess":" none"}})",
       {"filesystem.defaultAccess must be \"none\" for the initial sandbox policy"}},
      {R"({"limits":{"memoryMb":63}})", {"limits.memoryMb must be at least 64"}},
      {R"({"limits":{"memoryMb":64}})", {}},
      {R"({"limits":{"timeoutMs":0,"memoryMb":0}})",
       {"limits.timeoutMs must be greater than zero", "limits.memoryMb must be at least 64"}},
      {R"({"network":{"mode":"allowlist"},"packages":{"enabled":true}})",
       {"network.allowedHosts is required when network.mode is allowlist"}},
      {R"({"network":{"mode":"allowlist","allowedHosts":["a.example"]},"packages":{"enabled":true}})", {}},
      {R"({"network":{"mode":"off"},"packages":{"enabled":true}})",
       {"packages require a direct network policy or a future local package cache"}},
      {R"({"network":{"mode":"open"},"packages":{"enabled":true}})", {}},
      {R"({"commands":{"enabled":true}})", {"commands.allowlist is required when commands are enabled"}},
      {R"({"filesystem":{"mounts":[{"folderId":"   ","mountName":"work","mode":"read_only"},
                                   {"folderId":"f","mountName":"docs","mode":"read_only"},
                                   {"folderId":"f","mountName":"docs","mode":"read_only"}]}})",
       {"filesystem.mounts[].folderId is required", "filesystem.mounts[].mountName `work` is invalid"}},
  };
  for (const auto& c : cases) {
    auto value = default_policy();
    value.merge_patch(json::Json::parse(c.patch));
    auto policy = api::read_sandbox_policy(value);
    // Reading and validating are separate steps: even " none" or a zero timeout must be read
    // successfully, so that the validator is what reports it.
    ASSERT_TRUE(policy) << c.patch << ": " << policy.error();
    EXPECT_EQ(validate_sandbox_policy(*policy), c.expected) << c.patch;
  }
}

TEST(PolicyValidation, MountNames) {
  // The limit is inclusive and counted in bytes: exactly MAX_MOUNT_NAME_BYTES passes, one more
  // fails.
  const std::string longest(MAX_MOUNT_NAME_BYTES, 'n');
  for (const std::string ok : {"docs", "My-Notes_2", "Work"}) EXPECT_TRUE(is_valid_mount_name(ok)) << ok;
  EXPECT_TRUE(is_valid_mount_name(longest));
  // `work` is refused while `Work` passes above, so the comparison with reserved names is
  // case-sensitive.
  const std::vector<std::string> bad_names = {"", ".", "..", "tmp", "mnt", "input", "output", "work", "my docs",
                                              "notes.v2", "dokumenty-\xC3\xBC", longest + "n", std::string(300, 'n')};
  for (const auto& bad : bad_names) {
    EXPECT_FALSE(is_valid_mount_name(bad)) << bad;
  }
}

TEST(ScriptChecks, DirectNetworkImports) {
  struct Case {
    std::string code;
    std::optional<std::string> found;
  };
  // The specifier is returned as written, with any `node:` prefix. The scan reads raw text, so an
  // import inside a comment counts too. In the last case the escaped quote must not end the first
  // string early, or the scan could lose its place before reaching `tls`.
  const std::vector<Case> cases = {
      {R"(const m = await import("node:https");)", "node:https"},
      {"const d = await import( 'dgram' );", "dgram"},
      {"// await import('net') later\nconsole.log(1)", "net"},
      {"await import(`http`)", std::nullopt},
      {"await import(name)", std::nullopt},
      {"require('http')", std::nullopt},
      {"await import('fs'); await import('HTTP')", std::nullopt},
      {"await import('./helper.js')", std::nullopt},
      {R"(await import("a\"b"); await import("tls"))", "tls"},
  };
  for (const auto& c : cases) EXPECT_EQ(find_direct_network_import(c.code), c.found) << c.code;
}

TEST(ScriptChecks, ModuleSyntaxIsFoundOnlyInCode) {
  // Flattens a finding to keyword:line:text; lines count from 1 and the text comes without its
  // indentation.
  auto at = [](std::string_view code) -> std::string {
    auto f = find_module_syntax(code);
    return f ? f->keyword + ":" + std::to_string(f->line_number) + ":" + f->line_text : "none";
  };
  EXPECT_EQ(at("const a = 1;\nconst b = 2;\n  import fs from 'fs';\n"), "import:3:import fs from 'fs';");
  EXPECT_EQ(at("export const x = 1;"), "export:1:export const x = 1;");
  EXPECT_EQ(at("export{ a };"), "export:1:export{ a };");
  EXPECT_EQ(at("exports.x = 1;\nmodule.exports = {};"), "none");
  // Dynamic import, import.meta and identifiers that merely begin with the keyword are not module
  // syntax.
  EXPECT_EQ(at("const m = await import('fs');\nconsole.log(import.meta);\nlet important = 1;\nx; import y from 'y'"), "none");
  EXPECT_EQ(at("const t = `\nimport a from 'a'\n${ `\nimport b from 'b'` }\n`;\n"
               "const s = 'import x from \"x\"';\n/*\nimport c from 'c'\n*/\nexport default 1;"),
            "export:10:export default 1;");
  // A quote inside a regular expression opens a string to the line's end only.
  EXPECT_EQ(at("const re = /'/;\nimport z from 'z';"), "import:2:import z from 'z';");
  // Multi-byte UTF-8 characters, in a name or a string, must not upset the scan.
  EXPECT_EQ(at("const caf\xC3\xA9 = '\xC3\xA9';\nimport q from 'q'"), "import:2:import q from 'q'");
}

TEST(ScriptChecks, InternalRuntimeNamesAndUnloadedBindings) {
  ai::McpCodeModeCatalog catalog;
  // The runtime name docs__search differs from the binding with its dot replaced, so the lookup
  // must use the catalogue's field. The second runtime name holds `.` and `$`, which a regular
  // expression would treat specially.
  catalog.tools = {tool("docs.search_files", "docs__search", "search_files", "search"),
                   tool("odd.x", "a.b$c", "x", "x")};
  auto internal = [&](std::string_view code) { return find_internal_runtime_name_call(catalog, code); };
  EXPECT_EQ(internal("await docs__search ({q: 1})"), std::pair(std::string("docs.search_files"), std::string("docs__search")));
  EXPECT_EQ(internal("other.docs__search(1)")->first, "docs.search_files");
  // A match needs the whole identifier followed by a call; a longer name on either side or a bare
  // mention does not count.
  EXPECT_FALSE(internal("my_docs__search(1); docs__search_all(2); docs__search;"));
  EXPECT_FALSE(internal("aXb$c(1)"));  // the name is literal, not a pattern
  EXPECT_TRUE(internal("a.b$c(1)"));

  auto failure = [&](std::string code, std::vector<std::string> loaded) {
    auto r = check_script(catalog, code, loaded);
    return r ? std::string("ok") : r.error();
  };
  const std::string not_loaded = "MCP bindings must be loaded with get_tools before execute: docs.search_files";
  EXPECT_EQ(failure("await docs.search_files({})", {}), not_loaded);
  EXPECT_EQ(failure("await bindings . docs . search_files({})", {}), not_loaded);
  // Only a call requires the binding to be loaded; taking a reference passes.
  EXPECT_EQ(failure("const f = docs.search_files;", {}), "ok");
  EXPECT_EQ(failure("await docs.search_files({})", {"docs.search_files"}), "ok");
  EXPECT_EQ(failure("docs__search(1)", {"docs.search_files"}),
            "Use MCP binding `docs.search_files` instead of internal runtime name `docs__search`.");
  EXPECT_EQ(failure("1", {"nope", "Docs.Search_Files"}), "Unknown loaded tool names: nope");
  // The lambda holds the catalogue by reference, so it sees this addition. Now `x` fits both odd.x
  // and b.x and is ambiguous, while the exact `b.x` resolves to one tool and is then stopped
  // because it is not executable.
  catalog.tools.push_back(tool("b.x", "b__x", "x", "x", false));
  EXPECT_EQ(failure("1", {"x"}), "Ambiguous loaded tool names, use exact bindings: x");
  EXPECT_EQ(failure("1", {"b.x"}), "MCP bindings require confirmation before sandbox execution: b.x");
  // The first failing check wins, in the fixed order.
  EXPECT_EQ(failure("import('net'); export default 1", {"nope"}), "Direct network module `net` is disabled in the Zarvo sandbox");
}

TEST(BindingResolution, MatchersInOrderAndOneEntryPerTool) {
  ai::McpCodeModeCatalog catalog;
  catalog.tools = {tool("docs.search_files", "docs__search_files", "search_files", "searchFiles"),
                   tool("a.find", "a__find", "find", "find"), tool("b.find", "b__find", "find", "find"),
                   tool("c.other", "c__other", "a__find", "o")};
  // The first name matches once trimmed and compared without case. `find` fits two tools by remote
  // name, which is tried before the member name, as both are equal here. `a__find` is a.find's
  // runtime name and also c.other's member; the runtime name wins, so there is no ambiguity.
  // `A__FIND` reaches a.find again and adds no second entry.
  auto r = resolve_code_mode_bindings(catalog, {" Docs.Search_Files ", "find", "a__find", "A__FIND", "zzz"});
  ASSERT_EQ(r.matches.size(), 2u);
  EXPECT_EQ(r.matches[0].binding, "docs.search_files");
  EXPECT_EQ(r.matches[1].binding, "a.find");
  ASSERT_EQ(r.ambiguous.size(), 1u);
  EXPECT_EQ(r.ambiguous[0].matched_by, ai::McpCodeModeToolMatchKind::RemoteName);
  EXPECT_EQ(r.ambiguous[0].matches.size(), 2u);
  EXPECT_EQ(r.missing, std::vector<std::string>{"zzz"});
  // A blank loaded name is passed over, not reported as unknown.
  EXPECT_EQ(check_script(catalog, "1", {"  ", "a.find"}).value().size(), 1u);
  auto empty = resolve_code_mode_bindings(catalog, {});
  EXPECT_TRUE(empty.matches.empty() && empty.ambiguous.empty() && empty.missing.empty());
}

}  // namespace
}  // namespace zarvo::sandbox
