// Files of earlier Python runs handed to the next run: where the history is
// looked up, which stored attachments count, and that only files inside the
// application data folder are ever read.
#include <gtest/gtest.h>

#include <fstream>

#include "claimed_job_fixture.h"
#include "commands/agent/python/python_attachments.h"
#include "dev_logger/dev_log_test_support.h"
#include "runtime/streaming/output_item_creation.h"
#include "util/time.h"

namespace zarvo::runtime::executor::testing {
namespace {

using commands::agent::python::collect_interpreter_attachments;
using commands::agent::python::InterpreterAttachmentRef;
using commands::agent::python::load_attachment_output_items;
using commands::agent::python::PythonToolContext;
using commands::agent::python::read_interpreter_attachments;
using json::Json;

// Builds a content part of the type that the collector accepts. The same file object under the
// type "file" is passed over, as the second test shows with upload.csv.
Json attachment(const Json& file) { return Json{{"type", "interpreter-attachment"}, {"file", file}}; }

// Works on the claimed job that the base fixture sets up in the conversation "conv", where a
// user's message is already stored. Counts of history items in these tests therefore include that
// message.
class PythonAttachmentsTest : public ClaimedJobTest {
 protected:
  // Stores the content as an assistant message of the given run, under the job and attempt that
  // the fixture claimed. The ASSERT leaves just this helper when the insert fails; the calling
  // test runs on and reports the missing item by its own checks.
  void add_item(const std::string& run_id, const Json& content) {
    auto item = streaming::create_output_item(
        db_, streaming::NewMessageItem{run_id, "assistant", content, std::nullopt, std::nullopt, util::now_rfc3339()},
        streaming::EventContext{job_.job_id, job_.attempt_id});
    ASSERT_TRUE(item.has_value()) << item.error();
  }
  // Joins name and path as "name@path", so that one vector comparison checks the order, the chosen
  // name, the trimming of both and the absence of further entries.
  static std::vector<std::string> names(const std::vector<InterpreterAttachmentRef>& refs) {
    std::vector<std::string> out;
    for (const auto& r : refs) out.push_back(r.name + "@" + r.host_path);
    return out;
  }
};

// The lookup starts from a tool execution id if there is one, then from the context's
// conversation, then from the fallback the executor passes. The attachment sits in the claimed
// run, so the first three cases reach the same two items by different ways.
TEST_F(PythonAttachmentsTest, HistoryOfTheCallsRunThreadOrConversation) {
  add_item(job_.run_id, Json::array({attachment({{"name", "chart.png"}, {"hostPath", "app/interpreter/chart.png"}})}));
  const auto execution = add_tool_execution("zarvo_python_execute", "{}");

  struct Case {
    std::string name;
    // Filled by position: the conversation id first, the tool execution id second; the third field
    // stays unset throughout these tests.
    PythonToolContext context;
    std::optional<std::string> fallback;
    std::string expected;  // item count (the user's message and the attachment), or the error text
  };
  // Blank ids count as absent: "  " as an execution id leaves the choice to the conversation, " "
  // as a conversation gives way to the fallback, and the fallback " conv " is trimmed before use.
  // An unknown conversation is an empty history, whereas having none at all is an error. A tool
  // execution id that cannot be loaded is an error too, even though "conv" beside it would have
  // found two items.
  const Case cases[] = {
      {"by tool execution", {std::nullopt, execution, std::nullopt}, std::nullopt, "2"},
      {"by conversation", {"conv", "  ", std::nullopt}, std::nullopt, "2"},
      {"by the executor's conversation", {" ", std::nullopt, std::nullopt}, " conv ", "2"},
      {"other conversation", {"other", std::nullopt, std::nullopt}, std::nullopt, "0"},
      {"no conversation", {"  ", std::nullopt, std::nullopt}, std::nullopt,
       "conversation_id required for attachment lookup"},
      {"unknown tool execution", {"conv", "tool_gone", std::nullopt}, std::nullopt,
       "failed to load runtime tool execution tool_gone: "},
  };
  for (const auto& c : cases) {
    auto items = load_attachment_output_items(c.context, c.fallback);
    const std::string got = items ? std::to_string(items->size()) : items.error();
    // An expected text ending in ": " is compared as a prefix, because what follows the colon is
    // the store's own reason and is not fixed here.
    if (c.expected.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.expected)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }

  // A run without a thread finds its own items only.
  exec("UPDATE runs SET thread_id = NULL");
  // With the thread gone the execution still leads to its run, and the run's own two items, the
  // user's message and the attachment, come back as before.
  auto own = load_attachment_output_items({std::nullopt, execution, std::nullopt}, std::nullopt);
  ASSERT_TRUE(own.has_value()) << own.error();
  EXPECT_EQ(own->size(), 2u);
}

TEST_F(PythonAttachmentsTest, OnlyInterpreterAttachmentsCountEachIdOnce) {
  // Eight parts go in and four come out. The text part and the plain file are dropped for their
  // type. The second "a1" is dropped for its id, although its name and path differ. A blank
  // hostPath drops its part even though host_path holds a path, so host_path is not a substitute
  // for a blank value.
  add_item(job_.run_id, Json::array({
                            Json{{"type", "text"}, {"text", "see chart"}},
                            Json{{"type", "file"}, {"file", {{"name", "upload.csv"}, {"path", "uploads/u.csv"}}}},
                            attachment({{"id", "a1"}, {"name", " chart.png "}, {"hostPath", " app/c.png "}}),
                            attachment({{"id", "a1"}, {"name", "again.png"}, {"hostPath", "app/again.png"}}),
                            attachment({{"host_path", "app/data/out.csv"}}),
                            attachment({{"hostPath", "   "}, {"host_path", "app/ignored.csv"}}),
                            attachment({{"name", "same.txt"}, {"hostPath", "app/one/same.txt"}}),
                            attachment({{"name", "same.txt"}, {"hostPath", "app/two/same.txt"}}),
                        }));
  auto items = load_attachment_output_items({"conv", std::nullopt, std::nullopt}, std::nullopt);
  ASSERT_TRUE(items.has_value()) << items.error();
  // Name and path are trimmed, out.csv takes its name from the last component of its path, and the
  // two same.txt entries both stay: without ids, equal names do not make them duplicates. Order
  // follows the history.
  EXPECT_EQ(names(collect_interpreter_attachments(*items)),
            (std::vector<std::string>{"chart.png@app/c.png", "out.csv@app/data/out.csv",
                                      "same.txt@app/one/same.txt", "same.txt@app/two/same.txt"}));
}

TEST(PythonAttachmentFilesTest, OnlyFilesInsideTheDataFolderAreRead) {
  zarvo::testing::TempDir root;
  // The data folder lies one level below the temporary root, so the test has a place outside it
  // for a file that must not be read.
  const auto data = root.path() / "data";
  std::filesystem::create_directories(data / "app");
  auto write = [](const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  };
  write(data / "app" / "a.txt", "abc");
  // The explicit length matters: built from the literal alone, the string would end at its leading
  // zero byte and be empty.
  write(data / "app" / "b.bin", std::string("\x00\xff", 2));
  write(root.path() / "secret.txt", "top secret");
  // The link's own path lies inside the data folder and its target outside. A check of the path's
  // text alone would accept it; it has to be resolved first.
  std::filesystem::create_symlink(root.path() / "secret.txt", data / "app" / "link.txt");

  // The outside targets exist on disk, so their refusal comes from where they lie and not from a
  // failed open. For example, app/../../secret.txt under the data folder leads to secret.txt in
  // the root, which was written above.
  const std::vector<InterpreterAttachmentRef> refs{
      {"a.txt", "app/a.txt"},                                  // relative to the data folder
      {"b.bin", (data / "app" / "b.bin").string()},             // absolute, inside
      {"again.txt", " app/a.txt "},                             // a path already taken
      {"given.csv", "app/a.txt"},                               // named by the call itself
      {"secret.txt", (root.path() / "secret.txt").string()},    // absolute, outside
      {"escape.txt", "app/../../secret.txt"},                   // climbs out
      {"link.txt", "app/link.txt"},                             // a link leading out
      {"remote.png", "https://example.com/x.png"},
      {"inline.png", "data:image/png;base64,AA=="},
      {"missing.txt", "app/missing.txt"},
      {"DATA.txt", "DATA:app/a.txt"},                           // not a URL: looked up as a path
  };
  dev_logger::ScopedDevLog log;
  auto files = read_interpreter_attachments(refs, {"given.csv"}, data);
  std::vector<std::string> got;
  for (const auto& f : files) got.push_back(f.name + "=" + f.base64_content);
  // Contents are encoded from the raw bytes: the two bytes 00 ff give "AP8=", so neither the zero
  // byte nor the non-text byte is lost.
  EXPECT_EQ(got, (std::vector<std::string>{"a.txt=YWJj", "b.bin=AP8="}));

  // Every skipped path but the URLs leaves a warning naming it as stored.
  dev_logger::flush_dev_log();
  std::vector<std::string> warnings;
  for (const auto& entry : log.entries()) {
    if (entry->level == dev_logger::DevLogLevel::Warn) warnings.push_back(entry->title);
  }
  const std::string outside = "[ADAPTER] Skipping Python attachment outside app dir: ";
  const std::string unresolved = "[ADAPTER] Failed to resolve Python attachment ";
  // Five titles in the order of the references. The repeated path and the name given by the call
  // leave none, and a path that cannot be resolved is reported differently from one that resolves
  // to somewhere outside.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          outside + (root.path() / "secret.txt").string(),
                          outside + "app/../../secret.txt",
                          outside + "app/link.txt",
                          unresolved + "app/missing.txt: No such file or directory",
                          unresolved + "DATA:app/a.txt: No such file or directory",
                      }));
}

