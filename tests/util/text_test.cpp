#include "util/text.h"
#include "util/html_escape.h"
#include "util/utf8.h"

#include <gtest/gtest.h>

namespace zarvo::util {
namespace {

TEST(UnicodeText, TrimRemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"  a b  ", "a b"},
      {"\t\n\r\v\fx\n", "x"},
      {"\u00A0\u3000hi\u2009\u200A", "hi"},
      {"\u200Bzero-width\u200B", "\u200Bzero-width\u200B"},  // not White_Space
      {"caf\u00E9 ", "caf\u00E9"},
      {"a\u3000\u3000", "a"},
      {"\u3000a\u00A0\u2029\n", "a"},
      // Bytes that are no character decode as themselves and are not space.
      {"a \xE3\x80", "a \xE3\x80"},        // a space character cut short
      {"a\x80\x80 ", "a\x80\x80"},        // lone continuation bytes
      {"\xC3 ", "\xC3"},                 // a lead byte without its tail
      {"\xE3\x80\x80\xBF", "\xBF"},           // a space, then a stray byte
      {"\x80\xE3\x80\x80", "\x80"},           // a stray byte, then a space
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
}

TEST(UnicodeText, SplitsAtRunsOfWhiteSpace) {
  auto words = split_unicode_whitespace("  one\u00A0 two\u3000three  ");
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0], "one");
  EXPECT_EQ(words[1], "two");
  EXPECT_EQ(words[2], "three");
  EXPECT_TRUE(split_unicode_whitespace(" \t ").empty());
}

TEST(UnicodeText, LowerCasesBeyondAscii) {
  EXPECT_EQ(to_lower_unicode("HeLLo AND"), "hello and");
  EXPECT_EQ(to_lower_unicode("\u00C9T\u00C9 \u0394"), "\u00E9t\u00E9 \u03B4");
  // Final sigma, and the dotted capital I that lower-cases to two characters.
  EXPECT_EQ(to_lower_unicode("\u039F\u0394\u039F\u03A3"), "\u03BF\u03B4\u03BF\u03C2");
  EXPECT_EQ(to_lower_unicode("\u0130"), "i\u0307");
}

TEST(UnicodeText, CountsAndCutsByCharacters) {
  std::string_view text = "a\u00E9\u4E2D\U0001F600z";  // 1, 2, 3, 4 and 1 bytes
  EXPECT_EQ(utf8_char_count(text), 5u);
  EXPECT_EQ(utf8_byte_offset(text, 3), 6u);
  EXPECT_EQ(utf8_byte_offset(text, 99), text.size());
  EXPECT_EQ(utf8_char_slice(text, 1, 3), "\u00E9\u4E2D");
  EXPECT_EQ(utf8_char_slice(text, 3, 100), "\U0001F600z");
  EXPECT_EQ(utf8_char_slice(text, 4, 2), "");
  // A broken sequence counts byte by byte and never reads past the end.
  EXPECT_EQ(utf8_char_count("\xE4\xB8"), 2u);
  EXPECT_EQ(utf8_char_count("x\xFF"), 2u);
}

}  // namespace
}  // namespace zarvo::util

namespace zarvo::util {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubsequence) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain é", "plain é"},
      {"caf\xe9", "caf\xEF\xBF\xBD"},
      {"\xe2\x82", "\xEF\xBF\xBD"},                      // a cut three-byte character is one replacement
      {"\xe2\x82" "A", "\xEF\xBF\xBD" "A"},
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate: three replacements
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(utf8_lossy(input), expected);
}

}  // namespace
}  // namespace zarvo::util

namespace zarvo::util {
namespace {

TEST(HtmlEscape, TextKeepsQuotesAndAttributesEscapeThem) {
  EXPECT_EQ(escape_html_attribute(R"(a&"<b>'&amp;)"), "a&amp;&quot;&lt;b&gt;'&amp;amp;");
  EXPECT_EQ(escape_html_text(R"(a&"<b>'&amp;)"), "a&amp;\"&lt;b&gt;'&amp;amp;");
}

}  // namespace
}  // namespace zarvo::util
