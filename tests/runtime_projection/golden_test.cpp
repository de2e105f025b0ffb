// Every projection command through the router, on a table of seeded thread
// situations, compared byte for byte with the JSON the page receives.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "situations.h"
#include "support/temp_dir.h"
#include "util/child_process.h"

namespace zarvo::runtime::projection::testing {
namespace {

struct GoldenCase {
  const char* name;
  void (*seed)(ProjectionTest&);
  const char* command;
  const char* args;
  const char* expected;
};

const GoldenCase kCases[] = {
#include "golden_cases.inc"
};

// Ids and times that are new on every run, written as placeholders:
// subscription ids, v4 UUIDs and times other than the seeded ones.
bool matches(std::string_view text, std::string_view pattern) {
  // '9' stands for a hex digit, every other pattern character for itself.
  if (text.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '9' ? !std::isxdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i]) return false;
  }
  return true;
}

std::string stable(const std::string& text) {
  constexpr std::string_view uuid = "99999999-9999-4999-9999-999999999999";
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::string_view rest = std::string_view(text).substr(i);
    if (matches(rest, uuid)) {
      out += "UUID";
      i += uuid.size();
    } else if (matches(rest, "2999-99-99T") && !rest.starts_with("2026-01-01T00:")) {
      out += "NOW";
      i += rest.find("+00:00") + 6;
    } else {
      out += text[i++];
    }
  }
  return out;
}

constexpr const char* kCasesChild = "ZARVO_GOLDEN_CASES_CHILD";

class GoldenCases : public ProjectionTest {};

// Runs only as the child of the test below.
TEST_F(GoldenCases, InAProcessOfTheirOwn) {
  if (!std::getenv(kCasesChild)) GTEST_SKIP() << "run by Golden.CommandsAnswerWithTheSeededThreadsViews";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.seed(*this);
    auto got = call(c.command, Json::parse(c.args));
    std::string text = got ? got->text : "error: " + got.error();
    for (const auto& e : take_events()) text += "\n" + e;
    text = stable(text);
    if (std::getenv("ZARVO_PRINT_GOLDEN")) std::printf("=== %s\n%s\n", c.name, text.c_str());
    EXPECT_EQ(text, c.expected);
  }
}

// Thread projection versions, subscriptions and the stream cache are the
// process's, kept by thread id, and the behaviour tests seed the same threads:
// the cases run in order in a new process, whatever this one ran before.
TEST(Golden, CommandsAnswerWithTheSeededThreadsViews) {
  zarvo::testing::ScopedEnv child_env{kCasesChild, "1"};
  util::ChildOptions child;
  child.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
                "--gtest_filter=GoldenCases.InAProcessOfTheirOwn"};
  child.timeout = std::chrono::seconds(240);
  auto ran = util::run_child(child);
  ASSERT_TRUE(ran) << ran.error();
  if (std::getenv("ZARVO_PRINT_GOLDEN")) std::fputs(ran->out.c_str(), stdout);
  EXPECT_TRUE(ran->success()) << ran->out << ran->err;
  // Ran and passed, rather than skipped.
  EXPECT_NE(ran->out.find("[  PASSED  ] 1 test."), std::string::npos) << ran->out << ran->err;
}

}  // namespace
}  // namespace zarvo::runtime::projection::testing
