#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "commands/files/text_extract.h"
#include "pdf_fixture.h"
#include "support/temp_dir.h"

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

TEST(PdfText, PagesInOrderEachEndedByALineFeed) {
  testing::TempDir tmp;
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
}

}  // namespace
}  // namespace zarvo::commands::files
