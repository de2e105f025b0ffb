#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "commands/files/text_extract.h"
#include "framework/cancellation.h"
#include "no_child_left.h"
#include "pdf_fixture.h"
#include "support/bridge_process.h"
#include "support/temp_dir.h"
#include "support/thread_cpu_time.h"

namespace zarvo::commands::files {
namespace {

namespace fs = std::filesystem;

TEST(TextFileContent, ReadsUtf8BelowTheDataFolderOnly) {
  testing::TempDir tmp;
  fs::path data = tmp.path() / "data";
  fs::create_directories(data / "notes");
  std::ofstream(data / "notes" / "a.md", std::ios::binary) << "\xEF\xBB\xBF# Titel \xC3\xA4\r\n";
  std::ofstream(data / "notes" / "bad.txt", std::ios::binary) << "caf\xE9";
  std::ofstream(tmp.path() / "settings.json") << "{}";
  fs::create_symlink(tmp.path() / "settings.json", data / "notes" / "leak.json");
  TextResult<fs::path> app{data};

  EXPECT_EQ(get_text_file_content(app, "notes/a.md").value(), "\xEF\xBB\xBF# Titel \xC3\xA4\r\n");
  EXPECT_EQ(get_text_file_content(app, "../a.md").error(), "Invalid path: path traversal not allowed");
  EXPECT_EQ(get_text_file_content(app, "C:\\a.md").error(), "Invalid path: absolute paths not allowed");
  auto missing = get_text_file_content(app, "notes/none.md");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Invalid path: ")) << missing.error();
  EXPECT_TRUE(missing.error().ends_with(" (file may not exist)")) << missing.error();
  EXPECT_TRUE(get_text_file_content(app, "notes/bad.txt").error().starts_with("Failed to read file: "));
  EXPECT_EQ(get_text_file_content(app, "notes/leak.json").error(), std::string(OUTSIDE_APP_DATA));

  // A pipe answers at once; a link that stays inside is not followed either.
  ASSERT_EQ(::mkfifo((data / "notes" / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(get_text_file_content(app, "notes/pipe").error(), "Failed to read file: Not a regular file");
  fs::create_directory_symlink(data / "notes", data / "inner");
  EXPECT_EQ(get_text_file_content(app, "inner/a.md").error(), "Failed to read file: Too many levels of symbolic links");
}

// The built program is the reader: a test binary has no reader mode.
PdfReadOptions reader() { return {.program = testing::zarvo_binary()}; }

TEST(PdfText, PagesInOrderEachEndedByALineFeed) {
  testing::TempDir tmp;
  const PdfReadOptions options = reader();
  auto extract_pdf_text_at = [&](const fs::path& path) { return files::extract_pdf_text_at(path, options); };
  fs::path pdf = tmp.path() / "three.pdf";
  std::ofstream(pdf, std::ios::binary) << make_text_pdf({"First page", "Second page", "Third page"});
  auto text = extract_pdf_text_at(pdf);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "First page\nSecond page\nThird page\n");

  fs::path blank = tmp.path() / "blank.pdf";
  std::ofstream(blank, std::ios::binary) << make_text_pdf({"", ""});
  EXPECT_EQ(extract_pdf_text_at(blank).value(), "\n\n");

  fs::path bogus = tmp.path() / "bogus.pdf";
  std::ofstream(bogus) << "just text";
  EXPECT_TRUE(extract_pdf_text_at(bogus).error().starts_with("Failed to load PDF: "));
  EXPECT_TRUE(extract_pdf_text_at(tmp.path() / "none.pdf").error().starts_with("Failed to load PDF: "));
  fs::path empty = tmp.path() / "empty.pdf";
  std::ofstream(empty, std::ios::binary) << make_text_pdf({});
  auto none = extract_pdf_text_at(empty);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error() == "No text content found in PDF" || none.error().starts_with("Failed to load PDF: "))
      << none.error();

  // The agent's read hands the bytes over instead of the path.
  fs::create_directories(tmp.path() / "app" / "uploads");
  fs::copy_file(pdf, tmp.path() / "app" / "uploads" / "three.pdf");
  TextResult<fs::path> app{tmp.path()};
  EXPECT_EQ(agent_extract_pdf_text(app, "app/uploads/three.pdf", options).value(),
            "First page\nSecond page\nThird page\n");
  fs::copy_file(bogus, tmp.path() / "app" / "uploads" / "bogus.pdf");
  // The reader says nothing of bytes in memory it cannot parse.
  EXPECT_EQ(agent_extract_pdf_text(app, "app/uploads/bogus.pdf", options).error(),
            "Failed to load PDF: the file is not a readable PDF document");
}

// The failure, or the size of an unexpected text (which may be megabytes).
std::string error_of(const TextResult<std::string>& read) {
  return read ? fmt::format("a text of {} bytes", read->size()) : read.error();
}


TEST(PdfText, ASlowDocumentEndsAtTheDeadlineOrAtOnceOnCancel) {
  testing::TempDir tmp;
  fs::path slow = tmp.path() / "slow.pdf";
  std::ofstream(slow, std::ios::binary) << make_slow_pdf(6, 50'000);
  using Clock = std::chrono::steady_clock;

  PdfReadOptions options = reader();
  options.deadline = std::chrono::milliseconds(300);
  auto start = Clock::now();
  EXPECT_EQ(error_of(extract_pdf_text_at(slow, options)), PDF_TOO_SLOW);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  expect_no_child_left();

  framework::CancellationToken token;
  options = reader();
  options.cancel = &token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    token.cancel();
  });
  start = Clock::now();
  EXPECT_EQ(error_of(extract_pdf_text_at(slow, options)), PDF_CANCELLED);
  auto took = Clock::now() - start;
  canceller.join();
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  expect_no_child_left();
  // A token already fired starts no reader at all.
  EXPECT_EQ(error_of(extract_pdf_text_at(slow, options)), PDF_CANCELLED);
}

TEST(PdfText, ADocumentThatInflatesPastTheMemoryCapIsRefused) {
  testing::TempDir tmp;
  fs::path bomb = tmp.path() / "bomb.pdf";
  // 8.8 MB that ask the reader for 1.4 GB at once.
  std::ofstream(bomb, std::ios::binary) << make_inflating_pdf(1'400'000'000);
  // The reader's own processor time, which a loaded machine stretches far
  // less than the wall clock: without the cap it builds the whole run first
  // (some 20 s) and only then meets the bound on the text.
  auto children_cpu = [] { return testing::process_cpu_time(RUSAGE_CHILDREN); };
  const auto before = children_cpu();
  EXPECT_EQ(error_of(extract_pdf_text_at(bomb, reader())), PDF_TOO_LARGE);
  expect_no_child_left();
  EXPECT_LT(children_cpu() - before, std::chrono::seconds(14));
}

TEST(PdfText, AReaderThatFailsGivesAClearError) {
  testing::TempDir tmp;
  fs::path pdf = tmp.path() / "one.pdf";
  std::ofstream(pdf, std::ios::binary) << make_text_pdf({"One"});
  struct Case {
    const char* script;
    std::string_view error;
  } cases[] = {
      {"kill -9 $$", PDF_READER_DIED},
      {"printf 'not the reader'", PDF_READER_DIED},
      {"echo 'Out of memory' >&2; exit 1", PDF_TOO_LARGE},
      {"head -c 67108866 /dev/zero | tr '\\0' T", PDF_TOO_LARGE},
  };
  for (const auto& c : cases) {
    fs::path script = tmp.path() / "reader.sh";
    fs::remove(script);
    std::ofstream(script) << "#!/bin/sh\n" << c.script << "\n";
    fs::permissions(script, fs::perms::owner_all);
    EXPECT_EQ(error_of(extract_pdf_text_at(pdf, {.program = script})), c.error) << c.script;
  }
  expect_no_child_left();
}

}  // namespace
}  // namespace zarvo::commands::files
