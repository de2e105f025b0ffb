#pragma once
// The result of a whole execution (its audit record is the audit store's
// `SandboxAuditRecord`). The runner's records it holds (the OS hardening in force, the calls the code
// made through the bridge) are the runner's own.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"
#include "sandbox/execute/bridge/call_summary.h"
#include "sandbox/execute/node/sandbox_launch.h"
#include "sandbox/sandbox_records.h"

namespace zarvo::sandbox {

// What one execution did, in the keys' alphabetical order.
struct SandboxExecuteResult {
  std::string audit_id;
  bool cancelled = false;
  std::string execution_id;
  std::optional<std::int32_t> exit_code;
  SandboxOsHardeningStatus hardening;
  std::vector<SandboxMcpCallSummary> mcp_calls;
  std::vector<SandboxMountInfo> mounts;
  std::string message;
  bool ok = false;
  std::vector<SandboxOutputFile> output_files;
  SandboxPolicySummary policy_summary;
  std::optional<std::int32_t> signal;
  std::string stderr_text;
  std::uint64_t stderr_bytes = 0;
  bool stderr_truncated = false;
  std::string stdout_text;
  std::uint64_t stdout_bytes = 0;
  bool stdout_truncated = false;
  bool timed_out = false;
  std::vector<SandboxWriteBackRequestSummary> write_back_requests;
};

}  // namespace zarvo::sandbox

namespace zarvo::json {

template <>
struct Record<sandbox::SandboxExecuteResult> {
  using T = sandbox::SandboxExecuteResult;
  static constexpr auto layout = record<T>(
      "SandboxExecuteResult", field("auditId", &T::audit_id), field("cancelled", &T::cancelled),
      field("executionId", &T::execution_id), field("exitCode", &T::exit_code), field("hardening", &T::hardening),
      field("mcpCalls", &T::mcp_calls), field("mounts", &T::mounts), field("message", &T::message),
      field("ok", &T::ok), field("outputFiles", &T::output_files), field("policySummary", &T::policy_summary),
      field("signal", &T::signal), field("stderr", &T::stderr_text), field("stderrBytes", &T::stderr_bytes),
      field("stderrTruncated", &T::stderr_truncated), field("stdout", &T::stdout_text),
      field("stdoutBytes", &T::stdout_bytes), field("stdoutTruncated", &T::stdout_truncated),
      field("timedOut", &T::timed_out), field("writeBackRequests", &T::write_back_requests));
};

}  // namespace zarvo::json
