#include <gtest/gtest.h>

#include <random>
#include <string>

#include "json/json.h"
#include "json/quick_reader.h"
#include "support/same_json.h"

namespace zarvo::json {
namespace {

using namespace std::string_literals;

// What the library's own reader makes of `text`, or none where it refuses it.
std::optional<Json> library_read(std::string_view text) {
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(QuickReader, ReadsWhatTheLibraryReadsTheSame) {
  const std::string texts[] = {
      "{}", "[]", " \t\r\n{ \"a\" : [ 1 , -2 , 0 , -0 , true , false , null ] } \n", "\"\"", "7", "-7",
      "18446744073709551615", "-9223372036854775808", "9223372036854775807", "18446744073709551616",
      "-9223372036854775809", "1.5", "-0.0", "0.1", "1e3", "2E-1", "-1.25e+2", "1.7976931348623157e308", "5e-324",
      "123456789012345678901234567890.5e-10", R"({"temperature":0.7,"top_p":1.0,"n":[1e0,-3.5E1]})",
      R"({"s":"\" \\ \/ \b \f \n \r \t \u0041 \u00e9 \u20ac \ud83d\ude00 \u0000"})",
      "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"", "\"\x7f\"",
      R"({"id":1,"cmd":"render_markdown","args":{"input":{"markdownText":"# Title\n\n```js\nlet a = \"b\";\n```\n","darkMode":false}}})",
      R"([{"b":1,"a":2},{"a":[[],{}]}])", nested(100),
      "\"" + std::string(100000, 'x') + "\\n" + std::string(33, 'y') + "\"",
  };
  for (const auto& text : texts) {
    auto quick = read_quickly(text, kAnyValueCount);
    auto library = library_read(text);
    ASSERT_TRUE(library) << text;
    ASSERT_TRUE(quick) << "the common text goes the quick way: " << text.substr(0, 80);
    EXPECT_TRUE(zarvo::testing::same_json(*quick, *library)) << text.substr(0, 80);
  }
}

// Everything the general reader must decide (or word the error of) is left to it.
TEST(QuickReader, LeavesTheRestToTheGeneralReader) {
  const std::string texts[] = {
      "", " ", "-", "01", "-01", "1.", ".5", "+1", "1e", "1e+", "-.5", "1e400", "-1e400", "1e-400",
      R"({"a":1,"a":2})", R"({"x":{"k":1,"k":1}})", R"("\ud83d")", R"("\ude00")", R"("\ud83d\u0041")", R"("\x")",
      R"("\u12g4")", "\"a\nb\"", "\"\x01\"", "\"\xFF\"", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"", "\"\xE2\x82\"",
      "\xEF\xBB\xBF{}", "{} x", "{}\0"s, "[1,]", "[1 2]", "{\"a\" 1}", "{\"a\":}", "{,}", "[", "\"abc", "tru", "nul",
      "True", "{\"a\":1", nested(127), nested(200),
  };
  for (const auto& text : texts) {
    EXPECT_FALSE(read_quickly(text, kAnyValueCount)) << text;
  }
  // The allowance of values counts containers and scalars alike.
  EXPECT_TRUE(read_quickly("[1,[2],3]", 5));
  EXPECT_FALSE(read_quickly("[1,[2],3]", 4));
}

// Texts of JSON pieces in random order, mostly malformed: wherever the quick
// reader gives a value, the library's reader gives the same one.
TEST(QuickReader, AgreesWithTheLibraryOnRandomPieces) {
  const std::string pieces[] = {"{", "}", "[", "]", ",", ":", "\"k\"", "\"v\\n\"", "\"\\u00e9\"", "\"\\ud83d\\ude00\"",
                                "1", "-3", "0", "true", "null", " ", "\"a", "\\", "\"\xC3\xA9\"", "2.5", "\"k\""};
  std::mt19937 random(11);
  int read = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int count = 1 + static_cast<int>(random() % 12);
    for (int i = 0; i < count; ++i) text += pieces[random() % std::size(pieces)];
    auto quick = read_quickly(text, kAnyValueCount);
    if (!quick) continue;
    ++read;
    auto library = library_read(text);
    ASSERT_TRUE(library) << text;
    ASSERT_TRUE(zarvo::testing::same_json(*quick, *library)) << text;
  }
  EXPECT_GT(read, 100);  // the rounds reached the quick way, not only its refusals
}

// Through the readers everyone calls: a repeated key is still marked, and an
// error still worded by the library.
TEST(QuickReader, TheCallersSeeNoDifference) {
  auto marked = parse_strict(R"({"a":1,"a":2})");
  ASSERT_TRUE(marked);
  EXPECT_TRUE(marked->contains(duplicate_marker("a")));
  auto refused = parse("[1,]");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("syntax error"), std::string::npos) << refused.error();
  auto many = parse("[1,2,3]", 2);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error(), too_many_values_error(2));
}

}  // namespace
}  // namespace zarvo::json
