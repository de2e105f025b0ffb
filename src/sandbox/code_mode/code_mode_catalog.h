#pragma once
// Where a code-mode catalogue comes from: an assistant's catalogue loaded
// from its stored MCP settings, or, inside a run, the run's own catalogue,
// its direct MCP tool definitions, and only then the run's assistant.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/runtime_assembly/mcp_catalog.h"
#include "commands/agent/core/app_adapters/tool_call_records.h"

namespace zarvo::sandbox {

// The catalogue of the assistant `assistant_id` (trimmed): "assistantId is
// required for sandbox code-mode tools" when blank, the store's read and parse
// texts, or "Assistant not found for sandbox code mode: {id}".
std::expected<commands::ai::McpCodeModeCatalog, std::string> load_assistant_code_mode_catalog(
    const std::filesystem::path& data_dir, std::shared_ptr<api::McpServerAccess> mcp, std::string_view assistant_id,
    const api::McpCatalogTiming& timing = {});

// The run form: the run's MCP tool definitions, each executable when trusted;
// built-in tools, "zarvo_" names and the code-mode tools themselves left out.
commands::ai::McpCodeModeCatalog build_code_mode_catalog_from_tool_definitions(
    const std::vector<commands::agent::core::ToolDefinition>& tools);

// The catalogue a code-mode tool call works on. The call's arguments never
// choose it: the run's catalogue, else its direct tool definitions, else the
// run's assistant (the context's, else its conversation's).
std::expected<commands::ai::McpCodeModeCatalog, std::string> resolve_code_mode_catalog(
    const commands::agent::core::AppToolExecutor& executor, const commands::agent::core::ToolCallContext& context);

}  // namespace zarvo::sandbox
