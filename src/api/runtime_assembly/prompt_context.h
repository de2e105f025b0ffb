#pragma once
// What a run may reach besides the conversation (documents, linked folders and
// artifacts of its assistant, read from the application database) and the turn
// context handed to the turn assembly.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "api/runtime_assembly/sandbox_policy.h"
#include "api/runtime_assembly/tool_schemas.h"
#include "commands/ai/code_mode_records.h"
#include "runtime/store/prompt_assembly_records.h"

namespace zarvo::api {

// The rows of the three queries are the records the instructions carry.
using PromptDocumentRow = runtime::store::RuntimePromptDocument;
using PromptLinkedFolderRow = runtime::store::RuntimePromptLinkedFolder;
using PromptArtifactRow = runtime::store::RuntimePromptArtifact;

using McpCodeModeCatalog = commands::ai::McpCodeModeCatalog;

struct TurnPromptContext {
  ModeScope modes;
  std::vector<PromptDocumentRow> documents;
  std::vector<PromptLinkedFolderRow> linked_folders;
  std::vector<PromptArtifactRow> artifacts;
  SandboxPolicy sandbox_policy = default_sandbox_policy();
  std::optional<McpCodeModeCatalog> code_mode_catalog;
  std::optional<std::string> catalog_warning;  // never together with the catalogue
  ArtifactNetworkPolicy artifact_network_policy;
};

// The rows assigned to (or, for artifacts, owned by) `assistant_id`, each call
// on a connection of its own.
std::expected<std::vector<PromptDocumentRow>, std::string> list_prompt_documents(const std::string& assistant_id);
std::expected<std::vector<PromptLinkedFolderRow>, std::string> list_prompt_linked_folders(
    const std::string& assistant_id);
std::expected<std::vector<PromptArtifactRow>, std::string> list_assistant_artifacts(const std::string& assistant_id);

// The artifact tool's network policy from an assistant's per-tool settings.
ArtifactNetworkPolicy artifact_tool_network_policy(const std::map<std::string, json::Json>& native_tools_settings);

}  // namespace zarvo::api
