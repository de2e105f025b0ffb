#pragma once
// The records of a whole execution: its audit record and its result, with
// the runner's records they hold (the OS hardening in force and the calls
// the code made through the bridge).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"
#include "sandbox/sandbox_records.h"

namespace zarvo::sandbox {

enum class SandboxOsHardeningMechanism { LinuxBubblewrapNoNetwork, MacosSandboxExecNoNetwork };

// The embedded page that a tool result declares.
struct SandboxMcpUiSummary {
  std::string resource_uri;
  std::string server_id;
  std::string title;
  std::string mode_label;
  std::string server_label;
  std::optional<json::Json> tool_input;
  json::Json tool_result;  // null is a value here
};

// One tool call that the code made through the bridge.
struct SandboxMcpCallSummary {
  std::string binding;
  bool ok = false;
  std::string server_id;
  std::string tool_name;
  std::optional<json::Json> tool_input;
  std::optional<json::Json> result;
  std::optional<std::string> error;
  std::optional<SandboxMcpUiSummary> ui;
};

struct SandboxOsHardeningStatus {
  SandboxOsHardeningMode mode = SandboxOsHardeningMode::BestEffort;
  bool active = false;
  std::optional<SandboxOsHardeningMechanism> mechanism;
  std::optional<std::string> detail;
};

struct SandboxAuditRecord {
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

std::string serialize_sandbox_audit_record(const SandboxAuditRecord& record);

}  // namespace zarvo::sandbox

namespace zarvo::json {

template <>
struct EnumNames<sandbox::SandboxOsHardeningMechanism> {
  static constexpr std::array<std::string_view, 2> names{"linux_bubblewrap_no_network",
                                                         "macos_sandbox_exec_no_network"};
};

template <>
struct Record<sandbox::SandboxMcpUiSummary> {
  using T = sandbox::SandboxMcpUiSummary;
  static constexpr auto layout = record<T>(
      "SandboxMcpUiSummary", field("resourceUri", &T::resource_uri), field("serverId", &T::server_id),
      field("title", &T::title), field("modeLabel", &T::mode_label), field("serverLabel", &T::server_label),
      field("toolInput", &T::tool_input).omit_none(), field("toolResult", &T::tool_result));
};

template <>
struct Record<sandbox::SandboxMcpCallSummary> {
  using T = sandbox::SandboxMcpCallSummary;
  static constexpr auto layout = record<T>(
      "SandboxMcpCallSummary", field("binding", &T::binding), field("ok", &T::ok), field("serverId", &T::server_id),
      field("toolName", &T::tool_name), field("toolInput", &T::tool_input).omit_none(),
      field("result", &T::result).omit_none(), field("error", &T::error).omit_none(), field("ui", &T::ui).omit_none());
};

template <>
struct Record<sandbox::SandboxOsHardeningStatus> {
  using T = sandbox::SandboxOsHardeningStatus;
  static constexpr auto layout =
      record<T>("SandboxOsHardeningStatus", field("mode", &T::mode), field("active", &T::active),
                field("mechanism", &T::mechanism), field("detail", &T::detail));
};

template <>
struct Record<sandbox::SandboxAuditRecord> {
  using T = sandbox::SandboxAuditRecord;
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
