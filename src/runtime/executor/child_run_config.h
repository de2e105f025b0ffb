#pragma once
// What a `spawn_agent` call starts: the sub-agent of the parent's snapshot it
// names, and the configuration the child runs with, assembled afresh from the
// settings stores so the child sees its assistant as the page last saved it,
// with the parent's web access, image generation, model settings and request
// context carried over.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/runtime_assembly/mcp_catalog.h"
#include "json/json.h"
#include "runtime/store/subagent_records.h"

namespace zarvo::runtime::executor {

struct SpawnTarget {
  store::RuntimeSubagentTarget target;
  // The configuration frozen with a sub-agent of the snapshot's "subagents";
  // none for an entry of "subagentTargets".
  std::optional<json::Json> stored_config;
};

// The first entry of the snapshot's "subagentTargets", then "subagents", whose
// id or agent id equals the trimmed request ignoring ASCII case, or whose
// normalised name equals the normalised request. Fails only when a list
// cannot be read.
std::expected<std::optional<SpawnTarget>, std::string> find_spawn_target(const json::Json& snapshot,
                                                                         std::string_view requested);

// Trimmed, leading "@" dropped, words joined by one space, lower-cased.
std::string normalize_assistant_name(std::string_view name);

// "Name (id)" (or the id alone) of every target and sub-agent, sorted, repeats
// merged, joined with ", "; empty when there are none.
std::string list_snapshot_assistants(const json::Json& snapshot);

// The child's configuration for `target`, built from the stores under
// `data_dir` and the parent's stored snapshot, its MCP tools and code-mode
// catalogue read from `mcp` as for any run (none without servers); fails with
// the text of the step that failed.
std::expected<json::Json, std::string> build_child_config_snapshot(const std::filesystem::path& data_dir,
                                                                   const store::RuntimeSubagentTarget& target,
                                                                   const json::Json& parent_snapshot,
                                                                   std::shared_ptr<api::McpServerAccess> mcp);

}  // namespace zarvo::runtime::executor
