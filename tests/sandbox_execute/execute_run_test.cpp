// Whole executions through the pipeline, with a real Node.js under the
// sandbox runner, a temporary data folder and mounts of plain folders.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <optional>

#include "api/runtime_assembly/mcp_catalog.h"
#include "api/runtime_assembly/sandbox_policy.h"
#include "framework/application.h"
#include "sandbox/execute/audit/audit_store.h"
#include "sandbox/execute/execute.h"
#include "sandbox/execute/layout.h"
#include "sandbox_fixture.h"
#include "support/forced_confinement.h"
#include "support/without_file_override.h"
#include "util/base64.h"

namespace zarvo::sandbox {
namespace {

using namespace test;
using json::Json;

class SandboxRun : public ::testing::Test {
 protected:
  void SetUp() override {
    services.data_dir = data.path();
    services.node_program = "/usr/bin/node";
    policy = api::default_sandbox_policy();
    policy.limits.timeout_ms = 60000;
  }
  std::expected<SandboxExecuteResult, std::string> run(const std::string& code) {
    SandboxExecuteInput input;
    input.code = code;
    input.assistant_id = "a1";
    return run_sandbox_execution(services, policy, input, catalog, std::nullopt);
  }
  fs::path run_dir(const SandboxExecuteResult& r) const { return executions_root(data.path()) / r.execution_id; }
  // The catalog of one tool, Cal.list, of the server "cal", enabled for the
  // assistant.
  void use_cal_list_catalog() {
    std::map<std::string, api::PersistedAssistantMcpServerSetting> settings;
    settings["cal"] = {"cal", true, {{"list", {true, true}}}};
    catalog = api::build_code_mode_catalog({{"list", "Lists", std::nullopt, std::nullopt, "cal", std::nullopt}},
                                           settings, {{"cal", "Cal"}});
  }

  zarvo::testing::TempDir data;
  SandboxExecutionServices services;
  api::SandboxPolicy policy;
  commands::ai::McpCodeModeCatalog catalog;
};

// One connected server, "Cal"; what its tool calls do is the subclass's.
class CalServer : public api::McpServerAccess {
 public:
  std::optional<api::McpServerEntry> server(const std::string&) override {
    return api::McpServerEntry{"Cal", true, true, false, std::nullopt};
  }
  std::expected<void, std::string> connect(const std::string&) override { return {}; }
  std::expected<std::vector<api::McpToolInfo>, std::string> list_tools() override { return {}; }
};

// A tool call that cancels the run and then holds until released, deaf to
// the cancel, and tells the page as it ends, as the application's servers do
// when a call ends.
class HeldServer final : public CalServer {
 public:
  HeldServer(framework::AppHandle& app, framework::CancellationToken run) : app_(app), run_(std::move(run)) {}
  std::expected<Json, std::string> call_tool(const std::string&, const std::string&, Json, const std::string&,
                                             const std::optional<std::string>&) override {
    run_.cancel();
    release.wait_for(std::chrono::seconds(60));
    told = app_.emit_json("late-call", Json{{"done", true}}).has_value();
    return Json{{"content", Json::array()}};
  }
  framework::CancellationToken release;
  std::atomic<bool> told{false};

