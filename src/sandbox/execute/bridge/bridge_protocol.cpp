/*
 * Turns lines that the child process wrote into typed events, and answers into lines for its
 * input. `classify_bridge_line` picks a reader by the marker at the start of the line and hands
 * the line back as plain output whenever the payload does not read, so malformed JSON is not
 * reported as an error. A call line cut at the size limit no longer holds complete JSON, so
 * `answer_cut_bridge_call` scans it by hand for the id alone. The two response builders fill the
 * struct that `bridge_response_line` writes out. No state is kept between calls.
 */
#include "sandbox/execute/bridge/bridge_protocol.h"

#include <fmt/format.h>

#include "json/writer.h"

namespace zarvo::sandbox {

McpBridgeResponse bridge_error_response(std::string id, const commands::ai::McpCodeModeToolBinding* binding,
                                        std::string message) {
  McpBridgeResponse r;
  r.id = std::move(id);
  // Without a binding the three names stay unset: the JSON leaves them out and
  // `summarize_mcp_bridge_call` returns no summary.
  if (binding) {
    r.binding = binding->binding;
    r.server_id = binding->server_id;
    r.tool_name = binding->remote_name;
  }
  r.ok = false;
  r.error_message = std::move(message);
  return r;
}

McpBridgeResponse bridge_success_response(std::string id, const commands::ai::McpCodeModeToolBinding& binding,
                                          json::Json result, json::Json tool_input) {
  McpBridgeResponse r;
  r.id = std::move(id);
  r.binding = binding.binding;
  r.server_id = binding.server_id;
  r.tool_name = binding.remote_name;
  r.ok = true;
  r.result = std::move(result);
  r.tool_input = std::move(tool_input);
  // Steers `resource_uri`, which looks into structured content only for bindings that are not
  // skills.
  r.is_mcp_tool = !binding.skill.has_value();
  return r;
}

std::string bridge_response_json(const McpBridgeResponse& response) {
  json::JsonWriter w(128);
  w.begin_object();
  w.key("id").value(response.id);
  if (response.binding) w.key("binding").value(*response.binding);
  w.key("ok").value(response.ok);
  if (response.result) w.key("result").value(*response.result);
  if (response.tool_input) w.key("toolInput").value(*response.tool_input);
  if (response.server_id) w.key("serverId").value(*response.server_id);
  if (response.tool_name) w.key("toolName").value(*response.tool_name);
  if (response.error_message) {
    w.key("error").begin_object();
    w.key("message").value(*response.error_message);
    w.end_object();
  }
  w.end_object();
  return std::move(w).str();
}

std::string bridge_response_line(const McpBridgeResponse& response) {
  std::string line(kMcpResponseMarker);
  line += bridge_response_json(response);
  // The reader on the other side works by line. JSON escapes line feeds inside strings, so this
  // one ends the answer.
  line += '\n';
  return line;
}

namespace {

// The JSON after a marker: the rest of the line without its trailing line
// feeds and carriage returns (other white space is the parser's to accept).
std::string_view payload_after(std::string_view line, std::string_view marker) {
  // The caller must have matched the marker already; `substr` throws when the line is shorter than
  // the marker.
  auto rest = line.substr(marker.size());
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
  return rest;
}

// Accepts two shapes, `{"id":"1","runtimeName":"f","args":{}}` and `["1","f",{}]`. In both, the
// arguments may be missing and then stay JSON null.
std::optional<McpBridgeCall> read_call(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::nullopt;
  const json::Json& v = *parsed;
  McpBridgeCall call;
  if (v.is_object()) {
    for (std::string_view key : {"id", "runtimeName", "args"}) {
      // A repeated id, name or args would leave it open which value counts, so the whole call is
      // refused. Other repeated keys at this level do not matter.
      if (v.contains(json::duplicate_marker(key))) return std::nullopt;
    }
    auto id = v.find("id");
    auto name = v.find("runtimeName");
    if (id == v.end() || name == v.end() || !id->is_string() || !name->is_string()) return std::nullopt;
    call.id = id->get<std::string>();
    call.runtime_name = name->get<std::string>();
    if (auto args = v.find("args"); args != v.end()) call.args = *args;
  } else if (v.is_array()) {
    if (v.size() < 2 || v.size() > 3 || !v[0].is_string() || !v[1].is_string()) return std::nullopt;
    call.id = v[0].get<std::string>();
    call.runtime_name = v[1].get<std::string>();
    if (v.size() == 3) call.args = v[2];
  } else {
    return std::nullopt;
  }
  // Arguments are the code's own values: markers of repeated keys deeper in
  // them are not the host's business, but must not reach a tool.
  json::strip_duplicate_markers(call.args);
  return call;
}

}  // namespace

std::optional<McpBridgeResponse> answer_cut_bridge_call(std::string_view line) {
  if (!line.starts_with(kMcpCallMarker)) return std::nullopt;
  std::string_view rest = line.substr(kMcpCallMarker.size());
  auto skip_space = [&] {
    while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t' || rest[0] == '\r' || rest[0] == '\n')) rest.remove_prefix(1);
  };
  auto take = [&](std::string_view token) {
    skip_space();
    if (!rest.starts_with(token)) return false;
    rest.remove_prefix(token.size());
    return true;
  };
  // {"id":"…" or ["…": the id is a plain string (no escapes) of bounded length.
  if (take("{")) {
    if (!take("\"id\"") || !take(":")) return std::nullopt;
  } else if (!take("[")) {
    return std::nullopt;
  }
  if (!take("\"")) return std::nullopt;
  constexpr std::size_t kMaxCutIdBytes = 256;
  // The window is one byte longer than the longest id, so an id of exactly 256 bytes still finds
  // its closing quote at index 256, while one of 257 bytes finds nothing.
  const auto end = rest.substr(0, kMaxCutIdBytes + 1).find_first_of("\"\\");
  // A backslash found first means an escaped id. It is refused, since the raw bytes would not
  // equal the id the caller is waiting on.
  if (end == std::string_view::npos || rest[end] != '"') return std::nullopt;
  const std::string_view id = rest.substr(0, end);
  // Raw control characters are not valid in a JSON string. The unsigned type matters: as signed
  // values, UTF-8 bytes from 0x80 up would be negative and fail this test.
  for (unsigned char c : id) {
    if (c < 0x20) return std::nullopt;
  }
  return bridge_error_response(std::string(id), nullptr,
                               fmt::format("MCP bridge call exceeds {} bytes", kMaxBridgeLineBytes));
}

SandboxBridgeEvent classify_bridge_line(std::string_view line) {
  if (line.starts_with(kMcpCallMarker)) {
    if (auto call = read_call(payload_after(line, kMcpCallMarker))) return std::move(*call);
    // The event only views the caller's buffer. `BridgeLineSplitter` clears its buffer once the
    // callback returns, so copy the bytes to keep them longer.
    return BridgeOutputLine{line};
  }
  if (line.starts_with(kSkillCallMarker)) {
    if (auto summary = read_mcp_call_summary(payload_after(line, kSkillCallMarker))) {
      // The page embeds a summary's UI resource: code inside the sandbox
      // must not be able to make it show one.
      summary->ui.reset();
      return std::move(*summary);
    }
    return BridgeOutputLine{line};
  }
  return BridgeOutputLine{line};
}

}  // namespace zarvo::sandbox
