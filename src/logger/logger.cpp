/*
 * Passes log rows from any thread through one process-wide slot, whose mutex lets one row through
 * at a time. A level function hands its row to log_at, which shows it to the capture and then, if
 * a logger is installed, to write_log_row for the console and the rule file. Rule files are opened
 * on first use and stay open until their logger is destroyed. init_logger swaps in a new logger,
 * and rows logged before that reach the capture alone.
 */
#include "logger/logger.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "util/time.h"

namespace zarvo::logger {

namespace fs = std::filesystem;

namespace {

struct TypeInfo {
  std::string_view file_name;
  std::string_view variant_name;
  LogTypeConfig config;
};

// The rows must stand in the order of the LogType enumerators, because info() uses the
// enumerator's value as the index: LogType::McpSampling is 12 and finds the "mcp-sampling" row. A
// row put in the wrong place would still compile and would send lines to another type's file.
const std::array<TypeInfo, LOG_TYPE_COUNT>& type_table() {
  static const std::array<TypeInfo, LOG_TYPE_COUNT> table{{
      {"system", "System", {{"src/lib/**/*.cpp", "src/framework/**/*.cpp"}, "System-level operations and events"}},
      {"flow",
       "Flow",
       {{"src/lib/**/*.cpp", "src/commands/**/*.cpp"}, "High-level application flow and user interactions"}},
      {"request",
       "Request",
       {{"src/commands/ai/**/*.cpp", "src/commands/agent/providers/**/*.cpp"}, "AI API request logs"}},
      {"response",
       "Response",
       {{"src/commands/ai/**/*.cpp", "src/commands/agent/providers/**/*.cpp"}, "AI API response logs"}},
      {"db",
       "Database",
       {{"src/database/**/*.cpp", "src/storage/**/*.cpp", "src/runtime/**/*store*.cpp"},
        "Database operations and queries"}},
      {"embedding",
       "Embedding",
       {{"src/commands/memories/**/*.cpp", "src/commands/documents/**/*.cpp"},
        "Vector embedding and search operations"}},
      {"perf",
       "Performance",
       {{"src/commands/ai/**/*.cpp", "src/runtime/**/*.cpp"}, "Performance metrics for AI operations"}},
      {"error", "Error", {{"src/**/*.cpp", "src/**/*.h", "ui/**/*.ts", "ui/**/*.tsx"}, "Application error logs"}},
      {"chat",
       "Chat",
       {{"src/commands/ai/**/*.cpp", "src/runtime/**/*.cpp", "ui/**/chat/**/*.tsx"},
        "AI chat completion logs and events"}},
      {"image", "Image", {{"src/commands/providers/**/*image*.cpp"}, "Image generation logs"}},
      {"tts", "TTS", {{"src/commands/ai/**/*speech*.cpp"}, "Text-to-speech generation logs"}},
      {"mcp", "MCP", {{"src/mcp/**/*.cpp"}, "MCP action and tool usage logs"}},
      {"mcp-sampling",
       "McpSampling",
       {{"src/mcp/**/*sampling*.cpp", "src/mcp/**/*client_handler*.cpp"}, "MCP sampling request and response logs"}},
      {"audio", "Audio", {{"src/commands/audio/**/*.cpp"}, "Audio processing logs"}},
      {"naming", "Naming", {{"src/commands/ai/**/*.cpp", "src/util/ids.cpp"}, "Naming and identifier generation logs"}},
      {"memory",
       "Memory",
       {{"src/commands/memories/**/*.cpp", "src/commands/agent/*memory*.cpp"}, "Memory and state management logs"}},
      {"prompt", "Prompt", {{"src/api/**/*.cpp", "src/runtime/**/*prompt*.cpp"}, "Full AI model prompt logs"}},
  }};
  return table;
}

// There is no range check, so the value must be one of the declared enumerators.
const TypeInfo& info(LogType type) { return type_table()[static_cast<std::size_t>(type)]; }

// The lock guards both the logger and the capture, and it is held for the whole of a row, so that
// rows of two threads do not mix in a file.
struct LoggerSlot {
  std::mutex lock;
  std::unique_ptr<CategoryLogger> logger;
  LogCapture capture;
};

// Never destroyed: any thread may log while the process exits.
LoggerSlot& logger_slot() {
  static auto* slot = new LoggerSlot();
  return *slot;
}

// The instant of the first row that passed the level check.
std::chrono::steady_clock::time_point start_instant() {
  static const auto start = std::chrono::steady_clock::now();
  return start;
}

// Changes ASCII letters only and does not depend on the locale; the bytes of multi-byte UTF-8
// characters pass through untouched.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: it would match at every step and the
// loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// Writes to standard error and not through the log functions: log_at holds the slot's lock at this
// point, and taking it a second time on the same thread would block.
void report(std::string_view what, LogType type, std::string_view error) {
  std::fprintf(stderr, "%s\n", fmt::format("Failed to {} for {}: {}", what, info(type).variant_name, error).c_str());
}

// Builds the head of a new rule file: the front matter, a title and the table header under which
// the rows are appended. Globs are joined with ", ", and the title for "mcp-sampling" starts with
// "# MCP-SAMPLING Logs - ", followed by the local day.
std::string front_matter(LogType type) {
  const auto& t = info(type);
  std::string globs;
  for (std::size_t i = 0; i < t.config.globs.size(); ++i) {
    if (i) globs += ", ";
    globs += t.config.globs[i];
  }
  return fmt::format(
      "---\ndescription: {}\nglobs: {}\nalwaysApply: false\n---\n# {} Logs - {}\n"
      "| Time | Elapsed (ms) | Level | Message | Context |\n|---|-----|----|---|---|\n",
      t.config.description, globs, upper(t.file_name), util::local_time_text(std::chrono::system_clock::now(), "%Y-%m-%d"));
}

// The type's rule file, opened (and headed when empty) on first use; null
// after a failure, which is reported and retried on the type's next row.
std::FILE* rule_file(CategoryLogger& logger, LogType type) {
  auto& slot = logger.open_files[static_cast<std::size_t>(type)];
  if (slot) return slot;
  std::error_code ec;
  // A folder that already exists is not an error here.
  fs::create_directories(logger.log_folder, ec);
  if (ec) {
    report("create log file", type, ec.message());
    return nullptr;
  }
  fs::path path = logger.log_folder / (std::string(info(type).file_name) + ".mdc");
  std::FILE* file = std::fopen(path.c_str(), "ab");
  if (!file) {
    report("create log file", type, errno_text(errno));
    return nullptr;
  }
  // The buffer has to be set before any other operation on the stream.
  std::setvbuf(file, nullptr, _IOFBF, 8192);
  // Where an append stream stands right after opening is up to the platform, so the position is
  // moved to the end before it is read as the length.
  long length = std::fseek(file, 0, SEEK_END) == 0 ? std::ftell(file) : -1;
  if (length < 0) {
    // Saved first, because fclose may change errno.
    int code = errno;
    std::fclose(file);
    report("create log file", type, errno_text(code));
    return nullptr;
  }
  // Only an empty file gets the head; a file from an earlier run simply grows by more rows.
  if (length == 0) {
    std::string header = front_matter(type);
    if (std::fwrite(header.data(), 1, header.size(), file) != header.size()) {
      int code = errno;
      std::fclose(file);
      report("create log file", type, errno_text(code));
      return nullptr;
    }
  }
  // Stored only after every step succeeded, so a failure above leaves the slot null and the next
  // row tries again. From here on the logger owns the file and its destructor closes it.
  slot = file;
  return file;
}

void log_at(LogLevel level, LogType type, std::string_view message, std::optional<std::string_view> context) {
  auto& slot = logger_slot();
  std::lock_guard lock(slot.lock);
  // The capture sees the row before the level check, so also rows the logger drops. It runs under
  // the slot's lock and therefore must not log or call set_log_capture itself.
  if (slot.capture) slot.capture(level, type, message);
  if (slot.logger) write_log_row(*slot.logger, level, type, message, context);
}

}  // namespace

std::string_view log_level_text(LogLevel level) {
  static constexpr std::array<std::string_view, 4> names{"Debug", "Info", "Warning", "Error"};
  return names[static_cast<std::size_t>(level)];
}

std::string_view log_type_file_name(LogType type) { return info(type).file_name; }
std::string_view log_type_variant_name(LogType type) { return info(type).variant_name; }
const LogTypeConfig& log_type_config(LogType type) { return info(type).config; }

CategoryLogger::~CategoryLogger() {
  for (auto*& file : open_files) {
    if (file) std::fclose(file);
    file = nullptr;
  }
}

void write_log_row(CategoryLogger& logger, LogLevel level, LogType type, std::string_view message,
                   std::optional<std::string_view> context) {
  // Relies on the enumerators running from Debug up to Error: with a minimum of Warning, Debug and
  // Info rows stop here.
  if (level < logger.min_level) return;
  std::string time_of_day = util::local_time_text(std::chrono::system_clock::now(), "%H:%M:%S", true);
  auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_instant()).count();
  std::string level_text = upper(log_level_text(level));
  if (logger.console_output) {
    std::string line = fmt::format("[{}] [{}] {}\n", time_of_day, level_text, message);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  if (!logger.file_output) return;
  std::FILE* file = rule_file(logger, type);
  if (!file) return;
  std::string escaped_message(message);
  // A bare bar would end the table cell, so it is written as an HTML entity. In the context, line
  // breaks, both real ones and the two characters backslash and n, become <br/> to keep the row on
  // one line: "a|b", a line break and "c" give "a&#124;b<br/>c".
  replace_all(escaped_message, "|", "&#124;");
  std::string escaped_context(context.value_or(""));
  replace_all(escaped_context, "\\n", "<br/>");
  replace_all(escaped_context, "\n", "<br/>");
  replace_all(escaped_context, "|", "&#124;");
  std::string row =
      fmt::format("| {} | {} | {} | {} | {} |\n", time_of_day, elapsed, level_text, escaped_message, escaped_context);
  // Each row is flushed at once. The program leaves through std::_Exit, which does not promise to
  // write out buffered rows.
  if (std::fwrite(row.data(), 1, row.size(), file) != row.size()) {
    report("write to log file", type, errno_text(errno));
  } else if (std::fflush(file) != 0) {
    report("flush log file", type, errno_text(errno));
  }
}

std::expected<void, std::string> init_logger(std::string_view folder_name, LogLevel min_level, bool console_output) {
  // No folder is made here: file output is off, and the working folder is the
  // user's, not ours.
  auto logger = std::make_unique<CategoryLogger>();
  logger->log_folder = fs::path(".cursor/rules") / folder_name;
  logger->console_output = console_output;
  logger->file_output = false;
  logger->min_level = min_level;
  // This row goes straight to the new logger before it is installed. No lock is needed, as no
  // other thread can reach it yet, and the capture does not see the row.
  write_log_row(*logger, LogLevel::Info, LogType::System, "Logger initialized",
                fmt::format("Log directory: {}, File output: {}, Level: {}", logger->log_folder.string(), false,
                            log_level_text(min_level)));
  auto& slot = logger_slot();
  // Declared outside the locked block, so that the replaced logger closes its files after the lock
  // is released.
  std::unique_ptr<CategoryLogger> previous;
  {
    std::lock_guard lock(slot.lock);
    previous = std::exchange(slot.logger, std::move(logger));
  }
  return {};
}

void log_debug(LogType type, std::string_view message, std::optional<std::string_view> context) {
  log_at(LogLevel::Debug, type, message, context);
}
void log_info(LogType type, std::string_view message, std::optional<std::string_view> context) {
  log_at(LogLevel::Info, type, message, context);
}
void log_warning(LogType type, std::string_view message, std::optional<std::string_view> context) {
  log_at(LogLevel::Warning, type, message, context);
}
void log_error(LogType type, std::string_view message, std::optional<std::string_view> context) {
  log_at(LogLevel::Error, type, message, context);
}

void set_log_capture(LogCapture capture) {
  auto& slot = logger_slot();
  // Waits for a row in progress, so once this returns the previous capture is no longer running.
  std::lock_guard lock(slot.lock);
  slot.capture = std::move(capture);
}

std::expected<void, std::string> flush_logger() {
  auto& slot = logger_slot();
  std::lock_guard lock(slot.lock);
  if (!slot.logger) return std::unexpected(std::string("Logger not initialized"));
  // Stops at the first file that fails; the files after it are not flushed by this call.
  for (std::FILE* file : slot.logger->open_files) {
    if (file && std::fflush(file) != 0) return std::unexpected(errno_text(errno));
  }
  return {};
}

}  // namespace zarvo::logger
