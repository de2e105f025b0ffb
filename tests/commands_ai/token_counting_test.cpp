// Token counting: our encoder against the npm package's own encoder under
// Node.js, the model-to-encoding rules, the segment forms and the message
// reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "commands/ai/bpe_encoding.h"
#include "commands/ai/token_counting.h"
#include "commands_ai/mixed_corpus.h"
#include "framework/async_runtime.h"
#include "json/json.h"
#include "support/command_output.h"
#include "support/temp_dir.h"

namespace zarvo::commands::ai {
namespace {

using json::Json;

// The package's counts for `texts`, per encoding name.
Json reference_counts(const std::vector<std::string>& texts) {
  // Declared first so that the directory object is still alive while the command reads the file in
  // it.
  testing::TempDir dir;
  auto file = dir.path() / "texts.json";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before node opens it. A named stream would need an explicit close here.
  std::ofstream(file) << Json(texts).dump();
  std::string out = testing::command_output(fmt::format("node '{}' '{}' '{}'", ZARVO_TIKTOKEN_SCRIPT, ZARVO_TIKTOKEN_PACKAGE,
                                            file.string()));
  // With exceptions turned off, output that is not JSON gives a discarded value instead of a
  // throw. That value is not an object, so the caller's check catches a node that is missing or
  // failed.
  return Json::parse(out, nullptr, false);
}

// This helper returns a value, so it cannot use the ASSERT macros and reports problems through
// EXPECT instead.
std::size_t count(EncodingName name, std::string_view text) {
  auto encoding = shared_encoding(name);
  EXPECT_TRUE(encoding) << (encoding ? "" : encoding.error());
  auto n = (*encoding)->count_tokens(text);
  EXPECT_TRUE(n) << (n ? "" : n.error());
  // A failed count has already been recorded as a test failure, so the 0 only lets the caller
  // continue.
  return n ? *n : 0;
}

// The reference is an object with one array of counts per encoding name, each in the order of
// `texts`, so equal indexes belong to the same text. The corpus comes from fixed seeds, which
// makes a reported index reproducible.
TEST(BpeEncoding, CountsEqualThePackagesOwnEncoderOnMixedText) {
  auto texts = testing::comparison_corpus();
  Json expected = reference_counts(texts);
  ASSERT_TRUE(expected.is_object()) << "node did not answer";
  for (EncodingName name : {EncodingName::O200kBase, EncodingName::Cl100kBase, EncodingName::P50kBase}) {
    // A missing encoding name yields null, whose size is 0, so the size check on the next line
    // also covers an absent array and keeps the indexing below in range.
    const Json& counts = expected[std::string(encoding_name_text(name))];
    ASSERT_EQ(counts.size(), texts.size());
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      std::size_t ours = count(name, texts[i]);
      // The counter rises only when the counts differ, and the message is added only while it is
      // at most 5. A sixth mismatch is still counted for the final check but prints nothing, which
      // keeps a broad failure readable.
      if (ours != counts[i].get<std::size_t>() && ++mismatches <= 5) {
        ADD_FAILURE() << encoding_name_text(name) << " text " << i << " " << Json(texts[i]).dump().substr(0, 200)
                      << ": ours " << ours << ", package " << counts[i];
      }
    }
    EXPECT_EQ(mismatches, 0u) << encoding_name_text(name);
  }
}

// A special marker counts as one token and splits the text around it: "a", marker, "b", marker
// makes 4. Which markers are special depends on the encoding, so the same "<|endofprompt|>" is one
// token in cl100k but 8 ordinary ones in p50k.
TEST(BpeEncoding, KnownCountsAndSpecialMarkers) {
  struct Case {
    EncodingName name;
    const char* text;
    std::size_t tokens;
  } cases[] = {
      {EncodingName::Cl100kBase, "hello world", 2},
      {EncodingName::Cl100kBase, "", 0},
      {EncodingName::O200kBase, "<|endoftext|>", 1},
      {EncodingName::Cl100kBase, "a<|endoftext|>b<|endofprompt|>", 4},
      // p50k has no "<|endofprompt|>": there it is ordinary text.
      {EncodingName::P50kBase, "<|endoftext|>", 1},
      {EncodingName::P50kBase, "<|endofprompt|>", 8},
  };
  for (const auto& c : cases) EXPECT_EQ(count(c.name, c.text), c.tokens) << c.text;
}

TEST(BpeEncoding, RefusesTextThatIsNotUtf8) {
  auto encoding = shared_encoding(EncodingName::O200kBase);
  ASSERT_TRUE(encoding);
  // The last byte opens a two-byte sequence that never gets its second byte. The whole text is
  // refused; there is no partial count for "ab".
  auto n = (*encoding)->count_tokens("ab\xC3");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "text is not valid UTF-8");
}

