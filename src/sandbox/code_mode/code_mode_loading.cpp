/*
 * Connects the names a model asks for with catalogue bindings, and checks them again when code is
 * to run. run_sandbox_get_tools_tool resolves names and returns declarations plus the list of
 * loaded bindings; a later execution passes such a list back. find_unloaded_tool_names then
 * compares it with the recorded outcomes of earlier calls, and mark_loaded_code_mode_bindings
 * makes those bindings executable in its own copy of the catalogue. Both resolving paths share
 * resolve_code_mode_bindings, so a name means the same tool when it is loaded and when it is
 * marked.
 */
#include "sandbox/code_mode/code_mode_loading.h"

#include <algorithm>

#include <fmt/format.h>

#include "commands/agent/core/app_adapters/tool_names.h"
#include "runtime/store/runs.h"
#include "runtime/store/runtime_transaction.h"
#include "sandbox/code_mode/code_mode_typescript.h"
#include "util/text.h"

namespace zarvo::sandbox {

namespace {

namespace ai = commands::ai;

constexpr std::size_t MAX_NAMES = 10;
// Measured in bytes of the serialized JSON, and applied to the input and the output schema of a
// binding separately.
constexpr std::size_t SCHEMA_BUDGET = 24576;

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// Returns a reference into the binding, so the result lives only as long as the catalogue entry.
// The return after the switch covers a value outside the enumerators.
const std::string& field_of(const ai::McpCodeModeToolBinding& b, ai::McpCodeModeToolMatchKind kind) {
  switch (kind) {
    case ai::McpCodeModeToolMatchKind::RuntimeName: return b.runtime_name;
    case ai::McpCodeModeToolMatchKind::Binding: return b.binding;
    case ai::McpCodeModeToolMatchKind::RemoteName: return b.remote_name;
    case ai::McpCodeModeToolMatchKind::Member: return b.member;
  }
  return b.binding;
}

}  // namespace

// Every name ends in exactly one outcome: matched, ambiguous or missing, except that a repeat of
// an already matched tool adds nothing. For example, if "search" is no runtime name or binding but
// is the remote name of tools on two servers, it is reported as ambiguous by RemoteName, and
// Member is not consulted. The matches are copies, so callers may edit them without changing the
// catalogue.
CodeModeBindingResolution resolve_code_mode_bindings(const ai::McpCodeModeCatalog& catalog,
                                                     const std::vector<std::string>& names) {
  CodeModeBindingResolution out;
  std::set<std::string> loaded;  // runtime names already matched
  for (const auto& raw : names) {
    const std::string name(util::trim_unicode(raw));
    const std::string wanted = util::to_lower_unicode(name);
    bool decided = false;
    for (auto kind : {ai::McpCodeModeToolMatchKind::RuntimeName, ai::McpCodeModeToolMatchKind::Binding,
                      ai::McpCodeModeToolMatchKind::RemoteName, ai::McpCodeModeToolMatchKind::Member}) {
      std::vector<const ai::McpCodeModeToolBinding*> hits;
      for (const auto& b : catalog.tools) {
        if (util::to_lower_unicode(util::trim_unicode(field_of(b, kind))) == wanted) hits.push_back(&b);
      }
      if (hits.empty()) continue;
      decided = true;
      if (hits.size() == 1) {
        // Asking for one tool by its binding and again by its remote name yields one match,
        // because the set is keyed by runtime name rather than by the text requested.
        if (loaded.insert(hits[0]->runtime_name).second) out.matches.push_back(*hits[0]);
      } else {
        ai::McpCodeModeToolMatch ambiguous;
        ambiguous.matched_by = kind;
        ambiguous.requested_name = name;
        for (const auto* b : hits) ambiguous.matches.push_back({b->binding, b->executable, b->title});
        out.ambiguous.push_back(std::move(ambiguous));
      }
      // Stops even when the field was ambiguous: a weaker field must not quietly settle a clash
      // found in a stronger one.
      break;
    }
    if (!decided) out.missing.push_back(name);
  }
  return out;
}

ai::McpCodeModeGetToolsResult run_sandbox_get_tools_tool(const ai::McpCodeModeCatalog& catalog,
                                                         const ai::McpCodeModeGetToolsInput& input) {
  ai::McpCodeModeGetToolsResult result;
  std::vector<std::string> names;
  for (const auto& name : input.names) {
    auto trimmed = util::trim_unicode(name);
    // Blank names are dropped before the limit is tested, so they do not use up any of the allowed
    // places.
    if (trimmed.empty()) continue;
    if (names.size() == MAX_NAMES) break;
    names.emplace_back(trimmed);
  }
  if (names.size() == MAX_NAMES) {
    result.warnings.push_back(
        fmt::format("zarvo_node_sandbox_get_tools accepts at most {} tool names per call", MAX_NAMES));
  }
  auto resolution = resolve_code_mode_bindings(catalog, names);
  // Shrinks oversized schemas before the declarations are built from these same bindings; doing it
  // afterwards would let the full schemas into the output. An input schema is replaced by a short
  // text, because a binding always carries one, while an optional output schema is simply removed.
  for (auto& b : resolution.matches) {
    if (json::dump(b.input_schema).size() > SCHEMA_BUDGET) {
      b.input_schema = "schema too large; input type simplified";
      result.warnings.push_back(b.binding + " input schema was simplified because it exceeded the context budget");
    }
    if (b.output_schema && json::dump(*b.output_schema).size() > SCHEMA_BUDGET) {
      b.output_schema.reset();
      result.warnings.push_back(b.binding + " output schema was simplified because it exceeded the context budget");
    }
    // Records the binding, not the spelling the model used, so that the later exact comparison in
    // find_unloaded_tool_names can succeed.
    result.loaded_tools.push_back(b.binding);
  }
  result.execute_loaded_tools = result.loaded_tools;
  result.next_action =
      result.loaded_tools.empty()
          ? "No bindings were loaded. Resolve missing or ambiguous names before calling zarvo_node_sandbox_execute."
          : "Bindings are loaded for this conversation: " + join(result.loaded_tools, ", ") +
                ". Call zarvo_node_sandbox_execute next and pass this exact loaded_tools array. In a later turn, you "
                "may reuse the same loaded_tools array while the binding is still present in the current MCP "
                "catalog.";
  result.type_script = build_bindings_typescript_declarations(resolution.matches, input.include_output_types);
  result.ambiguous = std::move(resolution.ambiguous);
  result.missing = std::move(resolution.missing);
  return result;
}

// All or nothing: one unknown or ambiguous name rejects the whole request before any flag changes.
// Unknown names are reported first, so ambiguous ones surface only once those are gone. The
// catalogue is taken by value, so the change lasts only as long as the returned copy.
std::expected<ai::McpCodeModeCatalog, std::string> mark_loaded_code_mode_bindings(ai::McpCodeModeCatalog catalog,
                                                                                  const std::vector<std::string>& requested) {
  auto resolution = resolve_code_mode_bindings(catalog, requested);
  if (!resolution.missing.empty()) return std::unexpected("Unknown loaded tool names: " + join(resolution.missing, ", "));
  if (!resolution.ambiguous.empty()) {
    std::vector<std::string> names;
    for (const auto& a : resolution.ambiguous) names.push_back(a.requested_name);
    return std::unexpected("Ambiguous loaded tool names, use exact bindings: " + join(names, ", "));
  }
  std::set<std::string> runtime_names;
  for (const auto& b : resolution.matches) runtime_names.insert(b.runtime_name);
  // The flat tool list and each server's list hold separate copies of a binding, so both need the
  // flag; updating one alone would make them disagree.
  for (auto& b : catalog.tools) {
    if (runtime_names.contains(b.runtime_name)) b.executable = true;
  }
  for (auto& server : catalog.servers) {
    // Counted from zero rather than raised per loaded name, since a requested tool may already be
    // executable. With three tools, one trusted and a different one loaded, the count becomes 2;
    // loading the trusted one again leaves it at 1.
    server.executable_tool_count = 0;
    for (auto& b : server.tools) {
      if (runtime_names.contains(b.runtime_name)) b.executable = true;
      if (b.executable) ++server.executable_tool_count;
    }
  }
  return catalog;
}

std::set<std::string> catalog_binding_names(const ai::McpCodeModeCatalog& catalog) {
  std::set<std::string> names;
  for (const auto& b : catalog.tools) {
    auto trimmed = util::trim_unicode(b.binding);
    if (!trimmed.empty()) names.emplace(trimmed);
  }
  return names;
}

// Relies on the executions being ordered oldest first, because the scan ends at the current one.
// If the current id is not in the list, every record is considered. The result keeps the order of
// the request, repeats included.
std::vector<std::string> find_unloaded_tool_names(const std::vector<runtime::store::ToolExecutionRecord>& executions,
                                                  const std::string& current_execution_id,
                                                  const std::vector<std::string>& requested,
                                                  const std::set<std::string>& catalog_names) {
  if (requested.empty()) return {};
  std::set<std::string> loaded;
  for (const auto& execution : executions) {
    if (execution.id == current_execution_id) break;  // later calls do not count
    if (execution.status != "completed" || !execution.outcome || !execution.outcome->is_object()) continue;
    if (commands::agent::core::canonical_tool_name(execution.tool_name) != "get_tools") continue;
    // The outcome may use any of these spellings. The first key whose array holds a non-blank
    // string decides; an absent, empty or unusable array lets the next key be tried.
    for (const char* key : {"loadedTools", "loaded_tools", "executeLoadedTools", "execute_loaded_tools"}) {
      auto it = execution.outcome->find(key);
      if (it == execution.outcome->end() || !it->is_array()) continue;
      std::vector<std::string> names;
      for (const auto& element : *it) {
        if (!element.is_string()) continue;
        auto trimmed = util::trim_unicode(element.get_ref<const std::string&>());
        if (!trimmed.empty()) names.emplace_back(trimmed);
      }
      if (names.empty()) continue;
      for (auto& name : names) {
        // A tool loaded earlier but since gone from the catalogue does not count, so it is
        // reported as unloaded.
        if (catalog_names.contains(name)) loaded.insert(std::move(name));
      }
      break;
    }
  }
  std::vector<std::string> unloaded;
  for (const auto& name : requested) {
    std::string trimmed(util::trim_unicode(name));
    // An exact comparison, unlike the resolver: if "Files.read" was loaded, "files.read" is
    // reported as unloaded.
    if (!trimmed.empty() && !loaded.contains(trimmed)) unloaded.push_back(std::move(trimmed));
  }
  return unloaded;
}

// Goes from the execution to its run and from the run to its conversation, so tools loaded in an
// earlier run of the same conversation count. A failure at any step is returned as an error, not
// as an empty list, which would read as "everything is loaded".
std::expected<std::vector<std::string>, std::string> load_unloaded_tool_names(
    const std::string& current_execution_id, const std::vector<std::string>& requested,
    const std::set<std::string>& catalog_names) {
  auto db = runtime::store::open_runtime_database();
  if (!db) return std::unexpected("Failed to open runtime database: " + db.error().text());
  auto current = runtime::store::get_tool_execution(*db, current_execution_id);
  if (!current) return std::unexpected("Failed to read current sandbox tool execution: " + current.error().text());
  auto run = runtime::store::get_run(*db, current->run_id);
  if (!run) return std::unexpected("Failed to read current sandbox run: " + run.error().text());
  auto executions = runtime::store::list_tool_executions_for_conversation(*db, run->conversation_id);
  if (!executions) return std::unexpected("Failed to read prior tool executions: " + executions.error().text());
  return find_unloaded_tool_names(*executions, current_execution_id, requested, catalog_names);
}

}  // namespace zarvo::sandbox