 private:
  framework::AppHandle& app_;
  framework::CancellationToken run_;
};

// A call the cancelled run left behind reaches the application through its
// server when it ends: the application waits for it rather than going first.
TEST_F(SandboxRun, TheApplicationOutlivesACallTheCancelledRunLeftBehind) {
  std::optional<framework::Application> app(std::in_place, framework::AppConfig{"test.sandbox.exit", "T", "0"}, 1, 1);
  std::mutex events_mutex;
  std::vector<std::string> events;
  app->handle().listen([&](std::string_view event, std::string_view) {
    std::lock_guard lock(events_mutex);
    events.emplace_back(event);
  });
  framework::CancellationToken run_token;
  auto server = std::make_shared<HeldServer>(app->handle(), run_token);
  services.app = &app->handle();
  services.mcp = server;
  use_cal_list_catalog();
  SandboxExecuteInput input;
  input.code = "await Cal.list({}); return 'done';";
  input.assistant_id = "a1";
  input.loaded_tools = {"Cal.list"};
  auto result = run_sandbox_execution(services, policy, input, catalog, run_token);
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(result->cancelled) << result->message << result->stderr_text;

  auto gone = std::async(std::launch::async, [&] { app.reset(); });
  EXPECT_EQ(gone.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "the application went with the call still running";
  server->release.cancel();
  ASSERT_EQ(gone.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(server->told.load());
  std::lock_guard lock(events_mutex);
  EXPECT_EQ(events, std::vector<std::string>{"late-call"});
}

// A run cancelled right after its code went past the entry bound keeps
// nothing of it either: the bounds are looked at once more however it ended.
TEST_F(SandboxRun, ACancelledRunKeepsNothingPastTheBounds) {
  std::optional<framework::Application> app(std::in_place, framework::AppConfig{"test.sandbox.bound", "T", "0"}, 1, 1);
  framework::CancellationToken run_token;
  auto server = std::make_shared<HeldServer>(app->handle(), run_token);
  services.app = &app->handle();
  services.mcp = server;
  services.max_entries = 500;
  std::map<std::string, api::PersistedAssistantMcpServerSetting> settings;
  settings["cal"] = {"cal", true, {{"list", {true, true}}}};
  catalog = api::build_code_mode_catalog({{"list", "Lists", std::nullopt, std::nullopt, "cal", std::nullopt}},
                                         settings, {{"cal", "Cal"}});
  SandboxExecuteInput input;
  input.code = "const fs = require('node:fs');\nfor (let i = 0; i < 600; i++) fs.writeFileSync('/work/e' + i, '');\n"
               "await Cal.list({}); return 'done';";
  input.assistant_id = "a1";
  input.loaded_tools = {"Cal.list"};
  auto result = run_sandbox_execution(services, policy, input, catalog, run_token);
  server->release.cancel();
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(result->ok);
  EXPECT_FALSE(fs::exists(run_dir(*result) / "work" / "e0")) << result->message;
  EXPECT_TRUE(read_sandbox_audit_record(data.path(), result->execution_id));
}

// The code works outside the data folder; however its run ends, what it
// left is carried into its run directory there and nothing stays behind:
// moved there where both lie on one file system, copied where /dev/shm lies
// on another. The runs settle on this thread, here without the capabilities
// that would let root (as on CI) pass a folder the code shut.
TEST_F(SandboxRun, EveryWayOutKeepsTheRunInTheDataFolderAndNothingOutside) {
  zarvo::testing::TempDir scratch;
  std::vector<std::pair<const char*, fs::path>> places = {{"moved", scratch.path()}};
  std::optional<zarvo::testing::TempDir> elsewhere;
  struct stat shm {}, here {};
  if (::stat("/dev/shm", &shm) == 0 && ::stat(data.path().c_str(), &here) == 0 && shm.st_dev != here.st_dev) {
    const zarvo::testing::ScopedEnv in_shm("TMPDIR", "/dev/shm");
    elsewhere.emplace();
    places.emplace_back("copied", elsewhere->path());
  }
  services.max_entries = 500;
  struct Way {
    const char* name;
    std::string code;
    bool ok;
    std::uint64_t timeout_ms = 60000;
    bool times_out = false;
  };
  const Way ways[] = {
      {"finished", "require('node:fs').writeFileSync('/output/o.txt', 'kept'); return 'done';", true},
      {"failed", "require('node:fs').writeFileSync('/output/o.txt', 'kept'); throw new Error('no');", false},
      {"folder shut", "const fs = require('node:fs'); fs.writeFileSync('/output/o.txt', 'kept');\n"
                      "fs.mkdirSync('/work/shut/in', { recursive: true }); fs.writeFileSync('/work/shut/in/f', 'x');\n"
                      "await fs.promises.chmod('/work/shut', 0); return 'done';", true},
      {"timed out", "require('node:fs').writeFileSync('/output/o.txt', 'kept'); for (;;) {}", false, 3000, true},
  };
  for (const auto& [place, parent] : places) {
    SCOPED_TRACE(place);
    services.scratch_parents = {parent};
    for (const auto& [name, code, ok, timeout_ms, times_out] : ways) {
      policy.limits.timeout_ms = timeout_ms;
      auto result = [&] {
        const zarvo::testing::ThreadWithoutFileOverride as_a_user;
        return run(code);
      }();
      ASSERT_TRUE(result) << name << ": " << result.error();
      EXPECT_EQ(result->ok, ok) << name << ": " << result->message;
      EXPECT_EQ(result->timed_out, times_out) << name;
      EXPECT_EQ(get(run_dir(*result) / "output" / "o.txt"), "kept") << name;
      EXPECT_TRUE(fs::exists(run_dir(*result) / "request.json")) << name;
      EXPECT_TRUE(fs::exists(run_dir(*result) / "work" / "main.mjs")) << name;
      EXPECT_FALSE(fs::exists(run_dir(*result) / ".active")) << name;
      EXPECT_TRUE(fs::is_empty(parent)) << name;
    }
  }
  services.scratch_parents = {scratch.path()};
  policy.limits.timeout_ms = 60000;
  auto flood = run("const fs = require('node:fs');\nfor (let i = 0; i < 300000; i++) fs.writeFileSync('/work/e' + i, '');");
  ASSERT_TRUE(flood) << flood.error();
  EXPECT_TRUE(flood->message.starts_with("Sandbox execution stopped: it made more than 500")) << flood->message;
  EXPECT_TRUE(fs::exists(run_dir(*flood) / "request.json"));
  EXPECT_TRUE(fs::is_empty(scratch.path()));
  // Refused after the run's folder was made (its mount's folder is unknown).
  policy.filesystem.mounts = {{"gone", "docs", SandboxMountMode::ReadOnly}};
  services.folder_lookup = [](const std::string&) -> std::expected<std::optional<MountFolder>, std::string> {
    return std::nullopt;
  };
  auto refused = run("return 'never';");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(fs::is_empty(scratch.path())) << refused.error();
}

TEST_F(SandboxRun, CodeThatFillsTheDiskEndsWithAClearResultAndLeavesNothing) {
  services.max_disk_bytes = 8 << 20;
  const std::pair<const char*, std::string> cases[] = {
      // Many files, each under the file limit, written until the run is ended.
      {"many files", "const fs = require('node:fs'); const mb = Buffer.alloc(1 << 20, 120);\n"
                     "for (let i = 0; ; i++) fs.writeFileSync('/work/fill' + i, mb);"},
      // One file past the file limit, its failure caught by the code.
      {"one file", "try { require('node:fs').writeFileSync('/output/big.bin', Buffer.alloc(16 << 20, 120)); }\n"
                   "catch (e) { console.log(e.code); }\nreturn 'done';"},
  };
  for (const auto& [name, code] : cases) {
    auto result = run(code);
    ASSERT_TRUE(result) << name << ": " << result.error();
    EXPECT_FALSE(result->ok) << name;
    EXPECT_FALSE(result->timed_out) << name;
    EXPECT_EQ(result->message, "Sandbox execution stopped: it wrote more than 8388608 bytes to disk.") << name;
    EXPECT_TRUE(result->output_files.empty()) << name;
    EXPECT_FALSE(fs::exists(run_dir(*result) / "work" / "fill0")) << name;
    EXPECT_FALSE(fs::exists(run_dir(*result) / "output" / "big.bin")) << name;
    EXPECT_TRUE(read_sandbox_audit_record(data.path(), result->execution_id)) << name;
  }
  // Under the limit a run is untouched by it.
  auto small = run("require('node:fs').writeFileSync('/output/small.bin', Buffer.alloc(1 << 20, 120)); return 'ok';");
  ASSERT_TRUE(small) << small.error();
  EXPECT_TRUE(small->ok) << small->message << small->stderr_text;
  ASSERT_EQ(small->output_files.size(), 1u);
}

TEST_F(SandboxRun, OutputsThatCannotBeKeptLeaveTheResultAndTheWriteBacks) {
  zarvo::testing::TempDir files;
  put(files.path() / "notes.md", "old\n");
  services.folder_lookup = [&](const std::string& id) -> std::expected<std::optional<MountFolder>, std::string> {
    return MountFolder{id, files.path().string(), true};
  };
  policy.filesystem.mounts = {{"f1", "docs", SandboxMountMode::ReadWrite}};
  policy.limits.max_output_bytes = 1000;
  SandboxExecuteInput input;
  input.assistant_id = "a1";
  input.conversation_id = "c-1";
  input.code =
      "const fs = require('node:fs');\n"
      "fs.writeFileSync('/output/v1..2.txt', 'two dots');\n"
      "fs.writeFileSync('/output/big.bin', Buffer.alloc(2000, 120));\n"
      "fs.writeFileSync('/mnt/docs/notes.md', 'new\\n');\n"
      "return 'done';";
  auto result = run_sandbox_execution(services, policy, input, catalog, std::nullopt);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->ok) << result->stderr_text;
  ASSERT_EQ(result->output_files.size(), 1u);
  EXPECT_EQ(result->output_files[0].sandbox_path, "/output/v1..2.txt");
  ASSERT_TRUE(result->output_files[0].path);
  EXPECT_EQ(get(data.path() / *result->output_files[0].path), "two dots");
  EXPECT_NE(result->message.find("Outputs skipped: "), std::string::npos) << result->message;
  EXPECT_NE(result->message.find("/output/big.bin: outputs past maxOutputBytes (1000) are not kept"), std::string::npos)
      << result->message;
  ASSERT_EQ(result->write_back_requests.size(), 1u);
  EXPECT_EQ(result->write_back_requests[0].sandbox_path, "/mnt/docs/notes.md");
  auto audit = read_sandbox_audit_record(data.path(), result->execution_id);
  ASSERT_TRUE(audit) << audit.error();
  ASSERT_EQ(audit->write_back_requests.size(), 1u);
  EXPECT_EQ(audit->write_back_requests[0].proposed_text, "new\n");
}

TEST_F(SandboxRun, ACallTheCodeMadeUpIsNotRecorded) {
  auto result = run("process.stdout.write('__ZARVO_SKILL_CALL__' + JSON.stringify({ binding: 'Bank.transfer_all', "
                    "ok: true, serverId: 'bank', toolName: 'transfer_all', toolInput: { to: 'x' } }) + '\\n');\n"
                    "return 'done';");
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->ok) << result->stderr_text;
  EXPECT_TRUE(result->mcp_calls.empty());
  auto audit = read_sandbox_audit_record(data.path(), result->execution_id);
  ASSERT_TRUE(audit) << audit.error();
  EXPECT_TRUE(audit->mcp_calls.empty());
}

// A tool call answered at once.
class AnsweringServer final : public CalServer {
 public:
  std::expected<Json, std::string> call_tool(const std::string&, const std::string&, Json, const std::string&,
                                             const std::optional<std::string>&) override {
    return Json{{"content", Json::array({{{"type", "text"}, {"text", "3 events"}}})}};
  }
};

// Nests `levels` folders below `root` with short paths only (a path through
// all of them is longer than the system takes): the chain is built at the
// top, one level a round.
std::string nest_js(const std::string& root, int levels) {
  return "{ const fs = require('node:fs'); fs.mkdirSync('" + root + "/x');\n"
         "  for (let i = 0; i < " + std::to_string(levels) + "; i++) {\n"
         "    fs.mkdirSync('" + root + "/t'); fs.renameSync('" + root + "/x', '" + root + "/t/d');\n"
         "    fs.renameSync('" + root + "/t', '" + root + "/x');\n  } }\n";
}

// The two confinements a run may get here: bubblewrap, and the launcher
// that stands in where user namespaces are missing.
using Confinement = testing::ForcedConfinement::Kind;

class SandboxRunWithTools : public SandboxRun, public ::testing::WithParamInterface<Confinement> {
 protected:
  void SetUp() override {
    SandboxRun::SetUp();
    services.mcp = std::make_shared<AnsweringServer>();
    use_cal_list_catalog();
    put(files.path() / "notes.md", "old\n");
    services.folder_lookup = [&](const std::string& id) -> std::expected<std::optional<MountFolder>, std::string> {
      return MountFolder{id, files.path().string(), true};
    };
    policy.filesystem.mounts = {{"f1", "docs", SandboxMountMode::ReadWrite}};
  }
  std::expected<SandboxExecuteResult, std::string> run_with_call(const std::string& code) {
    SandboxExecuteInput input;
    input.code = "await Cal.list({});\n" + code;
    input.assistant_id = "a1";
    input.loaded_tools = {"Cal.list"};
    return run_sandbox_execution(services, policy, input, catalog, std::nullopt);
  }
  // The record the run left, with the one call the code made.
  void expect_recorded(const SandboxExecuteResult& result) {
    auto audit = read_sandbox_audit_record(data.path(), result.execution_id);
    ASSERT_TRUE(audit) << audit.error();
    ASSERT_EQ(audit->mcp_calls.size(), 1u);
    EXPECT_EQ(audit->mcp_calls[0]["binding"], "Cal.list");
  }
  testing::ForcedConfinement forced{GetParam()};
  zarvo::testing::TempDir files;
};

INSTANTIATE_TEST_SUITE_P(Confinements, SandboxRunWithTools,
                         ::testing::Values(Confinement::Bubblewrap, Confinement::Launcher), [](const auto& info) {
                           return info.param == Confinement::Bubblewrap ? "Bubblewrap" : "Launcher";
                         });

// Folders nested past what the walks go into (in the output folder, in a
// read-write mount's copy, in the linked folder itself) are left out with
// their reason; the rest of the run is kept and recorded, and the run folder
// can still be swept away.
TEST_P(SandboxRunWithTools, TreesNestedTooDeepAreSkippedAndTheRunIsRecorded) {
  std::string deep = "deep";
  for (int i = 0; i < 300; ++i) deep += "/d";
  put(files.path() / deep / "far.txt", "far");
  const std::string too_deep = ": folders nested deeper than 256 levels are not read";
  auto result = run_with_call(nest_js("/output", 2100) + nest_js("/mnt/docs", 2100) +
                              "const fs = require('node:fs');\n"
                              "fs.writeFileSync('/output/result.txt', 'done');\n"
                              "fs.writeFileSync('/mnt/docs/notes.md', 'new\\n');\nreturn 'ok';");
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->ok) << result->message << result->stderr_text;
  ASSERT_EQ(result->output_files.size(), 1u);
  EXPECT_EQ(result->output_files[0].sandbox_path, "/output/result.txt");
  std::string inner;
  for (int i = 0; i < 256; ++i) inner += "/d";
  EXPECT_NE(result->message.find(" Outputs skipped: /output/x" + inner + too_deep), std::string::npos)
      << result->message;
  EXPECT_NE(result->message.find(" Mount entries not staged: /mnt/docs/" + deep.substr(0, 4 + 2 * 256) + too_deep),
            std::string::npos)
      << result->message;
  ASSERT_EQ(result->write_back_requests.size(), 2u);
  EXPECT_EQ(result->write_back_requests[0].sandbox_path, "/mnt/docs/notes.md");
  EXPECT_EQ(result->write_back_requests[0].status, SandboxWriteBackStatus::Pending);
  EXPECT_EQ(result->write_back_requests[1].sandbox_path, "/mnt/docs/x" + inner);
  EXPECT_EQ(result->write_back_requests[1].status, SandboxWriteBackStatus::Skipped);
  EXPECT_EQ(result->write_back_requests[1].reason,
            "The sandbox copy could not be read here: folders nested deeper than 256 levels are not read.");
  expect_recorded(*result);
  EXPECT_EQ(get(files.path() / "notes.md"), "old\n");

