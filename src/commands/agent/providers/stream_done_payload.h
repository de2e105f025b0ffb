#pragma once
// The payload of "text_stream_done": the page's signal that a request's answer
// text is complete, with why it ended and its token figures. Every adapter
// sends it through `emit_text_done`, which writes it with this writer.
#include <string>

#include "commands/agent/providers/stream_events.h"

namespace zarvo::providers {

// The usage member of the payload and of the Completion stream event.
using StreamTokenUsage = TokenUsageProjection;

struct StreamDonePayload {
  std::string request_id;
  FinishReason finish_reason = FinishReason::Stop;
  StreamTokenUsage usage;
};

// Compact JSON, keys in this order: "requestId", "finishReason" (camelCase
// names: "contentFilter", "toolCalls"), "usage" ("inputTokens",
// "outputTokens", then each present optional count).
std::string write_stream_done_payload(const StreamDonePayload& payload);

}  // namespace zarvo::providers
