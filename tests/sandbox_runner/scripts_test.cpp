// The generated path shim and harness, run under real Node.js.
#include <gtest/gtest.h>

#include "runner_fixture.h"

namespace zarvo::sandbox {
namespace {

namespace ai = commands::ai;
using testing::RunDir;

// The program inside the raw string gathers every outcome in one object: tryIt stores a call's
// value, or "error: " and the message when it throws, so one refused call does not stop the ones
// after it. The object comes back as JSON on standard output.
TEST(PathShim, MapsVirtualRootsAndRefusesWhatItMust) {
  RunDir dir;
  dir.write("input/in.txt", "input text");
  dir.write("mounts/docs/a.txt", "mounted");
  // "/mnt/docs2" begins with the text "/mnt/docs" but is another mount. Writing to it has to work,
  // which shows that the read-only rule compares whole folder names and not a bare text prefix.
  dir.write("mounts/docs2/b.txt", "other");
  // The program's chdir needs this folder to exist before the run.
  std::filesystem::create_directories(dir.root / "work/sub");
  auto request = dir.node_request(build_main_mjs({}, R"JS(
const fs = require("node:fs");
const r = {};
const tryIt = (name, f) => { try { r[name] = f(); } catch (e) { r[name] = "error: " + e.message; } };
tryIt("readMount", () => fs.readFileSync("/mnt/docs/a.txt", "utf8"));
tryIt("writeMount", () => fs.writeFileSync("/mnt/docs/a.txt", "x"));
tryIt("openMount", () => fs.openSync("/mnt/docs/a.txt", "r"));
tryIt("writeSibling", () => { fs.writeFileSync("/mnt/docs2/b.txt", "changed"); return "ok"; });
tryIt("copyFromMount", () => fs.copyFileSync("/mnt/docs/a.txt", "/work/copy.txt"));
tryIt("upAndOver", () => fs.readFileSync("/work/../input/in.txt", "utf8"));
tryIt("escape", () => fs.readFileSync("/work/../../etc/passwd", "utf8"));
tryIt("https", () => require("node:https"));
tryIt("dns", () => require("dns"));
tryIt("fetch", () => fetch("http://127.0.0.1/"));
tryIt("fetchReplaced", () => { try { globalThis.fetch = () => "mine"; } catch {} return globalThis.fetch === undefined ? "gone" : String(globalThis.fetch.name); });
tryIt("symlink", () => fs.symlinkSync("/work/a", "/work/b"));
tryIt("chdir", () => { process.chdir("/work/sub"); return process.cwd(); });
tryIt("relativeWrite", () => { fs.writeFileSync("rel.txt", "r"); return fs.readFileSync("/work/sub/rel.txt", "utf8"); });
return r;
)JS"), SandboxOsHardeningMode::BestEffort);
  // The shim of a run with the read-only mount "docs".
  dir.write("work/path-shim.cjs", build_path_shim_cjs({"/mnt/docs"}));
  auto outcome = run_sandbox_process(request);
  ASSERT_TRUE(outcome) << outcome.error();
  // Refusals are caught inside the program, so a nonzero exit means the program or its setup
  // broke; the child's error output is shown to tell why.
  ASSERT_EQ(outcome->exit_code, 0) << outcome->stderr_text;
  auto r = json::parse(outcome->stdout_text);
  ASSERT_TRUE(r) << outcome->stdout_text;
  EXPECT_EQ((*r)["readMount"], "mounted");
  // The message carries the virtual path the program used, not the host path under the run
  // directory.
  EXPECT_EQ((*r)["writeMount"], "error: Sandbox mount is read-only: /mnt/docs/a.txt");
  // Even opening with "r" is refused on a read-only mount, while readFileSync above is allowed.
  EXPECT_EQ((*r)["openMount"], "error: Sandbox mount is read-only: /mnt/docs/a.txt");
  EXPECT_EQ((*r)["writeSibling"], "ok");
  // The mount is only the source of this copy, yet the call is refused.
  EXPECT_EQ((*r)["copyFromMount"], "error: Sandbox mount is read-only: /mnt/docs/a.txt");
  // "/work/../input/in.txt" resolves to "/input/in.txt", which lies under another virtual root and
  // so may be read.
  EXPECT_EQ((*r)["upAndOver"], "input text");
  // The first ".." of "/work/../../etc/passwd" reaches "/", the second would climb above it; that
  // is an error and not silently cut back to "/etc/passwd".
  EXPECT_EQ((*r)["escape"], "error: sandbox path escapes the virtual root");
  // One module is asked for with the "node:" prefix and the next without, so both spellings are
  // covered; the message repeats the name as written.
  EXPECT_EQ((*r)["https"], "error: Direct network module node:https is disabled in the Zarvo sandbox");
  EXPECT_EQ((*r)["dns"], "error: Direct network module dns is disabled in the Zarvo sandbox");
  // This tryIt does not await, so fetch must throw at once. A rejected promise would slip past the
  // catch and be stored as an object instead of a message.
  EXPECT_EQ((*r)["fetch"], "error: Direct network access is disabled in the Zarvo sandbox");
  // The program tries to assign its own fetch first. An arrow function assigned to a property has
  // an empty name, so reading "blockNetwork" proves that the blocking function is still in place.
  EXPECT_EQ((*r)["fetchReplaced"], "blockNetwork");
  EXPECT_EQ((*r)["symlink"], "error: Sandbox symlinks are disabled");
  // The working folder as the program sees it: bubblewrap shows the run
  // directory at a neutral path.
  const bool bwrap = request.launch.confinement == SandboxConfinement::Bubblewrap;
  EXPECT_EQ((*r)["chdir"], bwrap ? std::string("/sandbox/work/sub") : (dir.root / "work/sub").string());
  // This relies on the chdir step before it: "rel.txt" must land in /work/sub, where the program
  // reads it back by its absolute path.
  EXPECT_EQ((*r)["relativeWrite"], "r");
  // The host file is read as well, since an error message alone would not prove that nothing was
  // written.
  EXPECT_EQ(testing::RunDir::read(dir.root / "mounts/docs/a.txt"), "mounted");
}

// Every call of the file module that takes a path takes the sandbox's own:
// its synchronous, callback and promise forms alike.
TEST(PathShim, EveryFormOfAFileCallTakesTheSandboxsPaths) {
  // Here tryIt awaits each call, so rejected promises are caught like thrown errors. A call that
  // gives undefined is stored as "ok", because JSON would drop an undefined member.
  RunDir dir;
  dir.write("mounts/docs/a.txt", "mounted");
  auto request = dir.node_request(build_main_mjs({}, R"JS(
const fs = require("node:fs");
const r = {};
const tryIt = async (name, f) => { try { const v = await f(); r[name] = v === undefined ? "ok" : v; } catch (e) { r[name] = "error: " + e.message; } };
fs.writeFileSync("/work/f.txt", "x");
await tryIt("appendFileSync", () => { fs.appendFileSync("/output/log.txt", "a"); fs.appendFileSync("/output/log.txt", "b"); return fs.readFileSync("/output/log.txt", "utf8"); });
await tryIt("accessSync", () => fs.accessSync("/work/f.txt"));
await tryIt("chmodSync", () => { fs.chmodSync("/work/f.txt", 0o600); return (fs.statSync("/work/f.txt").mode & 0o777).toString(8); });
await tryIt("chownSync", () => fs.chownSync("/work/f.txt", process.getuid(), process.getgid()));
await tryIt("lutimesSync", () => fs.lutimesSync("/work/f.txt", 1, 1));
await tryIt("statfsSync", () => typeof fs.statfsSync("/work").bsize);
await tryIt("rmdirSync", () => { fs.mkdirSync("/work/empty"); fs.rmdirSync("/work/empty"); return fs.existsSync("/work/empty") ? "kept" : "gone"; });
await tryIt("mkdtempSync", () => { const made = fs.mkdtempSync("/tmp/t-"); fs.rmdirSync(made); return "ok"; });
await tryIt("exists", () => new Promise((done) => fs.exists("/work/f.txt", done)));
await tryIt("promisesRmdir", async () => { await fs.promises.mkdir("/work/p"); await fs.promises.rmdir("/work/p"); return "ok"; });
await tryIt("appendToMount", () => fs.appendFileSync("/mnt/docs/a.txt", "x"));
await tryIt("chmodMount", () => fs.chmodSync("/mnt/docs/a.txt", 0o600));
return r;
)JS"), SandboxOsHardeningMode::BestEffort);
  dir.write("work/path-shim.cjs", build_path_shim_cjs({"/mnt/docs"}));
  auto outcome = run_sandbox_process(request);
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_EQ(outcome->exit_code, 0) << outcome->stderr_text;
  auto r = json::parse(outcome->stdout_text);
  ASSERT_TRUE(r) << outcome->stdout_text;
  // The values are JSON and not text because the callback of exists yields the boolean true. "ab"
  // shows that the second append kept the first, and "600" is the file mode masked with 0o777 and
  // written in octal.
  const std::pair<const char*, json::Json> expected[] = {
      {"appendFileSync", "ab"},     {"accessSync", "ok"},   {"chmodSync", "600"},
      {"chownSync", "ok"},          {"lutimesSync", "ok"},  {"statfsSync", "number"},
      {"rmdirSync", "gone"},        {"mkdtempSync", "ok"},  {"exists", true},
      {"promisesRmdir", "ok"},
      {"appendToMount", "error: Sandbox mount is read-only: /mnt/docs/a.txt"},
      {"chmodMount", "error: Sandbox mount is read-only: /mnt/docs/a.txt"},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ((*r)[name], value) << name;
  EXPECT_EQ(testing::RunDir::read(dir.root / "mounts/docs/a.txt"), "mounted");
}

TEST(Harness, PrintsTheResultOnce) {
  struct Case {
    const char* code;
    const char* printed;
  };
  // Text is printed without quotes and undefined prints nothing. A BigInt member cannot be written
  // as JSON, so that object falls back to its plain string form, and a function gives its source.
  // In the last case the code is indented by four spaces inside the harness, so the second line of
  // the template literal gains them.
  const Case cases[] = {
      {"return 42;", "42\n"},
      {"return 'text';", "text\n"},
      {"return;", ""},
      {"return { n: 10n };", "[object Object]\n"},
      {"return function named() { return 1; };", "function named() { return 1; }\n"},
      {"const t = `a\nb`;\r\nreturn t;", "a\n    b\n"},
  };
  for (const auto& c : cases) {
    RunDir dir;
    auto outcome = run_sandbox_process(dir.node_request(build_main_mjs({}, c.code), SandboxOsHardeningMode::BestEffort));
    ASSERT_TRUE(outcome) << outcome.error();
    // The whole output is compared, so a result printed twice or a stray line fails the case.
    EXPECT_EQ(outcome->stdout_text, c.printed) << c.code << "\n" << outcome->stderr_text;
  }
}

TEST(Harness, SkillScriptsRunInPlaceAndReportThemselves) {
  ai::McpCodeModeServerBinding server;
  server.namespace_name = "skills";
  auto script = [](std::string member, std::optional<std::string> code) {
    ai::McpCodeModeToolBinding t;
    t.namespace_name = "skills";
    t.member = member;
    t.binding = "skills." + member;
    t.runtime_name = "skills__" + member;
    t.remote_name = "remote_" + member;
    t.server_id = "zarvo-skills";
    t.executable = true;
    ai::McpCodeModeSkillTool s;
    s.kind = ai::McpCodeModeSkillToolKind::Script;
    s.command_name = "pdf";
    s.script_name = member;
    s.code = std::move(code);
    t.skill = s;
    return t;
  };
  // "double" returns an object that contains itself, to check that recording a result copes with a
  // cycle. The code of "blank" is only white space, which has to count as no code at all.
  server.tools = {script("double", "const o = { v: input.x * 2 };\no.self = o;\nreturn o;"), script("blank", "  \n")};
  RunDir dir;
  // One script is called by its bare name and the other through the namespace object; both ways
  // must reach the binding. The error of the second is caught, so the program still returns a
  // result.
  auto request = dir.node_request(
      build_main_mjs({server}, "const d = await double({ x: 21 });\n"
                               "let e = '';\ntry { await skills.blank(); } catch (err) { e = err.message; }\n"
                               "return [d.v, e];"),
      SandboxOsHardeningMode::BestEffort);
  request.skill_call_bindings = {"skills.double", "skills.blank"};
  auto outcome = run_sandbox_process(request);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->stdout_text, "[42,\"Skill script code is not available in this run snapshot\"]\n")
      << outcome->stderr_text;
  // Only the script that ran leaves a record; the failed call to "blank" adds none.
  ASSERT_EQ(outcome->mcp_calls.size(), 1u);
  // The reported name joins command_name and script_name, "pdf/double", and does not use
  // remote_name. The inner reference to the object itself becomes "[Circular]".
  EXPECT_EQ(json::write_text(outcome->mcp_calls[0]),
            R"({"binding":"skills.double","ok":true,"serverId":"zarvo-skills","toolName":"pdf/double",)"
            R"("toolInput":{"x":21},"result":{"self":"[Circular]","v":42}})");
}

// Two servers in one namespace (labels that give no identifier of their
// own): one object holds the bindings of both, each calling its own tool.
TEST(Harness, ServersSharingANamespaceKeepEveryBinding) {
  auto server = [](std::string id, std::string member) {
    ai::McpCodeModeToolBinding t;
    t.namespace_name = "mcp";
    t.member = member;
    t.binding = "mcp." + member;
    t.runtime_name = "mcp__" + member;
    t.remote_name = "echo";
    // The id is copied here because it is moved into the server further down.
    t.server_id = id;
    t.executable = true;
    ai::McpCodeModeServerBinding s;
    s.server_id = std::move(id);
    s.namespace_name = "mcp";
    s.tools = {t};
    return s;
  };
  RunDir dir;
  // Both tools have the remote name "echo" and differ only in member and runtime name. One is
  // reached through mcp, the other through bindings.mcp, and the key count of 2 shows that the
  // second server did not replace the first.
  auto request = dir.node_request(
      build_main_mjs({server("weather", "echo"), server("mail", "echo_2")},
                     "return [await mcp.echo({}), await bindings.mcp.echo_2({}), Object.keys(mcp).length];"),
      SandboxOsHardeningMode::BestEffort);
  // The callback plays both servers and answers with the runtime name it was called by, so the
  // printed result tells which binding made each call.
  request.on_call = [](const McpBridgeCall& call, const framework::CancellationToken&) {
    ai::McpCodeModeToolBinding tool;
    tool.binding = call.runtime_name;
    tool.server_id = "s";
    tool.remote_name = "echo";
    return bridge_success_response(call.id, tool, json::Json{{"structuredContent", {{"from", call.runtime_name}}}},
                                   call.args);
  };
  auto outcome = run_sandbox_process(request);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->stdout_text, "[{\"from\":\"mcp__echo\"},{\"from\":\"mcp__echo_2\"},2]\n") << outcome->stderr_text;
}

}  // namespace
}  // namespace zarvo::sandbox
