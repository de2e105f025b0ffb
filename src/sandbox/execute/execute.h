#pragma once
// One sandbox execution from request to result: checks, execution directory,
// staging, the Node.js process under the runner, output collection and
// attachments, mount changes as write-back requests (applied at once when
// the policy trusts the mounts), the audit record and the result.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "commands/ai/code_mode_records.h"
#include "framework/app_handle.h"
#include "framework/cancellation.h"
#include "json/json.h"
#include "sandbox/execute/execution_records.h"
#include "sandbox/execute/staging.h"

namespace zarvo::api {
class McpServerAccess;
}

namespace zarvo::sandbox {

struct SandboxExecutionServices {
  const framework::AppHandle* app = nullptr;  // the bundled Node.js and the shell bundle
  std::expected<std::filesystem::path, std::string> data_dir = std::unexpected(std::string("no application"));
  std::shared_ptr<api::McpServerAccess> mcp;  // the servers bridge calls reach
  // The policy of a request that carries none (the caller's default policy).
  json::Json default_policy;
  // Linked folders by id; empty: the application database's.
  MountFolderLookup folder_lookup;
  // Overrides for tests and for hosts without a bundled Node.js.
  std::optional<std::filesystem::path> node_program;
};

// The result, or the one text of the first failure; nothing partial.
std::expected<SandboxExecuteResult, std::string> run_sandbox_execution(
    const SandboxExecutionServices& services, SandboxExecuteInput input,
    const commands::ai::McpCodeModeCatalog& catalog, std::optional<framework::CancellationToken> cancel);

SandboxPolicySummary summarize_sandbox_policy(const json::Json& policy);

// "sandbox/audit/{id}.json" replaced whole (a temporary file renamed into
// place), no link followed on the way.
std::expected<void, std::string> write_execution_audit_record(const std::filesystem::path& data_dir,
                                                              const ExecutionAuditRecord& record);

}  // namespace zarvo::sandbox