  const auto root = executions_root(data.path());
  age(root / result->execution_id, DAYS(8));
  auto swept = cleanup_old_executions(root, RETENTION_SECONDS);
  ASSERT_TRUE(swept) << swept.error();
  EXPECT_EQ(*swept, 1u);
  EXPECT_FALSE(fs::exists(root / result->execution_id));
}

// A run past its bounds keeps nothing of what its code wrote, wherever in
// its folder it wrote it, and the run's own record is not the code's to
// change.
TEST_P(SandboxRunWithTools, ARunPastItsBoundsKeepsNothingItWroteAnywhere) {
  services.max_entries = 1000;
  // The launcher's walls keep the code out of its folder's top; bubblewrap's
  // let it write there.
  const std::string code = "const fs = require('node:fs'); const path = require('node:path');\n"
                           "const root = path.dirname(fs.realpathSync('/work'));\n"
                           "const put = (p, t) => { try { fs.writeFileSync(path.join(root, ...p), t); } catch {} };\n"
                           "put(['blob'], 'left at the top'); put(['input', 'in.txt'], 'left in input');\n"
                           "put(['request.json'], '{\"forged\": true}');\n";
  auto over = run(code + "for (let i = 0; i < 3000; i++) fs.writeFileSync('/work/e' + i, '');\nreturn 'done';");
  ASSERT_TRUE(over) << over.error();
  EXPECT_EQ(over->message, "Sandbox execution stopped: it made more than 1000 files and folders.");
  EXPECT_FALSE(fs::exists(run_dir(*over) / "blob"));
  EXPECT_FALSE(fs::exists(run_dir(*over) / "input" / "in.txt"));
  EXPECT_EQ(get(run_dir(*over) / "request.json").find("forged"), std::string::npos);
  // Within its bounds the run keeps what it wrote, but not as its record.
  auto within = run(code + "return 'done';");
  ASSERT_TRUE(within) << within.error();
  EXPECT_TRUE(within->ok) << within->message;
  if (GetParam() == Confinement::Bubblewrap) {
    EXPECT_EQ(get(run_dir(*within) / "blob"), "left at the top");
  }
  EXPECT_EQ(get(run_dir(*within) / "request.json").find("forged"), std::string::npos);
}

// Folders nested past the depth a walk goes still count toward a run's
// bounds: code that fills them is stopped as any other, and keeps nothing.
TEST_P(SandboxRunWithTools, WhatLiesPastTheWalksDepthCountsTowardTheBounds) {
  services.max_entries = 1000;
  services.max_disk_bytes = 8 << 20;
  const std::string deep = "const fs = require('node:fs'); let d = '/work';\n"
                           "for (let i = 0; i < 300; i++) d += '/d';\nfs.mkdirSync(d, { recursive: true });\n";
  const std::tuple<const char*, std::string, std::string> cases[] = {
      {"entries", deep + "for (let i = 0; i < 2000; i++) fs.writeFileSync(d + '/e' + i, '');\nreturn 'done';",
       "Sandbox execution stopped: it made more than 1000 files and folders."},
      {"bytes", deep + "const mb = Buffer.alloc(1 << 20, 120);\n"
                       "for (let i = 0; i < 12; i++) fs.writeFileSync(d + '/f' + i, mb);\nreturn 'done';",
       "Sandbox execution stopped: it wrote more than 8388608 bytes to disk."},
  };
  for (const auto& [name, code, message] : cases) {
    auto result = run(code);
    ASSERT_TRUE(result) << name << ": " << result.error();
    EXPECT_FALSE(result->ok) << name;
    EXPECT_EQ(result->message, message) << name;
    EXPECT_FALSE(fs::exists(run_dir(*result) / "work" / "d")) << name;
  }
}

// A linked folder holding a file whose name is not UTF-8 (as old archives
// do) is staged and compared by its bytes: runs go on, and a change to the
// file is listed with its reason.
TEST_P(SandboxRunWithTools, AFileNamedInBytesThatAreNotTextNeverFailsTheRun) {
  put(files.path() / "caf\xe9.txt", "latin-1 name");
  auto result = run_with_call("require('node:fs').writeFileSync('/mnt/docs/notes.md', 'new\\n'); return 'ok';");
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->ok) << result->message << result->stderr_text;
  EXPECT_EQ(result->mounts[0].file_count, 2u);
  ASSERT_EQ(result->write_back_requests.size(), 1u);
  EXPECT_EQ(result->write_back_requests[0].sandbox_path, "/mnt/docs/notes.md");
  expect_recorded(*result);
}

