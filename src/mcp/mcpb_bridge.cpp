/*
 * Runs one operation of the bundle script in a Node.js child process. The call finds the script
 * and a node program, writes a JSON request with "command" and "params" to the child's input, and
 * turns its whole output into either data or an error text. Failures to start, to finish in time
 * and to answer properly come back as differently worded strings.
 */
#include "mcp/mcpb_bridge.h"

#include <fmt/format.h>

#include "json/record.h"
#include "mcp/bundled_node.h"
#include "util/child_process.h"
#include "util/utf8.h"

namespace zarvo::mcp {

namespace {

struct BridgeResponse {
  bool success = false;
  std::optional<json::Json> data;
  std::optional<std::string> error;
  std::optional<std::string> stack;
};

}  // namespace
}  // namespace zarvo::mcp

// Stands outside zarvo::mcp because a specialization must be declared in a namespace that encloses
// its template, and ahead of read_bridge_response, which needs it for json::read.
template <>
struct zarvo::json::Record<zarvo::mcp::BridgeResponse> {
  using T = zarvo::mcp::BridgeResponse;
  static constexpr auto layout = record<T>("BridgeResponse", field("success", &T::success), field("data", &T::data),
                                           field("error", &T::error), field("stack", &T::stack));
};

namespace zarvo::mcp {

std::expected<std::filesystem::path, std::string> find_bridge_script() {
  auto dir = executable_dir();
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  // The second place fits a macOS application bundle, where "Resources" lies beside the
  // executable's folder. A candidate that cannot be examined counts as absent.
  for (auto candidate : {*dir / "scripts" / "mcpb-bridge.js", *dir / ".." / "Resources" / "scripts" / "mcpb-bridge.js"}) {
    if (std::filesystem::exists(candidate, ec)) return candidate;
  }
  return std::unexpected(std::string("Bridge script not found in any expected location. Bundle may be corrupted."));
}

// Checks the encoding first, since the parse error quotes the output in full. Success without data
// yields JSON null, so callers that need a value must test for it.
std::expected<json::Json, std::string> read_bridge_response(std::string_view output) {
  if (!util::is_valid_utf8(output)) return std::unexpected(std::string("Invalid UTF-8 in response: invalid utf-8 sequence"));
  auto parsed = json::parse_strict(output);
  auto response = parsed ? json::read<BridgeResponse>(*parsed) : std::expected<BridgeResponse, std::string>(
                                                                     std::unexpected(parsed.error()));
  if (!response) {
    return std::unexpected(fmt::format("Failed to parse bridge response: {}. Response: {}", response.error(), output));
  }
  if (response->success) return response->data.value_or(json::Json());
  return std::unexpected(response->error.value_or("Unknown error"));
}

std::expected<json::Json, std::string> call_mcpb_bridge(const framework::AppHandle* app, std::string_view command,
                                                        json::Json params, std::chrono::milliseconds limit) {
  auto script = find_bridge_script();
  if (!script) return std::unexpected(fmt::format("Failed to locate bridge script: {}", script.error()));
  auto node = bundled_node_path_string(app);
  util::ChildOptions options;
  options.argv = {node ? *node : std::string("node"), script->string()};
  json::JsonWriter w;
  w.begin_object().key("command").value(command).key("params").value(params).end_object();
  options.input = std::move(w).str();
  options.timeout = limit;
  auto run = util::run_child(options);
  if (!run) return std::unexpected(fmt::format("Failed to spawn Node.js process: {}. Ensure Node.js is installed.", run.error()));
  // Tested before the output is read, so a partial answer is not parsed. The seconds are
  // truncated: a limit of 1500 ms is reported as 1.
  if (run->timed_out) {
    return std::unexpected(fmt::format("Failed to wait for Node.js process: no answer within {} seconds",
                                       std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  }
  // Refused input matters only without output, because a script may answer before it has read the
  // entire request.
  if (run->input_refused && run->out.empty()) {
    return std::unexpected(std::string("Failed to write to stdin: the script ended before reading the request"));
  }
  return read_bridge_response(run->out);
}

}  // namespace zarvo::mcp
