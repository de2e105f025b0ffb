/*
 * Writes the start and end log lines of timed operations and renders cancellation keys and
 * optional texts for logs.
 */
#include "commands/ai/ai_logging.h"

#include <fmt/format.h>

namespace zarvo::commands::ai {

TimedLogOperation::TimedLogOperation(logger::LogType type, std::string name, std::optional<std::string> context)
    : type_(type), name_(std::move(name)), context_(std::move(context)), start_(std::chrono::steady_clock::now()) {
  logger::log_debug(type_, fmt::format("Starting: {}", name_), context_);
}

// Runs on early returns and exceptions too, so "Completed" means the scope ended, not that the
// work succeeded. Milliseconds are truncated: 1.9 ms logs as 1.
TimedLogOperation::~TimedLogOperation() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
  logger::log_info(type_, fmt::format("Completed: {} (took {}ms)", name_, ms), context_);
}

std::string cancellation_key_text(const providers::CancellationKey& key) {
  // Indexed by the numeric kind, so the order must follow those numbers: kind 1 with text "x"
  // gives "agent:x", and kind 8 gives "unknown".
  static constexpr std::string_view KINDS[] = {"chat", "agent", "memory", "mcp", "mcp-request", "remote", "image", "tts"};
  std::string_view kind = key.kind < std::size(KINDS) ? KINDS[key.kind] : "unknown";
  return fmt::format("{}:{}", kind, key.text);
}

std::string debug_optional(const std::optional<std::string>& text) {
  if (!text) return "None";
  return fmt::format("Some({})", json::dump(json::Json(*text)));
}

}  // namespace zarvo::commands::ai