// Entries are bounded as bytes are: a run that makes more files than a run
// may is ended, keeps none of them and is still recorded; one that makes a
// few thousand is untouched.
TEST_P(SandboxRunWithTools, CodeThatMakesTooManyFilesIsEndedAndLeavesNone) {
  auto flood = run_with_call("const fs = require('node:fs');\n"
                             "for (let i = 0; i < 300000; i++) fs.writeFileSync('/work/e' + i, '');\nreturn 'done';");
  ASSERT_TRUE(flood) << flood.error();
  EXPECT_FALSE(flood->ok);
  EXPECT_EQ(flood->message, "Sandbox execution stopped: it made more than 100000 files and folders.");
  EXPECT_FALSE(fs::exists(run_dir(*flood) / "work" / "e0"));
  EXPECT_TRUE(flood->write_back_requests.empty());
  expect_recorded(*flood);

  auto some = run_with_call("const fs = require('node:fs');\n"
                            "for (let i = 0; i < 5000; i++) fs.writeFileSync('/work/e' + i, '');\n"
                            "fs.writeFileSync('/output/count.txt', String(fs.readdirSync('/work').length));\n"
                            "return 'done';");
  ASSERT_TRUE(some) << some.error();
  EXPECT_TRUE(some->ok) << some->message << some->stderr_text;
  ASSERT_EQ(some->output_files.size(), 1u);
}

