#pragma once
// Runs the process of one sandbox execution from start to end: starts it from
// a launch plan with its three standard streams on pipes, answers the bridge
// calls it makes (through the caller's handler, on a bounded pool of its own),
// keeps its output within the limits, ends it at the time limit or on the
// caller's cancellation, and returns what it produced.
//
// Blocking: the caller's thread runs the supervision and returns once the
// process (and everything it started) is gone. A bubblewrap launch that ended
// without the sandboxed program having run (its status descriptor never
// reported an exit code) is replaced once by the fallback of a "best_effort"
// plan; a program that ran is never run again.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cancellation.h"
#include "sandbox/execute/bridge/bridge_protocol.h"
#include "sandbox/execute/bridge/call_summary.h"
#include "sandbox/execute/node/sandbox_launch.h"

namespace zarvo::sandbox {

// Answers one "__ZARVO_MCP_CALL__" (MCP tools and the skill functions served
// on the host). Runs on a worker thread of the run, several at once; must
// return soon after `cancel` fires and must never throw.
using BridgeCallHandler =
    std::function<McpBridgeResponse(const McpBridgeCall& call, const framework::CancellationToken& cancel)>;

// A capture buffer with a byte limit.
struct CappedOutput {
  std::string bytes;
  std::uint64_t max = 0;
  std::uint64_t total = 0;
  bool truncated = false;

  explicit CappedOutput(std::uint64_t limit);
  void append(std::string_view chunk);
};

struct SandboxProcessRequest {
  SandboxNodeLaunch launch;
  std::filesystem::path work_dir;  // current directory of the child (HOME comes from the plan)
  std::uint64_t timeout_ms = 120000;
  std::uint64_t max_stdout_bytes = 262144;
  std::uint64_t max_stderr_bytes = 262144;
  // The run's token, when the caller has one: cancels the process and every
  // bridge call in flight.
  std::optional<framework::CancellationToken> cancel;
  // How much the run folder (the plan's `run_dir`) may grow while the
  // program runs, looked at a few times a second and once at the end; past
  // it the run is ended. 0: not watched.
  std::uint64_t max_disk_bytes = 0;
  // How many files, folders and other entries it may gain, looked at in the
  // same way. 0: not watched.
  std::uint64_t max_entries = 0;
  // The loaded skill-script bindings: only their wrappers write
  // "__ZARVO_SKILL_CALL__" lines, so a line naming any other binding is a
  // forgery of the code's and stays output.
  std::set<std::string> skill_call_bindings;
  // Without a handler every call is answered "MCP binding is not loaded for
  // this execute call".
  BridgeCallHandler on_call;
};

struct SandboxProcessOutcome {
  std::string stdout_text;  // ordinary lines only, invalid UTF-8 replaced
  std::string stderr_text;
  std::uint64_t stdout_bytes = 0;
  std::uint64_t stderr_bytes = 0;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  std::optional<std::int32_t> exit_code;  // absent after a time-out or cancellation; 128 + n after signal n
  std::optional<std::int32_t> signal;     // never known apart from the exit code: always absent
  bool timed_out = false;
  bool cancelled = false;
  bool disk_limit_exceeded = false;       // the run folder grew past `max_disk_bytes`, or a file past its limit
  bool entry_limit_exceeded = false;      // the run folder gained more than `max_entries` entries
  SandboxOsHardeningStatus hardening;     // of the plan that ran (the fallback's after a fallback)
  std::vector<SandboxMcpCallSummary> mcp_calls;  // skill-call lines and answered calls, in the loop's order
};

// How an error that started no program begins: nothing ran, so there is
// nothing to record.
inline constexpr std::string_view SPAWN_FAILED = "Failed to spawn sandbox Node process: ";

// The outcome, or SPAWN_FAILED and the reason, and the other start
// failures. A time-out or cancellation is an outcome, not an error.
std::expected<SandboxProcessOutcome, std::string> run_sandbox_process(const SandboxProcessRequest& request);

}  // namespace zarvo::sandbox
