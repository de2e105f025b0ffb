/*
 * Runs the deletion of a conversation's attachments, the lookup of generated images and the
 * reading of text files against real files in temporary folders. The tests hand the data folder
 * over as a TextResult, so a failure to find that folder can be passed in the same way. Deletion
 * and lookup work below "app" in it, on trees of date, then conversation, then file; the text
 * readers take a path relative to the data folder itself. Within a test the checks build on the
 * files made so far, so their order matters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "commands/files/external_files.h"
#include "commands/files/stored_files.h"
#include "commands/files/text_extract.h"
#include "support/temp_dir.h"

namespace zarvo::commands::files {
namespace {

namespace fs = std::filesystem;

// Makes the missing parent folders first, since an ofstream creates only the file. The stream is a
// temporary, so the byte is written out and the file closed before put returns.
void put(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

TEST(ConversationAttachments, RemovesEveryDatedFolderAndCountsDirectEntries) {
  testing::TempDir tmp;
  fs::path app = tmp.path() / "app";
  TextResult<fs::path> data{tmp.path()};
  EXPECT_EQ(delete_conversation_attachments(data, "c1").value(), 0u);  // no roots at all

  put(app / "attachments" / "2025-01-01" / "c1" / "a.txt");
  put(app / "attachments" / "2025-01-02" / "c1" / "b.txt");
  // Ten files in one subfolder add a single entry to the count: a recursive count would give 13
  // below, not 4.
  for (int i = 0; i < 10; ++i) put(app / "attachments" / "2025-01-02" / "c1" / "sub" / (std::to_string(i) + ".txt"));
  put(app / "message" / "2025-01-02" / "c1" / "m_tts.mp3");
  put(app / "message" / "2025-01-02" / "c2" / "keep.mp3");
  // A plain file where a date folder is expected must neither stop the walk nor be counted.
  put(app / "message" / "loose-file");
  // A bad id is answered with 0, not with an error. "2025-01-02/c1" would lead to a folder if
  // joined to the root; the full count of 4 afterwards shows that these calls removed nothing.
  for (auto bad : {"", "..", "a/b", "a\\b", "2025-01-02/c1"}) EXPECT_EQ(delete_conversation_attachments(data, bad).value(), 0u) << bad;
  EXPECT_EQ(delete_conversation_attachments(data, "c1").value(), 4u);  // 1 + (file + sub) + 1
  EXPECT_FALSE(fs::exists(app / "attachments" / "2025-01-02" / "c1"));
  EXPECT_FALSE(fs::exists(app / "message" / "2025-01-02" / "c1"));
  EXPECT_TRUE(fs::exists(app / "message" / "2025-01-02" / "c2" / "keep.mp3"));
  EXPECT_EQ(delete_conversation_attachments(data, "c1").value(), 0u);
  EXPECT_EQ(delete_conversation_attachments(std::unexpected(std::string("unknown path")), "c1").error(),
            "Could not get app data directory: unknown path");
}

TEST(ConversationAttachments, LinksInTheDataFolderAreRemovedNotFollowed) {
  testing::TempDir tmp;
  testing::TempDir outside;
  fs::path app = tmp.path() / "app";
  TextResult<fs::path> data{tmp.path()};
  put(outside.path() / "c1" / "precious.txt");
  put(outside.path() / "other" / "kept.txt");
  fs::create_directories(app / "attachments");
  // Here the date folder is the link, and its target holds a real "c1": a walk that followed it
  // would delete precious.txt.
  fs::create_directory_symlink(outside.path(), app / "attachments" / "2025-03-01");
  fs::create_directories(app / "message" / "2025-03-01");
  fs::create_directory_symlink(outside.path() / "other", app / "message" / "2025-03-01" / "c1");
  delete_conversation_attachments(data, "c1");
  EXPECT_TRUE(fs::exists(outside.path() / "c1" / "precious.txt"));
  EXPECT_TRUE(fs::exists(outside.path() / "other" / "kept.txt"));
  // The conversation's own entry that is a link goes, as a link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(app / "message" / "2025-03-01" / "c1")));
}

TEST(GeneratedImages, FindsTheFirstFileAtTheThirdLevel) {
  testing::TempDir tmp;
  TextResult<fs::path> data{tmp.path()};
  fs::path root = tmp.path() / "app" / "message";
  for (auto bad : {"", "a/b", "a\\b", "x..y"}) EXPECT_EQ(find_generated_message_image_path(data, bad).error(), "Invalid image ID");
  // No message folder exists yet: that is a success holding no path, not an error.
  EXPECT_EQ(find_generated_message_image_path(data, "abc").value(), std::nullopt);
  put(root / "generated_abc.png");                      // loose in the root
  put(root / "2025-01-01" / "generated_abc.png");       // loose in a date folder
  put(root / "2025-01-01" / "c1" / "GENERATED_abc.png");  // other case
  fs::create_directories(tmp.path() / "real");
  put(tmp.path() / "real" / "generated_abc.png");
  // This link is at the right depth, but its id is "abc1", so a search for "abc" must pass it by.
  fs::create_symlink(tmp.path() / "real" / "generated_abc.png", root / "2025-01-01" / "c1" / "generated_abc1.png");
  EXPECT_EQ(find_generated_message_image_path(data, "abc").value(), std::nullopt);
  // Unlike deletion, the lookup does go through a linked folder, and it answers with the path
  // through the link, relative to the data folder.
  fs::create_directory_symlink(tmp.path() / "real", root / "2025-01-01" / "linked");
  EXPECT_EQ(find_generated_message_image_path(data, "abc").value(), "app/message/2025-01-01/linked/generated_abc.png");
}

// The id is matched whole: a longer id that begins with it is another image.
TEST(GeneratedImages, MatchesTheWholeId) {
  // `found` is the bare file name; nullopt means the lookup succeeds and finds nothing.
  struct Case {
    std::vector<std::string> names;
    std::string id;
    std::optional<std::string> found;
  };
  // An extension is optional, and the first dot does not end an id: "generated_img.4.webp" belongs
  // to "img.4", not to "img".
  const Case cases[] = {
      {{"generated_img42.png"}, "img4", std::nullopt},
      {{"generated_img42.png", "generated_img4.png"}, "img4", "generated_img4.png"},
      {{"generated_img4"}, "img4", "generated_img4"},
      {{"generated_img4_x.png"}, "img4", std::nullopt},
      {{"generated_img.4.webp"}, "img.4", "generated_img.4.webp"},
      {{"generated_img.4.webp"}, "img", std::nullopt},
  };
  for (const auto& c : cases) {
    // A new folder for each row keeps the files of earlier rows out of the search.
    testing::TempDir tmp;
    fs::path folder = tmp.path() / "app" / "message" / "2025-01-01" / "c1";
    for (const auto& name : c.names) put(folder / name);
    auto found = find_generated_message_image_path(TextResult<fs::path>{tmp.path()}, c.id);
    ASSERT_TRUE(found) << c.id;
    std::optional<std::string> want;
    if (c.found) want = "app/message/2025-01-01/c1/" + *c.found;
    EXPECT_EQ(*found, want) << c.id << " among " << c.names.front();
  }
}

TEST(TextPreview, CutsOnCharacterBoundaries) {
  testing::TempDir tmp;
  // Three bytes: "a" and a two-byte "ä". A length of 2 falls inside the "ä", so the cut moves back
  // to 1 and gives "a...".
  std::ofstream(tmp.path() / "a.txt") << "a\xC3\xA4";
  std::ofstream(tmp.path() / "empty.txt");
  TextResult<fs::path> data{tmp.path()};
  EXPECT_EQ(get_text_file_preview(data, "a.txt", 3).value(), "a\xC3\xA4");
  EXPECT_EQ(get_text_file_preview(data, "a.txt", 2).value(), "a...");
  EXPECT_EQ(get_text_file_preview(data, "a.txt", 0).value(), "...");
  // The dots mark text left out, so an empty file gets none even at length 0.
  EXPECT_EQ(get_text_file_preview(data, "empty.txt", 0).value(), "");
  EXPECT_EQ(get_text_file_preview(data, "../a.txt", 5).error(), "Invalid path: path traversal not allowed");
}

// A large file is read a piece at a time: a character across two pieces is
// text. A preview reads no further than it shows, whatever the file's size
// or the length asked for: what lies past it is never read, so it does not
// decide whether the preview is text.
TEST(TextPreview, ReadsOnlyWhatItShows) {
  testing::TempDir tmp;
  TextResult<fs::path> data{tmp.path()};
  // "ä" across the first megabyte's end, then more text.
  const std::string across = std::string((1 << 20) - 1, 'x') + "\xC3\xA4" + std::string(3 << 20, 'y');
  std::ofstream(tmp.path() / "big.txt", std::ios::binary) << across;
  EXPECT_EQ(get_text_file_preview(data, "big.txt", 4).value(), "xxxx...");
  // 1 << 20 bytes would end after the first byte of "ä", so the preview stops one byte earlier;
  // one byte more, as in the next check, takes the whole character.
  EXPECT_EQ(get_text_file_preview(data, "big.txt", 1 << 20).value(), std::string((1 << 20) - 1, 'x') + "...");
  EXPECT_EQ(get_text_file_preview(data, "big.txt", (1 << 20) + 1).value(), across.substr(0, (1 << 20) + 1) + "...");
  EXPECT_EQ(get_text_file_content(data, "big.txt").value(), across);
  // late.txt ends in a lead byte without its continuation; bad.txt holds a byte that occurs
  // nowhere in UTF-8.
  std::ofstream(tmp.path() / "late.txt", std::ios::binary) << std::string(3 << 20, 'z') + "\xC3";
  std::ofstream(tmp.path() / "bad.txt", std::ios::binary) << std::string(2 << 20, 'z') + "\xFF" + "z";
  for (const char* name : {"late.txt", "bad.txt"}) {
    EXPECT_EQ(get_text_file_preview(data, name, 4).value(), "zzzz...") << name;
    EXPECT_EQ(get_text_file_content(data, name).error(), "Failed to read file: stream did not contain valid UTF-8")
        << name;
    EXPECT_EQ(get_text_file_preview(data, name, 3 << 20).error(), "Failed to read file: stream did not contain valid UTF-8")
        << name;
  }
  // 3 GB (sparse: only its size counts) and a length past anything memory
  // holds: the preview is cut at the bound of a whole text.
  {
    std::ofstream(tmp.path() / "huge.txt", std::ios::binary) << "abc";
  }
  // The added range reads as zero bytes, which are valid UTF-8, so the file still counts as text.
  fs::resize_file(tmp.path() / "huge.txt", 3ull << 30);
  auto huge = get_text_file_preview(data, "huge.txt", std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(huge) << huge.error();
  // The 3 is the length of the "..." behind the cut text.
  EXPECT_EQ(huge->size(), EXTERNAL_FILE_READ_LIMIT + 3);
  EXPECT_TRUE(huge->starts_with("abc") && huge->ends_with(std::string(4, '\0') + "...")) << huge->substr(0, 8);
  // The explicit length 5 keeps the two zero bytes, at which a plain C string would end.
  EXPECT_EQ(get_text_file_preview(data, "huge.txt", 5).value(), std::string("abc\0\0", 5) + "...");
}

}  // namespace
}  // namespace zarvo::commands::files