// A rank line consists of "!", a starting rank and then base64 tokens. The cases fail in turn on
// missing keys, a line without the "!", a repeated token, a token that is not base64, and a single
// token where all 256 byte values need a rank.
TEST(BpeEncoding, BadEncoderFilesAreRefused) {
  struct Case {
    const char* file;
    const char* error;
  } cases[] = {
      {"[]", "encoder file lacks pat_str, special_tokens or bpe_ranks"},
      {R"({"pat_str":"a","special_tokens":{},"bpe_ranks":"0 IQ=="})", "encoder file has a rank line of an unknown form"},
      {R"({"pat_str":"a","special_tokens":{},"bpe_ranks":"! 0 IQ== IQ=="})", "encoder file lists a token twice"},
      {R"({"pat_str":"a","special_tokens":{},"bpe_ranks":"! 0 ***"})", "encoder file has a token that is not base64"},
      {R"({"pat_str":"a","special_tokens":{},"bpe_ranks":"! 0 IQ=="})",
       "encoder file has fewer ranks than byte values"},
  };
  for (const auto& c : cases) {
    auto built = BpeEncoding::from_encoder_file(c.file);
    ASSERT_FALSE(built) << c.file;
    EXPECT_EQ(built.error(), c.error);
  }
}

// Three uses of the letter s are told apart. A bare \s becomes a bracketed class and \S its
// negation; inside an existing class only the members are inserted, since brackets of their own
// would change the meaning; and an escaped backslash followed by a plain s stays untouched.
TEST(BpeEncoding, WhiteSpaceClassCoversTheUnicodeProperty) {
  EXPECT_EQ(pcre2_split_pattern(R"(\s+(?!\S)|[^\s\p{L}]+|\\s)"),
            R"([\t\n\x0B\f\r\x{85}\p{Z}]+(?![^\t\n\x0B\f\r\x{85}\p{Z}])|[^\t\n\x0B\f\r\x{85}\p{Z}\p{L}]+|\\s)");
}

// What counts is how the name begins, with case respected. "gpt-4o-mini" must not fall under the
// broader "gpt-4" rule, "chatgpt-4o-latest" is not treated as gpt-4o, and "text-davinci-003"
// misses the davinci rule. Names that fit no rule, including "Claude-3" and the empty one, get
// O200kBase.
TEST(TokenCounting, ModelNamesPickTheirEncoding) {
  struct Case {
    const char* model;
    EncodingName encoding;
  } cases[] = {
      {"gpt-5-mini", EncodingName::O200kBase},   {"o1-preview", EncodingName::O200kBase},
      {"o3", EncodingName::O200kBase},           {"o4-mini", EncodingName::O200kBase},
      {"gpt-4o-mini", EncodingName::O200kBase},  {"gpt-4-turbo", EncodingName::Cl100kBase},
      {"chatgpt-4o-latest", EncodingName::Cl100kBase}, {"claude-3-opus", EncodingName::Cl100kBase},
      {"gemini-2.0", EncodingName::Cl100kBase},  {"gpt-3.5-turbo", EncodingName::P50kBase},
      {"davinci-002", EncodingName::P50kBase},   {"text-davinci-003", EncodingName::O200kBase},
      {"Claude-3", EncodingName::O200kBase},     {"o", EncodingName::O200kBase},
      {"", EncodingName::O200kBase},
  };
  for (const auto& c : cases) EXPECT_EQ(encoding_for_model(c.model), c.encoding) << c.model;
}

// Runs the reader and the counter one after the other, as a real call would, and takes a JSON
// array so that the tests can write messages literally.
std::uint64_t total(const Json& messages, std::string_view model) {
  auto read = read_token_messages(messages.get<std::vector<Json>>());
  EXPECT_TRUE(read) << (read ? "" : read.error());
  auto n = count_tokens_in(*read, model);
  EXPECT_TRUE(n) << (n ? "" : n.error());
  return n ? *n : 0;
}

