#pragma once
// The category logger: lines of one of 17 log types with a level, a message
// and an optional context. Two outputs, a console line and a markdown rule
// file per type; the program starts it with both off, so it produces nothing,
// but every call still passes through it.
#include <array>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace zarvo::logger {

enum class LogLevel { Debug, Info, Warning, Error };
enum class LogType {
  System,
  Flow,
  Request,
  Response,
  Database,
  Embedding,
  Performance,
  Error,
  Chat,
  Image,
  TTS,
  MCP,
  McpSampling,
  Audio,
  Naming,
  Memory,
  Prompt
};
inline constexpr std::size_t LOG_TYPE_COUNT = 17;

// "Debug", "Info", "Warning", "Error".
std::string_view log_level_text(LogLevel level);
// The rule file's name without ".mdc" ("mcp-sampling").
std::string_view log_type_file_name(LogType type);
// The name error messages use ("McpSampling").
std::string_view log_type_variant_name(LogType type);

struct LogTypeConfig {
  std::vector<std::string_view> globs;
  std::string_view description;
};
const LogTypeConfig& log_type_config(LogType type);

struct CategoryLogger {
  CategoryLogger() = default;
  CategoryLogger(const CategoryLogger&) = delete;
  CategoryLogger& operator=(const CategoryLogger&) = delete;
  ~CategoryLogger();

  std::filesystem::path log_folder;
  std::array<std::FILE*, LOG_TYPE_COUNT> open_files{};  // opened on a type's first row
  bool console_output = false;
  bool file_output = false;
  LogLevel min_level = LogLevel::Debug;
};

// Installs the process-wide logger with file output off. The rule folder is
// ".cursor/rules/<folder_name>" under the working folder; it is only created
// when a rule file is first written, which never happens with file output off.
std::expected<void, std::string> init_logger(std::string_view folder_name, LogLevel min_level, bool console_output);

// Each never fails; before `init_logger` they do nothing.
void log_debug(LogType type, std::string_view message, std::optional<std::string_view> context = std::nullopt);
void log_info(LogType type, std::string_view message, std::optional<std::string_view> context = std::nullopt);
void log_warning(LogType type, std::string_view message, std::optional<std::string_view> context = std::nullopt);
void log_error(LogType type, std::string_view message, std::optional<std::string_view> context = std::nullopt);

// The logger's own step behind the level functions. Failures of the rule file
// go to standard error and lose the row.
void write_log_row(CategoryLogger& logger, LogLevel level, LogType type, std::string_view message,
                   std::optional<std::string_view> context);

// Sees every row of the level functions, with its type, whether or not a
// logger is installed: how a test checks under which type a line is logged.
// Empty (the default) sees nothing; each call replaces the previous one.
using LogCapture = std::function<void(LogLevel, LogType, std::string_view message)>;
void set_log_capture(LogCapture capture);

// Flushes every open rule file of the installed logger.
std::expected<void, std::string> flush_logger();

// The texts the page sends to log_to_file: the level and type names in lower case.
enum class LogLevelFE { Debug, Info, Warning, Error };
enum class LogTypeFE {
  System,
  Flow,
  Request,
  Response,
  Db,
  Embedding,
  Perf,
  Error,
  Chat,
  Image,
  Tts,
  Mcp,
  McpSampling,
  Audio,
  Naming,
  Memory,
  Prompt
};

}  // namespace zarvo::logger

template <>
struct zarvo::json::EnumNames<zarvo::logger::LogLevelFE> {
  static constexpr std::array<std::string_view, 4> names{"debug", "info", "warning", "error"};
};
template <>
struct zarvo::json::EnumNames<zarvo::logger::LogTypeFE> {
  static constexpr std::array<std::string_view, 17> names{
      "system", "flow", "request", "response",     "db",    "embedding", "perf",   "error", "chat",
      "image",  "tts",  "mcp",     "mcp-sampling", "audio", "naming",    "memory", "prompt"};
};
