#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "commands/agent/providers/adapters/openai_compat/compat_chunk.h"
#include "json/members.h"
#include "support/compat_chunk_shape.h"

namespace zarvo::providers::openai_compat {
namespace {

using json::Json;
using zarvo::testing::plain_shaped_chunk;

// A chunk the plain read gives a gist for must be one the stream, parsing it
// whole, would read the same: an object with no error, no usage that counts,
// no tool calls, and the very same text and finish reason. And a chunk of the
// plain shape, written out as a server would, must be read without the whole
// parse, to the same gist.
void expect_plain_read_agrees(const std::string& data) {
  SCOPED_TRACE(data);
  auto whole = json::parse(data);
  if (whole && plain_shaped_chunk(*whole)) {
    auto rewritten = read_plain_compat_chunk(json::dump(*whole));
    ASSERT_TRUE(rewritten.has_value()) << "the plain read left a plain chunk to the whole parse: " << json::dump(*whole);
    EXPECT_EQ(*rewritten, compat_chunk_gist(*whole));
  }
  auto plain = read_plain_compat_chunk(data);
  if (!plain) return;
  ASSERT_TRUE(whole.has_value()) << "the plain read took a chunk the whole parse refuses";
  ASSERT_TRUE(whole->is_object());
  EXPECT_EQ(json::find_member(*whole, "error"), nullptr);
  const Json* usage = json::find_member(*whole, "usage");
  EXPECT_TRUE(!usage || usage->is_null());
  if (const Json* choices = json::find_member(*whole, "choices"); choices && choices->is_array() && !choices->empty())
    if (const Json* delta = json::find_member((*choices)[0], "delta"))
      if (const Json* calls = json::find_member(*delta, "tool_calls")) {
        EXPECT_FALSE(calls->is_array());
      }
  EXPECT_EQ(*plain, compat_chunk_gist(*whole));
}

struct Case {
  std::string data;
  bool plain;        // read without the whole parse
  std::string text;  // the gist's text
  std::optional<FinishReason> finish;
};

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

const std::vector<Case> cases = {
    // The shapes servers send for nearly every chunk.
    {R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":"Hello "},"finish_reason":null}]})",
     true, "Hello ", std::nullopt},
    {R"({"choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})", true, "", std::nullopt},
    {R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})", true, "", FinishReason::Stop},
    {R"({"choices":[{"delta":{"content":"x"},"finish_reason":"length"}],"usage":null})", true, "x", FinishReason::Length},
    {R"({"choices":[{"finish_reason":"something new"}]})", true, "", FinishReason::Other},
    {R"({"choices":[{"delta":{"content":"a\"b\\c\n\u00e9\u4e2d/"}}]})", true, "a\"b\\c\n\u00e9\u4e2d/", std::nullopt},
    {R"({"choices":[{"delta":{"cont\u0065nt":"escaped key"}}]})", true, "escaped key", std::nullopt},
    // Content wins over refusal only when present; a null content hides the refusal.
    {R"({"choices":[{"delta":{"refusal":"I can't"}}]})", true, "I can't", std::nullopt},
    {R"({"choices":[{"delta":{"content":null,"refusal":"I can't"}}]})", true, "", std::nullopt},
    {R"({"choices":[{"delta":{"refusal":"no","content":"yes"}}]})", true, "yes", std::nullopt},
    {R"({"choices":[{"delta":{"content":"t","tool_calls":null}}]})", true, "t", std::nullopt},
    // Only the first choice's delta counts; lookalike members elsewhere do not.
    {R"({"choices":[{"delta":{"content":"first"}},{"delta":{"content":"second"},"finish_reason":"stop"}]})", true, "first", std::nullopt},
    {R"({"content":"top","choices":[{"content":"choice","delta":{"extra":{"content":"deep","a":[{"content":1}]},"content":"real"}}]})",
     true, "real", std::nullopt},
    {R"({"choices":[]})", true, "", std::nullopt},
    // Escapes, white space, numbers and literals as servers write them.
    {R"({"choices":[{"delta":{"content":"\\uDC00 is text"}}]})", true, "\\uDC00 is text", std::nullopt},
    {R"({"choices":[{"delta":{"content":"\/\b\f\r\t\u0041\u00e9\u20ac\u007f"}}]})", true, "/\b\f\r\tA\u00e9\u20ac\x7f", std::nullopt},
    {R"({"choices":[{"delta":{"content":"nul\u0000byte"}}]})", true, std::string("nul\0byte", 8), std::nullopt},
    {"{\"choices\":[{\"delta\":{\"content\":\"\xF0\x9F\x98\x80 raw \xE4\xB8\xAD\"}}]}", true, "\xF0\x9F\x98\x80 raw \xE4\xB8\xAD", std::nullopt},
    {" \t\r\n{ \"choices\" :\n[ { \"delta\" : { \"content\" : \"ws\" } ,\t\"finish_reason\" : \"stop\" } ] }\r\n", true, "ws", FinishReason::Stop},
    {R"({"a":-0,"b":-1.5e3,"c":0.25E-2,"d":123456789012345678901234567890,"e":1e308,"f":[true,false,null,{}],"g":{"k":1,"k":2},"":"","clé":"v","choices":[{"delta":{"content":"n"}}]})",
     true, "n", std::nullopt},
    // Only the first choice's tool calls are read, so a later choice's are no reason for the whole parse.
    {R"({"choices":[{"delta":{"content":"a"}},{"delta":{"tool_calls":[{"index":0}]}}]})", true, "a", std::nullopt},
    {R"({"choices":[{"delta":{"content":"deep","x":)" + nested(28) + "}}]}", true, "deep", std::nullopt},
    {R"({"object":"chat.completion.chunk"})", true, "", std::nullopt},
    {R"(  {"choices":[{"delta":{"content":"spaced"}}]}  )", true, "spaced", std::nullopt},
    // Anything else the stream acts on, or reads in ways the gist does not
    // stand for, is parsed whole.
    {R"({"choices":[{"delta":{"content":"a","tool_calls":[{"index":0,"id":"c","function":{"name":"f"}}]}}]})", false, "a", std::nullopt},
    {R"({"choices":[{"delta":{"tool_calls":[]}}]})", false, "", std::nullopt},
    {R"({"choices":[{"delta":{"tool\u005fcalls":[{"index":0}],"content":"x"}}]})", false, "x", std::nullopt},
    {R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":1}})", false, "", std::nullopt},
    {R"({"error":{"message":"overloaded"}})", false, "", std::nullopt},
    {R"({"error":null,"choices":[{"delta":{"content":"a"}}]})", false, "a", std::nullopt},
    {R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", false, "b", std::nullopt},
    {R"({"choices":[{"delta":{"content":"a"}}],"choices":[{"delta":{"content":"b"}}]})", false, "b", std::nullopt},
    {R"({"choices":[{"finish_reason":"stop","finish_reason":null}]})", false, "", std::nullopt},
    {R"({"choices":[{"delta":{"content":7}}]})", false, "", std::nullopt},
    {R"({"choices":[{"delta":{"content":["a"]}}]})", false, "", std::nullopt},
    {R"({"choices":[{"finish_reason":1}]})", false, "", FinishReason::Other},
    {R"({"choices":[{"delta":null,"finish_reason":"stop"}]})", false, "", FinishReason::Stop},
    {R"({"choices":[5]})", false, "", std::nullopt},
    {R"({"choices":{"0":{"delta":{"content":"a"}}}})", false, "", std::nullopt},
    {R"({"choices":[{"delta":{"content":"\ud83d\ude00"}}]})", false, "\xF0\x9F\x98\x80", std::nullopt},
    {R"({"choices":[{"delta":{"content":"a","x":)" + nested(40) + "}}]}", false, "a", std::nullopt},
    {R"({"choices":[{"delta":{"content":"a","x":)" + nested(29) + "}}]}", false, "a", std::nullopt},
    {"\xEF\xBB\xBF" R"({"choices":[{"delta":{"content":"bom"}}]})", false, "bom", std::nullopt},
    // Not a chunk at all.
    {R"([{"choices":[]}])", false, "", std::nullopt},
    {"null", false, "", std::nullopt},
    {"", false, "", std::nullopt},
    {R"({"choices":[{"delta":{"content":"cut)", false, "", std::nullopt},
    {R"({"choices":[]} trailing)", false, "", std::nullopt},
    {std::string(R"({"choices":[]})") + '\0' + "trailing", false, "", std::nullopt},
    {R"({"choices":[{"delta":{"content":"a","x":)" + nested(200) + "}}]}", false, "", std::nullopt},
    {"{\"choices\":[{\"delta\":{\"content\":\"bad \xC3\x28 utf8\"}}]}", false, "", std::nullopt},
    {"{\"choices\":[{\"delta\":{\"content\":\"overlong \xC0\xAF\"}}]}", false, "", std::nullopt},
    {"{\"choices\":[{\"delta\":{\"content\":\"surrogate \xED\xA0\x80\"}}]}", false, "", std::nullopt},
    {"{\"choices\":[{\"delta\":{\"content\":\"too high \xF4\x90\x80\x80\"}}]}", false, "", std::nullopt},
    {"{\"choices\":[{\"delta\":{\"content\":\"cut \xE4\xB8\"}}]}", false, "", std::nullopt},
    {"{\"choices\":[{\"delta\":{\"content\":\"raw\ttab\"}}]}", false, "", std::nullopt},
    {R"({"choices":[{"delta":{"content":"\x41"}}]})", false, "", std::nullopt},
    {R"({"choices":[{"delta":{"content":"\u12G4"}}]})", false, "", std::nullopt},
    {R"({"choices":[{"delta":{"content":"\u12"}}]})", false, "", std::nullopt},
    {R"({"x":1e400,"choices":[]})", false, "", std::nullopt},
    {R"({"x":01,"choices":[]})", false, "", std::nullopt},
    {R"({"x":1.,"choices":[]})", false, "", std::nullopt},
    {R"({"x":.5,"choices":[]})", false, "", std::nullopt},
    {R"({"x":+1,"choices":[]})", false, "", std::nullopt},
    {R"({"x":1e,"choices":[]})", false, "", std::nullopt},
    {R"({"x":-,"choices":[]})", false, "", std::nullopt},
    {R"({"x":nul,"choices":[]})", false, "", std::nullopt},
    {R"({"x":True,"choices":[]})", false, "", std::nullopt},
    {R"({"x":[1,],"choices":[]})", false, "", std::nullopt},
    {R"({"x":1,})", false, "", std::nullopt},
    {R"({"choices":[]} {})", false, "", std::nullopt},
    {R"(/* c */ {"choices":[]})", false, "", std::nullopt},
};

TEST(CompatChunk, PlainReadGivesTheWholeParsesGistOrLeavesTheChunkToIt) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto plain = read_plain_compat_chunk(c.data);
    EXPECT_EQ(plain.has_value(), c.plain);
    if (plain) {
      EXPECT_EQ(*plain, (CompatChunkGist{c.text, c.finish}));
    }
    if (auto whole = json::parse(c.data); whole && whole->is_object()) {
      EXPECT_EQ(compat_chunk_gist(*whole), (CompatChunkGist{c.text, c.finish}));
    }
    expect_plain_read_agrees(c.data);
  }
}

