/*
 * Turns the outcome of a tool-loading call into one context item on the run's thread. The entry
 * point first rules out calls that don't qualify, then helpers pull the tool names and an optional
 * TypeScript contract out of the outcome JSON. The names shape the title, content and semantic
 * key, and the finished item is inserted on the caller's connection.
 */
#include "runtime/store/code_mode_bindings.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "runtime/store/runtime_transaction.h"
#include "runtime/store/thread_context_items.h"
#include "util/sha256.h"
#include "util/text.h"

namespace zarvo::runtime::store {

namespace {

// Counted in UTF-8 characters, not bytes, and including the three dots of a shortened title.
constexpr std::size_t kTitleLimit = 160;

// A prefix needs its separator: "docs.get_tools" and "docs__get_tools" match, "forget_tools" does
// not.
bool is_get_tools(std::string_view name) {
  name = util::trim_unicode(name);
  if (name == "get_tools") return true;
  return name.ends_with(".get_tools") || name.ends_with("__get_tools");
}

// The first of the known keys whose value is a list with at least one text.
std::vector<std::string> loaded_tool_names(const json::Json& outcome) {
  std::vector<std::string> names;
  if (!outcome.is_object()) return names;
  for (const char* key : {"loadedTools", "loaded_tools", "executeLoadedTools", "execute_loaded_tools"}) {
    auto found = outcome.find(key);
    if (found == outcome.end() || !found->is_array()) continue;
    for (const auto& element : *found) {
      if (element.is_string()) names.push_back(element.get<std::string>());
    }
    if (!names.empty()) return names;
  }
  return names;
}

std::optional<std::string> type_script_of(const json::Json& outcome) {
  for (const char* key : {"typeScript", "type_script"}) {
    auto found = outcome.find(key);
    if (found != outcome.end() && found->is_string()) return found->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

DbResult<bool> build_loaded_code_mode_bindings(Connection& connection, const RunRecord& run,
                                               const ToolExecutionRecord& execution, const json::Json& outcome,
                                               const std::optional<std::string>& source_output_item_id,
                                               std::string_view now) {
  // False means there was nothing to record, not an error. The thread check also guards the
  // dereference of thread_id below.
  if (execution.status == "failed" || !is_get_tools(execution.tool_name) || !run.thread_id) return false;
  auto names = loaded_tool_names(outcome);
  if (names.empty()) return false;
  // Only the key uses the sorted copy, so loading "b, a" and "a, b" gives the same key, while
  // title and content keep the outcome's order.
  auto sorted = names;
  std::sort(sorted.begin(), sorted.end());
  auto listed = fmt::format("{}", fmt::join(names, ", "));
  std::string title = "Loaded MCP bindings: " + listed;
  if (util::utf8_char_count(title) > kTitleLimit) {
    // 157 characters plus the dots make exactly 160.
    title = std::string(util::utf8_char_slice(title, 0, kTitleLimit - 3)) + "...";
  }
  std::string content = "Loaded MCP bindings:\n";
  for (const auto& name : names) content += "- " + name + "\n";
  if (auto contract = type_script_of(outcome)) content += "\nTypeScript binding contract:\n" + *contract + "\n";
  NewThreadContextItem item;
  item.id = new_runtime_id("ctx");
  item.thread_id = *run.thread_id;
  item.semantic_key = fmt::format("mcp_binding_contract:{}", fmt::join(sorted, "|"));
  item.kind = "mcp_binding_contract";
  item.title = std::move(title);
  // The hash must be taken before the next line moves the content away.
  item.content_hash = util::sha256_hex(content);
  item.content = std::move(content);
  item.source_run_id = run.id;
  item.source_output_item_id = source_output_item_id;
  item.source_tool_execution_id = execution.id;
  item.status = "active";
  item.created_at = item.updated_at = std::string(now);
  auto inserted = insert_thread_context_item(connection, item);
  if (!inserted) return std::unexpected(inserted.error());
  return true;
}

}  // namespace zarvo::runtime::store
