#include <gtest/gtest.h>

#include <random>
#include <string>

#include "json/json.h"

namespace zarvo::json {
namespace {

// The library's own compact text with replacement, which stored rows held
// before `dump` wrote well-formed text itself.
std::string library_text(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// Every byte sequence the two writers could treat apart: escapes, UTF-8 of
// each length, and malformed UTF-8 (cut short, overlong, surrogate, stray
// continuation, beyond U+10FFFF), the last inside keys and nested values too.
TEST(JsonDump, AgreesWithTheLibraryByteForByte) {
  const std::string texts[] = {
      "", "plain", std::string(1 << 16, 'x') + "\"\\\n\x01\x1f\x7f/", "\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80",
      "ok\xFFz", "\xE2\x80" "a", "\xE2\x80", "\xF0\x9F\x98", "\xC0\xAF", "\xED\xA0\x80", "\x80\x80", "\xF4\x90\x80\x80",
      "\xE2" "a\xC3", std::string(17, 'a') + "\xF0\x9F" "b" + std::string(9, 'c'),
  };
  for (const auto& text : texts) {
    const Json values[] = {
        Json(text),
        Json::array({1, -2, 1.5, text, nullptr, true}),
        Json{{text, Json{{"inner", Json::array({text, 0.1})}}}, {"a", text}, {"n", 18446744073709551615ULL}},
    };
    for (const auto& value : values) {
      const auto expected = library_text(value);
      EXPECT_EQ(dump(value), expected) << library_text(Json(text));
      std::string appended = "[";
      append_dump(appended, value);
      if (expected.find("\xEF\xBF\xBD") == std::string::npos) EXPECT_EQ(appended, "[" + expected);
    }
  }
}

// Random bytes, mostly ASCII with UTF-8 lead and continuation bytes mixed in,
// against the library's text.
TEST(JsonDump, AgreesWithTheLibraryOnRandomBytes) {
  std::mt19937 random(43);
  const unsigned char pool[] = {'a', 'b', '"', '\\', '\n', 0x01, 0x7f, 0x80, 0xBF, 0xC2, 0xC3, 0xE0, 0xE2, 0xED,
                                0xF0, 0xF4, 0xF5, 0xFF, 0xA0, 0x9F, 0x90};
  for (int round = 0; round < 5000; ++round) {
    std::string text(random() % 24, ' ');
    for (auto& c : text) c = static_cast<char>(pool[random() % std::size(pool)]);
    const Json value{{"k", text}, {text, Json::array({text})}};
    ASSERT_EQ(dump(value), library_text(value)) << round;
  }
}

}  // namespace
}  // namespace zarvo::json
