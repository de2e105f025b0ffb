#pragma once
// The answer record of the history tools and of the documents tool: one text
// item for the model, a structured part saying who answered and how, and an
// error flag.
#include <optional>
#include <string>

#include "json/json.h"

namespace zarvo::commands::agent::zarvo_history {

struct StructuredContent {
  bool ok = false;
  std::string action;
  std::optional<json::Json> data;
  std::optional<std::string> error;
  std::optional<std::string> code;
  std::optional<std::string> msg;  // written as "_msg"
};

struct HistoryToolResult {
  std::string text;  // the one content item's text
  StructuredContent structured;
  std::optional<bool> is_error;
};

// The JSON form: {"content":[{"text","type":"text"}],"is_error"?,"structuredContent"}.
json::Json history_tool_result_json(const HistoryToolResult& result);
json::Json structured_content_json(const StructuredContent& content);

// A success: the compact JSON of `value` as the text, `value` as the data.
HistoryToolResult json_text_tool_result(const std::string& tool_name, json::Json value);
// A refusal: {"error": message} as the text, the code in the structured part.
HistoryToolResult history_tool_error(const std::string& tool_name, const std::string& message, const std::string& code);

}  // namespace zarvo::commands::agent::zarvo_history
