#pragma once
// A run's configuration built from the page's seed and the settings stores:
// the turn context of the seed, the turn assembly, the finishing step, an
// overall time limit, and one developer-log record of every assembly.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/runtime_assembly/mcp_catalog.h"
#include "api/runtime_assembly/turn_assembly.h"

namespace zarvo::framework {
class AppHandle;
}

namespace zarvo::api {

struct BackendAssemblyOptions {
  // Empty: the application's managed MCP servers (none in a process without them).
  std::shared_ptr<McpServerAccess> mcp;
  std::chrono::milliseconds limit{8000};
  McpCatalogTiming catalog;
  SkillCollector collect_skills;  // empty: skill folders and linked folders
  std::optional<LocalClock> clock;  // empty: the system clock
  bool child_run = false;  // a run spawned by another, which may talk to its parent
};

// The six effective modes of a seed.
ModeScope effective_modes(const NormalizedRuntimeSeed& seed, const PersistedAssistant& assistant,
                          const PersistedSnippet* snippet);

// Prepares the turn context of a seed and runs the turn assembly once.
std::expected<json::Json, std::string> assemble_seed_turn_runtime(
    const std::filesystem::path& data_dir, const std::vector<RuntimeMentionedPath>& mentioned,
    const NormalizedRuntimeSeed& seed, const PersistedAssistant& assistant, const SettingsStores& stores,
    const ResolvedModel& model, const PersistedSnippet* snippet, const PersistedCustomConnection* connection,
    const BackendAssemblyOptions& options);

// The finished snapshot of a seed, secrets included.
std::expected<json::Json, std::string> load_backend_runtime_config(const std::filesystem::path& data_dir,
                                                                   const json::Json& seed,
                                                                   const BackendAssemblyOptions& options);

// The snapshot to store with the run: assembled within the limit, logged, and
// without secrets (`resolve_runtime_config_secrets` puts them back when the
// run executes). The error is the bare cause; the caller words the failure
// of the interaction. With `secrets`, what was emptied (as
// `strip_runtime_config_secrets` answers it) goes there.
std::expected<json::Json, std::string> assemble_backend_runtime_config_with_timeout(
    const framework::AppHandle& app, const std::string& conversation_id, const json::Json& seed,
    const BackendAssemblyOptions& options = {}, json::Json* secrets = nullptr);

// A seed that carries one of "promptAssembly", "tools", "skillCatalog",
// "mcpCodeMode", "subagentTargets" is a full snapshot from the page.
bool is_full_snapshot(const json::Json& seed);
// Where the page's full snapshot and the backend's disagree (at most 200).
json::Json shadow_diff(const json::Json& input, const json::Json& backend);

}  // namespace zarvo::api