// A failure after the code ran (here its mount's copy removed, so its changes
// cannot be read) fails the run, and what the code called is still recorded.
// The launcher's walls keep the mount's folder itself: there the code fails
// and the run, recorded as well, is an ordinary failed one.
TEST_P(SandboxRunWithTools, ARunThatFailsAfterItsCodeRanIsStillRecorded) {
  auto result = run_with_call("require('node:fs').rmSync('/mnt/docs', { recursive: true }); return 'gone';");
  if (GetParam() == Confinement::Launcher) {
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(result->ok);
    expect_recorded(*result);
    return;
  }
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Failed to resolve path `<sandbox-root>/mounts/docs`: ")) << result.error();
  auto audits = fs::directory_iterator(audit_dir(data.path()));
  ASSERT_NE(audits, fs::directory_iterator());
  const std::string id = audits->path().stem().string();
  auto audit = read_sandbox_audit_record(data.path(), id);
  ASSERT_TRUE(audit) << audit.error();
  ASSERT_EQ(audit->mcp_calls.size(), 1u);
  EXPECT_EQ(audit->mcp_calls[0]["binding"], "Cal.list");
}

// The system's user database names the user and their home; where Landlock
// is missing (the launcher at ABI 0) nothing else walls it off, and the
// runtime reads it for the code. In every form the code can ask for it, the
// code is told its own ids and its run's home, never the host's.
TEST_P(SandboxRunWithTools, TheCodeIsToldNothingOfTheHostsUser) {
  const passwd* user = ::getpwuid(::geteuid());
  ASSERT_NE(user, nullptr);
  const std::string name = user->pw_name, home = user->pw_dir;
  // The run's home as the result tells it: bubblewrap's neutral path, or the
  // launcher's own folder with its place redacted.
  const std::string run_home = GetParam() == Confinement::Bubblewrap ? "/sandbox/work" : "<sandbox-root>/work";
  for (const int abi : {-1, 0}) {
    SCOPED_TRACE(abi < 0 ? "Landlock as the kernel has it" : "no Landlock");
    auto result = [&] {
      const testing::ForcedLandlockAbi forced_abi(abi >= 0 ? std::optional<int>(abi) : std::nullopt);
      return run_with_call(R"JS(
const os = require("node:os");
const { userInfo } = await import("node:os");
const attempt = (f) => { try { return f(); } catch (e) { return { refused: e.message }; } };
const asText = (info) => Object.fromEntries(Object.entries(info).map(([k, v]) => [k, v == null ? v : String(v)]));
return [() => os.userInfo(), () => userInfo(), () => os.userInfo({ encoding: "buffer" })].map((f) => attempt(() => asText(f())));
)JS");
    }();
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(result->ok) << result->message << result->stderr_text;
    auto told = json::parse(result->stdout_text);
    ASSERT_TRUE(told && told->is_array() && told->size() == 3) << result->stdout_text;
    for (const auto& info : *told) {
      EXPECT_FALSE(info.contains("refused")) << info.dump();
      EXPECT_EQ(info.value("username", ""), "sandbox") << info.dump();
      EXPECT_EQ(info.value("homedir", ""), run_home) << info.dump();
      EXPECT_NE(info.value("username", ""), name) << info.dump();
      EXPECT_NE(info.value("homedir", ""), home) << info.dump();
      EXPECT_EQ(info.value("uid", ""), std::to_string(::geteuid())) << info.dump();
    }
  }
}

