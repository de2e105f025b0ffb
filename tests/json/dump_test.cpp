#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "json/pretty.h"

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
      if (expected.find("\xEF\xBF\xBD") == std::string::npos) {
        EXPECT_EQ(appended, "[" + expected);
      }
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

// One byte of each kind the writer tells apart (those it escapes, the first
// and last of the plain ones, UTF-8 well- and malformed) at every offset of a
// long run of plain text, where the scan takes many bytes at a time.
TEST(JsonDump, ABytesKindIsSeenAtEveryOffsetOfALongPlainRun) {
  const std::string kinds[] = {"\"", "\\", "\n", "\x01", "\x1f", " ", "~", "\x7f", "\xC3\xA9", "\xE2\x82\xAC", "\xFF", "\x80"};
  for (const auto& kind : kinds) {
    for (std::size_t at = 0; at < 40; ++at) {
      std::string text(48, 'a');
      text.insert(at, kind);
      const Json value(text);
      ASSERT_EQ(dump(value), library_text(value)) << "byte " << static_cast<int>(static_cast<unsigned char>(kind[0]))
                                                  << " at " << at;
    }
  }
}

// Texts of several megabytes are escaped in slices: characters of every
// length cut by wherever a slice would fall, a malformed byte in the middle,
// at the start and in the last bytes, a text that is plain up to its end, and
// one nested in an object.
TEST(JsonDump, ALongTextIsTheLibrarysTextWhereverItIsCut) {
  std::string mixed;
  const std::string unit = "ab\"\xC3\xA9\\\xE2\x82\xAC\n\xF0\x9F\x98\x80\x01<span style=\"c\">";
  while (mixed.size() < (std::size_t{5} << 20)) mixed += unit;
  std::vector<std::string> texts = {mixed, mixed.substr(3), std::string(std::size_t{5} << 20, 'x') + "\"", "\x01" + std::string(std::size_t{5} << 20, 'y')};
  for (std::size_t at : {std::size_t{0}, mixed.size() / 2 + 1, mixed.size() - 2}) {
    std::string broken = mixed;
    broken[at] = '\xFF';
    texts.push_back(broken);
  }
  for (const auto& text : texts) ASSERT_EQ(dump(Json(text)), library_text(Json(text))) << text.size();
  const Json nested{{"html", mixed}, {"n", 1}};
  EXPECT_EQ(dump(nested), library_text(nested));
  std::string appended = "[";
  append_dump(appended, Json(mixed));
  EXPECT_EQ(appended, "[" + library_text(Json(mixed)));
  // Texts written at the same time share the threads that help: past their
  // bound each writer does its slices itself, to the same bytes.
  const Json value(mixed);
  const std::string expected = library_text(value);
  std::vector<std::string> written(6);
  std::vector<std::thread> writers;
  for (auto& text : written) writers.emplace_back([&] { text = dump(value); });
  for (auto& writer : writers) writer.join();
  for (const auto& text : written) EXPECT_TRUE(text == expected);
}

// The indented form of the compact text is the library's own indented text
// (two spaces, replacement): nesting, empty containers, numbers, and strings
// with escapes at every offset of the eight-byte scan, malformed UTF-8 too.
TEST(JsonPretty, IndentsTheCompactTextAsTheLibraryDoes) {
  std::vector<Json> values = {
      Json(), Json::object(), Json::array(), Json(true), Json(-3), Json(2.5), Json(1e300), Json("x"),
      Json{{"a", Json::object()}, {"b", Json::array()}, {"c", Json::array({Json::object(), Json::array({1, 2})})}},
      Json::array({Json{{"type", "text"}, {"text", std::string(1 << 20, 'a') + "\n"}}}),
      Json{{"k\"ey", "v:a,l[u]e{}"}, {"bad\xFF", "\xE2\x80"}, {"n", 18446744073709551615ULL}},
  };
  for (std::size_t at = 0; at < 18; ++at) {
    for (const char special : {'"', '\\', '\n', '\x01'}) {
      std::string text(20, 'z');
      text[at] = special;
      values.push_back(Json{{"s", text}, {text, Json::array({text, Json::object()})}});
    }
  }
  for (const auto& value : values) {
    EXPECT_EQ(pretty(dump(value)), value.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace))
        << library_text(value).substr(0, 200);
  }
}

}  // namespace
}  // namespace zarvo::json
