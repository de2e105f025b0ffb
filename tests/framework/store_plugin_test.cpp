/*
 * Runs the store plugin's commands through a whole Application, as a window's calls would arrive,
 * then compares both the answers and the files left on disk. The fixture points XDG_DATA_HOME at a
 * temporary folder, so each test starts without stores and finds its files below that folder. A
 * test either waits for each answer through the fixture's helper or dispatches directly when calls
 * must overlap. Files, pipes and links that the plugin has to cope with are planted by hand before
 * the first call.
 */
#include "framework/store_plugin.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "support/app_dispatch.h"
#include "support/planted_pipe.h"
#include "support/temp_dir.h"

namespace zarvo::framework {
namespace {

// Members are built in declaration order, and that order matters: the temporary folder exists
// before the variable names it, and the variable is set before the application is made.
class StorePluginTest : public ::testing::Test {
 protected:
  StorePluginTest() : env_("XDG_DATA_HOME", dir_.path().string()) { app_.add_plugin(build_store_plugin()); }

  // Blocks until the answer is there, so successive uses never overlap. Passing another window
  // label makes the call come from that window, which the ACL test relies on.
  CommandResult call(std::string_view command, json::Json args, std::string window = "main") {
    return testing::dispatch_command(app_, fmt::format("plugin:store|{}", command), std::move(args), std::move(window))
        .get();
  }
  // The last part repeats the identifier given to AppConfig below; change the two together.
  std::filesystem::path folder() const { return dir_.path() / "test.store"; }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
  Application app_{AppConfig{"test.store", "T", "0"}, 4, 1};
};

// The mask drops the file type bits, leaving the permissions. A failed stat is reported and gives
// 0 from the zeroed struct, which matches none of the modes expected here.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST_F(StorePluginTest, SetWritesTheFileAtomicallyWithOwnerOnlyModes) {
  ASSERT_TRUE(call("set", {{"path", "user.json"}, {"key", "state"}, {"value", {{"name", "Ann"}}}}));
  ASSERT_TRUE(call("set", {{"path", "user.json"}, {"key", "metadata"}, {"value", {{"version", 2}}}}));
  auto file = folder() / "user.json";
  // Keys come out sorted: "metadata" stands first although "state" was set first.
  EXPECT_EQ(testing::read_file(file), R"({"metadata":{"version":2},"state":{"name":"Ann"}})");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(folder()), 0700u);
  // No temporary file is left beside the store.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder())) ++files;
  EXPECT_EQ(files, 1u);

  EXPECT_EQ(call("get", {{"path", "user.json"}, {"key", "state"}})->text, R"({"name":"Ann"})");
  // A missing key is answered with null, not with an error.
  EXPECT_EQ(call("get", {{"path", "user.json"}, {"key", "nothing"}})->text, "null");
  EXPECT_EQ(call("has", {{"path", "user.json"}, {"key", "state"}})->text, "true");
  EXPECT_EQ(call("keys", {{"path", "user.json"}})->text, R"(["metadata","state"])");
  EXPECT_EQ(call("length", {{"path", "user.json"}})->text, "2");
  EXPECT_EQ(call("delete", {{"path", "user.json"}, {"key", "metadata"}})->text, "true");
  // The second delete finds nothing to remove and says so with false; it is still a successful
  // call.
  EXPECT_EQ(call("delete", {{"path", "user.json"}, {"key", "metadata"}})->text, "false");
  EXPECT_EQ(call("entries", {{"path", "user.json"}})->text, R"([["state",{"name":"Ann"}]])");
  ASSERT_TRUE(call("clear", {{"path", "user.json"}}));
  // Clearing keeps the file and leaves an empty object in it.
  EXPECT_EQ(testing::read_file(file), "{}");
}

