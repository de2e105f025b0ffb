/*
 * Checks how files left in an execution's output folder are listed, limited and copied to a
 * conversation's attachments. The fixture lays out one execution, tests put entries into its
 * output folder, collect_sandbox_outputs turns them into records, and save_output_attachments
 * copies those files and fills in each record's path. Both calls work in two ways: without a list
 * of skipped entries the first offending one fails the whole call, and with it the entry is left
 * out and its reason recorded. Links are refused at both stages, because the folder can change
 * between them.
 */
#include "sandbox/execute/outputs.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "sandbox_fixture.h"
#include "util/time.h"

namespace zarvo::sandbox {
namespace {

using namespace test;

class Outputs : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = create_execution_layout(data.path(), "run1");
    // A fatal assertion in SetUp keeps the test body from running, so no test sees an empty
    // layout.
    ASSERT_TRUE(l);
    layout = *l;
  }
  // Collects without a skipped list, so an offending entry comes back as the error text; "ok"
  // stands for success.
  std::string collect_error(std::uint64_t limit) {
    auto r = collect_sandbox_outputs(layout, limit);
    return r ? std::string("ok") : r.error();
  }
  zarvo::testing::TempDir data;
  SandboxExecutionLayout layout;
};

TEST_F(Outputs, ListsFilesSortedWithTypes) {
  EXPECT_TRUE(collect_sandbox_outputs(layout, 10)->empty());
  // A missing output folder is treated like an empty one, so code that deletes it does not make
  // collection fail.
  fs::remove(layout.output);
  EXPECT_TRUE(collect_sandbox_outputs(layout, 10)->empty());
  put(layout.output / "b.txt", "bb");
  put(layout.output / "a" / "z.png", "png");
  put(layout.output / "a.md", "m");
  put(layout.output / "x y" / "report.final.pdf", "p");
  put(layout.output / "noext", "n");
  put(layout.output / "weird.xyz123", "w");
  fs::create_directories(layout.output / "empty");
  auto files = collect_sandbox_outputs(layout, 1000);
  ASSERT_TRUE(files) << files.error();
  std::vector<std::string> paths;
  for (const auto& f : *files) paths.push_back(f.sandbox_path);
  // The order is by the bytes of the whole path, not folder by folder: "a.md" precedes "a/z.png"
  // because '.' (0x2E) sorts before '/' (0x2F). The folder named "empty" yields no record.
  EXPECT_EQ(paths, (std::vector<std::string>{"/output/a.md", "/output/a/z.png", "/output/b.txt", "/output/noext",
                                             "/output/weird.xyz123", "/output/x y/report.final.pdf"}));
  EXPECT_EQ((*files)[1].mime_type, "image/png");
  EXPECT_EQ((*files)[2].mime_type, "text/plain");
  // A missing extension and an unknown one both fall back to the generic binary type.
  EXPECT_EQ((*files)[3].mime_type, "application/octet-stream");
  EXPECT_EQ((*files)[4].mime_type, "application/octet-stream");
  EXPECT_EQ((*files)[5].name, "report.final.pdf");
  EXPECT_EQ((*files)[2].size_bytes, 2u);
  EXPECT_GT((*files)[2].modified_ms.value_or(0), 0);
  // Collection leaves path unset; it is filled in when save_output_attachments has made the copy.
  EXPECT_FALSE((*files)[2].path);
}

TEST_F(Outputs, LimitLinksAndNonUtf8Names) {
  put(layout.output / "ten", "0123456789");
  // The limit is inclusive: 10 bytes against a limit of 10 still pass.
  EXPECT_EQ(collect_error(10), "ok");
  fs::remove(layout.output / "ten");
  put(layout.output / "six", "012345");
  put(layout.output / "five", "01234");
  // The bound applies to the sum, as 6 + 5 = 11, and neither file alone would break it.
  EXPECT_EQ(collect_error(10), "Sandbox output exceeds maxOutputBytes: 11 > 10");
  fs::remove(layout.output / "six");
  fs::remove(layout.output / "five");

  put(layout.output / "\xFF\xFE.txt", "x");
  auto files = collect_sandbox_outputs(layout, 10);
  ASSERT_TRUE(files);
  // A name that is not valid UTF-8 cannot be shown as it is, so the record gets the fixed name
  // "output". The path keeps its shape, with each of the two bad bytes replaced by U+FFFD (EF BF
  // BD).
  EXPECT_EQ((*files)[0].name, "output");
  EXPECT_EQ((*files)[0].sandbox_path, "/output/\xEF\xBF\xBD\xEF\xBF\xBD.txt");

  fs::create_directories(layout.output / "d");
  // A link to a file in a subfolder and a link to a directory at the top are both refused; the
  // second would otherwise lead the walk through the host's root.
  fs::create_symlink("/etc/passwd", layout.output / "d" / "link");
  EXPECT_EQ(collect_error(1000), "Sandbox output symlinks are not allowed: /output/d/link");
  fs::remove(layout.output / "d" / "link");
  fs::create_directory_symlink("/", layout.output / "link");
  EXPECT_EQ(collect_error(1000), "Sandbox output symlinks are not allowed: /output/link");
}

