#pragma once
// What the fake OpenAI-compatible model answers: chat-completion chunks,
// streamed answers and tool calls, a stream that stalls, and a whole
// (not streamed) answer.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "support/fake_http_server.h"

namespace zarvo::testing {

// One chat-completion chunk of the fake model.
std::string completion_chunk(const json::Json& delta, const std::optional<std::string>& finish_reason = std::nullopt);
// A streamed answer: the text in pieces, each after `gap`, then "stop".
ScriptedResponse streamed_answer(const std::vector<std::string>& pieces, std::chrono::milliseconds gap);
// A stream that sends `text` and then goes silent without ending.
ScriptedResponse stalled_answer(const std::string& text);
// A streamed answer that calls one tool.
ScriptedResponse streamed_tool_call(const std::string& call_id, const std::string& tool_name,
                                    const json::Json& arguments);
// A whole chat completion whose answer is `content`, finished by "stop".
ScriptedResponse whole_answer(const std::string& content);

}  // namespace zarvo::testing
