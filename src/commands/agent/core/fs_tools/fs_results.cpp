/*
 * Builds the results the file tools return and reads single values out of their JSON arguments.
 * The readers give an empty optional when the arguments are no object, the key is missing or the
 * value has another type, so callers set defaults with value_or and use has_arg where a wrong type
 * must be told from an absent one.
 */
#include "commands/agent/core/fs_tools/fs_results.h"

#include "framework/app_handle.h"

namespace zarvo::commands::agent::core::fs_tools {

NativeToolResult refusal(const NativeToolInvocation& call, std::string error, std::optional<std::string> hint) {
  json::Json output{{"error", std::move(error)}};
  // Presence of the optional decides, not its text: an empty string still produces a hint field.
  if (hint) output["hint"] = std::move(*hint);
  return {call.call_id, call.tool_name, std::move(output), true};
}

NativeToolResult tool_error(const NativeToolInvocation& call, const std::string& message) {
  return tool_error_result(call.call_id, call.tool_name, message);
}

NativeToolResult success(const NativeToolInvocation& call, json::Json output) {
  return {call.call_id, call.tool_name, std::move(output), false};
}

json::Json text_content(std::string text) {
  return json::Json::array({{{"type", "text"}, {"text", std::move(text)}}});
}

std::optional<std::string> string_arg(const json::Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> bool_arg(const json::Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<std::uint64_t> count_arg(const json::Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A whole number may be stored as signed or unsigned depending on how the JSON value was made,
  // so 5 is accepted in both forms. -1 and 2.0 give nullopt, and the caller's default applies.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

bool has_arg(const json::Json& args, const char* key) { return args.is_object() && args.contains(key); }

NativeToolInvocation with_arguments(const NativeToolInvocation& call, json::Json arguments) {
  // The fields are set by position, so this order must follow the declaration of
  // NativeToolInvocation.
  return NativeToolInvocation{call.executor,      call.tool_name, std::move(arguments),   call.call_id,
                              call.context,       call.token,     call.native_call_id,    call.assistant_id};
}

std::expected<std::filesystem::path, std::string> call_app_data(const NativeToolInvocation& call) {
  if (!call.executor.app) return std::unexpected(std::string("no application"));
  return call.executor.app->app_data_dir();
}

}  // namespace zarvo::commands::agent::core::fs_tools