TEST_F(StorePluginTest, CallsTakeEffectInCallOrder) {
  // Sent one after the other without waiting, as a page may send them.
  std::vector<std::future<CommandResult>> answers;
  // Values 0 to 39 go to one key, so the read sent last gives 39 only if the final set took effect
  // after the others and before the read.
  for (int i = 0; i < 40; ++i)
    answers.push_back(testing::dispatch_command(app_, "plugin:store|set", {{"path", "s.json"}, {"key", "k"}, {"value", i}}));
  auto last = testing::dispatch_command(app_, "plugin:store|get", {{"path", "s.json"}, {"key", "k"}});
  for (auto& a : answers) ASSERT_TRUE(a.get());
  EXPECT_EQ(last.get()->text, "39");
}

TEST_F(StorePluginTest, AnExistingWideFolderIsNarrowedAndAMissingStoreReadsEmpty) {
  // The mode is set explicitly because what create_directories leaves depends on the umask.
  std::filesystem::create_directories(folder());
  ::chmod(folder().c_str(), 0755);
  EXPECT_EQ(call("keys", {{"path", "assistants.json"}})->text, "[]");
  ASSERT_TRUE(call("set", {{"path", "assistants.json"}, {"key", "state"}, {"value", json::Json::object()}}));
  // Checked after a read and a write, so this does not tell which of the two narrowed the folder.
  EXPECT_EQ(mode_of(folder()), 0700u);
}

TEST_F(StorePluginTest, RefusesPathsOutsideTheFolderAndOtherWindows) {
  for (const char* path : {"../user.json", "a/b.json", "", "..", "x\\y.json", "bad\nname"}) {
    auto result = call("set", {{"path", path}, {"key", "k"}, {"value", 1}});
    ASSERT_FALSE(result) << path;
    EXPECT_TRUE(result.error().starts_with("invalid store path")) << result.error();
  }
  // This is where the first path, "../user.json", would have landed.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "user.json"));
  auto other = call("get", {{"path", "user.json"}, {"key", "k"}}, "companion");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "Command plugin:store|get not allowed by ACL");
}

TEST_F(StorePluginTest, AStoreThatIsNotAnObjectIsAnErrorAndIsNotOverwritten) {
  // The file is valid JSON but an array, so there is no object to put a key into. The unnamed
  // stream closes at the end of its statement, before the call reads the file.
  std::filesystem::create_directories(folder());
  { std::ofstream(folder() / "user.json") << "[1,2]"; }
  auto result = call("set", {{"path", "user.json"}, {"key", "k"}, {"value", 1}});
  ASSERT_FALSE(result);
  EXPECT_EQ(testing::read_file(folder() / "user.json"), "[1,2]");
}

// The stores run on the loop thread: a pipe planted in a store's place must
// be refused, not waited on (that would freeze every command), and a planted
// link is not followed out of the folder.
TEST_F(StorePluginTest, APlantedPipeOrLinkIsRefusedAndFreezesNothing) {
  std::filesystem::create_directories(folder());
  const auto pipe = folder() / "piped.json";
  ASSERT_TRUE(testing::plant_pipe(pipe));
  { std::ofstream(dir_.path() / "elsewhere.json") << R"({"k":"outside"})"; }
  std::filesystem::create_symlink(dir_.path() / "elsewhere.json", folder() / "linked.json");

  // The outer result is empty if the call missed its five seconds; the inner one is the command's
  // own answer, which has to be a refusal.
  auto piped = testing::finishes_within(std::chrono::seconds(5), pipe,
                                        [&] { return call("get", {{"path", "piped.json"}, {"key", "k"}}); });
  ASSERT_TRUE(piped) << "the loop thread waited on a pipe";
  ASSERT_FALSE(*piped);
  EXPECT_EQ(piped->error(), "failed to open store " + pipe.string() + ": Not a regular file");

  auto linked = call("get", {{"path", "linked.json"}, {"key", "k"}});
  ASSERT_FALSE(linked) << linked->text;
  // ELOOP is what an open that does not follow links reports when the path itself is a link.
  EXPECT_EQ(linked.error(), "failed to open store " + (folder() / "linked.json").string() + ": " + std::strerror(ELOOP));
  // An ordinary store in the same folder still works after both refusals.
  ASSERT_TRUE(call("set", {{"path", "user.json"}, {"key", "k"}, {"value", 1}}));
}

}  // namespace
}  // namespace zarvo::framework