// Every text one byte away from a case (a byte dropped, or replaced by one of
// the characters JSON's grammar turns on) is read alike both ways.
TEST(CompatChunk, TextsNearTheCasesReadAlikeBothWays) {
  const std::string swaps = "{}[]\":,\\ n0u";
  for (const auto& c : cases) {
    for (std::size_t at = 0; at < c.data.size(); ++at) {
      std::string dropped = c.data;
      dropped.erase(at, 1);
      expect_plain_read_agrees(dropped);
      for (char s : swaps) {
        std::string swapped = c.data;
        swapped[at] = s;
        expect_plain_read_agrees(swapped);
      }
    }
  }
}

// A delta's text is read many bytes at a time: one byte of each kind the read
// tells apart (the end of the text, escapes, control and plain bytes at the
// edges, UTF-8 well- and malformed) at every offset of a long text, and at
// every distance from the text's end, is read as the whole parse reads it,
// or left to it.
TEST(CompatChunk, LongTextsReadAlikeWithAnyByteAtAnyOffset) {
  const std::string kinds[] = {"\"", "\\\"", "\\n", "\\u00e9", "\n", "\x1f", " ", "\x7f", "\xC3\xA9",
                               "\xE2\x82\xAC", "\xFF", "\xC3", "\x80"};
  for (const auto& kind : kinds) {
    for (std::size_t at = 0; at < 40; ++at) {
      for (std::size_t after : {0, 1, 7, 14, 15, 16, 17, 33}) {
        const std::string text = std::string(at, 'a') + kind + std::string(after, 'b');
        expect_plain_read_agrees(R"({"choices":[{"delta":{"content":")" + text + R"("}}]})");
      }
    }
  }
  // The plain read does read such texts, to their last byte.
  auto read = read_plain_compat_chunk(R"({"choices":[{"delta":{"content":")" + std::string(37, 'a') + "\xC3\xA9" +
                                      std::string(20, 'b') + R"("}}]})");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->text, std::string(37, 'a') + "\xC3\xA9" + std::string(20, 'b'));
}

}  // namespace
}  // namespace zarvo::providers::openai_compat
