// The lenient member readers: a wrong kind or a number out of range reads as
// absent, never as another value.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "json/members.h"

namespace zarvo::json {
namespace {

TEST(JsonMembers, IntegersReadOnlyWhenTheyFit) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  const Json object = {{"small", -3},
                       {"max", max},
                       {"above", static_cast<std::uint64_t>(max) + 1},
                       {"fraction", 1.5},
                       {"text", "7"}};
  EXPECT_EQ(member_int64(object, "small"), -3);
  EXPECT_EQ(member_int64(object, "max"), max);
  EXPECT_EQ(member_int64(object, "above"), std::nullopt) << "must not wrap to a negative id";
  EXPECT_EQ(member_int64(object, "fraction"), std::nullopt);
  EXPECT_EQ(member_int64(object, "text"), std::nullopt);
  EXPECT_EQ(member_int64(object, "missing"), std::nullopt);
  EXPECT_EQ(member_int64(Json::array({1}), "small"), std::nullopt);
  EXPECT_EQ(member_uint(object, "small"), std::nullopt);
  EXPECT_EQ(member_uint(object, "above"), static_cast<std::uint64_t>(max) + 1);
}

}  // namespace
}  // namespace zarvo::json
