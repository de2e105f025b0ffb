#pragma once
// The category logger: level functions that every area may call.
// (Minimal until the logging area is built out: the calls are accepted and,
// as this system configures the logger, produce no output.)
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo::logger {

enum class LogLevel { Debug, Info, Warning, Error };
enum class LogType {
  System, Flow, Request, Response, Database, Embedding, Performance, Error, Chat, Image, TTS, MCP, McpSampling,
  Audio, Naming, Memory, Prompt
};

std::expected<void, std::string> init_logger(std::string_view folder_name, LogLevel min_level, bool console_output);
void log_debug(LogType type, std::string_view message, std::optional<std::string_view> context = std::nullopt);
void log_info(LogType type, std::string_view message, std::optional<std::string_view> context = std::nullopt);
void log_warning(LogType type, std::string_view message, std::optional<std::string_view> context = std::nullopt);
void log_error(LogType type, std::string_view message, std::optional<std::string_view> context = std::nullopt);
std::expected<void, std::string> flush_logger();

}  // namespace zarvo::logger
