#include "commands/agent/providers/stream_driver.h"

namespace zarvo::providers {

FinishReason finish_reason_from_wire(std::string_view s) {
  if (s == "stop" || s == "end_turn") return FinishReason::Stop;
  if (s == "length" || s == "max_tokens") return FinishReason::Length;
  if (s == "tool_calls") return FinishReason::ToolCalls;
  if (s == "content_filter") return FinishReason::ContentFilter;
  return FinishReason::Other;
}

std::string_view finish_reason_log_name(FinishReason reason) {
  switch (reason) {
    case FinishReason::Stop: return "stop";
    case FinishReason::Length: return "length";
    case FinishReason::ToolCalls: return "tool_calls";
    default: return "other";
  }
}

}  // namespace zarvo::providers
