#pragma once
// Turning the command of a stdio MCP server ("node", "npx", "python", an
// absolute path) into the path of an executable: the sidecar Node.js for
// "node" when the caller has the application, then known locations of the
// common version managers, then our own walk of PATH. Executable means a
// regular file the process may execute; nothing is run to find out.
// Successful answers are kept for the life of the process.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app_handle.h"

namespace zarvo::mcp {

enum class McpClientErrorKind {
  Transport, Configuration, Connection, Timeout, Authentication, Protocol,
  Tool, Server, Validation, Internal, RateLimit, Resource,
};

struct McpClientError {
  McpClientErrorKind kind = McpClientErrorKind::Internal;
  std::string message;
  std::string setting;  // the offending setting of a Configuration error
  // "Configuration error: <message>" and so on.
  std::string display() const;
};

std::expected<std::string, McpClientError> resolve_runtime_with_app_context(std::string_view command,
                                                                           const framework::AppHandle* app);
std::expected<std::string, McpClientError> resolve_runtime_path(std::string_view command);
std::expected<std::string, McpClientError> search_known_locations(std::string_view command);
std::expected<std::string, McpClientError> find_in_path(std::string_view command);
bool is_executable(std::string_view path);
std::vector<std::string> candidate_paths(std::string_view command);
std::uint32_t candidate_priority(std::string_view path);
// `candidate_paths` in probe order (highest priority first, stable).
std::vector<std::string> sorted_candidate_paths(std::string_view command);
void cache_resolved_runtime(std::string_view command, std::string_view path);

}  // namespace zarvo::mcp