// The code can replace its /output folder itself with a link to a host
// folder: nothing behind the link is listed (and so never copied out).
TEST_F(Outputs, OutputFolderSwappedForALinkIsNotFollowed) {
  zarvo::testing::TempDir host;
  put(host.path() / "secret.txt", "host only");
  fs::remove_all(layout.output);
  fs::create_directory_symlink(host.path(), layout.output);
  auto files = collect_sandbox_outputs(layout, 1000);
  // Either a failure or an empty list is acceptable here; the exact error is pinned by the next
  // check.
  EXPECT_FALSE(files && !files->empty()) << "a host file was listed as an output";
  EXPECT_EQ(collect_error(1000), "Sandbox output symlinks are not allowed: /output");
  // After the run, the link is a skipped output, not the run's failure.
  std::vector<std::string> skipped;
  files = collect_sandbox_outputs(layout, 1000, &skipped);
  ASSERT_TRUE(files) << files.error();
  EXPECT_TRUE(files->empty()) << "a host file was listed as an output";
  EXPECT_EQ(skipped, (std::vector<std::string>{"/output: symlinks are not allowed"}));
}

TEST_F(Outputs, HugeOutputFailsOnSizeWithoutReadingIt) {
  // A sparse file: metadata says 2 GiB; collection must not read it.
  const auto big = layout.output / "big.bin";
  put(big, "");
  // 2ull << 30 is 2147483648 bytes. Growing the file by resize leaves a hole instead of written
  // data, and the limit of 52428800 used below is 50 MiB.
  fs::resize_file(big, 2ull << 30);
  EXPECT_EQ(collect_error(52428800), "Sandbox output exceeds maxOutputBytes: 2147483648 > 52428800");
}

// Empty files weigh nothing toward the bound on bytes; their count is bounded.
TEST_F(Outputs, ManyEntriesFailOnTheirCount) {
  for (std::size_t i = 0; i < MAX_OUTPUT_ENTRIES; ++i) put(layout.output / fmt::format("e{}", i), "");
  auto files = collect_sandbox_outputs(layout, 1000);
  ASSERT_TRUE(files) << files.error();
  // Exactly the maximum is still accepted. The folder added next is entry 10001 and fails, so
  // directories count as entries although they are never listed as outputs.
  EXPECT_EQ(files->size(), MAX_OUTPUT_ENTRIES);
  fs::create_directory(layout.output / "d");
  EXPECT_EQ(collect_error(1000), "Sandbox output holds more than 10000 entries");
}

// After the code has run, what cannot be kept is left out with its reason and
// the rest is still listed.
TEST_F(Outputs, OffendingEntriesAreSkippedWhenAsked) {
  put(layout.output / "a.txt", "aaaa");
  put(layout.output / "b.bin", "0123456789");
  put(layout.output / "c.txt", "cc");
  fs::create_symlink("/etc/passwd", layout.output / "link");
  std::vector<std::string> skipped;
  // With a limit of 8, b.bin (10 bytes) is too large by itself and its size is not added to the
  // total, so a.txt and c.txt, 4 + 2 = 6 bytes, are kept in whatever order the entries are
  // visited.
  auto files = collect_sandbox_outputs(layout, 8, &skipped);
  ASSERT_TRUE(files) << files.error();
  std::vector<std::string> kept;
  for (const auto& f : *files) kept.push_back(f.sandbox_path);
  EXPECT_EQ(kept, (std::vector<std::string>{"/output/a.txt", "/output/c.txt"}));
  // Directory iteration has no defined order, so the reasons are sorted before they are compared.
  std::sort(skipped.begin(), skipped.end());
  EXPECT_EQ(skipped, (std::vector<std::string>{"/output/b.bin: outputs past maxOutputBytes (8) are not kept",
                                               "/output/link: symlinks are not allowed"}));
  // The folder must be empty again, or these entries would count toward the maximum filled below.
  for (const char* name : {"link", "a.txt", "b.bin", "c.txt"}) fs::remove(layout.output / name);
  // Past the count the listing stops, keeping what it has.
  for (std::size_t i = 0; i < MAX_OUTPUT_ENTRIES; ++i) put(layout.output / fmt::format("e{}", i), "");
  fs::create_directory(layout.output / "d");
  skipped.clear();
  files = collect_sandbox_outputs(layout, 1000, &skipped);
  ASSERT_TRUE(files) << files.error();
  EXPECT_GE(files->size(), MAX_OUTPUT_ENTRIES - 1);  // the folder "d" may be among the first entries
  // One reason stands for the entry at which the walk stopped and everything after it, so the list
  // does not grow with the surplus.
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_TRUE(skipped[0].ends_with("and what follows: Sandbox output holds more than 10000 entries")) << skipped[0];
}

