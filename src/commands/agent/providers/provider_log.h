#pragma once
// What the adapters write to the developer log around a call: plain provider
// entries, and the previews and names their request and response entries carry.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/agent/providers/model_provider.h"
#include "dev_logger/dev_log_entry.h"

namespace zarvo::providers {

// One developer-log entry of category provider.
void log_provider(dev_logger::DevLogLevel level, std::string title,
                  const std::optional<std::string>& parent_id = std::nullopt,
                  const std::optional<std::string>& conversation_id = std::nullopt);

// The first 200 characters of the last user message, when its first part is text.
std::string user_message_preview(const std::vector<ChatMessage>& messages);
std::vector<std::string> offered_tool_names(const std::optional<std::vector<Tool>>& tools);

// "{n} tool calls" for an answer with tool calls, else its texts joined by spaces.
std::string response_preview(const ProviderResponse& response);
std::vector<std::string> response_tool_names(const ProviderResponse& response);
// The captured finish reason, or "tool_calls"/"stop" by the answer's form.
std::string final_finish_name(const SharedFinishReasonSlot& slot, const ProviderResponse& response);
// The input and output tokens of the captured Completion; 0 and 0 without one.
struct ResponseTokens {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
};
ResponseTokens response_tokens(const SharedFinishReasonSlot& slot);

// True while a developer log runs: lines built per streamed event are only
// formatted then.
bool provider_log_enabled();

// Whole milliseconds since `start`.
std::uint64_t millis_since(std::chrono::steady_clock::time_point start);

}  // namespace zarvo::providers
