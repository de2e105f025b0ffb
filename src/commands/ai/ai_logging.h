#pragma once
// Logging helpers of the AI commands: the timed category-log operation, the
// text form of cancellation keys, and the debug form of optional texts.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "commands/agent/providers/cancellation_registry.h"
#include "logger/logger.h"

namespace zarvo::commands::ai {

// Writes "Starting: {name}" (debug) when made and "Completed: {name} (took
// {ms}ms)" (info) when dropped, both with the same context.
class TimedLogOperation {
 public:
  TimedLogOperation(logger::LogType type, std::string name, std::optional<std::string> context);
  ~TimedLogOperation();
  TimedLogOperation(const TimedLogOperation&) = delete;
  TimedLogOperation& operator=(const TimedLogOperation&) = delete;

 private:
  logger::LogType type_;
  std::string name_;
  std::optional<std::string> context_;
  std::chrono::steady_clock::time_point start_;
};

// "chat:{id}", "agent:{id}", "memory:{id}", "mcp:{id}", "mcp-request:{id}",
// "remote:{id}", "image:{id}", "tts:{id}".
std::string cancellation_key_text(const providers::CancellationKey& key);

// None, or Some("text").
std::string debug_optional(const std::optional<std::string>& text);

}  // namespace zarvo::commands::ai
