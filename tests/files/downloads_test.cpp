/*
 * Checks that files are saved or copied into the downloads folder without replacing what is there,
 * and that desktop programs are started with exact argument lists. Saving and copying pick a free
 * name, write the file and then ask the file manager to show it; opening goes straight to the
 * launcher. Most tests swap the process-wide launcher for a recording one, which has to live as
 * long as the calls it catches, and one test uses the real launcher. Folders are passed in as
 * results, so a failed lookup can be handed on as an error.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>

#include "commands/files/base_folders.h"
#include "commands/files/downloads.h"
#include "support/temp_dir.h"
#include "util/base64.h"

namespace zarvo::commands::files {
namespace {

namespace fs = std::filesystem;

// Records what would have been started instead of starting it.
class RecordingLauncher {
 public:
  // `desktop_launcher()` gives access to one shared function object, so the old one is saved
  // before it is replaced. The replacement keeps a pointer to this object, which is why the
  // destructor has to put the old one back.
  RecordingLauncher() : saved_(desktop_launcher()) {
    desktop_launcher() = [this](const std::vector<std::string>& argv) -> std::expected<void, std::string> {
      // Recorded before the failure switch is looked at, so a start that fails is still in the
      // list.
      started.push_back(argv);
      if (fail) return std::unexpected(std::string("No such file or directory"));
      return {};
    };
  }
  ~RecordingLauncher() { desktop_launcher() = saved_; }
  std::vector<std::vector<std::string>> started;
  bool fail = false;

 private:
  DesktopLauncher saved_;
};

// The cases run in order against one folder, and each name depends on the files saved before it.
TEST(Downloads, BlobsTakeTheNextFreeNameAndAreShown) {
  testing::TempDir downloads;
  RecordingLauncher launcher;
  struct Case {
    std::string filename;
    std::string saved_as;
  };
  std::ofstream(downloads.path() / "README") << "old";
  // Folder parts are dropped for both kinds of slash. The number goes before the last extension,
  // so a second `archive.tar.gz` becomes `archive.tar (1).gz`. The dot that begins `.env` does not
  // start an extension, so there the number goes at the end, as it does for `README`.
  const Case cases[] = {
      {"report.pdf", "report.pdf"},         {"report.pdf", "report (1).pdf"}, {"sub/dir/report.pdf", "report (2).pdf"},
      {"..\\archive.tar.gz", "archive.tar.gz"}, {"archive.tar.gz", "archive.tar (1).gz"}, {"README", "README (1)"},
      {".env", ".env"},                     {".env", ".env (1)"},
  };
  for (const auto& c : cases) {
    auto saved = download_blob_file(downloads.path(), c.filename, util::base64_encode("data"), "application/pdf");
    ASSERT_TRUE(saved) << c.filename << ": " << saved.error();
    EXPECT_EQ(*saved, (downloads.path() / c.saved_as).string());
    EXPECT_EQ(testing::read_file(*saved), "data");
  }
  EXPECT_EQ(testing::read_file(downloads.path() / "README"), "old");
  // One start for each saved file, so the index into `started` is also the index into `cases`.
  ASSERT_EQ(launcher.started.size(), std::size(cases));
  EXPECT_EQ(launcher.started[1][5], "org.freedesktop.FileManager1.ShowItems");
  // Entry 1 is the second `report.pdf`. Its space and brackets have to arrive escaped, as the file
  // manager is given a URI and not a path.
  EXPECT_EQ(launcher.started[1][6], "array:string:" + file_uri(downloads.path() / "report (1).pdf"));

  auto count = [&] { return std::distance(fs::directory_iterator(downloads.path()), fs::directory_iterator()); };
  // The four refused calls below must leave this number as it is: a bad name, bad content or a
  // missing folder creates no file.
  auto before = count();
  EXPECT_TRUE(download_blob_file(downloads.path(), "x.bin", "not base64!", "").error().starts_with(
      "Failed to decode base64: "));
  // Nothing is left after the last slash of `dir/`, and `..` names a folder, so neither gives a
  // file name.
  EXPECT_EQ(download_blob_file(downloads.path(), "dir/", util::base64_encode("d"), "").error(), "Invalid filename");
  EXPECT_EQ(download_blob_file(downloads.path(), "..", util::base64_encode("d"), "").error(), "Invalid filename");
  EXPECT_EQ(download_blob_file(std::unexpected(std::string("unknown path")), "a", util::base64_encode("d"), "").error(),
            "Could not get Downloads directory: unknown path");
  EXPECT_EQ(count(), before);

  // The file manager cannot start: showing the file is best effort, the
  // saved path is the answer.
  launcher.fail = true;
  EXPECT_EQ(download_blob_file(downloads.path(), "late.txt", util::base64_encode("d"), "").value_or("failed"),
            (downloads.path() / "late.txt").string());
  // The source lies in the downloads folder itself. The copy gets a new name like any other, so
  // the file is not copied onto itself.
  EXPECT_EQ(download_file_to_downloads(downloads.path(), downloads.path(), (downloads.path() / "late.txt").string())
                .value_or("failed"),
            (downloads.path() / "late (1).txt").string());
}

// The two sources share a name but not their text, so the content shows which one was copied.
TEST(Downloads, CopiesFromTheDataFolderShorthandOrAPath) {
  testing::TempDir data;
  testing::TempDir downloads;
  testing::TempDir elsewhere;
  RecordingLauncher launcher;
  fs::create_directories(data.path() / "app" / "uploads");
  std::ofstream(data.path() / "app" / "uploads" / "a.txt") << "from data";
  std::ofstream(elsewhere.path() / "a.txt") << "from elsewhere";

  // The `app` prefix points into the data folder, and backslashes work as separators there.
  auto copied = download_file_to_downloads(data.path(), downloads.path(), "app\\uploads\\a.txt");
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, (downloads.path() / "a.txt").string());
  EXPECT_EQ(testing::read_file(*copied), "from data");
  copied = download_file_to_downloads(data.path(), downloads.path(), (elsewhere.path() / "a.txt").string());
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, (downloads.path() / "a (1).txt").string());
  EXPECT_EQ(testing::read_file(*copied), "from elsewhere");

  // The prefix is matched by case: `App` is not the shorthand, and the message repeats the path as
  // it was given.
  EXPECT_EQ(download_file_to_downloads(data.path(), downloads.path(), "App/uploads/a.txt").error(),
            "Source file does not exist: App/uploads/a.txt");
  EXPECT_EQ(download_file_to_downloads(std::unexpected(std::string("no home")), downloads.path(), "app/x").error(),
            "Could not get app data directory: no home");
  // A folder cannot be copied, and leaves nothing behind.
  auto folder = download_file_to_downloads(data.path(), downloads.path(), "app/uploads");
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().starts_with("Failed to copy file: ")) << folder.error();
  EXPECT_FALSE(fs::exists(downloads.path() / "uploads"));
  // A named pipe is refused at once instead of stalling the copy.
  ASSERT_EQ(::mkfifo((data.path() / "app" / "uploads" / "pipe").c_str(), 0600), 0);
  // No process opens the other end of this pipe, and a plain blocking open for reading would wait
  // for a writer.
  auto pipe = download_file_to_downloads(data.path(), downloads.path(), "app/uploads/pipe");
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error(), "Failed to copy file: Not a regular file");
  EXPECT_FALSE(fs::exists(downloads.path() / "pipe"));
}

TEST(Downloads, TheFolderComesFromTheUserDirsFileAndIsMadeWhenMissing) {
  testing::TempDir home;
  testing::ScopedEnv home_env{"HOME", home.path().string()};
  testing::ScopedEnv config_env{"XDG_CONFIG_HOME", ""};
  testing::ScopedEnv download_env{"XDG_DOWNLOAD_DIR", ""};
  RecordingLauncher launcher;
  TextResult<fs::path> data{home.path() / "data"};
  // With no settings file yet, the folder falls back to `Downloads` in the home folder.
  EXPECT_EQ(base_folder(DOWNLOADS_BASE, data).value(), home.path() / "Downloads");
  fs::create_directories(home.path() / ".config");
  std::ofstream(home.path() / ".config" / "user-dirs.dirs")
      << "# written by the desktop\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
  // The settings file was written after the first lookup, so this passes only if the answer is
  // worked out again. `$HOME` in the value is replaced by the home folder.
  auto downloads = base_folder(DOWNLOADS_BASE, data);
  ASSERT_EQ(downloads.value(), home.path() / "Fetched");
  // The test does not create `Fetched`; the save has to make the folder before it can write.
  auto saved = download_blob_file(downloads, "a.txt", util::base64_encode("d"), "text/plain");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(testing::read_file(home.path() / "Fetched" / "a.txt"), "d");
}

TEST(Downloads, OpeningPassesTheNameAsOneArgument) {
  testing::TempDir data;
  RecordingLauncher launcher;
  ASSERT_TRUE(open_file_with_default_app(data.path(), "/tmp/Q&A; rm -rf x.pdf"));
  ASSERT_TRUE(open_file_with_default_app(data.path(), "app/uploads/r.pdf"));
  // A name that begins with a dash would be read as an option, so it is passed on as `./-n.pdf`.
  ASSERT_TRUE(open_file_with_default_app(data.path(), "-n.pdf"));
  ASSERT_EQ(launcher.started.size(), 3u);
  EXPECT_EQ(launcher.started[0], (std::vector<std::string>{"xdg-open", "/tmp/Q&A; rm -rf x.pdf"}));
  EXPECT_EQ(launcher.started[1], (std::vector<std::string>{"xdg-open", (data.path() / "app/uploads/r.pdf").string()}));
  EXPECT_EQ(launcher.started[2], (std::vector<std::string>{"xdg-open", "./-n.pdf"}));
  launcher.fail = true;
  EXPECT_EQ(open_file_with_default_app(data.path(), "/x").error(), "Failed to open file: No such file or directory");
}

TEST(Downloads, TheRealLauncherStartsProgramsWithoutAShell) {
  testing::TempDir tmp;
  // A shell would split this name at the semicolon. A file with the complete name appears only if
  // it reaches `touch` as one argument.
  fs::path odd = tmp.path() / "a; touch b";
  ASSERT_TRUE(desktop_launcher()({"touch", odd.string()}));
  // The launcher returns without waiting for the program, so the file may come later; 200 rounds
  // of 10 milliseconds allow about two seconds.
  for (int i = 0; i < 200 && !fs::exists(odd); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::exists(odd));
  EXPECT_FALSE(fs::exists(tmp.path() / "b"));
  // A program that cannot be started is still reported to the caller, although the launcher does
  // not wait for those that do start.
  EXPECT_EQ(desktop_launcher()({"/nonexistent/zarvo-viewer"}).error(), "No such file or directory");
}

TEST(Downloads, FileUriEscapesEverythingButUnreservedBytes) {
  // Slashes stay as they are because they separate the parts of the path. The percent sign is
  // escaped too, as `%25`, or it would be read as the start of an escape.
  EXPECT_EQ(file_uri("/home/u/My File,v2 (1)%.png"), "file:///home/u/My%20File%2Cv2%20%281%29%25.png");
  EXPECT_EQ(file_uri("/tmp/\xC3\xA9t\xC3\xA9"), "file:///tmp/%C3%A9t%C3%A9");
}

}  // namespace
}  // namespace zarvo::commands::files