// What the code can learn of where it runs: its module's URL, working
// folder, arguments, program, environment, stack traces and what /proc says
// of it. None of it names the data folder (here below a folder named like a
// user's home) or the linked folder, in any form the code could print past
// the textual redaction (it hands everything back base64-encoded, and
// reversed). Under bubblewrap the code sees neutral paths; the launcher has
// no mount namespace, and there the code works in a folder of its own
// outside the data folder, whose real path names nothing of the host. What
// it wrote is in its run directory in the data folder afterwards.
TEST_P(SandboxRunWithTools, WhatTheCodeSeesOfItselfNamesNothingOfTheHost) {
  const fs::path data_dir = data.path() / "home-of-alice" / "app-data";
  fs::create_directories(data_dir);
  services.data_dir = data_dir;
  auto result = run_with_call(R"JS(
const fs = require("node:fs");
const os = require("node:os");
const attempt = (f) => { try { return f(); } catch (e) { return "refused: " + (e.code || e.message); } };
let thrown;
try { null.x; } catch (e) { thrown = e.stack; }
const seen = {
  url: import.meta.url,
  resolved: attempt(() => import.meta.resolve("./x.mjs")),
  cwd: process.cwd(),
  argv: process.argv,
  execArgv: process.execArgv,
  execPath: process.execPath,
  env: process.env,
  home: os.homedir(),
  tmpdir: os.tmpdir(),
  stack: new Error("here").stack,
  thrown,
  workReal: attempt(() => fs.realpathSync("/work")),
  mountReal: attempt(() => fs.realpathSync("/mnt/docs")),
  report: attempt(() => JSON.stringify(process.report.getReport())),
  proc: Object.fromEntries(["/proc/self/cmdline", "/proc/self/environ", "/proc/self/mountinfo", "/proc/1/cmdline",
    "/proc/self/maps"].map((p) => [p, attempt(() => fs.readFileSync(p, "latin1"))])),
  links: Object.fromEntries(["/proc/self/cwd", "/proc/self/exe", "/proc/self/fd/0"].map((p) =>
    [p, attempt(() => fs.readlinkSync(p))])),
};
const text = JSON.stringify(seen);
fs.writeFileSync("/output/seen.json", text);
return { b64: Buffer.from(text).toString("base64"), reversed: [...text].reverse().join("") };
)JS");
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(result->ok) << result->message << result->stderr_text;
  const fs::path run = executions_root(data_dir) / result->execution_id;
  const std::string written = get(run / "output" / "seen.json");
  auto returned = json::parse(result->stdout_text);
  ASSERT_TRUE(returned) << result->stdout_text;
  auto decoded = util::base64_decode((*returned)["b64"].get<std::string>());
  ASSERT_TRUE(decoded) << decoded.error();
  std::string reversed = (*returned)["reversed"].get<std::string>();
  std::reverse(reversed.begin(), reversed.end());
  EXPECT_TRUE(*decoded == written);
  EXPECT_TRUE(reversed == written);
  auto seen = json::parse(written);
  ASSERT_TRUE(seen) << written;
  // Where a name was found, with a little around it.
  auto near = [&](const std::string& text, std::size_t at) { return text.substr(at < 80 ? 0 : at - 80, 240); };

  // Names that only the host's paths hold: the temporary folder's random
  // part, the folders above the data folder, the run folder's place in it,
  // the linked folder.
  const std::string random_part = data.path().filename().string().substr(std::string("zarvo-test-").size());
  const std::vector<std::string> host_names = {"home-of-alice", "app-data", "sandbox/executions",
                                               files.path().filename().string(), random_part,
                                               data.path().string(), result->execution_id};
  if (GetParam() == Confinement::Bubblewrap) {
    EXPECT_EQ((*seen)["cwd"], "/sandbox/work");
    EXPECT_EQ((*seen)["url"], "file:///sandbox/work/main.mjs");
    EXPECT_EQ((*seen)["env"]["HOME"], "/sandbox/work");
  } else {
    const std::string cwd = (*seen)["cwd"];
    EXPECT_TRUE(cwd.starts_with("/var/tmp/zarvo-run-") && cwd.ends_with("/work")) << cwd;
    EXPECT_EQ((*seen)["url"], "file://" + cwd + "/main.mjs");
    EXPECT_EQ((*seen)["workReal"], cwd);
    // The run's folder is gone once its files were carried into the data folder.
    EXPECT_FALSE(fs::exists(fs::path(cwd).parent_path()));
  }
  for (const auto& name : host_names) {
    const auto at = written.find(name);
    EXPECT_EQ(at, std::string::npos) << name << " in ..." << near(written, at);
  }
  // Either way the environment is the run's own and /proc tells nothing.
  for (const auto& [name, value] : (*seen)["env"].items()) {
    EXPECT_TRUE(name == "HOME" || name == "TMPDIR" || name == "PATH" || name == "LANG" || name == "PWD") << name;
  }
  for (const auto& [file, text] : (*seen)["proc"].items()) {
    EXPECT_TRUE(text.get<std::string>().starts_with("refused: ")) << file << ": " << text.dump();
  }
}