// The parsed result is relative to the output folder, so a caller can join it to the real one. A
// "." component disappears, while ".." is refused wherever it occurs, even after a folder name.
TEST(OutputPaths, ParseAcceptsOnlyTheOutputFolder) {
  EXPECT_EQ(*parse_sandbox_output_path("/output/a/b.txt"), fs::path("a/b.txt"));
  EXPECT_EQ(*parse_sandbox_output_path("/output/./a.txt"), fs::path("a.txt"));
  // A colon is part of a Linux name, first component or not.
  for (auto [given, relative] : {std::pair{"/output/a:b.txt", "a:b.txt"}, std::pair{"/output/C:/x.txt", "C:/x.txt"}}) {
    auto parsed = parse_sandbox_output_path(given);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, fs::path(relative));
  }
  // The prefix is case-sensitive and must end at a slash, which rules out "/outputs". In
  // "/output//etc" the rest would be the absolute path "/etc", and joining an absolute path with
  // std::filesystem replaces the base.
  for (auto bad : {"/output/../x", "/outputs/a.txt", "/Output/a.txt", "output/a.txt", "/output//etc", "/output/a/../../x"}) {
    EXPECT_EQ(parse_sandbox_output_path(bad).error(), std::string("Invalid sandbox output path: ") + bad) << bad;
  }
}

// Each copy is named stem, underscore, eight hex digits, extension, so equal names from different
// runs need not collide. The stored path is relative to the data folder.
TEST_F(Outputs, AttachmentsAreCopiedUnderTheConversation) {
  put(layout.output / "chart.png", "PNG");
  put(layout.output / "archive.tar.gz", "GZ");
  put(layout.output / "README", "R");
  put(layout.output / ".env", "E");
  put(layout.output / "notes.", "N");
  // Names that fit the output folder but would not fit with the copy's id.
  std::string accents;
  // Each of these letters takes two bytes in UTF-8, so the stem is 250 bytes long though it has
  // only 125 characters.
  for (int i = 0; i < 125; ++i) accents += "\u00e9";
  const std::string long_stem = std::string(250, 'n') + ".txt", long_extension = "a." + std::string(250, 'e');
  for (const auto& name : {long_stem, long_extension, accents + ".md"}) put(layout.output / name, "L");
  auto files = collect_sandbox_outputs(layout, 1000);
  ASSERT_TRUE(files);
  ASSERT_TRUE(save_output_attachments(data.path(), layout, "c-42", *files));
  const std::string date = util::local_time_text(std::chrono::system_clock::now(), "%Y-%m-%d");
  const std::string prefix = "app/attachments/" + date + "/c-42/";
  std::map<std::string, std::string> by_name;
  for (const auto& f : *files) {
    ASSERT_TRUE(f.path) << f.name;
    ASSERT_TRUE(f.path->starts_with(prefix)) << *f.path;
    by_name[f.name] = f.path->substr(prefix.size());
    // The contents are compared through the stored path, which proves that the record points at
    // the copy and that the copy is complete.
    EXPECT_EQ(get(data.path() / *f.path), get(layout.output / f.name));
  }
  auto like = [](const std::string& name, const std::string& pattern) { return RE2::FullMatch(name, pattern); };
  EXPECT_TRUE(like(by_name["chart.png"], "chart_[0-9a-f]{8}\\.png")) << by_name["chart.png"];
  // Only the last extension is split off, so ".tar" stays in the stem.
  EXPECT_TRUE(like(by_name["archive.tar.gz"], "archive\\.tar_[0-9a-f]{8}\\.gz"));
  // A name without an extension gets ".bin". A leading dot as in ".env" starts the stem, not an
  // extension, and the bare trailing dot of "notes." is dropped.
  EXPECT_TRUE(like(by_name["README"], "README_[0-9a-f]{8}\\.bin"));
  EXPECT_TRUE(like(by_name[".env"], "\\.env_[0-9a-f]{8}\\.bin"));
  EXPECT_TRUE(like(by_name["notes."], "notes_[0-9a-f]{8}\\.bin"));
  // The new name must fit in 255 bytes: 242 + 1 + 8 + 4 = 255, so the stem of 250 is cut by 8.
  EXPECT_TRUE(like(by_name[long_stem], "n{242}_[0-9a-f]{8}\\.txt")) << by_name[long_stem];
  // An extension is cut to 64 characters, which leaves room for the stem and the id.
  EXPECT_TRUE(like(by_name[long_extension], "a_[0-9a-f]{8}\\.e{64}")) << by_name[long_extension];
  // The cut falls between characters: 121 letters are 242 bytes, and with 9 for the id part and 3
  // for ".md" the name has 254. One more letter would make 256.
  EXPECT_TRUE(like(by_name[accents + ".md"], "(?:\u00e9){121}_[0-9a-f]{8}\\.md")) << by_name[accents + ".md"];
}

