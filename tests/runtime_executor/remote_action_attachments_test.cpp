// The attachments a remote action sends along: files and images of the run's
// history read from the data folder's attachment folders, each id once.
#include <gtest/gtest.h>

#include <fstream>

#include "dev_logger/dev_log_test_support.h"
#include "runtime/executor/remote_action_attachments.h"
#include "support/temp_dir.h"

namespace zarvo::runtime::executor::testing {
namespace {

// Captures from real files in a temporary data folder, with the developer log recorded beside it,
// so a test can check both what was taken and what was reported as skipped.
class RemoteActionAttachmentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An output stream does not create missing folders, so this has to come before the writes,
    // which would otherwise fail without a word.
    std::filesystem::create_directories(dir_.path() / "uploads");
    write("uploads/report.pdf", "PDF1");
    write("uploads/cat.png", "PNG1");
  }

  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_.path() / name, std::ios::binary) << bytes;
  }
  std::string abs(const std::string& name) const { return (dir_.path() / name).string(); }

  // Turns each JSON text into one history item, in the given order, which matters because the
  // first attachment with an id wins. Just the content is filled in; the capture gets by without
  // the other fields of the record.
  store::RuntimeRemoteActionAttachments capture(const std::vector<std::string>& contents) {
    std::vector<store::OutputItemRecord> items;
    for (const auto& c : contents) {
      store::OutputItemRecord item;
      item.content = json::parse(c).value();
      items.push_back(std::move(item));
    }
    return capture_remote_action_attachments(dir_.path(), items);
  }
  dev_logger::ScopedDevLog dev_log_;
  zarvo::testing::TempDir dir_;
};

TEST_F(RemoteActionAttachmentsTest, FilesAreReadOnceEachAndBadOnesSkipped) {
  const std::string pdf = abs("uploads/report.pdf");
  // An attachment without an id is known by its path, so the second report.pdf is a repeat and
  // "again.pdf" does not appear. The cat image has an id and a relative path, which is looked up
  // under the data folder. A path that is a number, an empty file object, a text part and content
  // that is no array are passed over without a log entry.
  auto got = capture({
      R"([{"type":"file","file":{"path":")" + pdf + R"(","mimeType":"application/pdf","content":"text of it"}}])",
      // The same path again, from a later message: the first one stands.
      R"([{"type":"file","file":{"path":")" + pdf + R"(","name":"again.pdf"}}])",
      R"([{"type":"file","file":{"id":"f-2","path":"uploads/cat.png"}},)"
      R"( {"type":"file","file":{"path":7}}, {"type":"file","file":{}}, {"type":"text","text":"hi"}])",
      R"([{"type":"file","file":{"path":"uploads/gone.txt"}}])",
      R"([{"type":"file","file":{"path":"/etc/passwd"}}])",
      R"("not an array")",
  });
  ASSERT_EQ(got.files.size(), 2u);
  EXPECT_EQ(got.files[0].id, pdf);
  EXPECT_EQ(got.files[0].name, "report.pdf");
  EXPECT_EQ(got.files[0].mime_type, "application/pdf");
  EXPECT_EQ(got.files[0].data, "data:application/pdf;base64,UERGMQ==");
  EXPECT_EQ(got.files[0].content, "text of it");
  EXPECT_EQ(got.files[1].id, "f-2");
  // No type was stored for this file, and its .png ending is not used to find one. Images behave
  // differently, as the next test shows.
  EXPECT_EQ(got.files[1].mime_type, "application/octet-stream");
  EXPECT_EQ(got.files[1].data, "data:application/octet-stream;base64,UE5HMQ==");
  EXPECT_EQ(got.files[1].content, std::nullopt);
  EXPECT_TRUE(got.images.empty());
  // The missing file and the one outside the attachment folders: one warning each.
  auto logged = dev_log_.titles();
  ASSERT_EQ(logged.size(), 2u);
  for (const auto& title : logged) {
    EXPECT_TRUE(title.starts_with("[Runtime Executor] Failed to capture remote action file attachment: ")) << title;
  }
}

TEST_F(RemoteActionAttachmentsTest, ImagesComeFromDataUrlsOrLocalCopies) {
  // An image is given either as a plain string or as an object. The data URL is taken as it
  // stands, and the web address is dropped without a warning. The second "img-1" loses to the
  // first, so report.pdf is not sent as an image. The missing none.jpg leaves the single warning,
  // and the last part is ignored for its type "image".
  auto got = capture({R"([{"type":"image_url","image_url":"data:image/gif;base64,R0lG"},)"
                      R"( {"type":"image_url","image_url":{"url":"https://example.com/a.png"}},)"
                      R"( {"type":"image_url","image_url":{"id":"img-1","hostPath":"uploads/cat.png"}},)"
                      R"( {"type":"image_url","image_url":{"id":"img-1","hostPath":"uploads/report.pdf"}},)"
                      R"( {"type":"image_url","image_url":{"path":"uploads/none.jpg","name":"x"}},)"
                      R"( {"type":"image","image":"data:image/png;base64,AA"}])"});
  ASSERT_EQ(got.images.size(), 2u);
  EXPECT_EQ(got.images[0].id, "data:image/gif;base64,R0lG") << "without an id the source is the id";
  EXPECT_EQ(got.images[0].data, "data:image/gif;base64,R0lG");
  // The type is read from the data URL's own header, and "image" is the name when the source
  // offers none.
  EXPECT_EQ(got.images[0].mime_type, "image/gif");
  EXPECT_EQ(got.images[0].name, "image");
  EXPECT_EQ(got.images[1].id, "img-1");
  EXPECT_EQ(got.images[1].name, "cat.png");
  // The type comes from the file name's ending: the part states none, and the four bytes "PNG1"
  // are no real PNG.
  EXPECT_EQ(got.images[1].mime_type, "image/png");
  EXPECT_EQ(got.images[1].data, "data:image/png;base64,UE5HMQ==");
  auto logged = dev_log_.titles();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("[Runtime Executor] Failed to capture remote action image attachment: "));
}

TEST(AttachmentFileName, LastComponentOrTheFallback) {
  // Backslashes separate components as slashes do, so Windows paths in a history work on other
  // systems. A trailing slash is dropped before the last component is taken, giving "dir". A last
  // component of ".." or of blanks is no usable name and yields the fallback, as does an empty
  // path.
  const std::pair<std::string, std::string> cases[] = {
      {R"(C:\Users\me\report.pdf)", "report.pdf"}, {"/a/b/notes.txt", "notes.txt"}, {"uploads/dir/", "dir"},
      {"/a/..", "file"}, {"", "file"}, {"/a/   ", "file"}, {"plain", "plain"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(attachment_file_name(path, "file"), name) << path;
}

}  // namespace
}  // namespace zarvo::runtime::executor::testing
