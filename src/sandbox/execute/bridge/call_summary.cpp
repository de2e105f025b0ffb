/*
 * Builds the record of a bridge call from the host's answer, and reads such records back from JSON
 * text. `summarize_mcp_bridge_call` copies the answer's fields and, when there is a result,
 * searches it for a UI resource address; without one the record has no UI part. The search tries
 * several places in a fixed order, and the first non-blank string wins. The two readers parse
 * strictly and then map the value through the `Record` layouts in the header.
 */
#include "sandbox/execute/bridge/call_summary.h"

#include <array>

#include "sandbox/execute/bridge/bridge_protocol.h"
#include "util/text.h"

namespace zarvo::sandbox {

namespace {

// Null in gives null out, so lookups can be nested without checks between the steps. The result
// points into the given value and must not outlive it.
const json::Json* member(const json::Json* v, std::string_view key) {
  if (!v || !v->is_object()) return nullptr;
  auto it = v->find(key);
  return it == v->end() ? nullptr : &*it;
}

// A string that is not blank once trimmed (Unicode white space), trimmed.
std::optional<std::string> usable_text(const json::Json* v) {
  // A wrong type counts as absent rather than as an error, which lets callers move on to their
  // next candidate.
  if (!v || !v->is_string()) return std::nullopt;
  auto trimmed = util::trim_unicode(v->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// An absolute URL whose scheme is "ui" in any letter case. A "ui:" URL is not
// special, so after a well-formed scheme its rest is an opaque path or an
// authority; only the scheme decides here.
bool is_ui_scheme_url(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !ascii_alpha(text[0])) return false;
  for (char c : text.substr(0, colon)) {
    if (!ascii_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return colon == 2 && (text[0] == 'u' || text[0] == 'U') && (text[1] == 'i' || text[1] == 'I');
}

std::optional<std::string> resource_uri(const json::Json& value, bool mcp_tool) {
  const json::Json* ui = member(&value, "ui");
  const json::Json* meta = member(&value, "_meta");
  // Earlier entries win. These four places name a UI resource explicitly, so their text is taken
  // with whatever scheme it has.
  for (const json::Json* source : {member(ui, "resourceUri"), member(member(meta, "ui"), "resourceUri"),
                                   member(meta, "openai/outputTemplate"), member(&value, "resourceUri")}) {
    if (auto text = usable_text(source)) return text;
  }
  // Structured content is the tool's own data, where a `resourceUri` may mean something else. It
  // is read only for tools that are not skills, and must have the "ui" scheme.
  if (!mcp_tool) return std::nullopt;
  auto structured = usable_text(member(member(&value, "structuredContent"), "resourceUri"));
  if (!structured) structured = usable_text(member(member(&value, "structured_content"), "resourceUri"));
  if (!structured || !is_ui_scheme_url(*structured)) return std::nullopt;
  return structured;
}

std::optional<std::string> first_usable(std::initializer_list<const json::Json*> sources) {
  for (const json::Json* source : sources) {
    if (auto text = usable_text(source)) return text;
  }
  return std::nullopt;
}

std::optional<SandboxMcpUiSummary> answer_ui_summary(const McpBridgeResponse& response) {
  // The caller must have checked that the answer has a result.
  const json::Json& result = *response.result;
  auto uri = resource_uri(result, response.is_mcp_tool);
  if (!uri) return std::nullopt;
  const json::Json* ui = member(&result, "ui");
  const json::Json* meta_ui = member(member(&result, "_meta"), "ui");
  SandboxMcpUiSummary summary;
  summary.resource_uri = std::move(*uri);
  summary.server_id = first_usable({member(ui, "serverId")}).value_or(response.server_id.value_or(""));
  summary.title = first_usable({member(ui, "title"), member(meta_ui, "title"),
                                member(member(&result, "structuredContent"), "title")})
                      .value_or("Embedded UI");
  summary.mode_label = first_usable({member(ui, "modeLabel"), member(meta_ui, "modeLabel")}).value_or("preview");
  // Needs `server_id` to be set above, as that is the last fallback for the label.
  summary.server_label =
      first_usable({member(ui, "serverLabel"), member(meta_ui, "serverLabel")}).value_or(summary.server_id);
  summary.tool_input = response.tool_input;
  summary.tool_result = result;
  return summary;
}

}  // namespace

std::optional<SandboxMcpCallSummary> summarize_mcp_bridge_call(const McpBridgeResponse& response) {
  // The response builders set these three together from the binding, so an answer built without
  // one, such as that to a cut line, stops here.
  if (!response.binding || !response.server_id || !response.tool_name) return std::nullopt;
  SandboxMcpCallSummary summary;
  summary.binding = *response.binding;
  summary.ok = response.ok;
  summary.server_id = *response.server_id;
  summary.tool_name = *response.tool_name;
  summary.tool_input = response.tool_input;
  summary.result = response.result;
  summary.error = response.error_message;
  if (response.result) summary.ui = answer_ui_summary(response);
  return summary;
}

std::expected<SandboxMcpCallSummary, std::string> read_mcp_call_summary(std::string_view text) {
  // Bad JSON and a value that does not fit the layout both come back as error text.
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  return json::read<SandboxMcpCallSummary>(*parsed);
}

std::expected<SandboxMcpUiSummary, std::string> read_mcp_ui_summary(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  return json::read<SandboxMcpUiSummary>(*parsed);
}

}  // namespace zarvo::sandbox