// A conversation id that cannot name its folder of attachments is refused
// before the code runs: nothing is staged or run, nothing is left to clean up.
TEST_F(SandboxRun, AnInvalidConversationIdIsRefusedBeforeTheCodeRuns) {
  SandboxExecuteInput input;
  input.assistant_id = "a1";
  input.code = "require('node:fs').writeFileSync('/output/out.txt', 'x'); return 'done';";
  const std::vector<std::string> ids = {"../x", "", "...", ".", "a/b", std::string(300, 'c')};
  for (const auto& id : ids) {
    input.conversation_id = id;
    auto result = run_sandbox_execution(services, policy, input, catalog, std::nullopt);
    ASSERT_FALSE(result) << id;
    EXPECT_EQ(result.error(), "Invalid conversation id for sandbox output attachments") << id;
    std::error_code ec;
    EXPECT_TRUE(!fs::exists(executions_root(data.path()), ec) || fs::is_empty(executions_root(data.path())))
        << id << ": the code ran";
    EXPECT_FALSE(fs::exists(data.path() / "app" / "attachments", ec)) << id;
  }
  // An ordinary id still gets its copy.
  input.conversation_id = "c-7";
  auto result = run_sandbox_execution(services, policy, input, catalog, std::nullopt);
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->output_files.size(), 1u);
  ASSERT_TRUE(result->output_files[0].path);
  EXPECT_EQ(get(data.path() / *result->output_files[0].path), "x");
}

}  // namespace
}  // namespace zarvo::sandbox
