/*
 * Checks how a MIME type is chosen from a path's extension, from the first bytes of a content, and
 * for a file on disk. The first two tests call the lookups directly and need no files. The last
 * one builds a temporary tree and asks for types through a data folder that may itself be an
 * error, so it covers the order of the checks: folder, path, kind of file, then extension or
 * content.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "commands/files/mime_types.h"
#include "support/planted_pipe.h"
#include "support/temp_dir.h"

namespace zarvo::commands::files {
namespace {

namespace fs = std::filesystem;

TEST(MimeTypes, BindingRowsThenTheSystemList) {
  // Case is ignored in the lookup, and "ts" is expected as a video type, not as source code.
  EXPECT_EQ(mime_type_for_extension("MD").value(), "text/markdown");
  EXPECT_EQ(mime_type_for_extension("ts").value(), "video/vnd.dlna.mpeg-tts");
  EXPECT_EQ(mime_type_for_extension("yml").value(), "text/x-yaml");
  EXPECT_EQ(mime_type_for_extension("jfif").value(), "image/jpeg");
  // From the system list alone.
  EXPECT_EQ(mime_type_for_extension("odt").value(), "application/vnd.oasis.opendocument.text");
  EXPECT_GT(system_mime_rows().size(), 1000u);
  EXPECT_FALSE(mime_type_for_extension("zzqq"));
  // A name that only starts with a dot has no extension.
  EXPECT_FALSE(path_extension("/x/.env"));
  EXPECT_FALSE(path_extension("/x/notes"));
  // Dots in folder names do not count, only the last dot of the file name does, and case is kept.
  EXPECT_EQ(path_extension("/x.d/a.tar.GZ").value(), "GZ");
}

TEST(MimeTypes, SniffingFirstRuleWins) {
  std::string long_markdown = "# Title\n" + std::string(600, 'a');
  // The two-byte character sits at offsets 511 and 512, so a window of 512 bytes cuts it in half
  // and the text no longer reads as valid UTF-8.
  std::string cut_multibyte = std::string(511, 'a') + "\xC3\xA4";
  struct Case {
    std::string window;
    std::string_view type;
  };
  // Order matters: an invalid byte outweighs the PDF prefix, and four commas make a bracketed list
  // CSV. A heading needs a space after its marks, and a brace counts as JSON only as the very
  // first byte.
  for (const auto& c : {Case{"", "text/plain"}, Case{"%PDF-1.7\n", "application/pdf"},
                        Case{"%PDF-\xFF", "application/octet-stream"}, Case{long_markdown, "text/markdown"},
                        Case{"## x", "text/markdown"}, Case{"#title, a", "text/plain"},
                        Case{"[1,2,3,4,5]", "text/csv"}, Case{"{\"a\": 1}", "application/json"},
                        Case{" {\"a\": 1}", "text/plain"}, Case{"<?xml version", "application/xml"},
                        Case{cut_multibyte, "application/octet-stream"}})
    EXPECT_EQ(sniff_mime_type(c.window), c.type) << c.window.substr(0, 20);
}

TEST(MimeTypes, OnlyFilesInTheDataFolder) {
  testing::TempDir tmp;
  fs::path data = tmp.path() / "data";
  fs::create_directories(data / "app");
  // This name begins with the data folder's own name, so comparing paths as plain strings would
  // wrongly admit it.
  fs::create_directories(tmp.path() / "data-old");
  // The content "x" says nothing of Markdown, so the expected type can come only from the
  // extension.
  std::ofstream(data / "app" / "report.MD") << "x";
  std::ofstream(data / "app" / "notes") << "# Plan, a, b";
  std::ofstream(data / "app" / "list") << "a,b,c,d,e";
  std::ofstream(tmp.path() / "data-old" / "x.md") << "x";
  fs::create_symlink(data / "app" / "notes", tmp.path() / "outside-link");
  TextResult<fs::path> app{data};
  EXPECT_EQ(get_mime_type_from_content(app, (data / "app" / "report.MD").string()).value(), "text/markdown");
  EXPECT_EQ(get_mime_type_from_content(app, (data / "app" / "notes").string()).value(), "text/markdown");
  EXPECT_EQ(get_mime_type_from_content(app, (data / "app" / "list").string()).value(), "text/csv");
  // The link lies outside but its target lies inside: the resolved path is what is judged.
  EXPECT_EQ(get_mime_type_from_content(app, (tmp.path() / "outside-link").string()).value(), "text/markdown");
  EXPECT_EQ(get_mime_type_from_content(app, (tmp.path() / "data-old" / "x.md").string()).error(),
            "Access denied: file outside allowed directory");
  EXPECT_EQ(get_mime_type_from_content(app, (data / "none").string()).error(), "Invalid path");
  // A pipe planted in the data folder is refused, not waited on.
  const auto pipe = data / "app" / "planted";
  ASSERT_TRUE(testing::plant_pipe(pipe));
  auto sniffed = testing::finishes_within(std::chrono::seconds(5), pipe,
                                          [&] { return get_mime_type_from_content(app, pipe.string()); });
  ASSERT_TRUE(sniffed) << "the sniff waited on a pipe";
  EXPECT_EQ(sniffed->error(), "Not a regular file");
  // A failed data folder is reported before the path is looked at.
  EXPECT_EQ(get_mime_type_from_content(std::unexpected(std::string("x")), "/").error(),
            "Could not get app data directory");
}

}  // namespace
}  // namespace zarvo::commands::files
