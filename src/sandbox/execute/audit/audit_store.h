#pragma once
// One audit record per sandbox execution, "sandbox/audit/{executionId}.json"
// in the application data folder: what ran, under which policy, what it
// touched, and its write-back requests in full until the user reviews them.
//
// Records are replaced whole through a temporary file renamed into place, so
// an interrupted write leaves the old record or the new one, never a torn
// file; nothing on the way is followed through a link.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "api/runtime_assembly/sandbox_policy.h"
#include "json/record.h"
#include "sandbox/sandbox_records.h"

namespace zarvo::sandbox {

struct SandboxAuditRecord {
  std::optional<std::string> assistant_id;
  std::optional<std::string> conversation_id;
  std::string execution_id;
  // The execution's own result records, kept as their JSON values.
  json::Json hardening = default_audit_hardening();
  std::vector<std::string> loaded_tools;
  std::vector<json::Json> mcp_calls;
  std::vector<json::Json> mounts;
  std::vector<json::Json> output_files;
  api::SandboxPolicy policy;
  SandboxPolicySummary policy_summary = api::summarize_sandbox_policy(api::default_sandbox_policy());
  std::optional<std::string> task;
  std::vector<PersistedSandboxWriteBackRequest> write_back_requests;

  static json::Json default_audit_hardening() {
    return json::Json{{"active", false}, {"detail", nullptr}, {"mechanism", nullptr}, {"mode", "best_effort"}};
  }
};

// 1 to 128 ASCII letters, digits, "-" or "_": an id that can name nothing
// but its own file.
bool is_valid_sandbox_execution_id(std::string_view id);

// "{data_dir}/sandbox/audit" (not created).
std::filesystem::path sandbox_audit_dir(const std::filesystem::path& data_dir);
// "sandbox execution id is invalid" for an id that names no file of its own.
std::expected<std::filesystem::path, std::string> sandbox_audit_record_path(const std::filesystem::path& data_dir,
                                                                           std::string_view execution_id);

// Indented with two spaces, keys in declaration order.
std::string serialize_sandbox_audit_record(const SandboxAuditRecord& record);
std::expected<SandboxAuditRecord, std::string> parse_sandbox_audit_record(std::string_view text);

// Creates the folders as needed; "Failed to create sandbox audit directory: …"
// or "Failed to write sandbox audit: …".
std::expected<void, std::string> write_sandbox_audit_record(const std::filesystem::path& data_dir,
                                                            const SandboxAuditRecord& record);
// "Failed to read sandbox audit `{id}`: …" or "Failed to parse sandbox audit `{id}`: …".
std::expected<SandboxAuditRecord, std::string> read_sandbox_audit_record(const std::filesystem::path& data_dir,
                                                                         const std::string& execution_id);

}  // namespace zarvo::sandbox

namespace zarvo::json {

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

}  // namespace zarvo::json
