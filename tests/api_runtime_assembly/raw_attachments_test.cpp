/*
 * Checks that a message's attachment JSON is read all or nothing, so one bad entry gives a count
 * of 0 and an empty list.
 */
#include "api/runtime_assembly/raw_attachments.h"

#include <gtest/gtest.h>

namespace zarvo::api {
namespace {

TEST(RawAttachments, CountAndListOrNothing) {
  struct Case {
    std::optional<std::string> files;
    std::uint64_t count;
  };
  // The second entry without a name also voids the good first one, giving 0 and not 1. A size of
  // 1024.0 fails although it is whole, because it is written as a float.
  const Case cases[] = {
      {std::nullopt, 0},
      {"[]", 0},
      {R"( [{"id":"a","name":"n"}] )", 1},
      {R"([{"id":"a","name":"n"},{"id":"b"}])", 0},
      {R"([{"id":"a","name":"n","size":1.5}])", 0},
      {R"([{"id":"a","name":"n","size":1024.0}])", 0},
      {"null", 0},
      {R"({"id":"a","name":"n"})", 0},
      {R"([{"id":"a","name":"n"}] x)", 0},
      {"", 0},
      {R"([{"id":"a","name":"n","id":"b"}])", 0},
  };
  for (const auto& c : cases) {
    auto counted = read_message_attachments(c.files, false);
    EXPECT_EQ(counted.count, c.count) << c.files.value_or("NULL");
    EXPECT_FALSE(counted.list);
    auto listed = read_message_attachments(c.files, true);
    ASSERT_TRUE(listed.list);
    EXPECT_EQ(listed.list->size(), c.count);
  }
  // The snake-case key mime_type is ignored: the entry still counts, but its field stays unset.
  auto one = read_message_attachments(R"([{"id":"a","name":"n","mime_type":"x","path":"/p"}])", true);
  ASSERT_EQ(one.count, 1u);
  EXPECT_FALSE((*one.list)[0].mime_type);
  EXPECT_FALSE((*one.list)[0].size);
}

}  // namespace
}  // namespace zarvo::api
