/*
 * Holds the parts of the stream loop that do not depend on a handler: the silence limit, the error
 * that reports a silent stream, and the two finish reason mappings.
 */
#include "commands/agent/providers/stream_driver.h"

#include <cerrno>
#include <cstdlib>

namespace zarvo::providers {

std::chrono::milliseconds stream_silence_limit() {
  constexpr std::chrono::milliseconds fallback{90'000};
  const char* text = std::getenv("ZARVO_PROVIDER_STREAM_SILENCE_MS");
  if (!text || !*text) return fallback;
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  // The whole text must be a number in range, and nothing is clamped: "90s", "0" and "600001" all
  // give the 90 s fallback.
  if (errno != 0 || end == text || *end != '\0' || value < 1 || value > 600'000) return fallback;
  return std::chrono::milliseconds(value);
}

net::SseError stream_silence_error() {
  net::SseError silent;
  silent.kind = net::SseErrorKind::Transport;
  silent.message = "no data within the read timeout";
  net::HttpError timeout;
  timeout.kind = net::HttpErrorKind::Timeout;
  timeout.message = silent.message;
  silent.transport = std::move(timeout);
  return silent;
}

FinishReason finish_reason_from_wire(std::string_view s) {
  if (s == "stop" || s == "end_turn") return FinishReason::Stop;
  if (s == "length" || s == "max_tokens") return FinishReason::Length;
  if (s == "tool_calls") return FinishReason::ToolCalls;
  if (s == "content_filter") return FinishReason::ContentFilter;
  return FinishReason::Other;
}

// Not the inverse of the wire mapping: "content_filter" is read as ContentFilter but logged as
// "other".
std::string_view finish_reason_log_name(FinishReason reason) {
  switch (reason) {
    case FinishReason::Stop: return "stop";
    case FinishReason::Length: return "length";
    case FinishReason::ToolCalls: return "tool_calls";
    default: return "other";
  }
}

}  // namespace zarvo::providers
