#pragma once
// One call of a built-in tool: the canonical name picks the handler, the
// dispatch adapts arguments and context to it and shapes the one result.
// The tool families live in their own areas and install their handlers at
// start-up; the dispatch itself answers the delegation names, tool search and
// unknown names.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/agent/core/app_adapters/tool_call_records.h"

namespace zarvo::commands::agent::core {

struct NativeToolInvocation {
  const AppToolExecutor& executor;
  std::string tool_name;  // as received, server prefix removed: handlers echo it
  json::Json arguments;   // argument aliases already normalised
  std::string call_id;
  const ToolCallContext& context;
  // The call's token, fired when the call or its run is cancelled; null for a
  // call without a native call id.
  const framework::CancellationToken* token = nullptr;
  std::optional<std::string> native_call_id{};
  // Filled for the memory and document tools: the context's assistant, or
  // the assistant of its conversation.
  std::optional<std::string> assistant_id = std::nullopt;
};

using NativeToolHandler = std::function<NativeToolResult(NativeToolInvocation&)>;

// Installs the handler of one canonical built-in name (replacing an earlier one).
void set_native_tool_handler(std::string_view canonical_name, NativeToolHandler handler);

NativeToolResult execute_native_tool(NativeToolInvocation invocation);

// The assistant a memory or document call acts for: the context's, else the
// one its conversation belongs to; "assistant_id or conversation_id required"
// without either.
std::expected<std::string, std::string> resolve_call_assistant(const ToolCallContext& context);

// The conversation's assistant; a missing row or a NULL value is a failure.
std::expected<std::string, std::string> lookup_conversation_assistant_id(const std::string& conversation_id);

}  // namespace zarvo::commands::agent::core