// The expected numbers come from counting the segment text directly, so these checks pin down the
// wording of a segment and not the encoder. Names starting with "claude-" use a blank line and a
// colon, others a single space; "Claude-3" misses both that form and its encoding.
TEST(TokenCounting, SegmentsCarryTheRoleInTheModelsForm) {
  const Json hello = Json::array({{{"role", "user"}, {"content", "Hello"}}});
  EXPECT_EQ(total(hello, "gpt-4o"), count(EncodingName::O200kBase, "user Hello"));
  EXPECT_EQ(total(hello, "claude-3"), count(EncodingName::Cl100kBase, "\n\nuser: Hello"));
  EXPECT_EQ(total(hello, "Claude-3"), count(EncodingName::O200kBase, "user Hello"));
  EXPECT_EQ(total(Json::array(), "gpt-4o"), 0u);

  // Array content: one segment per part with a text "text", whatever its type.
  const Json parts = Json::array({{{"role", "user"},
                                   {"content", Json::array({{{"type", "text"}, {"text", "a"}},
                                                            {{"type", "image_url"}, {"image_url", {{"url", "x"}}}},
                                                            {{"text", 5}},
                                                            "loose text",
                                                            {{"kind", "note"}, {"text", "b"}}})}}});
  // Only the first and last parts have a string under "text". The role is repeated for each of
  // them, and the two segments are counted separately and then added, not joined first.
  EXPECT_EQ(total(parts, "gpt-4o"), count(EncodingName::O200kBase, "user a") + count(EncodingName::O200kBase, "user b"));

  // Content that is neither text nor array counts nothing, the role included.
  for (const Json& content : {Json{{"text", "x"}}, Json(nullptr), Json(7), Json(true)}) {
    EXPECT_EQ(total(Json::array({{{"role", "user"}, {"content", content}}}), "gpt-4o"), 0u) << content;
  }
  // An empty role still leaves the separating space, so the segment is " hi" and not "hi".
  EXPECT_EQ(total(Json::array({{{"role", ""}, {"content", "hi"}}}), "gpt-4"), count(EncodingName::Cl100kBase, " hi"));
  EXPECT_EQ(total(Json::array({Json::array({"user", "hi"})}), "gpt-4o"), count(EncodingName::O200kBase, "user hi"));
  // A marker inside message content keeps its special meaning: "user x " is counted on its own and
  // the marker adds exactly one.
  EXPECT_EQ(total(Json::array({{{"role", "user"}, {"content", "x <|endoftext|>"}}}), "gpt-4o"),
            count(EncodingName::O200kBase, "user x ") + 1);
}

TEST(TokenCounting, MessagesThatCannotBeReadEndTheCall) {
  // When both fields are absent, as in the empty object, the error names `role`, so the fields are
  // checked in declared order.
  struct Case {
    Json message;
    const char* error;
  } cases[] = {
      {Json::array({"user"}), "invalid length 1, expected struct Message with 2 elements"},
      {Json::array(), "invalid length 0, expected struct Message with 2 elements"},
      {Json::array({"user", "hi", "x"}), "invalid length 3, expected fewer elements in array"},
      {{{"role", "user"}}, "missing field `content`"},
      {{{"content", "hi"}}, "missing field `role`"},
      {Json::object(), "missing field `role`"},
      {{{"role", 1}, {"content", "hi"}}, "invalid type: integer `1`, expected a string"},
      {Json(nullptr), "invalid type: null, expected struct Message"},
      {Json("hi"), "invalid type: string \"hi\", expected struct Message"},
  };
  for (const auto& c : cases) {
    // A good message first: the failing one still ends the whole read.
    auto read = read_token_messages({Json{{"role", "user"}, {"content", "ok"}}, c.message});
    ASSERT_FALSE(read) << c.message;
    EXPECT_EQ(read.error(), c.error);
  }
}

// The shared function must give the same number as a direct count, and an error raised while
// reading the messages must reach the caller with its text unchanged.
TEST(TokenCounting, TheSharedBodyCountsOnTheBlockingPool) {
  framework::AsyncRuntime runtime(1, 1);
  auto n = count_message_tokens(runtime, {Json{{"role", "user"}, {"content", "Hello"}}}, "gpt-4o");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, count(EncodingName::O200kBase, "user Hello"));
  auto bad = count_message_tokens(runtime, {Json(3)}, "gpt-4o");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid type: integer `3`, expected struct Message");
}

}  // namespace
}  // namespace zarvo::commands::ai
