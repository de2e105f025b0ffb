#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "commands/files/attachments.h"
#include "commands/files/external_files.h"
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

// Each reader that answers the page with a whole file refuses one past its
// limit before reading it: a sparse file of gigabytes costs nothing to make
// and would otherwise grow the answer, and the process, without end.
TEST(BoundedReads, AFileAboveTheReadersLimitIsRefusedUnread) {
  testing::TempDir tmp;
  fs::path data = tmp.path() / "data";
  fs::create_directories(data / "app");
  TextResult<fs::path> app{data};
  auto sparse = [&](const std::string& name, std::uint64_t size) {
    std::ofstream(data / "app" / name).put('a');
    fs::resize_file(data / "app" / name, size);
    return "app/" + name;
  };
  auto text = [&](const std::string& path) { return get_text_file_content(app, path); };
  auto audio = [&](const std::string& path) {
    auto read = read_attachment(app, path, AttachmentKind::Audio);
    return read ? TextResult<std::string>(std::string(read->begin(), read->end()))
                : TextResult<std::string>(std::unexpected(read.error()));
  };
  auto interpreter = [&](const std::string& path) {
    auto read = read_attachment(app, path, AttachmentKind::Interpreter);
    return read ? TextResult<std::string>(std::string(read->begin(), read->end()))
                : TextResult<std::string>(std::unexpected(read.error()));
  };
  constexpr std::uint64_t GIB3 = 3ull << 30;
  struct Case {
    std::function<TextResult<std::string>(const std::string&)> read;
    std::uint64_t size;
    std::string error;
  } cases[] = {
      {text, EXTERNAL_FILE_READ_LIMIT + 1, "Failed to read file: File too large: 64.0 MB (max 64 MB)"},
      {text, GIB3, "Failed to read file: File too large: 3072.0 MB (max 64 MB)"},
      {audio, AUDIO_LIMIT + 1, "Failed to read audio file: File too large: 100.0 MB (max 100 MB)"},
      {audio, GIB3, "Failed to read audio file: File too large: 3072.0 MB (max 100 MB)"},
      {interpreter, INTERPRETER_LIMIT + 1, "Failed to read attachment: File too large: 50.0 MB (max 50 MB)"},
      {interpreter, GIB3, "Failed to read attachment: File too large: 3072.0 MB (max 50 MB)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto path = sparse(fmt::format("big{}.bin", n++), c.size);
    auto read = c.read(path);
    ASSERT_FALSE(read) << path << ": read " << read->size() << " bytes";
    EXPECT_EQ(read.error(), c.error) << path;
  }
  // Below the limit the whole file still comes back.
  std::ofstream(data / "app" / "small.txt") << "hello";
  EXPECT_EQ(text("app/small.txt").value(), "hello");
  EXPECT_EQ(audio("app/small.txt").value(), "hello");
  EXPECT_EQ(interpreter("app/small.txt").value(), "hello");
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

// The reader reads the file whose size and signature were checked, not the
// one its path leads to by the time it runs: here a reader puts another
// document in the checked one's place before it starts reading.
TEST(PdfText, TheReaderReadsTheFileThatWasChecked) {
  testing::TempDir tmp;
  const fs::path pdf = tmp.path() / "checked.pdf", other = tmp.path() / "other.pdf";
  std::ofstream(pdf, std::ios::binary) << make_text_pdf({"Checked"});
  std::ofstream(other, std::ios::binary) << make_text_pdf({"Put in its place"});
  const fs::path swapping = tmp.path() / "swapping-reader.sh";
  std::ofstream(swapping) << "#!/bin/sh\nmv -f '" << other.string() << "' '" << pdf.string() << "'\nexec '"
                          << testing::zarvo_binary().string() << "' \"$@\"\n";
  fs::permissions(swapping, fs::perms::owner_all);
  auto text = extract_pdf_text_at(pdf, {.program = swapping});
  ASSERT_FALSE(fs::exists(other)) << "the reader did not run";
  EXPECT_EQ(text ? *text : text.error(), "Checked\n");
  expect_no_child_left();
}

// The failure, or the size of an unexpected text (which may be megabytes).
std::string error_of(const TextResult<std::string>& read) {
  return read ? fmt::format("a text of {} bytes", read->size()) : read.error();
}


// A reader that never finishes, which says when it has started: the outcome
// then turns on the order of events, not on how fast this machine reads.
fs::path endless_reader(const fs::path& dir, const fs::path& started) {
  fs::path script = dir / "endless.sh";
  std::ofstream(script) << "#!/bin/sh\n: > '" << started.string() << "'\nexec sleep 600\n";
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

TEST(PdfText, ASlowDocumentEndsAtTheDeadlineOrOnCancel) {
  testing::TempDir tmp;
  fs::path pdf = tmp.path() / "one.pdf";
  std::ofstream(pdf, std::ios::binary) << make_text_pdf({"One"});
  const fs::path started = tmp.path() / "started";
  const fs::path endless = endless_reader(tmp.path(), started);

  EXPECT_EQ(error_of(extract_pdf_text_at(pdf, {.deadline = std::chrono::milliseconds(300), .program = endless})),
            PDF_TOO_SLOW);
  expect_no_child_left();

  // Cancelled once the reader runs, long before its deadline: a cancel that
  // did not end the reader would be answered by the deadline instead.
  fs::remove(started);
  framework::CancellationToken token;
  std::thread canceller([&] {
    for (int i = 0; i < 6000 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    token.cancel();
  });
  auto cancelled =
      extract_pdf_text_at(pdf, {.deadline = std::chrono::seconds(120), .cancel = &token, .program = endless});
  canceller.join();
  EXPECT_TRUE(fs::exists(started));
  EXPECT_EQ(error_of(cancelled), PDF_CANCELLED);
  expect_no_child_left();
  // A token already fired starts no reader at all.
  fs::remove(started);
  EXPECT_EQ(error_of(extract_pdf_text_at(pdf, {.cancel = &token, .program = endless})), PDF_CANCELLED);
  EXPECT_FALSE(fs::exists(started));
}

// A file past the bound, or one that is no PDF, is refused from its size
// and its first bytes: no reader starts for it (a reader that would never
// finish shows that), whatever its size.
TEST(PdfText, ALargeFileOrOneThatIsNoPdfStartsNoReader) {
  testing::TempDir tmp;
  const fs::path started = tmp.path() / "started";
  const PdfReadOptions endless{.deadline = std::chrono::seconds(10), .program = endless_reader(tmp.path(), started)};
  struct Case {
    const char* name;
    std::string head;
    std::uint64_t size;
    std::string error;
  };
  const std::string too_large = "Failed to load PDF: File too large: 2048.0 MB (max 256 MB)";
  const Case cases[] = {
      {"two-gigabytes.pdf", "%PDF-1.7\n", 2ull << 30, too_large},
      {"two-gigabytes.bin", "not a document", 2ull << 30, too_large},
      {"past-bound.pdf", "%PDF-1.7\n", PDF_MAX_BYTES + 1, "Failed to load PDF: File too large: 256.0 MB (max 256 MB)"},
      {"text.pdf", "just text", 0, std::string(PDF_NOT_A_DOCUMENT)},
      {"late.pdf", std::string(PDF_SIGNATURE_WINDOW, ' ') + "%PDF-1.7", 0, std::string(PDF_NOT_A_DOCUMENT)},
  };
  fs::create_directories(tmp.path() / "app");
  for (const auto& c : cases) {
    const fs::path file = tmp.path() / "app" / c.name;
    std::ofstream(file, std::ios::binary) << c.head;
    if (c.size) fs::resize_file(file, c.size);
    EXPECT_EQ(error_of(extract_pdf_text_at(file, endless)), c.error) << c.name;
    if (c.size <= PDF_MAX_BYTES) {
      EXPECT_EQ(error_of(agent_extract_pdf_text(TextResult<fs::path>{tmp.path()}, std::string("app/") + c.name, endless)),
                c.error)
          << c.name;
    }
  }
  EXPECT_FALSE(fs::exists(started));
  // A signature after a few bytes of something else is still a PDF's.
  const fs::path offset = tmp.path() / "offset.pdf";
  std::ofstream(offset, std::ios::binary) << "\r\n" + make_text_pdf({"Shifted"});
  EXPECT_EQ(extract_pdf_text_at(offset, reader()).value(), "Shifted\n");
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
  // Far past the usual deadline, which a loaded machine can reach before
  // the reader meets its cap: the cap alone ends it here.
  const PdfReadOptions patient{.deadline = std::chrono::seconds(240), .program = testing::zarvo_binary()};
  EXPECT_EQ(error_of(extract_pdf_text_at(bomb, patient)), PDF_TOO_LARGE);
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
