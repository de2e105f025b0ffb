#pragma once
// One sandbox execution from request to result: checks, execution directory,
// staging, the Node.js process under the runner, output collection and
// attachments, mount changes as write-back requests (applied at once when
// the policy trusts the mounts), the audit record and the result.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/ai/code_mode_records.h"
#include "framework/app_handle.h"
#include "framework/cancellation.h"
#include "sandbox/execute/execution_records.h"
#include "sandbox/execute/staging.h"

namespace zarvo::api {
class McpServerAccess;
struct SandboxPolicy;
}

namespace zarvo::sandbox {

inline constexpr std::uint64_t MAX_RUN_DISK_BYTES = 1ull << 30;
// Files, folders and other entries one run may make: each stays in the data
// folder until the run folder is swept, and each is walked when the outputs
// and mount changes are collected. Far above what a task needs (the output
// folder itself lists at most 10,000).
inline constexpr std::uint64_t MAX_RUN_ENTRIES = 100000;

struct SandboxExecutionServices {
  const framework::AppHandle* app = nullptr;  // the bundled Node.js and the shell bundle
  std::expected<std::filesystem::path, std::string> data_dir = std::unexpected(std::string("no application"));
  std::shared_ptr<api::McpServerAccess> mcp;  // the servers bridge calls reach
  // Linked folders by id; empty: the application database's.
  MountFolderLookup folder_lookup;
  // Overrides for tests and for hosts without a bundled Node.js.
  std::optional<std::filesystem::path> node_program;
  // How much one run may write into its run folder, and the largest file it
  // may write.
  std::uint64_t max_disk_bytes = MAX_RUN_DISK_BYTES;
  std::uint64_t max_entries = MAX_RUN_ENTRIES;  // entries it may make there
  // Where each run's code works, outside the data folder (see scratch.h):
  // the first that takes a folder, the disk-backed one first, since a run
  // may write a gigabyte.
  std::vector<std::filesystem::path> scratch_parents = {"/var/tmp", "/tmp"};
};

// The result, or the one text of the first failure; nothing partial.
// `policy` is the effective policy, settled by the caller (the input's own
// `policy` and `policyOverride` are not read here).
std::expected<SandboxExecuteResult, std::string> run_sandbox_execution(
    const SandboxExecutionServices& services, const api::SandboxPolicy& policy, SandboxExecuteInput input,
    const commands::ai::McpCodeModeCatalog& catalog, std::optional<framework::CancellationToken> cancel);

}  // namespace zarvo::sandbox
