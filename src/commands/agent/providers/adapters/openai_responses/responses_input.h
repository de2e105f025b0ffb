#pragma once
// The conversation and tools of an OpenAI call as Responses "input" items and
// function tools.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/agent/providers/provider_records.h"
#include "json/json.h"

namespace zarvo::providers::openai_responses {

// Input items in conversation order. Function calls without an output get a
// synthetic "interrupted" output after their run of calls; outputs whose call
// is not in the history are dropped (the interface refuses them).
std::vector<json::Json> map_messages_to_responses_input(const std::vector<ChatMessage>& messages,
                                                        std::string_view tag);
// One function tool per tool, in order, with normalised parameters.
std::vector<json::Json> map_tools_to_responses_functions(const std::vector<Tool>& tools, std::string_view tag);
json::Json normalize_responses_tool_schema(const json::Json& schema);
// The file name at the end of a URL or path; nothing for data URLs.
std::optional<std::string> file_name_from_url(std::string_view value);

}  // namespace zarvo::providers::openai_responses
