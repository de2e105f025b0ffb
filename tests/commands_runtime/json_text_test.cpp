#include <gtest/gtest.h>

#include <string>

#include "json/json.h"
#include "json/writer.h"

namespace zarvo::json {
namespace {

// Projection text is hashed, so the writers' escaping must not depend on
// where a special byte falls relative to the eight-byte fast path.
TEST(ProjectionJsonText, EscapingAgreesWithTheLibraryAtEveryOffset) {
  const std::string specials[] = {"\"", "\\", "\n", "\x01", "\x1f", "\t", "\xC3\xA9", "\xE2\x80\xA8", "\xF0\x9F\x98\x80",
                                  "/", "\x7f"};
  for (const auto& special : specials) {
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after : {0u, 1u, 7u, 8u, 9u}) {
        std::string text = std::string(before, 'a') + special + std::string(after, 'b');
        EXPECT_EQ(json::quoted(text), Json(text).dump()) << before << " " << after;
      }
    }
  }
  EXPECT_EQ(json::quoted(""), "\"\"");
  EXPECT_EQ(json::quoted("12345678"), "\"12345678\"");
  // Bytes that are not UTF-8 become U+FFFD, wherever they stand.
  EXPECT_EQ(json::quoted("abcdefgh\xFFz"), "\"abcdefgh\xEF\xBF\xBDz\"");
  EXPECT_EQ(json::quoted("\xC3"), "\"\xEF\xBF\xBD\"");
}

TEST(ProjectionJsonText, FreeJsonIsWrittenLikeDump) {
  const char* values[] = {
      R"({"z":1,"a":{"y":[1,-2,18446744073709551615,-9223372036854775808],"b":null},"m":"x\u0001\"é"})",
      R"([1.5,1e21,-0.0,0.1,2.0,1e-7,true,false,null,"",{},[]])",
      R"("just text")",
      R"(12)",
  };
  for (const char* text : values) {
    auto value = parse(text);
    ASSERT_TRUE(value);
    std::string out = "prefix";
    append_dump(out, *value);
    EXPECT_EQ(out, "prefix" + dump(*value)) << text;
    JsonWriter w;
    w.begin_array().value(*value).value(*value).end_array();
    EXPECT_EQ(w.str(), "[" + dump(*value) + "," + dump(*value) + "]") << text;
  }
}

}  // namespace
}  // namespace zarvo::json
