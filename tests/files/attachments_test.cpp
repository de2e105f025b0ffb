/*
 * Exercises saving and reading files below the app data folder: uploads, interpreter and audio
 * attachments, text files and Python output. Savers reduce or check the given name, build a folder
 * from type, date or conversation, and return a path, which the tests feed back to the reader or
 * look up on disk. Refusals are compared by message. Symbolic links and a pipe check that neither
 * reads nor writes leave the data folder or touch unusual files.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <re2/re2.h>

#include "commands/files/app_paths.h"
#include "commands/files/attachments.h"
#include "support/temp_dir.h"
#include "util/base64.h"

namespace zarvo::commands::files {
namespace {

namespace fs = std::filesystem;

// Members are initialized in this order, and each uses the one before. The data folder is not
// created here, so the first save has to make it.
class Attachments : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  fs::path data = tmp.path() / "data";
  AppDataDir app{data};
};

TEST_F(Attachments, UploadTakesTheFinalComponentAndReplaces) {
  // A backslash separates components on every platform, so only "Report.pdf" is left of this name.
  auto first = upload_file(app, "C:\\Users\\me\\Report.pdf", "uploads", util::base64_encode("one"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(fs::path(*first), data / "app" / "uploads" / "Report.pdf");
  ASSERT_TRUE(upload_file(app, "Report.pdf", "uploads", util::base64_encode("two")));
  EXPECT_EQ(testing::read_file(*first), "two");

  for (auto type : {"", "a/b", "x\\y", "x..y"})
    EXPECT_EQ(upload_file(app, "r.pdf", type, "").error(), "Invalid upload type") << type;
  EXPECT_EQ(upload_file(app, "..", "uploads", "").error(), "Invalid filename");
  EXPECT_EQ(upload_file(app, std::string("a\0b", 3), "uploads", "").error(), "Invalid input: null byte detected");
  // The app folder argument carries either a path or the reason there is none, and that reason is
  // passed on as it is.
  EXPECT_EQ(upload_file(std::unexpected(std::string("no home")), "a", "uploads", "").error(), "no home");
  // Bad base64 is found after the folder was made; the folder stays.
  EXPECT_EQ(upload_file(app, "x.png", "pics", "data:image/png;base64,AAAA").error(), "Failed to decode base64 content");
  EXPECT_TRUE(fs::is_directory(data / "app" / "pics"));
  EXPECT_FALSE(fs::exists(data / "app" / "pics" / "x.png"));
}

// The extension is what follows the last dot, and it is stripped from the end as often as it
// repeats: "x.gz.gz" gives "x", while "archive.tar.gz" keeps "archive.tar". Without a dot the
// extension is "bin".
TEST_F(Attachments, InterpreterNamesFollowTheStemRule) {
  struct Case {
    const char* given;
    const char* stem;
    const char* ext;  // null: no "." before it
  };
  for (Case c : {Case{"data.csv", "data", "csv"}, Case{"archive.tar.gz", "archive.tar", "gz"},
                 Case{"x.gz.gz", "x", "gz"}, Case{"README", "README", "bin"}, Case{"notes.", "notes", ""},
                 Case{".env", "", "env"}, Case{"../secret.txt", "secret", "txt"}}) {
    auto saved = save_interpreter_attachment(app, "conv-1", c.given, Bytes{1, 2, 3});
    ASSERT_TRUE(saved) << c.given << ": " << saved.error();
    // Doubled braces come out of fmt as single ones, giving \d{4}. The stem is quoted because a
    // dot in it would otherwise match any character.
    const RE2 shape(fmt::format(R"(app/attachments/\d{{4}}-\d{{2}}-\d{{2}}/conv-1/{}_[0-9a-f]{{8}}\.{})",
                                RE2::QuoteMeta(c.stem), c.ext));
    EXPECT_TRUE(RE2::FullMatch(*saved, shape)) << c.given << " -> " << *saved;
    auto back = read_attachment(app, *saved, AttachmentKind::Interpreter);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, (Bytes{1, 2, 3}));
  }
  // The name is cut to its last component before the check for "..", so "../secret.txt" was
  // accepted above while this one is refused.
  EXPECT_EQ(save_interpreter_attachment(app, "c", "my..notes.txt", {}).error(),
            "Invalid filename: path traversal detected");
  EXPECT_EQ(save_interpreter_attachment(app, "c", "dir/..", {}).error(),
            "Invalid filename: could not extract safe name");
  EXPECT_EQ(save_interpreter_attachment(app, "a/b", "x.txt", {}).error(), "Invalid conversation UUID");
  // One byte over the limit is enough to be refused, although the message rounds it to 50.0 MB.
  Bytes big(INTERPRETER_LIMIT + 1);
  EXPECT_EQ(save_interpreter_attachment(app, "c", "big.bin", big).error(),
            "File too large for interpreter: big.bin (50.0 MB, max 50 MB)");

  // An empty conversation stores directly in the dated folder.
  auto flat = save_interpreter_attachment(app, "", "a.txt", Bytes{'a'});
  ASSERT_TRUE(flat);
  // The empty conversation leaves an empty segment in the returned path, which can still be read
  // back.
  EXPECT_NE(flat->find("//a_"), std::string::npos);
  // Reading an interpreter file as audio works: the kind does not tie a path to one folder.
  EXPECT_TRUE(read_attachment(app, *flat, AttachmentKind::Audio));
}

TEST_F(Attachments, AudioLimitsSourcesAndExtensions) {
  EXPECT_EQ(save_audio_attachment(app, "c", "a1", "TTS", {}, "audio/mpeg").error(), "Invalid audio source: TTS");
  EXPECT_EQ(save_audio_attachment(app, "c", "a/1", "tts", {}, "audio/mpeg").error(), "Invalid audio ID");
  EXPECT_EQ(save_audio_attachment(app, "c", "a1", "tts", Bytes(AUDIO_LIMIT + 1), "audio/mpeg").error(),
            "Audio file too large: 100.0 MB (max 100 MB)");
  // Exactly the limit is accepted. The type is matched as a whole, so the codecs parameter makes
  // it unknown and the extension falls back to "audio".
  auto saved = save_audio_attachment(app, "c", "a1", "recording", Bytes(AUDIO_LIMIT), "audio/webm;codecs=opus");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(saved->ends_with("/c/a1_recording.audio"));
  EXPECT_EQ(fs::file_size(data / *saved), AUDIO_LIMIT);
  EXPECT_EQ(audio_extension("audio/mp3"), "mp3");
  EXPECT_EQ(audio_extension("audio/x-wav"), "wav");
  // Types are compared with case, so the capital letter leads to the fallback.
  EXPECT_EQ(audio_extension("Audio/ogg"), "audio");
}

TEST_F(Attachments, ReadsStayInsideTheDataFolder) {
  fs::create_directories(data);
  std::ofstream(tmp.path() / "outside.txt") << "secret";
  fs::create_symlink(tmp.path() / "outside.txt", data / "leak.txt");
  EXPECT_EQ(read_attachment(app, (tmp.path() / "outside.txt").string(), AttachmentKind::Audio).error(),
            std::string(OUTSIDE_APP_DATA));
  // The link lies inside the data folder, but the file it leads to decides.
  EXPECT_EQ(read_attachment(app, "leak.txt", AttachmentKind::Audio).error(), std::string(OUTSIDE_APP_DATA));
  EXPECT_TRUE(read_attachment(app, "app/none.webm", AttachmentKind::Audio).error().starts_with("Invalid path: "));
}

TEST_F(Attachments, WritesNeverFollowALinkInTheName) {
  // Links planted where the data folder's writers put predictable names:
  // each write is refused and the link's target keeps its bytes.
  std::ofstream(tmp.path() / "victim.txt") << "victim";
  // Puts a link to the victim file at exactly the path a writer will choose, creating the folders
  // above it.
  auto plant = [&](const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::create_symlink(tmp.path() / "victim.txt", at);
  };
  plant(data / "notes" / "n.md");
  EXPECT_FALSE(save_text_file_content(app, "notes/n.md", "x"));
  plant(data / "app" / "uploads" / "u.pdf");
  EXPECT_FALSE(upload_file(app, "u.pdf", "uploads", util::base64_encode("x")));
  // Repeats the layout of audio files: date, conversation, then id and source with the extension.
  plant(data / "app" / "message" / local_date_text() / "c" / "a1_tts.mp3");
  EXPECT_FALSE(save_audio_attachment(app, "c", "a1", "tts", Bytes{1}, "audio/mpeg"));
  EXPECT_EQ(testing::read_file(tmp.path() / "victim.txt"), "victim");

  // A long name is written (the temporary name stays short) and a pipe is
  // refused at once on read.
  std::string long_name(240, 'n');
  ASSERT_TRUE(save_text_file_content(app, "notes/" + long_name, "long"));
  EXPECT_EQ(testing::read_file(data / "notes" / long_name), "long");
  // Opening a pipe for reading normally waits for a writer, and there is none here, so the refusal
  // must come without such a wait.
  ASSERT_EQ(::mkfifo((data / "notes" / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(read_attachment(app, "notes/pipe", AttachmentKind::Interpreter).error(),
            "Failed to read attachment: Not a regular file");
}

TEST_F(Attachments, TextFilesAndPythonOutput) {
  ASSERT_TRUE(save_text_file_content(app, "notes/today.md", "\xEF\xBB\xBFline\r\n"));
  // The byte order mark and the CRLF are stored as given.
  EXPECT_EQ(testing::read_file(data / "notes" / "today.md"), "\xEF\xBB\xBFline\r\n");
  EXPECT_EQ(save_text_file_content(app, "../x.md", "x").error(), "Invalid path: path traversal not allowed");
  // A link in the data folder cannot carry a write outside it.
  fs::create_directories(tmp.path() / "elsewhere");
  fs::create_symlink(tmp.path() / "elsewhere", data / "out");
  EXPECT_EQ(save_text_file_content(app, "out/x.md", "x").error(), std::string(OUTSIDE_APP_DATA));
  EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere" / "x.md"));

  auto out = save_python_output_file(app, "plots\\chart.png", util::base64_encode("png"), "image/png");
  ASSERT_TRUE(out) << out.error();
  // One folder lies between the interpreter folder and the file; its name is not checked.
  EXPECT_EQ(fs::path(*out).parent_path().parent_path(), data / "app" / "interpreter");
  EXPECT_TRUE(RE2::FullMatch(fs::path(*out).filename().string(), R"(chart_[0-9a-f]{8}\.png)"));
  // This message goes on with the decoder's detail after the colon, while the one from upload_file
  // ends without any.
  EXPECT_TRUE(save_python_output_file(app, "x.bin", "!!", "x").error().starts_with("Failed to decode base64 content: "));
}

}  // namespace
}  // namespace zarvo::commands::files