TEST_F(Outputs, AttachmentChecks) {
  // Two dots inside one name lead nowhere, nor does a colon; a backslash
  // might, on a reader that takes it for a separator.
  for (const char* name : {"v1..v2.txt", "a:b.txt"}) {
    put(layout.output / name, "x");
    auto files = collect_sandbox_outputs(layout, 1000);
    ASSERT_TRUE(files);
    std::vector<std::string> skipped;
    ASSERT_TRUE(save_output_attachments(data.path(), layout, "c1", *files, &skipped));
    // The streamed message is evaluated only when the expectation fails, so skipped[0] is not
    // touched while the list is empty.
    EXPECT_TRUE(skipped.empty()) << name << ": " << skipped[0];
    ASSERT_EQ(files->size(), 1u) << name;
    EXPECT_EQ(get(data.path() / *(*files)[0].path), "x");
    // Each round needs the folder to itself, since the size check expects a single file.
    fs::remove(layout.output / name);
  }
  put(layout.output / "a\\b.txt", "x");
  auto files = collect_sandbox_outputs(layout, 1000);
  ASSERT_TRUE(files);
  EXPECT_EQ(save_output_attachments(data.path(), layout, "c1", *files).error(),
            "Invalid output filename: path traversal detected");
  // Asked to, the copy leaves such an output out and names it.
  std::vector<std::string> skipped;
  ASSERT_TRUE(save_output_attachments(data.path(), layout, "c1", *files, &skipped));
  // The refused output is also removed from the caller's records, so none is left without a path
  // to a copy.
  EXPECT_TRUE(files->empty());
  EXPECT_EQ(skipped, (std::vector<std::string>{"/output/a\\b.txt: Invalid output filename: path traversal detected"}));
  fs::remove(layout.output / "a\\b.txt");
  put(layout.output / "ok.txt", "x");
  files = collect_sandbox_outputs(layout, 1000);
  // The id becomes one folder name under the date, so separators, an empty id and ids made only of
  // dots are refused.
  for (auto conv : {"../x", "a/b", "a\\b", "", ".", "..."}) {
    EXPECT_EQ(save_output_attachments(data.path(), layout, conv, *files).error(),
              "Invalid conversation id for sandbox output attachments");
  }
  // A link planted where the attachment folder goes is refused, not followed.
  zarvo::testing::TempDir elsewhere;
  // The real folder has to go first, because a symlink cannot be created where an entry already
  // exists.
  fs::remove_all(data.path() / "app" / "attachments");  // the first copy above made it
  fs::create_directories(data.path() / "app");
  fs::create_directory_symlink(elsewhere.path(), data.path() / "app" / "attachments");
  EXPECT_EQ(save_output_attachments(data.path(), layout, "c1", *files).error(),
            "Access denied: sandbox output attachment path escapes app data");
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  // An output swapped for a link after collection is not read through.
  fs::remove(data.path() / "app" / "attachments");
  fs::remove(layout.output / "ok.txt");
  // The records still describe ok.txt as a regular file, so the copy must check the file again
  // when it opens it and cannot rely on what collection saw.
  fs::create_symlink("/etc/hostname", layout.output / "ok.txt");
  EXPECT_TRUE(save_output_attachments(data.path(), layout, "c1", *files).error().starts_with(
      "Failed to read sandbox output attachment: "));
}

}  // namespace
}  // namespace zarvo::sandbox
