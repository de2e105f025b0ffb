#pragma once
// What a prompt about to be sent is made of: the size of every layer, counts
// by role and kind of content, the tools, the web-search mode, the state of
// context compression, and a hash of each layer a provider's prompt cache
// depends on. Comparing the hashes of successive attempts shows which layer
// changed and so broke the cache.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/agent/providers/provider_records.h"
#include "json/json.h"
#include "database/sqlite.h"
#include "runtime/compression/compression_state.h"
#include "runtime/store/claimed_job.h"

namespace zarvo::runtime::prompt_debug {

// Byte size of a part as the record counts it.
std::uint64_t content_part_char_count(const providers::ContentPart& part);
// The parts joined with "\n": text parts as their text, others as JSON.
std::string render_message_text(const providers::ChatMessage& message);
// The tool definitions as one compact JSON array in their fixed member order.
std::string tools_json_text(const std::vector<providers::Tool>& tools);

// `provider_kind` is 0 OpenAI, 1 Anthropic, 2 Gemini, 3 XAI, 4 Groq, 5 Custom.
json::Json build_prompt_debug_snapshot(std::uint8_t provider_kind, const providers::ProviderCallConfig& call,
                                       const compression::CompressionState* state);

// Stores the record as the attempt's "attempt.provider_request_built"
// telemetry event. A failed append is logged and dropped: the record must
// never stop the model call it describes.
void record_provider_request_debug(database::Connection& connection, const store::ClaimedJob& job,
                                   const json::Json& record);

}  // namespace zarvo::runtime::prompt_debug
