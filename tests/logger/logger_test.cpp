/*
 * Checks a logger that writes table rows to one Markdown file per log type. Most tests build a
 * CategoryLogger in a temporary folder, write rows to it and read the file back line by line. A
 * new file starts with eight header lines, so the expected line counts are eight plus the rows.
 * The last test goes through the process-wide logger instead and runs it in a child process.
 */
#include "logger/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_dir.h"

namespace zarvo::logger {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty list, so a missing log shows up as a wrong line
// count.
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Replaces the time of day and the elapsed milliseconds, which vary.
std::string without_times(const std::string& row) {
  // "| 14:03:22.123 | 17 | ..."
  auto third = row.find(" | ", row.find(" | ") + 3);
  // The row starts with "| ", which has no space before the bar, so the first " | " found follows
  // the time and the second follows the elapsed time. The text kept starts at that second
  // separator, just before the level.
  return "| T | E" + row.substr(third);
}

// Gives each test its own logger, separate from the installed one. The log folder is not created
// here: the logger has to make it when the first row is written.
struct FileLogger {
  testing::TempDir dir;
  CategoryLogger logger;
  explicit FileLogger(LogLevel min = LogLevel::Debug) {
    logger.log_folder = dir.path() / ".cursor" / "rules" / "logs";
    logger.file_output = true;
    logger.min_level = min;
  }
  fs::path file(std::string_view name) const { return logger.log_folder / (std::string(name) + ".mdc"); }
};

TEST(CategoryLogger, FirstRowOfATypeWritesFrontMatterThenRows) {
  FileLogger f;
  write_log_row(f.logger, LogLevel::Warning, LogType::McpSampling, "sampled", "ctx");
  write_log_row(f.logger, LogLevel::Debug, LogType::McpSampling, "again", std::nullopt);
  auto lines = lines_of(f.file("mcp-sampling"));
  // Eight header lines, at indexes 0 to 7, and two rows.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], "---");
  EXPECT_EQ(lines[1], "description: MCP sampling request and response logs");
  EXPECT_TRUE(lines[2].starts_with("globs: src/")) << lines[2];
  EXPECT_EQ(lines[3], "alwaysApply: false");
  EXPECT_EQ(lines[4], "---");
  EXPECT_TRUE(lines[5].starts_with("# MCP-SAMPLING Logs - 20")) << lines[5];
  // The date changes daily but has a fixed width, so the length is compared with that of a sample
  // date.
  EXPECT_EQ(lines[5].size(), std::string("# MCP-SAMPLING Logs - 2026-03-05").size());
  EXPECT_EQ(lines[6], "| Time | Elapsed (ms) | Level | Message | Context |");
  EXPECT_EQ(lines[7], "|---|-----|----|---|---|");
  EXPECT_EQ(without_times(lines[8]), "| T | E | WARNING | sampled | ctx |");
  // A missing context still gets its cell, left empty, so the row keeps five columns.
  EXPECT_EQ(without_times(lines[9]), "| T | E | DEBUG | again |  |");
  // "| 14:03:22.123 | "
  EXPECT_TRUE(lines[8][4] == ':' && lines[8][7] == ':' && lines[8][10] == '.' && lines[8][14] == ' ') << lines[8];
  // A file comes into being with the first row of its type, so a type that was not logged has
  // none.
  EXPECT_FALSE(fs::exists(f.file("system")));
}

TEST(CategoryLogger, AReopenedFileGetsRowsAppendedWithoutNewFrontMatter) {
  FileLogger f;
  write_log_row(f.logger, LogLevel::Info, LogType::Database, "one", std::nullopt);
  {
    // A second logger on the same folder knows nothing of the first, as after a restart. It has to
    // notice that the file already exists; a repeated header would make 18 lines instead of 10.
    CategoryLogger restarted;
    restarted.log_folder = f.logger.log_folder;
    restarted.file_output = true;
    write_log_row(restarted, LogLevel::Info, LogType::Database, "two", std::nullopt);
  }
  auto lines = lines_of(f.file("db"));
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(without_times(lines[8]), "| T | E | INFO | one |  |");
  EXPECT_EQ(without_times(lines[9]), "| T | E | INFO | two |  |");
}

TEST(CategoryLogger, EscapesBarsAndContextLineBreaks) {
  FileLogger f;
  // The context holds a real line break and also a backslash followed by n. Both become <br/>, and
  // bars become &#124; so that they do not end the table cell.
  write_log_row(f.logger, LogLevel::Error, LogType::Error, "a|b", "line1\nline|2\\nline3");
  // Line breaks in the message, unlike those in the context, are kept, so this row takes two lines
  // and the total is 8 + 1 + 2 = 11.
  write_log_row(f.logger, LogLevel::Error, LogType::Error, "two\nlines", std::nullopt);
  auto lines = lines_of(f.file("error"));
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(without_times(lines[8]), "| T | E | ERROR | a&#124;b | line1<br/>line&#124;2<br/>line3 |");
  EXPECT_EQ(without_times(lines[9]), "| T | E | ERROR | two");
  EXPECT_EQ(lines[10], "lines |  |");
}

TEST(CategoryLogger, RowsBelowTheMinimumLevelAreDropped) {
  FileLogger f(LogLevel::Warning);
  write_log_row(f.logger, LogLevel::Info, LogType::Chat, "quiet", std::nullopt);
  // The level is checked before the file is opened, so a dropped row does not even create a file
  // with a header.
  EXPECT_FALSE(fs::exists(f.file("chat")));
  write_log_row(f.logger, LogLevel::Error, LogType::Chat, "loud", std::nullopt);
  EXPECT_EQ(lines_of(f.file("chat")).size(), 9u);
}

TEST(CategoryLogger, FileFailureIsReportedAndRetried) {
  FileLogger f;
  fs::create_directories(f.logger.log_folder.parent_path());
  // A plain file at the folder's path makes creating the folder fail, whatever rights the test
  // runs with.
  std::ofstream(f.logger.log_folder) << "a file where the folder should be";
  ::testing::internal::CaptureStderr();
  write_log_row(f.logger, LogLevel::Info, LogType::McpSampling, "lost", std::nullopt);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("Failed to create log file for McpSampling: ")) << err;
  fs::remove(f.logger.log_folder);
  write_log_row(f.logger, LogLevel::Info, LogType::McpSampling, "kept", std::nullopt);
  // Eight header lines and "kept". The lost row is not held back for later, but the failure does
  // not switch the type off either.
  EXPECT_EQ(lines_of(f.file("mcp-sampling")).size(), 9u);
}

