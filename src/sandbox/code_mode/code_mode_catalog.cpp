/*
 * Produces the catalogue of MCP tools that code mode works on, from one of three sources tried in
 * turn. resolve_code_mode_catalog is the entry during a run: it moves on when a source yields no
 * tools, and touches the data directory only at the last step, where
 * load_assistant_code_mode_catalog reads the stored settings. The two view structs and their JSON
 * records serve only that read. Failures come back as error texts, not exceptions raised here, and
 * some of them mean "try the next source" while others end the lookup.
 */
#include "sandbox/code_mode/code_mode_catalog.h"

#include "api/runtime_assembly/settings_stores.h"
#include "commands/agent/core/app_adapters/native_dispatch.h"
#include "framework/app_handle.h"
#include "util/text.h"

namespace zarvo::sandbox {
namespace {

// What the catalogue reads of "assistants.json": an assistant's MCP server
// settings, every other setting skipped unread, so an entry that another
// part of the store would refuse (one without a model) still has its tools.
struct CodeModeAssistantView {
  std::vector<api::PersistedAssistantMcpServerSetting> mcp_settings;
};
struct CodeModeAssistantStoreView {
  std::map<std::string, CodeModeAssistantView> state;
};

}  // namespace
}  // namespace zarvo::sandbox

namespace zarvo::json {
template <>
struct Record<sandbox::CodeModeAssistantView> {
  using T = sandbox::CodeModeAssistantView;
  static constexpr auto layout =
      record<T>("PersistedAssistant", field("mcpSettings", &T::mcp_settings).defaulted().alias("mcp_settings"));
};
template <>
struct Record<sandbox::CodeModeAssistantStoreView> {
  using T = sandbox::CodeModeAssistantStoreView;
  static constexpr auto layout = record<T>("PersistedAssistantStore", field("state", &T::state).defaulted());
};
}  // namespace zarvo::json

namespace zarvo::sandbox {

namespace ai = commands::ai;
namespace core = commands::agent::core;

// Reads the store afresh on each call, so an edited assistant is seen by the next lookup. Read,
// parse and shape errors stay distinct from an unknown id, which is looked up exactly, letter case
// included, after trimming.
std::expected<ai::McpCodeModeCatalog, std::string> load_assistant_code_mode_catalog(
    const std::filesystem::path& data_dir, std::shared_ptr<api::McpServerAccess> mcp, std::string_view assistant_id,
    const api::McpCatalogTiming& timing) {
  const std::string id(util::trim_unicode(assistant_id));
  if (id.empty()) return std::unexpected(std::string("assistantId is required for sandbox code-mode tools"));
  auto text = api::read_store_file(data_dir / api::ASSISTANTS_STORE);
  if (!text) return std::unexpected("Failed to read assistants.json: " + text.error());
  auto parsed = json::parse_strict(*text);
  if (!parsed) return std::unexpected("Failed to parse assistants.json: " + parsed.error());
  auto store = json::read<CodeModeAssistantStoreView>(*parsed);
  if (!store) return std::unexpected("Failed to parse assistants.json: " + store.error());
  auto entry = store->state.find(id);
  if (entry == store->state.end()) return std::unexpected("Assistant not found for sandbox code mode: " + id);
  // Only the id and the MCP settings are filled in; every other field keeps its default, so the
  // loader called below must not be expected to see the assistant's model or prompt.
  api::PersistedAssistant assistant;
  assistant.uuid = id;  // the key it is stored under
  assistant.mcp_settings = std::move(entry->second.mcp_settings);
  return api::load_code_mode_catalog(assistant, std::move(mcp), timing);
}

// Turns each remaining definition into a binding whose server id doubles as its label, since a
// definition carries no separate label here. Namespaces and the grouping by server are left to
// assemble_code_mode_catalog.
ai::McpCodeModeCatalog build_code_mode_catalog_from_tool_definitions(const std::vector<core::ToolDefinition>& tools) {
  std::vector<ai::McpCodeModeToolBinding> bindings;
  for (const auto& tool : tools) {
    const std::string server(tool.server_id ? util::trim_unicode(*tool.server_id) : std::string_view());
    // A tool without a usable server id cannot be addressed as an MCP tool, so a missing or blank
    // id is skipped like the two reserved ones.
    if (server.empty() || server == "zarvo" || server == "unknown") continue;
    const std::string name(util::trim_unicode(tool.name));
    if (name.empty() || name.starts_with("zarvo_") || name == "execute" || name == "get_tools" ||
        name == "search_tools") {
      continue;
    }
    const json::Json* function = nullptr;
    // Points into the tool's own definition, so it is valid only within this iteration. A
    // definition without a "function" object still gives a binding, with no description and the
    // default schema.
    if (auto f = tool.definition.find("function"); f != tool.definition.end() && f->is_object()) function = &*f;
    ai::McpCodeModeToolBinding b;
    b.remote_name = name;
    b.server_id = server;
    b.server_label = server;
    b.input_schema = api::default_code_mode_input_schema();
    if (function) {
      // The blank check looks at trimmed text, but the description is stored as written, outer
      // spaces included.
      if (auto d = function->find("description"); d != function->end() && d->is_string() &&
                                                  !util::trim_unicode(d->get_ref<const std::string&>()).empty()) {
        b.description = d->get<std::string>();
      }
      if (auto p = function->find("parameters"); p != function->end() && !p->is_null()) b.input_schema = *p;
    }
    // An absent trust flag counts as not trusted, so such a tool can be discovered but starts out
    // not executable.
    b.executable = tool.trusted.value_or(false);
    bindings.push_back(std::move(b));
  }
  return api::assemble_code_mode_catalog(std::move(bindings));
}

std::expected<ai::McpCodeModeCatalog, std::string> resolve_code_mode_catalog(const core::AppToolExecutor& executor,
                                                                             const core::ToolCallContext& context) {
  if (executor.code_mode_catalog) {
    // A stored catalogue that cannot be read, or that lists no tools, is not an error: control
    // falls through to the tool definitions.
    if (auto frozen = json::read<ai::McpCodeModeCatalog>(*executor.code_mode_catalog); frozen && !frozen->tools.empty()) {
      return std::move(*frozen);
    }
  }
  auto built = build_code_mode_catalog_from_tool_definitions(executor.tools);
  if (!built.tools.empty()) return built;
  // A blank id in the context counts as absent, so the conversation is still asked.
  std::string assistant_id(context.assistant_id ? util::trim_unicode(*context.assistant_id) : std::string_view());
  if (assistant_id.empty() && context.conversation_id) {
    // A conversation whose assistant cannot be read counts as none.
    if (auto found = core::lookup_conversation_assistant_id(*context.conversation_id)) assistant_id = *found;
  }
  // Checked again after the lookup, because the conversation itself may give no id or a blank one.
  if (util::trim_unicode(assistant_id).empty()) {
    return std::unexpected(std::string("assistantId is required for sandbox code-mode tools"));
  }
  if (!executor.app) return std::unexpected(std::string("Failed to resolve app data dir: no application"));
  auto dir = executor.app->app_data_dir();
  if (!dir) return std::unexpected("Failed to resolve app data dir: " + dir.error());
  return load_assistant_code_mode_catalog(*dir, executor.mcp, assistant_id);
}

}  // namespace zarvo::sandbox