// Each attachment goes to the page as base64 inside one event: past the
// call's bound a file is skipped with a warning, and a smaller one after it
// may still fit.
TEST(PythonAttachmentFilesTest, AttachmentsPastTheCallsBoundAreSkipped) {
  zarvo::testing::TempDir root;
  const auto data = root.path() / "data";
  std::filesystem::create_directories(data / "app");
  // The first pair fixes the element type of the list, which lets the entries after it be written
  // as plain braces.
  for (const auto& [name, size] : {std::pair{"one", 40}, {"two", 40}, {"three", 40}, {"small", 10}}) {
    std::ofstream(data / "app" / name, std::ios::binary) << std::string(size, 'x');
  }
  const std::vector<InterpreterAttachmentRef> refs{
      {"one", "app/one"}, {"two", "app/two"}, {"three", "app/three"}, {"small", "app/small"}};
  dev_logger::ScopedDevLog log;
  // With a bound of 100 the sum goes 40, then 80; "three" would make it 120 and is skipped without
  // being counted, so "small" brings it to 90 and fits. The raw file size is what counts: 40 bytes
  // become 56 base64 characters, and two of those would already pass 100.
  auto files = read_interpreter_attachments(refs, {}, data, 100);
  std::vector<std::string> got;
  for (const auto& f : files) got.push_back(f.name);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "small"}));
  dev_logger::flush_dev_log();
  std::vector<std::string> warnings;
  for (const auto& entry : log.entries()) {
    if (entry->level == dev_logger::DevLogLevel::Warn) warnings.push_back(entry->title);
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "[ADAPTER] Skipping Python attachment app/three: the call's attachments would pass 100 bytes"}));
}

}  // namespace
}  // namespace zarvo::runtime::executor::testing
