// Every projection command through the router, on a table of seeded thread
// situations, compared byte for byte with the JSON the page receives.
#include <functional>

#include "situations.h"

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

class Golden : public ProjectionTest {};

TEST_F(Golden, CommandsAnswerWithTheSeededThreadsViews) {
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

}  // namespace
}  // namespace zarvo::runtime::projection::testing
