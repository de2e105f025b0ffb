#pragma once
// Reading a whole (non-streamed) answer of an OpenAI-compatible server: a chat
// completion, a Responses-style payload or a proxy payload.
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "commands/agent/providers/model_provider.h"
#include "commands/agent/providers/stream_emitter.h"

namespace zarvo::providers::openai_compat {

ProviderResult read_compat_answer(std::string_view body, const StreamEmitter& emitter);

// No match (nullopt), an answer, or an error text.
using ShapeOutcome = std::optional<std::expected<ProviderResponse, std::string>>;
ShapeOutcome read_chat_completion_answer(const json::Json& value);
ShapeOutcome read_responses_answer(const json::Json& value);
ShapeOutcome read_proxy_answer(const json::Json& value);

std::string message_content_text(const json::Json& value);
std::vector<std::string> collect_text_parts(const json::Json& array);
std::optional<std::string> json_text_or_value_field(const json::Json& value);
// Null and blank strings mean {}; other strings are parsed (text that is not
// JSON gives the invalid-arguments marker); other values are taken as they are.
json::Json parse_tool_arguments(const json::Json& arguments);

}  // namespace zarvo::providers::openai_compat
