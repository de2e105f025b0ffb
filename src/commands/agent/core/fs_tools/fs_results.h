#pragma once
// Shapes shared by the file tools' answers, and the readers of their
// argument objects (a value of another JSON type counts as absent).
#include <cstdint>
#include <filesystem>
#include <expected>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include "commands/agent/core/app_adapters/native_dispatch.h"
#include "commands/linked_folders/fs_tools.h"

namespace zarvo::commands::agent::core::fs_tools {

// {"error"} or {"error", "hint"} with the error flag: arguments wrong for the tool.
NativeToolResult refusal(const NativeToolInvocation& call, std::string error,
                         std::optional<std::string> hint = std::nullopt);
NativeToolResult tool_error(const NativeToolInvocation& call, const std::string& message);
NativeToolResult success(const NativeToolInvocation& call, json::Json output);
// {"type": "text", "text"} in a one-element array.
json::Json text_content(std::string text);

std::optional<std::string> string_arg(const json::Json& args, const char* key);
std::optional<bool> bool_arg(const json::Json& args, const char* key);
// A non-negative whole number within 64 bits.
std::optional<std::uint64_t> count_arg(const json::Json& args, const char* key);
bool has_arg(const json::Json& args, const char* key);

// The call with other arguments (a docs/ path rewritten).
NativeToolInvocation with_arguments(const NativeToolInvocation& call, json::Json arguments);

// The application data folder of the call's application.
std::expected<std::filesystem::path, std::string> call_app_data(const NativeToolInvocation& call);

using linked_folders::join_lines;

}  // namespace zarvo::commands::agent::core::fs_tools
