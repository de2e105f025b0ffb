#include "logger/logger.h"

namespace zarvo::logger {

std::expected<void, std::string> init_logger(std::string_view, LogLevel, bool) { return {}; }
void log_debug(LogType, std::string_view, std::optional<std::string_view>) {}
void log_info(LogType, std::string_view, std::optional<std::string_view>) {}
void log_warning(LogType, std::string_view, std::optional<std::string_view>) {}
void log_error(LogType, std::string_view, std::optional<std::string_view>) {}
std::expected<void, std::string> flush_logger() { return std::unexpected(std::string("Logger not initialized")); }

}  // namespace zarvo::logger
