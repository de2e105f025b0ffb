/*
 * Checks reading and writing of files outside the application's own storage, with a content hash
 * that guards against overwriting someone else's change. A read returns the text with its hash, a
 * later write hands that hash back, and the write is refused when the file on disk no longer
 * matches it. The agent variants add a check of where a path really leads, so that links cannot
 * open up the data folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "commands/files/external_files.h"
#include "commands/files/text_extract.h"
#include "support/temp_dir.h"

namespace zarvo::commands::files {
namespace {

namespace fs = std::filesystem;

TEST(ExternalFiles, ReadsWithHashAndLossyDecoding) {
  testing::TempDir tmp;
  std::string text = (tmp.path() / "a.txt").string();
  std::string bad = (tmp.path() / "b.bin").string();
  std::ofstream(text) << "abc";
  // The byte 0xFF cannot occur in UTF-8. It is replaced by U+FFFD, three bytes in the text, while
  // `size` goes on counting the single byte on disk.
  std::ofstream(bad, std::ios::binary) << "\xFF";
  auto read = read_external_file(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->content, "abc");
  EXPECT_EQ(read->encoding, "utf-8");
  EXPECT_EQ(read->size, 3u);
  // The published BLAKE3 digest of "abc".
  EXPECT_EQ(read->content_hash, "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  EXPECT_TRUE(read->modified_at_ms.has_value());
  auto lossy = read_external_file(bad);
  ASSERT_TRUE(lossy);
  EXPECT_EQ(lossy->content, "\xEF\xBF\xBD");
  EXPECT_TRUE(lossy->is_lossy);
  EXPECT_EQ(lossy->size, 1u);
  EXPECT_EQ(read_external_file(tmp.path().string()).error(), "Path is not a file: " + tmp.path().string());
  EXPECT_EQ(read_external_file(text + "x").error(), "File does not exist: " + text + "x");
  EXPECT_TRUE(external_file_exists(text));
  // A folder is there but does not count as an existing file, in line with the read above that
  // refuses it.
  EXPECT_FALSE(external_file_exists(tmp.path().string()));
  // A file past the limit is refused, not read whole (a sparse file costs no disk).
  std::string huge = (tmp.path() / "huge.log").string();
  std::ofstream(huge) << "x";
  // One byte over the limit is the smallest size that has to be refused.
  fs::resize_file(huge, EXTERNAL_FILE_READ_LIMIT + 1);
  auto refused = read_external_file(huge);
  ASSERT_FALSE(refused) << "read " << refused->size << " bytes";
  EXPECT_EQ(refused.error(), "Failed to read file: File too large");
}

TEST(ExternalFiles, WritesOverwriteOnlyExistingAndCheckTheHash) {
  testing::TempDir tmp;
  std::string path = (tmp.path() / "new" / "dir" / "f.md").string();
  // Overwriting does not create anything. The checked write below does, and makes both missing
  // parent folders too; with no file to compare, the hash it was given is ignored.
  EXPECT_EQ(overwrite_external_file(path, "x").error(), "File does not exist: " + path);
  EXPECT_FALSE(fs::exists(path));
  auto created = write_file_with_conflict_check(path, "one", std::string("ignored for a new file"));
  ASSERT_TRUE(created) << created.error();
  // The hash returned by a write equals the one from a fresh read, so a caller can save again
  // without reading in between.
  EXPECT_EQ(created->content_hash, read_external_file(path)->content_hash);
  auto hash = *created->content_hash;
  // `hash` belongs to "one", which is still on disk, so this passes. From here on it is out of
  // date, which the next check relies on.
  ASSERT_TRUE(write_file_with_conflict_check(path, "two", hash));
  // Someone else changed it: the stale hash is refused and their bytes stay.
  EXPECT_EQ(write_file_with_conflict_check(path, "three", hash).error(), std::string(CONFLICT_TEXT));
  // An empty hash counts as one that does not match, not as leaving out the check.
  EXPECT_EQ(write_file_with_conflict_check(path, "three", std::string()).error(), std::string(CONFLICT_TEXT));
  EXPECT_EQ(testing::read_file(path), "two");
  ASSERT_TRUE(overwrite_external_file(path, "four"));
  EXPECT_EQ(testing::read_file(path), "four");
  // After several writes the folder holds just the one file, so no helper file is left next to it.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(path).parent_path()), fs::directory_iterator()), 1);
  EXPECT_EQ(write_file_with_conflict_check(tmp.path().string(), "x", std::nullopt).error(),
            "Path exists but is not a file: " + tmp.path().string());
  EXPECT_EQ(overwrite_external_file(std::string("a\0b", 3), "x").error(), "Invalid path: null byte detected");
  // A file of several pieces is compared by the hash of all of them: a change
  // in its last byte is a conflict.
  const std::string big = std::string(3 << 20, 'b') + "!";
  ASSERT_TRUE(overwrite_external_file(path, big));
  const auto big_hash = *read_external_file(path)->content_hash;
  // The text is 3 × 1,048,576 + 1 bytes long and keeps that length, so only its content can reveal
  // the change.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << big.substr(0, big.size() - 1) + "?";
  EXPECT_EQ(write_file_with_conflict_check(path, "x", big_hash).error(), std::string(CONFLICT_TEXT));
  // Writing the old bytes back makes the old hash valid again: the comparison is by content, not
  // by when the file was last written.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << big;
  EXPECT_TRUE(write_file_with_conflict_check(path, "five", big_hash));
  EXPECT_EQ(testing::read_file(path), "five");
}

TEST(ExternalFiles, AgentCallersStayOutOfTheDataFolder) {
  testing::TempDir tmp;
  fs::path data = tmp.path() / "data";
  fs::create_directories(data / "app" / "uploads");
  std::ofstream(data / "settings.json") << "{\"apiKey\":\"sk-secret\"}";
  std::ofstream(data / "app" / "uploads" / "notes.md") << "notes";
  // The two links test opposite directions: this one lies in the uploads folder and leads to the
  // settings, the next lies outside the data folder and leads into it. Judging by the path as
  // written would let both through.
  fs::create_symlink(data / "settings.json", data / "app" / "uploads" / "leak.md");
  fs::create_symlink(data / "settings.json", tmp.path() / "outside-link.json");
  std::ofstream(tmp.path() / "doc.md") << "doc";
  TextResult<fs::path> app{data};

  EXPECT_EQ(agent_read_external_file(app, (data / "settings.json").string()).error(), std::string(AGENT_APP_DATA_DENIED));
  EXPECT_EQ(agent_read_external_file(app, (tmp.path() / "outside-link.json").string()).error(),
            std::string(AGENT_APP_DATA_DENIED));
  auto doc = agent_read_external_file(app, (tmp.path() / "doc.md").string());
  ASSERT_TRUE(doc);
  // The agent's write also needs the hash of the current content; the one from the read of
  // `doc.md` is accepted below.
  EXPECT_EQ(agent_write_external_file(app, (tmp.path() / "doc.md").string(), "new", "0000").error(),
            std::string(CONFLICT_TEXT));
  EXPECT_TRUE(agent_write_external_file(app, (tmp.path() / "doc.md").string(), "new", *doc->content_hash));
  // The hash is wrong as well, but the answer is about the place: the location is checked before
  // the content.
  EXPECT_EQ(agent_write_external_file(app, (data / "settings.json").string(), "{}", "x").error(),
            std::string(AGENT_APP_DATA_DENIED));

  EXPECT_EQ(agent_get_text_file_content(app, "app/uploads/notes.md").value(), "notes");
  // Being in the data folder is not enough for the agent: the file in uploads is readable, the
  // settings file next to `app` is not, and neither is a link to it.
  EXPECT_EQ(agent_get_text_file_content(app, "settings.json").error(), std::string(OUTSIDE_APP_DATA));
  EXPECT_EQ(agent_get_text_file_content(app, "app/uploads/leak.md").error(), std::string(OUTSIDE_APP_DATA));
  EXPECT_EQ(get_text_file_content(app, "settings.json").value(), "{\"apiKey\":\"sk-secret\"}");  // the page may
}

}  // namespace
}  // namespace zarvo::commands::files
