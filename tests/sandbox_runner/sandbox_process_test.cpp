/*
 * Runs real Node.js and bash programs through run_sandbox_process and checks their output, exit
 * code, bridge calls, limits, cancellation and fallback. RunDir lays out the run folder and builds
 * a request; a test then adjusts limits or the on_call handler and runs it. ConfinedRun repeats
 * its tests under bubblewrap and under the launcher. The confinement must be forced before a
 * request is built, because the plan is made at that point. Scripts use short names such as /work,
 * while the tests look at the same files through the host's path of the run folder. CappedOutput
 * is checked on its own, without a program.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include <future>

#include "runner_fixture.h"
#include "sandbox/execute/node/shell_runner.h"

namespace zarvo::sandbox {
namespace {

using testing::ForcedConfinement;
using testing::RunDir;
using Kind = ForcedConfinement::Kind;

// The script reaches this tool as Weather.forecast, by namespace and member. The handlers also
// pass it to bridge_success_response, so the summaries name the same binding.
commands::ai::McpCodeModeToolBinding weather_tool() {
  commands::ai::McpCodeModeToolBinding tool;
  tool.binding = "Weather.forecast";
  tool.member = "forecast";
  tool.namespace_name = "Weather";
  tool.runtime_name = "Weather__forecast";
  tool.remote_name = "forecast";
  tool.server_id = "srv";
  tool.executable = true;
  return tool;
}

commands::ai::McpCodeModeServerBinding weather_server() {
  commands::ai::McpCodeModeServerBinding server;
  server.namespace_name = "Weather";
  server.server_id = "srv";
  server.tools.push_back(weather_tool());
  return server;
}

// A missing file reads as an empty string, so a test that expected text fails on the comparison
// instead of throwing.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ConfinedRun : public ::testing::TestWithParam<Kind> {
 protected:
  // Built together with the fixture and so before the test body, which makes its requests under
  // the forced confinement.
  ForcedConfinement forced{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Confinements, ConfinedRun, ::testing::Values(Kind::Bubblewrap, Kind::Launcher),
                         [](const auto& info) { return info.param == Kind::Bubblewrap ? "Bubblewrap" : "Launcher"; });

TEST_P(ConfinedRun, ScriptCallsToolsThroughTheBridge) {
  RunDir dir;
  // Two calls at once, answered in reverse order: each reaches its caller.
  // The script holds Rome's answer before Oslo's is given: it leaves a file
  // once it has it, and Oslo's handler waits for that file.
  auto request = dir.node_request(
      build_main_mjs({weather_server()}, "const oslo = Weather.forecast({ city: 'Oslo' });\n"
                                         "const rome = Weather.forecast({ city: 'Rome' });\n"
                                         "const b = await rome;\n"
                                         "require('node:fs').writeFileSync('/work/rome-answered', '');\n"
                                         "const a = await oslo;\n"
                                         "console.log('plain line');\n"
                                         "return [a, b];"),
      SandboxOsHardeningMode::BestEffort);
  // node_request leaves the program empty when no plan could be made; stopping here gives a
  // clearer failure than launching nothing.
  ASSERT_FALSE(request.launch.program.empty());
  auto tool = weather_tool();
  // The host's path of the file that the script writes as /work/rome-answered.
  const auto rome_answered = dir.work() / "rome-answered";
  request.on_call = [tool, rome_answered](const McpBridgeCall& call, const framework::CancellationToken& run) {
    // The calls reach the handlers on a pool, in either order.
    if (call.args["city"] == "Oslo") {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!std::filesystem::exists(rome_answered)) {
        // wait_for both paces the loop and ends it early when the run is stopped. The deadline
        // matches the request's own limit of 30 seconds, so the handler does not linger long after
        // the run.
        if (std::chrono::steady_clock::now() > deadline || run.wait_for(std::chrono::milliseconds(5))) {
          return bridge_error_response(call.id, nullptr, "Rome's answer never reached the script");
        }
      }
    }
    // The script prints {"temp":"Oslo"} and not the wrapper around it, so its await yields the
    // structuredContent of the result.
    return bridge_success_response(call.id, tool, json::Json{{"structuredContent", {{"temp", call.args["city"]}}}},
                                   call.args);
  };
  auto outcome = run_sandbox_process(request);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->exit_code, 0) << outcome->stderr_text;
  // The script's return value is printed as JSON after its own output. It lists Oslo first, by
  // variable, although Rome was answered first.
  EXPECT_EQ(outcome->stdout_text, "plain line\n[{\"temp\":\"Oslo\"},{\"temp\":\"Rome\"}]\n");
  // Bridge lines are neither output nor counted as output.
  EXPECT_EQ(outcome->stdout_bytes, outcome->stdout_text.size());
  ASSERT_EQ(outcome->mcp_calls.size(), 2u);
  // Summaries come in the order the answers did: Rome first.
  EXPECT_EQ(outcome->mcp_calls[0].tool_input, (json::Json{{"city", "Rome"}}));
  // tool_input is what ties a summary to its call here, since both calls share the same binding.
  EXPECT_EQ(outcome->mcp_calls[1].tool_input, (json::Json{{"city", "Oslo"}}));
  EXPECT_TRUE(outcome->hardening.active);
  EXPECT_EQ(outcome->hardening.mechanism, GetParam() == Kind::Bubblewrap
                                              ? SandboxOsHardeningMechanism::LinuxBubblewrapNoNetwork
                                              : SandboxOsHardeningMechanism::LinuxLandlockSeccomp);
}

TEST_P(ConfinedRun, ACallTooLargeForTheBridgeIsRefusedAtOnce) {
  RunDir dir;
  auto request = dir.node_request(
      build_main_mjs({weather_server()}, "let said = 'answered';\n"
                                         "try { await Weather.forecast({ city: 'z'.repeat(5 * 1024 * 1024) }); }\n"
                                         "catch (e) { said = e.message; }\n"
                                         "const small = await Weather.forecast({ city: 'Oslo' });\n"
                                         "return [said, small];"),
      SandboxOsHardeningMode::BestEffort);
  // Handlers run on pool threads, hence the atomic.
  std::atomic<int> arrived{0};
  auto tool = weather_tool();
  request.on_call = [tool, &arrived](const McpBridgeCall& call, const framework::CancellationToken&) {
    ++arrived;
    // Returns the bare city, so the large argument would show up in the output if it got through.
    return bridge_success_response(call.id, tool, call.args["city"], call.args);
  };
  request.timeout_ms = 60000;  // the refusal must come from the host, not from the time limit
  auto outcome = run_sandbox_process(request);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_FALSE(outcome->timed_out);
  EXPECT_EQ(outcome->exit_code, 0) << outcome->stderr_text;
  // The first call fails with an error the script can catch, and the bridge still works for the
  // second one. The 5 MiB argument is five times the bound of 1048576 bytes.
  EXPECT_EQ(outcome->stdout_text, "[\"MCP bridge call exceeds 1048576 bytes\",\"Oslo\"]\n");
  EXPECT_EQ(arrived.load(), 1);  // only the small call reached the tool
}

TEST_P(ConfinedRun, TheRunFolderAndEachFileHaveASizeLimit) {
  constexpr std::uint64_t limit = 4 << 20;
  // Each case meets the limits in its own way. The files of 1 MiB stay below the file limit of 4
  // MiB, so only the total can end that endless loop. The single file of 16 MiB runs into the file
  // limit. The sparse file asks for 1 TiB without writing any data.
  const std::pair<const char*, std::string> cases[] = {
      {"many files", "const fs = require('node:fs'); const mb = Buffer.alloc(1 << 20, 120);\n"
                     "for (let i = 0; ; i++) fs.writeFileSync('/work/fill' + i, mb);"},
      {"one file", "try { require('node:fs').writeFileSync('/work/big', Buffer.alloc(16 << 20, 120)); }\n"
                   "catch (e) { console.log(e.code); }"},
      {"a sparse file", "const fs = require('node:fs'); const fd = fs.openSync('/work/sparse', 'w');\n"
                        "try { fs.ftruncateSync(fd, 1024 * 1024 * 1024 * 1024); } catch (e) { console.log(e.code); }"},
  };
  for (const auto& [name, code] : cases) {
    RunDir dir;
    auto request = dir.node_request(build_main_mjs({}, code), SandboxOsHardeningMode::BestEffort);
    // The file limit belongs to the confinement and the total to the running process, so both have
    // to be set.
    request.launch.bounds.max_file_bytes = limit;
    request.max_disk_bytes = limit;
    auto outcome = run_sandbox_process(request);
    ASSERT_TRUE(outcome) << name << ": " << outcome.error();
    EXPECT_FALSE(outcome->timed_out) << name;
    for (const char* file : {"big", "sparse"}) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(dir.work() / file, ec);
      // A case creates at most one of these files; a missing one sets `ec` and is passed over.
      if (!ec) {
        EXPECT_LE(size, limit) << name << " " << file;
      }
    }
    // A truncate past the limit is refused (or ends the program) and writes
    // nothing; a file cut at the limit is a run that filled its disk.
    if (std::string(name) == "a sparse file") continue;
    EXPECT_TRUE(outcome->disk_limit_exceeded) << name << outcome->stdout_text;
    // The host ended the run, so there is no exit code of the program's own.
    EXPECT_FALSE(outcome->exit_code) << name;
  }
}

TEST_P(ConfinedRun, SkillCallLinesCountOnlyForLoadedSkillScripts) {
  RunDir dir;
  // Builds JavaScript that writes the marker line straight to stdout, as any code in the sandbox
  // can do.
  auto line = [](const char* binding) {
    return std::string("process.stdout.write('__ZARVO_SKILL_CALL__' + JSON.stringify({ binding: '") + binding +
           "', ok: true, serverId: 's', toolName: 't' }) + '\\n');\n";
  };
  auto request = dir.node_request(line("Bank.transfer_all") + line("Notes.summarize"), SandboxOsHardeningMode::BestEffort);
  // Both lines are equally well formed. This list alone decides that the second counts as a call
  // and the first stays output.
  request.skill_call_bindings = {"Notes.summarize"};
  auto outcome = run_sandbox_process(request);
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_EQ(outcome->mcp_calls.size(), 1u);
  EXPECT_EQ(outcome->mcp_calls[0].binding, "Notes.summarize");
  // The forged line is the code's own output.
  EXPECT_NE(outcome->stdout_text.find("__ZARVO_SKILL_CALL__{\"binding\":\"Bank.transfer_all\""), std::string::npos)
      << outcome->stdout_text;
}

TEST_P(ConfinedRun, BashScriptRunsInJustBashOverTheRunFolders) {
  RunDir dir;
  dir.write("input/names.txt", "b\na\nc\n");
  dir.write("mounts/docs/readme.txt", "docs here\n");
  std::filesystem::path bundle = ZARVO_TEST_JUST_BASH_BUNDLE;
  BashRunRequest bash;
  // One script touches every link to the host: it reads /input, writes /output, reads a mount,
  // uses an environment variable and ends with a code of its own.
  bash.code = "sort /input/names.txt > /output/sorted.txt; cat /mnt/docs/readme.txt; "
              "echo $GREETING; exit 3";
  bash.env = {{"GREETING", "hello"}};
  auto main = build_bash_runner_script(bash, {BashMount{"docs", false}}, bundle);
  ASSERT_TRUE(main) << main.error();
  // The bundle lies outside the run folder, so Node.js may read it only if its path is passed
  // along.
  auto request = dir.node_request(*main, SandboxOsHardeningMode::BestEffort, {just_bash_read_path(bundle)});
  // The mount called "docs" is this folder on the host and /mnt/docs for the script. Listing it
  // here makes the confinement itself hold it read-only.
  request.launch.bounds.read_only_dirs.push_back(dir.root / "mounts/docs");
  auto outcome = run_sandbox_process(request);
  ASSERT_TRUE(outcome) << outcome.error();
  // The exit code of the bash script becomes that of the Node.js process which interprets it.
  ASSERT_EQ(outcome->exit_code, 3) << outcome->stderr_text;
  EXPECT_EQ(read_text(dir.root / "output/sorted.txt"), "a\nb\nc\n");
  EXPECT_NE(outcome->stdout_text.find("docs here\n"), std::string::npos) << outcome->stdout_text;
  EXPECT_NE(outcome->stdout_text.find("hello\n"), std::string::npos) << outcome->stdout_text;
  // The read-only mount kept its text.
  EXPECT_EQ(read_text(dir.root / "mounts/docs/readme.txt"), "docs here\n");
}

TEST_P(ConfinedRun, TimeLimitEndsTheRunWithItsOutputSoFar) {
  RunDir dir;
  auto request = dir.node_request("console.log('started'); setInterval(() => {}, 1000);",
                                  SandboxOsHardeningMode::BestEffort);
  // The interval keeps Node.js alive for good, so nothing but this limit ends the run.
  request.timeout_ms = 1500;
  auto started = std::chrono::steady_clock::now();
  auto outcome = run_sandbox_process(request);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->timed_out);
  EXPECT_FALSE(outcome->cancelled);
  EXPECT_FALSE(outcome->exit_code);
  EXPECT_EQ(outcome->stdout_text, "started\n");
  // Leaves several seconds for starting and stopping on a slow machine, yet stays well below the
  // default limit of 30 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
}

TEST_P(ConfinedRun, AnyTimeLimitTooLargeForTheClockMeansNoLimit) {
  // Each value overflows at a different step. 9223372036854 ms just fits into signed 64-bit
  // nanoseconds, but no longer once the current time is added; the second is the largest signed
  // 64-bit number and overflows when turned into nanoseconds; ~0 would be -1 if read as signed. A
  // wrapped deadline would lie in the past and end the run at once.
  for (std::uint64_t limit : {9223372036854ull, 9223372036854775807ull, ~0ull}) {
    RunDir dir;
    auto request = dir.node_request("console.log('finished');", SandboxOsHardeningMode::BestEffort);
    request.timeout_ms = limit;
    auto outcome = run_sandbox_process(request);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_FALSE(outcome->timed_out) << limit;
    EXPECT_EQ(outcome->exit_code, 0) << limit << outcome->stderr_text;
    EXPECT_EQ(outcome->stdout_text, "finished\n") << limit;
  }
}

TEST_P(ConfinedRun, CancellationEndsTheRunAndItsBridgeCalls) {
  RunDir dir;
  auto request = dir.node_request(build_main_mjs({weather_server()}, "return await Weather.forecast({});"),
                                  SandboxOsHardeningMode::BestEffort);
  framework::CancellationToken token;
  request.cancel = token;
  // The run does not wait for a call it has given up, so the call tells
  // what it saw on its own.
  auto saw = std::make_shared<std::promise<bool>>();
  // The handler cancels the token that the request holds, then watches the one it was handed: the
  // cancellation has to travel through the run to reach it.
  request.on_call = [&token, saw](const McpBridgeCall& call, const framework::CancellationToken& cancel) {
    token.cancel();  // the user stops the run while the tool works
    // True if the cancellation arrived within five seconds, false if the time ran out.
    saw->set_value(cancel.wait_for(std::chrono::seconds(5)));
    return bridge_error_response(call.id, nullptr, "Sandbox execution cancelled");
  };
  auto call_saw_cancel = saw->get_future();
  auto outcome = run_sandbox_process(request);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->cancelled);
  EXPECT_FALSE(outcome->timed_out);
  EXPECT_FALSE(outcome->exit_code);
  // The bounded wait turns a call that was never made into a failure; get() alone would block for
  // ever.
  ASSERT_EQ(call_saw_cancel.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the call was never made";
  EXPECT_TRUE(call_saw_cancel.get());
}

TEST_P(ConfinedRun, OutputIsCappedAndOddLinesNeverStopTheReader) {
  RunDir dir;
  // A line that is not UTF-8, then a 2 MiB line, then more output: all of it
  // is read (the run ends by itself), the kept part is capped.
  auto request = dir.node_request(
      "process.stdout.write(Buffer.from([0xff, 0xfe, 0x0a]));\n"
      "process.stdout.write('x'.repeat(2 * 1024 * 1024) + '\\n');\n"
      "process.stdout.write('__ZARVO_MCP_CALL__' + 'y'.repeat(2 * 1024 * 1024) + '\\n');\n"
      "console.log('after');",
      SandboxOsHardeningMode::BestEffort);
  // Far less than the script writes. The reader must still drain the pipe, or the program would
  // block on a full one and never reach its last line.
  request.max_stdout_bytes = 10;
  auto outcome = run_sandbox_process(request);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->exit_code, 0) << outcome->stderr_text;
  EXPECT_TRUE(outcome->stdout_truncated);
  // Everything printed is counted: 3 bytes, the x line with its line feed, the marker of 18 bytes
  // with its y's and line feed, and "after" with its line feed, 4194333 in all. The overlong
  // marker line has no readable id and so counts as output.
  EXPECT_EQ(outcome->stdout_bytes, 3u + (2u * 1024 * 1024 + 1) + (18u + 2 * 1024 * 1024 + 1) + 6u);
  // The ten bytes kept are 0xFF, 0xFE, a line feed and seven x's. Each invalid byte then becomes
  // the three-byte replacement character, so the text is 14 bytes long, more than the cap.
  EXPECT_EQ(outcome->stdout_text, "\xEF\xBF\xBD\xEF\xBF\xBD\nxxxxxxx");
  EXPECT_TRUE(outcome->mcp_calls.empty());
}

TEST(SandboxFallback, StubBubblewrapFallsBackOnceToTheLauncher) {
  RunDir dir;
  auto stub = dir.temp.path() / "bwrap";
  auto launches = dir.temp.path() / "launches";
  {
    // The block closes the file before it is launched: the text is flushed, and Linux refuses to
    // execute a file that is still open for writing.
    std::ofstream s(stub);
    // Adds a line to `launches` at every start, then fails the way bubblewrap does when it cannot
    // set up its namespaces. The program it was given is not run.
    s << "#!/bin/sh\necho launched >> " << launches.string()
      << "\necho 'bwrap: setting up uid map: Permission denied' >&2\nexit 1\n";
  }
  std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
  ForcedConfinement forced(Kind::StubBubblewrap, stub);
  auto request = dir.node_request("console.log('ran');", SandboxOsHardeningMode::BestEffort);
  // The plan still relies on bubblewrap; that it does not work shows only at the launch, which is
  // the case under test.
  ASSERT_EQ(request.launch.confinement, SandboxConfinement::Bubblewrap);
  auto outcome = run_sandbox_process(request);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->exit_code, 0) << outcome->stderr_text;
  EXPECT_EQ(outcome->stdout_text, "ran\n");
  // A single line: the failed bubblewrap was not tried again before the launcher took over.
  EXPECT_EQ(read_text(launches), "launched\n");
  EXPECT_EQ(outcome->hardening.mechanism, SandboxOsHardeningMechanism::LinuxLandlockSeccomp);
  // The detail quotes what bubblewrap wrote to stderr, so the user can see why the confinement
  // changed.
  EXPECT_EQ(outcome->hardening.detail,
            "Best-effort OS hardening disabled after bwrap failed: bwrap: setting up uid map: Permission denied");

  // "required" never runs the code unwrapped.
  auto required = dir.node_request("console.log('ran');", SandboxOsHardeningMode::Required);
  // The run still yields an outcome, not an error: it carries the stub's exit code 1 and no output
  // from the script.
  auto strict = run_sandbox_process(required);
  ASSERT_TRUE(strict) << strict.error();
  EXPECT_EQ(strict->stdout_text, "");
  EXPECT_EQ(strict->exit_code, 1);
  // One more launch than before, so the strict run also tried bubblewrap just once.
  EXPECT_EQ(read_text(launches), "launched\nlaunched\n");
}

TEST(SandboxFallback, ProgramThatWritesBwrapOnStderrRunsOnce) {
  ForcedConfinement forced(Kind::Bubblewrap);
  RunDir dir;
  // Its working folder is the run's work folder (at the neutral path it sees).
  auto request = dir.bash_request("echo run >> count; echo 'bwrap: x' >&2; exit 1",
                                  SandboxOsHardeningMode::BestEffort);
  auto outcome = run_sandbox_process(request);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->exit_code, 1);
  // The program exits with 1 and writes a "bwrap:" line, just as a failed bubblewrap would. A
  // second "run" here would mean it was taken for one and started again, repeating its effects.
  EXPECT_EQ(read_text(dir.root / "work/count"), "run\n");
  EXPECT_EQ(outcome->hardening.mechanism, SandboxOsHardeningMechanism::LinuxBubblewrapNoNetwork);
}

TEST(SandboxFallback, RequiredWithoutBubblewrapRefusesToStart) {
  ForcedConfinement forced(Kind::Launcher);
  RunDir dir;
  // Built by hand, because RunDir::node_request drops the error of a failed plan, and that error
  // is what this test reads.
  NodeLaunchRequest launch;
  launch.node_program = testing::test_node();
  launch.run_dir = dir.root;
  launch.mode = SandboxOsHardeningMode::Required;
  auto plan = build_node_arguments(launch);
  // The refusal comes while planning, before there is anything to launch.
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(),
            "Sandbox OS hardening is required but unavailable: bubblewrap cannot create its namespaces here: forced "
            "by the test");
}

}  // namespace
}  // namespace zarvo::sandbox

namespace zarvo::sandbox {
namespace {

TEST(CappedOutputTest, KeepsUpToTheLimitAndCountsEverything) {
  struct Case {
    std::uint64_t max;
    std::vector<std::string> chunks;
    std::string kept;
    bool truncated;
  };
  // Filling the limit exactly is not a cut, nor is an empty chunk after that; the first byte
  // beyond it is. "ab" and "cde" are 5 bytes for a limit of 4, so "e" is dropped and the flag set.
  const Case cases[] = {
      {4, {"ab", "cd"}, "abcd", false},
      {4, {"ab", "cde"}, "abcd", true},
      {4, {"abcd", ""}, "abcd", false},
      {0, {"a"}, "", true},
      {3, {"\xC3\xA9\xC3\xA9"}, "\xC3\xA9\xC3", true},  // cut inside a character, on a byte
  };
  for (const auto& c : cases) {
    CappedOutput out(c.max);
    std::uint64_t total = 0;
    for (const auto& chunk : c.chunks) {
      out.append(chunk);
      total += chunk.size();
    }
    EXPECT_EQ(out.bytes, c.kept);
    EXPECT_EQ(out.truncated, c.truncated);
    // The total includes the bytes that were dropped, which is how a caller can report the real
    // size of the output.
    EXPECT_EQ(out.total, total);
  }
}

// A program ended by a signal reads the same under every confinement: the
// shell's 128 plus the signal, as bubblewrap reports it, and no signal.
TEST_P(ConfinedRun, AProgramEndedByASignalGivesTheShellsExitCode) {
  RunDir dir;
  struct Case {
    const char* name;
    std::string script;
    bool node;
    int exit_code;
  };
  // On Linux SIGTERM is 15 and SIGSEGV is 11, so the codes are 143 and 139. The last case shows
  // that an ordinary exit code passes through unchanged.
  const Case cases[] = {
      {"bash SIGTERM", "kill -TERM $$", false, 128 + SIGTERM},
      {"node SIGSEGV", "process.kill(process.pid, 'SIGSEGV');", true, 128 + SIGSEGV},
      {"node exits 3", "process.exit(3);", true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each request writes the run's entry script: made just before its run.
    auto outcome = run_sandbox_process(c.node ? dir.node_request(c.script, SandboxOsHardeningMode::BestEffort)
                                              : dir.bash_request(c.script, SandboxOsHardeningMode::BestEffort));
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->exit_code, c.exit_code) << outcome->stderr_text;
    // The signal is told by the exit code alone; filling this field under one confinement only
    // would make the same program look different under the other.
    EXPECT_EQ(outcome->signal, std::nullopt);
    EXPECT_FALSE(outcome->timed_out);
  }
}

}  // namespace
}  // namespace zarvo::sandbox
