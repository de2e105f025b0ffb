#pragma once
// The records of a whole execution: its audit record and its result. The
// runner's records they hold (the OS hardening in force, the calls the code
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

// The audit record as the execution writes it (the audit store reads it back).
struct ExecutionAuditRecord {
  std::optional<std::string> assistant_id;
  std::optional<std::string> conversation_id;
  std::string execution_id;
  SandboxOsHardeningStatus hardening;
  std::vector<std::string> loaded_tools;
  std::vector<SandboxMcpCallSummary> mcp_calls;
  std::vector<SandboxMountInfo> mounts;
  std::vector<SandboxOutputFile> output_files;
  WrittenSandboxPolicy policy;
  SandboxPolicySummary policy_summary;
  std::optional<std::string> task;
  std::vector<PersistedSandboxWriteBackRequest> write_back_requests;
};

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
  std::vector<SandboxWriteBackRequest> write_back_requests;
};

std::string serialize_execution_audit_record(const ExecutionAuditRecord& record);

}  // namespace zarvo::sandbox

namespace zarvo::json {

template <>
struct Record<sandbox::ExecutionAuditRecord> {
  using T = sandbox::ExecutionAuditRecord;
  static constexpr auto layout = record<T>(
      "SandboxAuditRecord", field("assistantId", &T::assistant_id), field("conversationId", &T::conversation_id),
      field("executionId", &T::execution_id), field("hardening", &T::hardening).defaulted(),
      field("loadedTools", &T::loaded_tools), field("mcpCalls", &T::mcp_calls), field("mounts", &T::mounts),
      field("outputFiles", &T::output_files), field("policy", &T::policy),
      field("policySummary", &T::policy_summary).defaulted(), field("task", &T::task),
      field("writeBackRequests", &T::write_back_requests));
};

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
