#include "commands/agent/core/app_adapters/native_dispatch.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "commands/agent/core/app_adapters/tool_names.h"
#include "commands/agent/core/app_adapters/tool_search.h"
#include "commands/conversations/conversation_queries.h"
#include "database/app_database.h"

namespace zarvo::commands::agent::core {

namespace {

constexpr std::array<std::string_view, 20> kBuiltinNames{
    "zarvo_fs_read",        "zarvo_fs_search",      "zarvo_fs_write",       "zarvo_python_execute",
    "zarvo_image_generate", "zarvo_artifact_create", "zarvo_memory_manage",  "zarvo_memory_recall",
    "zarvo_history_search", "zarvo_history_read",   "zarvo_documents_read", "zarvo_tool_search",
    "search_tools",         "get_tools",            "execute",              "zarvo_bash",
    "spawn_agent",          "manage_agent",         "agent_message",        "respond_to_agent"};

struct HandlerTable {
  std::shared_mutex mutex;
  std::map<std::string, NativeToolHandler, std::less<>> handlers;
};

HandlerTable& handler_table() {
  static auto* table = new HandlerTable;
  return *table;
}

constexpr std::string_view kDelegationUnavailable =
    "Legacy non-ACP delegation execution is not available in the old executor path. Use the runtime-owned "
    "interaction path (v2) instead.";

// The first key present decides: a value of another type gives the default,
// later keys are not tried.
std::string first_text(const json::Json& arguments, std::initializer_list<const char*> keys, std::string fallback) {
  if (!arguments.is_object()) return fallback;
  for (const char* key : keys) {
    auto it = arguments.find(key);
    if (it == arguments.end()) continue;
    return it->is_string() ? it->get<std::string>() : fallback;
  }
  return fallback;
}

json::Json delegation_answer(std::string_view name, const json::Json& arguments, const ToolCallContext& context) {
  const std::string l(kDelegationUnavailable);
  if (name == "spawn_agent") {
    return {{"success", false}, {"assistant", first_text(arguments, {"assistant", "assistant_id"}, "")},
            {"message", l}, {"error", l}};
  }
  if (name == "manage_agent") {
    return {{"success", false}, {"action", first_text(arguments, {"action"}, "list")}, {"message", l}, {"error", l}};
  }
  if (name == "agent_message") {
    // A present key whose value is not text falls through to the conversation.
    const auto named = first_text(arguments, {"agentId", "agent_id"}, std::string(1, '\0'));
    std::string agent = context.agent_id ? *context.agent_id
                        : named != std::string(1, '\0') && (arguments.contains("agentId") || arguments.contains("agent_id"))
                            ? named
                            : context.conversation_id.value_or("");
    return {{"delivered", false},
            {"message_type", first_text(arguments, {"type", "message_type", "messageType"}, "progress")},
            {"content", first_text(arguments, {"message", "content"}, "")},
            {"agent_id", agent},
            {"message", l},
            {"error", l}};
  }
  return {{"delivered", false}, {"agent_id", first_text(arguments, {"agentId", "agent_id"}, "")}, {"message", l},
          {"error", l}};
}

bool acts_for_assistant(std::string_view canonical) {
  return canonical == "zarvo_memory_manage" || canonical == "zarvo_memory_recall" || canonical == "zarvo_documents_read";
}

}  // namespace

NativeToolResult tool_error_result(std::string call_id, std::string tool_name, const std::string& message) {
  json::Json output{{"content", json::Json::array({{{"type", "text"}, {"text", "Error: " + message}}})},
                    {"error", message},
                    {"structuredContent", {{"ok", false}, {"action", tool_name}, {"error", message}, {"code", "TOOL_ERROR"}}}};
  return {std::move(call_id), std::move(tool_name), std::move(output), true};
}

void set_native_tool_handler(std::string_view canonical_name, NativeToolHandler handler) {
  auto& table = handler_table();
  std::unique_lock lock(table.mutex);
  table.handlers.insert_or_assign(std::string(canonical_name), std::move(handler));
}

std::expected<std::string, std::string> lookup_conversation_assistant_id(const std::string& conversation_id) {
  auto db = database::open_app_db_connection();
  if (!db) return std::unexpected(db.error().text());
  auto found = conversations::lookup_conversation_assistant_uuid(*db, conversation_id);
  if (!found) return std::unexpected(found.error());
  return std::move(*found);
}

std::expected<std::string, std::string> resolve_call_assistant(const ToolCallContext& context) {
  if (context.assistant_id) return *context.assistant_id;
  if (context.conversation_id) return lookup_conversation_assistant_id(*context.conversation_id);
  return std::unexpected(std::string("assistant_id or conversation_id required"));
}

NativeToolResult execute_native_tool(NativeToolInvocation invocation) {
  const auto canonical = canonical_tool_name(invocation.tool_name);
  const auto known = std::find(kBuiltinNames.begin(), kBuiltinNames.end(), canonical);
  if (known == kBuiltinNames.end()) {
    return {invocation.call_id, invocation.tool_name,
            json::Json{{"error", fmt::format("Unknown zarvo tool: {}", invocation.tool_name)}}, true};
  }
  if (canonical == "spawn_agent" || canonical == "manage_agent" || canonical == "agent_message" ||
      canonical == "respond_to_agent") {
    return {invocation.call_id, invocation.tool_name,
            delegation_answer(canonical, invocation.arguments, invocation.context), true};
  }
  if (canonical == "zarvo_tool_search") return run_tool_search(invocation);
  if (acts_for_assistant(canonical)) {
    auto assistant = resolve_call_assistant(invocation.context);
    if (!assistant) return tool_error_result(invocation.call_id, invocation.tool_name, assistant.error());
    invocation.assistant_id = std::move(*assistant);
  }
  NativeToolHandler handler;
  {
    auto& table = handler_table();
    std::shared_lock lock(table.mutex);
    if (auto it = table.handlers.find(canonical); it != table.handlers.end()) handler = it->second;
  }
  if (!handler) {
    return tool_error_result(invocation.call_id, invocation.tool_name,
                             fmt::format("Tool {} is not available.", invocation.tool_name));
  }
  return handler(invocation);
}

}  // namespace zarvo::commands::agent::core
