// A large call's HTML joined from its texts by several threads: the same
// bytes as the texts one after another, wherever the stretches fall.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/renderer/joined_text.h"
#include "util/work_pool.h"

namespace zarvo::commands::renderer {
namespace {

TEST(JoinedText, EqualsTheTextsInOrderWhereverStretchesFall) {
  // Texts of distinct bytes, so that a byte out of place shows.
  auto text = [](std::size_t size, char first) {
    std::string t;
    for (std::size_t i = 0; i < size; ++i) t += static_cast<char>(first + i % 23);
    return t;
  };
  struct Case {
    const char* what;
    std::vector<std::size_t> sizes;
    std::size_t stretch;
  } cases[] = {
      {"one text over many stretches", {1000}, 7},
      {"stretches ending where texts do", {8, 8, 8, 8}, 8},
      {"empty texts at stretch ends and in runs", {0, 8, 0, 0, 8, 0, 3, 0}, 8},
      {"texts shorter than a stretch", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 5},
      {"a last stretch of one byte", {10, 7}, 8},
      {"below two stretches: copied in line", {5, 5}, 8},
      {"every text empty", {0, 0}, 1},
  };
  util::WorkPool pool(3, 12);
  for (const auto& c : cases) {
    std::vector<std::string> owned;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) owned.push_back(text(c.sizes[i], static_cast<char>('A' + i)));
    std::vector<std::string_view> texts(owned.begin(), owned.end());
    std::string expected;
    for (const auto& t : owned) expected += t;
    for (std::size_t helpers : {0, 1, 3}) {
      EXPECT_EQ(joined_text(texts, c.stretch, pool, helpers), expected) << c.what << ", " << helpers << " helpers";
    }
  }
}

// What the caller appends within the room asked for lands in the same
// buffer: the whole is not copied again.
TEST(JoinedText, LeavesTheRoomAskedForAfterTheText) {
  util::WorkPool pool(2, 8);
  const std::string a(3000, 'a'), b(5000, 'b');
  const std::vector<std::string_view> texts{a, b};
  for (std::size_t stretch : {std::size_t{0}, std::size_t{1000}}) {
    std::string joined = joined_text(texts, stretch, pool, 2, 700);
    const char* before = joined.data();
    joined.append(700, 'c');
    EXPECT_EQ(joined.data(), before) << "stretch " << stretch;
    EXPECT_EQ(joined, a + b + std::string(700, 'c'));
  }
}

}  // namespace
}  // namespace zarvo::commands::renderer
