#pragma once
// The line protocol between the host and sandboxed code on the process's
// standard streams: the child writes "__ZARVO_MCP_CALL__" lines (a call of a
// loaded binding) and "__ZARVO_SKILL_CALL__" lines (a skill script that ran
// inside the sandbox) on its output; the host answers a call with one
// "__ZARVO_MCP_RESPONSE__" line on the child's input. Every other output line
// is the program's own output.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "commands/ai/code_mode_records.h"
#include "json/json.h"
#include "sandbox/execute/bridge/call_summary.h"

namespace zarvo::sandbox {

inline constexpr std::string_view kMcpCallMarker = "__ZARVO_MCP_CALL__";
inline constexpr std::string_view kSkillCallMarker = "__ZARVO_SKILL_CALL__";
inline constexpr std::string_view kMcpResponseMarker = "__ZARVO_MCP_RESPONSE__";

// A line of the child's output is cut here: what follows up to its line feed
// is dropped (and counted), so a child cannot grow the host's memory with one
// endless line.
inline constexpr std::size_t kMaxBridgeLineBytes = 1024 * 1024;

// One call of a loaded binding, as the child wrote it.
struct McpBridgeCall {
  std::string id;
  std::string runtime_name;
  json::Json args;  // JSON null when the line had no "args"
};

// The host's answer to one call. Fields without a value are left out of the
// written line.
struct McpBridgeResponse {
  std::string id;
  std::optional<std::string> binding;
  bool ok = false;
  std::optional<json::Json> result;
  std::optional<json::Json> tool_input;
  std::optional<std::string> server_id;
  std::optional<std::string> tool_name;
  std::optional<std::string> error_message;  // written as {"message": ...}
  bool is_mcp_tool = false;                  // host-internal, never written
};

McpBridgeResponse bridge_error_response(std::string id, const commands::ai::McpCodeModeToolBinding* binding,
                                        std::string message);
McpBridgeResponse bridge_success_response(std::string id, const commands::ai::McpCodeModeToolBinding& binding,
                                          json::Json result, json::Json tool_input);

// The compact JSON text of an answer, keys in protocol order.
std::string bridge_response_json(const McpBridgeResponse& response);
// The whole answer line: marker, JSON text, line feed.
std::string bridge_response_line(const McpBridgeResponse& response);

// The answer to a call line cut at `kMaxBridgeLineBytes`, when the cut part
// still names the call's id (the harness writes the id first): the caller
// gets its error at once instead of waiting out the time limit. Empty for any
// other cut line, which stays output.
std::optional<McpBridgeResponse> answer_cut_bridge_call(std::string_view cut_line);

// What one output line is.
struct BridgeOutputLine {
  std::string_view bytes;  // the line as read, line feed included
};
using SandboxBridgeEvent = std::variant<McpBridgeCall, SandboxMcpCallSummary, BridgeOutputLine>;

// Classifies one complete line (its line feed, if any, included). A marked
// line whose JSON is malformed, or a skill-call line whose summary does not
// read, is ordinary output. A skill-call summary loses its `ui`: the page
// embeds that, and the code could forge it.
SandboxBridgeEvent classify_bridge_line(std::string_view line);

// Splits a byte stream into lines on line feeds, whatever the bytes are (a
// line that is not UTF-8 is still a line). A line that reaches
// `kMaxBridgeLineBytes` without a line feed is delivered at once, marked cut,
// and the rest of it up to its line feed is skipped and counted.
class BridgeLineSplitter {
 public:
  // Calls `on_line(std::string_view line, bool cut)` for every line that
  // `chunk` completes; a complete line keeps its line feed.
  template <class F>
  void feed(std::string_view chunk, F&& on_line) {
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      std::size_t take = nl == std::string_view::npos ? chunk.size() : nl + 1;
      if (skipping_) {
        skipped_ += take;
        if (nl != std::string_view::npos) skipping_ = false;
        chunk.remove_prefix(take);
        continue;
      }
      std::size_t room = kMaxBridgeLineBytes - line_.size();
      if (take > room) {
        line_.append(chunk.substr(0, room));
        chunk.remove_prefix(room);
        on_line(std::string_view(line_), true);
        line_.clear();
        skipping_ = true;
        continue;
      }
      line_.append(chunk.substr(0, take));
      chunk.remove_prefix(take);
      if (nl != std::string_view::npos) {
        on_line(std::string_view(line_), false);
        line_.clear();
      }
    }
  }
  // The last line, without a line feed, at the end of the stream.
  template <class F>
  void finish(F&& on_line) {
    if (!line_.empty()) on_line(std::string_view(line_), false);
    line_.clear();
  }
  // Bytes skipped past the cut of over-long lines.
  std::uint64_t skipped_bytes() const { return skipped_; }

 private:
  std::string line_;
  bool skipping_ = false;
  std::uint64_t skipped_ = 0;
};

}  // namespace zarvo::sandbox
