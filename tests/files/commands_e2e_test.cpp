// The file commands through a real `zarvo --headless` process.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "image_fixture.h"
#include "pdf_fixture.h"
#include "support/bridge_process.h"
#include "support/proc_files.h"
#include "support/temp_dir.h"
#include "util/base64.h"

namespace zarvo::commands::files {
namespace {

using json::Json;

// One application process serves all the calls here, so later steps rely on files that earlier
// ones stored. Each answer carries its result under `ok` or a message under `error`.
TEST(FileCommands, SaveReadUploadAndExtractThroughTheBridge) {
  testing::TempDir home;
  // Declared after `home`, so it is destroyed first: the process wrapper goes while the folder
  // object it was given still exists.
  testing::BridgeProcess zarvo(home.path());
  // The bytes travel as an array of numbers. 97 is an ordinary letter, 0 would end a C string
  // early and 255 is the largest byte, so reading back the same three numbers shows that the
  // content is handled as raw bytes.
  auto saved = zarvo.call("save_interpreter_attachment",
                          {{"conversationUuid", "c1"}, {"fileName", "data.csv"}, {"fileData", Json::array({97, 0, 255})}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  std::string relative = saved["ok"];
  EXPECT_TRUE(relative.starts_with("app/attachments/"));
  EXPECT_EQ(zarvo.call("read_interpreter_attachment", {{"relativePath", relative}})["ok"], Json::array({97, 0, 255}));
  // 256 is one more than a byte can hold, so the argument itself is refused. Only the start of the
  // message is compared, which leaves the detail after the argument's name free to change.
  auto bad_bytes = zarvo.call("save_interpreter_attachment",
                              {{"conversationUuid", "c1"}, {"fileName", "x"}, {"fileData", Json::array({256})}});
  EXPECT_TRUE(bad_bytes.value("error", std::string()).starts_with("invalid args `fileData`")) << bad_bytes.dump();

  auto pdf = make_text_pdf({"Quarterly numbers"});
  auto uploaded = zarvo.call("upload_file", {{"fileName", "q.pdf"}, {"uploadType", "uploads"},
                                             {"base64Content", util::base64_encode(pdf)}});
  ASSERT_TRUE(uploaded.contains("ok")) << uploaded.dump();
  EXPECT_TRUE(std::filesystem::exists(std::string(uploaded["ok"])));
  // The uploaded file is reached in two ways: by a path taken within base folder 14, where the
  // leading slash does not get in the way, and below by the full path from the upload's answer
  // with a null base.
  EXPECT_EQ(zarvo.call("extract_pdf_text", {{"filePath", "/app/uploads/q.pdf"}, {"baseDir", 14}})["ok"],
            "Quarterly numbers\n");
  EXPECT_EQ(zarvo.call("extract_pdf_text", {{"filePath", uploaded["ok"]}, {"baseDir", nullptr}})["ok"],
            "Quarterly numbers\n");
  // No `x.pdf` was made, yet the message is about the base folder: a base that cannot be resolved
  // is reported before the file is looked for.
  EXPECT_EQ(zarvo.call("extract_pdf_text", {{"filePath", "x.pdf"}, {"baseDir", 20}})["error"], "unknown path");

  auto text_saved = zarvo.call("save_text_file_content", {{"filePath", "notes/a.md"}, {"content", "hi"}});
  // A successful save answers with a null `ok`, so success is told by the key being there and not
  // by its value.
  ASSERT_TRUE(text_saved.contains("ok")) << text_saved.dump();
  EXPECT_TRUE(text_saved["ok"].is_null());
  EXPECT_EQ(zarvo.call("get_text_file_content", {{"filePath", "notes/a.md"}})["ok"], "hi");
}

}  // namespace
}  // namespace zarvo::commands::files

namespace zarvo::commands::files {
namespace {

// Two kinds of check are told apart here: malformed options are refused by argument name, while a
// wrong directory gets a message with its path. Status calls between the steps show what each
// command did to the stored index.
TEST(FileCommands, IndexCommandsReadOptionsAndCheckTheDirectory) {
  testing::TempDir home;
  testing::TempDir tree;
  std::filesystem::create_directories(tree.path() / "src");
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // application looks at it.
  std::ofstream(tree.path() / "src" / "main.rs") << "fn main() {}";
  std::ofstream(tree.path() / "notes.md") << "n";
  testing::BridgeProcess zarvo(home.path());
  std::string dir = tree.path().string();
  std::string file = (tree.path() / "notes.md").string();

  EXPECT_EQ(zarvo.call("get_file_index_status", {{"directory", dir}})["ok"],
            Json({{"exists", false}, {"fileCount", 0}, {"ageSeconds", 0}, {"isStale", true}}));
  // `maxResults` of 0 does not empty this answer: the one matching file still comes back.
  // `search_file_index` called directly with `max_results` 0 returns nothing, so the two must not
  // be taken for the same case.
  auto hits = zarvo.call("search_files", {{"directory", dir}, {"query", "main"}, {"options", {{"maxResults", 0}}}});
  ASSERT_TRUE(hits.contains("ok")) << hits.dump();
  ASSERT_EQ(hits["ok"].size(), 1u);
  EXPECT_EQ(hits["ok"][0]["relativePath"], "src/main.rs");
  EXPECT_EQ(hits["ok"][0]["extension"], "rs");
  // The search built the index as a side effect. The count covers both files of the tree, not just
  // the one that matched, and leaves out the folder `src`.
  EXPECT_EQ(zarvo.call("get_file_index_status", {{"directory", dir}})["ok"]["fileCount"], 2);
  // An option that is present but null is an error, not a request for the default.
  auto bad = zarvo.call("search_files", {{"directory", dir}, {"query", ""}, {"options", {{"include_hidden", nullptr}}}});
  EXPECT_TRUE(bad.value("error", std::string()).starts_with("invalid args `options`")) << bad.dump();
  EXPECT_EQ(zarvo.call("search_files", {{"directory", file}, {"query", ""}})["error"], "Path is not a directory: " + file);
  EXPECT_EQ(zarvo.call("list_directory_files", {{"directory", dir + "/none"}, {"includeHidden", false}})["error"],
            "Directory does not exist: " + dir + "/none");
  // Refreshing accepts a path that `search_files` has just refused: a plain file gives an index
  // that exists and is empty. The age of 0 holds because the answer comes within the first second.
  EXPECT_EQ(zarvo.call("refresh_file_index", {{"directory", file}})["ok"],
            Json({{"exists", true}, {"fileCount", 0}, {"ageSeconds", 0}, {"isStale", false}}));
  EXPECT_TRUE(zarvo.call("prewarm_file_index", {{"directory", file}})["ok"].is_null());
  EXPECT_TRUE(zarvo.call("invalidate_file_index", {{"directory", dir}})["ok"].is_null());
  // The index of `dir` was there with two files before the invalidation, so a false `exists` shows
  // that the entry was dropped and not merely marked stale.
  EXPECT_EQ(zarvo.call("get_file_index_status", {{"directory", dir}})["ok"]["exists"], false);
  // Listing goes one level deep, so `src/main.rs` is absent and the two results are `src` and
  // `notes.md`. The folder comes first although "notes.md" sorts before "src" by name.
  auto listed = zarvo.call("list_directory_files", {{"directory", dir}, {"includeHidden", false}})["ok"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["fileName"], "src");
  EXPECT_EQ(listed[0]["isDirectory"], true);
}

}  // namespace
}  // namespace zarvo::commands::files

namespace zarvo::commands::files {
namespace {

// The same real picture runs through the refusals first and the successful calls after them,
// because a successful resize rewrites the file in place and would change the sizes expected
// later.
TEST(FileCommands, ImageCommandsCheckThePathAndAnswerAsThePageExpects) {
  testing::TempDir home;
  testing::TempDir pictures;
  std::string png = (pictures.path() / "wide.png").string();
  std::ofstream(png, std::ios::binary) << make_image(".png", 300, 100, {0, 0, 255});
  // The third argument sets the environment of the process, so its pictures folder is the
  // temporary one and the user's own pictures are not touched.
  testing::BridgeProcess zarvo(home.path(), {}, {{"XDG_PICTURES_DIR", pictures.path().string()}});

  // A path with the exact message it must produce; the whole text is compared, not just its start.
  struct Refusal {
    std::string path;
    std::string error;
  };
  // Two dots are refused even inside a plain name such as `photo..png`. The string with the null
  // byte needs its length: 6 characters, the null and 4 more make 11, and without the count it
  // would end at `/tmp/a`. The last path is well formed and fails only because nothing is there.
  const Refusal refusals[] = {
      {pictures.path().string() + "/photo..png", "Invalid file path"},
      {"~/a.png", "Invalid file path"},
      {"\\\\server\\share\\a.png", "Invalid file path"},
      {std::string("/tmp/a\0.png", 11), "Invalid file path: null byte detected"},
      {pictures.path().string() + "/missing.png", "File does not exist: " + pictures.path().string() + "/missing.png"},
  };
  for (const auto& r : refusals) {
    auto answer = zarvo.call("resize_image", {{"filePath", r.path}, {"maxWidth", 10}, {"maxHeight", 10}, {"quality", 0}});
    EXPECT_EQ(answer.value("error", std::string()), r.error) << answer.dump();
  }
  // The picture exists and the sizes are valid, so the quality, one above 255, is the one thing
  // left to refuse.
  auto bad_quality =
      zarvo.call("resize_image", {{"filePath", png}, {"maxWidth", 10}, {"maxHeight", 10}, {"quality", 256}});
  EXPECT_TRUE(bad_quality.value("error", std::string()).starts_with("invalid args `quality`")) << bad_quality.dump();
  EXPECT_EQ(zarvo.call("resize_image",
                       {{"filePath", "a.png"}, {"maxWidth", 1}, {"maxHeight", 1}, {"quality", 0}, {"baseDir", 20}})["error"],
            "unknown path");
  // 0 and 24 are refused as arguments, whereas 20 above got past that check and failed with
  // "unknown path". The two messages mark different stages.
  for (int base : {0, 24}) {
    auto out_of_range = zarvo.call("optimize_image", {{"filePath", png}, {"quality", 1}, {"baseDir", base}});
    EXPECT_TRUE(out_of_range.value("error", std::string()).starts_with("invalid args `baseDir`")) << out_of_range.dump();
  }

  // A base folder: Pictures, from the environment.
  auto resized = zarvo.call("resize_image", {{"filePath", "wide.png"},
                                             {"maxWidth", 100},
                                             {"maxHeight", 100},
                                             {"quality", 0},
                                             {"baseDir", 8}});
  ASSERT_TRUE(resized.contains("ok")) << resized.dump();
  // The answer is a string of JSON text, compared character by character, so key order and spacing
  // count. The 300 by 100 picture must fit into 100 by 100: the width sets the scale of one third,
  // and 100 / 3 gives a height of 33.
  EXPECT_EQ(resized["ok"], R"({"filter":"Lanczos3","height":33,"path":")" + png + R"(","width":100})");
  // The same request again finds a picture that is already 100 by 33, so no filter runs. This also
  // proves that the first call replaced the file itself.
  resized = zarvo.call("resize_image", {{"filePath", png}, {"maxWidth", 100}, {"maxHeight", 100}, {"quality", 0}});
  EXPECT_EQ(resized["ok"], R"({"filter":"skipped","height":33,"path":")" + png + R"(","width":100})");
  // Through a link: the file it leads to is rewritten, the link stays, and
  // the answer names the path as given.
  std::string real = (pictures.path() / "real.png").string();
  std::string link = (pictures.path() / "link.png").string();
  std::ofstream(real, std::ios::binary) << make_image(".png", 40, 40, {1, 2, 3});
  std::filesystem::create_symlink(real, link);
  resized = zarvo.call("resize_image", {{"filePath", link}, {"maxWidth", 20}, {"maxHeight", 20}, {"quality", 0}});
  EXPECT_EQ(resized["ok"], R"({"filter":"Lanczos3","height":20,"path":")" + link + R"(","width":20})") << resized.dump();
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  // Unlike the resize, this command answers with the bare path and no JSON text.
  auto optimized = zarvo.call("optimize_image", {{"filePath", png}, {"quality", 80}});
  EXPECT_EQ(optimized.value("ok", std::string()), png) << optimized.dump();
  // The file exists and the other image commands have just worked on it; this command limits which
  // folders it reads from, so the same path is turned down.
  EXPECT_EQ(zarvo.call("get_image_metadata", {{"filePath", png}})["error"],
            "Access denied: file outside allowed directory");
}

// The image workers running for the application whose data is under `home`.
std::vector<int> image_workers_of(const std::filesystem::path& home) {
  std::vector<int> found;
  for (int pid : testing::listed_pids()) {
    // The kernel separates the entries of both files with null bytes. A `std::string` holds those,
    // and `find` searches past them.
    const std::string args = testing::read_proc_file(pid, "cmdline"), env = testing::read_proc_file(pid, "environ");
    // The flag alone would also match workers of other applications, for example from tests
    // running at the same time. The home path in the environment narrows the result to this one.
    if (args.find("--image-worker") != std::string::npos && env.find(home.string()) != std::string::npos)
      found.push_back(pid);
  }
  return found;
}

// Quitting while an image is decoded ends its worker with the application,
// instead of leaving it to run its course.
TEST(FileCommands, QuittingEndsTheImageWorkerInFlight) {
  testing::TempDir home;
  testing::TempDir pictures;
  const std::string slow = (pictures.path() / "slow.png").string();
  // 10000 by 10000 is 100 million pixels, enough work to keep the worker alive while it is looked
  // for every 20 milliseconds.
  std::ofstream(slow, std::ios::binary) << make_interlaced_png(10000, 10000);
  testing::BridgeProcess zarvo(home.path());
  // `call` hands back the answer and so would wait for the picture to be finished. Sending the
  // bare line lets the test go on while the worker is decoding.
  zarvo.send_line(Json{{"id", 1},
                       {"cmd", "resize_image"},
                       {"args", {{"filePath", slow}, {"maxWidth", 100}, {"maxHeight", 100}, {"quality", 0}}}}
                      .dump());
  using Clock = std::chrono::steady_clock;
  auto until = Clock::now() + std::chrono::seconds(10);
  while (image_workers_of(home.path()).empty() && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The processes are listed afresh: a worker must be running right before the quit, or its
  // absence afterwards would prove nothing.
  ASSERT_FALSE(image_workers_of(home.path()).empty());
  zarvo.send_line(Json{{"id", 2}, {"cmd", "quit"}, {"args", Json::object()}}.dump());
  ASSERT_TRUE(zarvo.wait_exit(std::chrono::seconds(10)));
  // A worker killed at the exit is gone at once; one left alone decodes for seconds.
  until = Clock::now() + std::chrono::milliseconds(500);
  while (!image_workers_of(home.path()).empty() && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(image_workers_of(home.path()).empty());
}

// Covers the stored list of directories first and then the scan, which takes a path directly and
// works after the list has been emptied.
TEST(FileCommands, RegisteredDirectoriesAndScanThroughTheBridge) {
  testing::TempDir home;
  testing::TempDir tree;
  std::ofstream(tree.path() / "a.txt") << "a";
  testing::BridgeProcess zarvo(home.path());
  // Arguments are named in camel case while the stored record comes back in snake case.
  // `extensions` is one string here, but an array in `scan_directory`.
  auto created = zarvo.call("create_directory", {{"id", "d1"},
                                                 {"directoryPath", tree.path().string()},
                                                 {"recursive", true},
                                                 {"extensions", "txt"},
                                                 {"ignoreGlobs", nullptr}});
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  EXPECT_TRUE(created["ok"]["ignore_globs"].is_null());
  EXPECT_TRUE(created["ok"]["last_scan_at"].is_null());
  // The scan time is kept as plain text: "t" is no time at all and still comes back unchanged in
  // the list below.
  EXPECT_TRUE(zarvo.call("update_directory_scan", {{"id", "d1"}, {"lastScanAt", "t"}, {"fileCount", 1}})["ok"].is_null());
  auto all = zarvo.call("get_all_directories")["ok"];
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["file_count"], 1);
  EXPECT_EQ(all[0]["last_scan_at"], "t");
  EXPECT_TRUE(zarvo.call("delete_directory", {{"id", "d1"}})["ok"].is_null());
  // With nothing registered the answer is an empty array, not null. Deleting the record leaves the
  // folder alone, as the scan below still finds `a.txt` in it.
  EXPECT_EQ(zarvo.call("get_all_directories")["ok"], Json::array());

  auto scanned = zarvo.call("scan_directory", {{"directoryPath", tree.path().string()},
                                               {"recursive", true},
                                               {"extensions", Json::array({"TXT"})},
                                               {"followSymlinks", false}});
  ASSERT_TRUE(scanned.contains("ok")) << scanned.dump();
  // "TXT" finds `a.txt`, so extensions are compared without regard to case.
  ASSERT_EQ(scanned["ok"].size(), 1u);
  EXPECT_EQ(scanned["ok"][0]["relative_path"], "a.txt");
  EXPECT_EQ(scanned["ok"][0]["mime_type"], "text/plain");
  // The number 1 is not accepted in place of true.
  auto wrong = zarvo.call("scan_directory", {{"directoryPath", tree.path().string()},
                                             {"recursive", 1},
                                             {"extensions", Json::array()},
                                             {"followSymlinks", false}});
  EXPECT_TRUE(wrong.value("error", std::string()).starts_with("invalid args `recursive`")) << wrong.dump();
}

}  // namespace
}  // namespace zarvo::commands::files
