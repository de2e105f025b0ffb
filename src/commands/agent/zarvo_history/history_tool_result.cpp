/*
 * Builds the answers of the tools and turns them into JSON. A tool calls one of the two builders
 * at the end, and the JSON form is made from that record later; optional parts that were not set
 * leave no key behind.
 */
#include "commands/agent/zarvo_history/history_tool_result.h"

namespace zarvo::commands::agent::zarvo_history {

json::Json structured_content_json(const StructuredContent& c) {
  json::Json out{{"ok", c.ok}, {"action", c.action}};
  if (c.data) out["data"] = *c.data;
  if (c.error) out["error"] = *c.error;
  if (c.code) out["code"] = *c.code;
  if (c.msg) out["_msg"] = *c.msg;
  return out;
}

json::Json history_tool_result_json(const HistoryToolResult& r) {
  json::Json out{{"content", json::Json::array({{{"type", "text"}, {"text", r.text}}})},
                 {"structuredContent", structured_content_json(r.structured)}};
  // Set by history_tool_error alone; a success carries no flag at all.
  if (r.is_error) out["is_error"] = *r.is_error;
  return out;
}

HistoryToolResult json_text_tool_result(const std::string& tool_name, json::Json value) {
  HistoryToolResult result;
  // Dumped before `value` is moved into the data below; the other order would print a moved-from
  // value.
  result.text = json::dump(value);
  result.structured.ok = true;
  result.structured.action = tool_name;
  result.structured.data = std::move(value);
  return result;
}

HistoryToolResult history_tool_error(const std::string& tool_name, const std::string& message, const std::string& code) {
  HistoryToolResult result;
  result.text = json::dump(json::Json{{"error", message}});
  result.structured.action = tool_name;
  result.structured.error = message;
  result.structured.code = code;
  result.is_error = true;
  return result;
}

}  // namespace zarvo::commands::agent::zarvo_history
