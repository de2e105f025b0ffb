#pragma once
// The record of one call that sandboxed code made through a loaded binding,
// and of the interactive UI resource its result points to. The host builds a
// summary from each answer it sends; skill scripts that ran inside the sandbox
// report theirs on "__ZARVO_SKILL_CALL__" lines.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "json/record.h"

namespace zarvo::sandbox {

struct McpBridgeResponse;

struct SandboxMcpUiSummary {
  std::string resource_uri;
  std::string server_id;
  std::string title;
  std::string mode_label;
  std::string server_label;
  std::optional<json::Json> tool_input;
  json::Json tool_result;
};

struct SandboxMcpCallSummary {
  std::string binding;
  bool ok = false;
  std::string server_id;
  std::string tool_name;
  std::optional<json::Json> tool_input;
  std::optional<json::Json> result;
  std::optional<std::string> error;
  std::optional<SandboxMcpUiSummary> ui;
};

// The summary of an answer, or none when the call matched no loaded binding.
std::optional<SandboxMcpCallSummary> summarize_mcp_bridge_call(const McpBridgeResponse& response);

// Readers of the JSON text forms (a skill-call line's payload, an audit
// record's `mcpCalls` element).
std::expected<SandboxMcpCallSummary, std::string> read_mcp_call_summary(std::string_view text);
std::expected<SandboxMcpUiSummary, std::string> read_mcp_ui_summary(std::string_view text);

}  // namespace zarvo::sandbox

namespace zarvo::json {

template <>
struct Record<sandbox::SandboxMcpUiSummary> {
  using T = sandbox::SandboxMcpUiSummary;
  static constexpr auto layout =
      record<T>("SandboxMcpUiSummary", field("resourceUri", &T::resource_uri), field("serverId", &T::server_id),
                field("title", &T::title), field("modeLabel", &T::mode_label),
                field("serverLabel", &T::server_label), field("toolInput", &T::tool_input).omit_none(),
                field("toolResult", &T::tool_result));
};

template <>
struct Record<sandbox::SandboxMcpCallSummary> {
  using T = sandbox::SandboxMcpCallSummary;
  static constexpr auto layout = record<T>(
      "SandboxMcpCallSummary", field("binding", &T::binding), field("ok", &T::ok), field("serverId", &T::server_id),
      field("toolName", &T::tool_name), field("toolInput", &T::tool_input).omit_none(),
      field("result", &T::result).omit_none(), field("error", &T::error).omit_none(),
      field("ui", &T::ui).omit_none());
};

}  // namespace zarvo::json