TEST(CategoryLogger, TypeNamesTable) {
  EXPECT_EQ(log_type_file_name(LogType::Database), "db");
  EXPECT_EQ(log_type_variant_name(LogType::Database), "Database");
  EXPECT_EQ(log_type_file_name(LogType::Performance), "perf");
  EXPECT_EQ(log_type_variant_name(LogType::TTS), "TTS");
  EXPECT_EQ(log_type_config(LogType::Prompt).description, "Full AI model prompt logs");
  // Walks every type by its index, so a name added to one enum and not to the other, or put in
  // another position, shows up here.
  for (std::size_t i = 0; i < LOG_TYPE_COUNT; ++i) {
    auto type = static_cast<LogType>(i);
    // The page's texts name the types in the same positions.
    EXPECT_EQ(json::enum_name(static_cast<LogTypeFE>(i)), log_type_file_name(type));
    auto n = log_type_config(type).globs.size();
    EXPECT_TRUE(n >= 1 && n <= 8) << log_type_file_name(type);
  }
}

// Runs in a child process: the installed logger is process-wide.
TEST(CategoryLoggerDeathTest, StartedAsTheProgramDoesItWritesNothingAnywhere) {
  testing::TempDir dir;
  // The block runs in the child, so its change of working folder does not reach the other tests.
  // Each exit code from 10 to 14 marks one failed step, and 0 means that every step passed.
  EXPECT_EXIT(
      {
        if (::chdir(dir.path().c_str()) != 0) std::_Exit(10);
        if (flush_logger().error() != "Logger not initialized") std::_Exit(11);
        log_error(LogType::Error, "before start");  // does nothing
        if (!init_logger("logs", LogLevel::Debug, false)) std::_Exit(12);
        log_error(LogType::Error, "after start");
        if (!flush_logger()) std::_Exit(13);
        if (!fs::is_empty(dir.path())) std::_Exit(14);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // Looks again after the child has ended, so a file written while it was exiting would be found
  // too.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace zarvo::logger
