#pragma once
// Two process-wide registries that extend a run's own tool definitions, per
// conversation: the MCP tools tool search loaded (with their servers), and the
// tools the user trusted while the conversation ran. Kept in memory only;
// they live until cleared or until the process ends.
#include <optional>
#include <string>
#include <string_view>

namespace zarvo::commands::agent::core {

// The tool belongs to the server in this conversation (replacing an earlier
// server of that name); `trusted` is only reported in the diagnostic line.
void register_dynamic_tool_server(const std::string& conversation_id, const std::string& tool_name,
                                  const std::string& server_id, bool trusted);
std::optional<std::string> get_dynamic_tool_server(std::string_view conversation_id, std::string_view tool_name);

// Adds or removes the pair (server id, tool name without a server prefix).
void update_runtime_tool_trust(const std::string& conversation_id, const std::string& server_id,
                               std::string_view tool_name, bool trusted);
bool is_runtime_tool_trusted(std::string_view conversation_id, std::string_view server_id, std::string_view tool_name);
void clear_runtime_trust_for_conversation(std::string_view conversation_id);

// The bodies of the page's commands.
void clear_dynamic_tools_for_conversation(std::string_view conversation_id);
void clear_dynamic_tools();

}  // namespace zarvo::commands::agent::core
