/*
 * Checks small helpers of the Responses adapters against tables: mapping provider error bodies to
 * a kind and a message, choosing citation titles, and writing the payload that ends a stream. The
 * two error tests work alike: parse the row's JSON, map it, compare kind and message, and print
 * the input on failure. The tests share no state and need no server.
 */
#include <gtest/gtest.h>

#include "commands/agent/providers/adapters/openai_responses/openai_errors.h"
#include "commands/agent/providers/adapters/openai_responses/xai_errors.h"
#include "commands/agent/providers/stream_done_payload.h"

namespace zarvo::providers::openai_responses {
namespace {

using json::Json;
using K = ProviderErrorKind;

// The code decides before the type: "invalid_api_key" with type "rate_limit_error" is
// Authentication. The type counts when the code is null, absent or unrecognised, and a numeric
// code such as 429 is ignored, which leaves Server. Without a message, the text is the whole error
// value as JSON.
TEST(OpenAIErrors, FromBodyTable) {
  struct Case {
    const char* error;
    K kind;
    std::string message;
  };
  const Case cases[] = {
      {R"({"message":"m","type":"invalid_request_error","code":"context_length_exceeded"})", K::InvalidRequest, "Context too long: m"},
      {R"({"message":"m","type":"rate_limit_error","code":"other"})", K::RateLimited, "m"},
      {R"({"message":"m","type":"invalid_request_error","code":null})", K::InvalidRequest, "m"},
      {R"({"message":"m"})", K::Server, "m"},
      {R"({"message":"m","code":429})", K::Server, "m"},
      {R"("quota")", K::Server, R"(OpenAI API error: "quota")"},
      {R"({"type":"x"})", K::Server, R"(OpenAI API error: {"type":"x"})"},
      {R"({"message":"m","code":"insufficient_quota"})", K::Authentication,
       "Insufficient quota: m. Check your OpenAI billing at platform.openai.com"},
      {R"({"message":"m","code":"invalid_api_key","type":"rate_limit_error"})", K::Authentication, "m"},
      {R"({"message":"m","type":"permission_error"})", K::Authentication, "m"},
  };
  for (const auto& c : cases) {
    auto error = openai_error_from_body(Json::parse(c.error));
    EXPECT_EQ(error.kind, c.kind) << c.error;
    EXPECT_EQ(error.message, c.message) << c.error;
  }
}

// The HTTP status sets the kind unless the message says more: a 400 about an incorrect API key
// becomes Authentication. An empty message gives the generic "XAI API error" text, and so does a
// "message" of 5, even beside a string "error".
TEST(XAIErrors, FromBodyTable) {
  struct Case {
    const char* error;
    std::uint16_t status;
    K kind;
    std::string message;
  };
  const Case cases[] = {
      {R"({"message":"Incorrect API key provided"})", 400, K::Authentication, "Incorrect API key provided"},
      {R"({"message":""})", 404, K::InvalidRequest, "Resource not found: XAI API error (HTTP 404)"},
      {R"({"message":5,"error":"text"})", 400, K::InvalidRequest, "XAI API error (HTTP 400)"},
      {R"({"code":"presence_penalty is not allowed"})", 400, K::InvalidRequest,
       "Model parameter restriction: presence_penalty is not allowed"},
      {R"({"error":"gone"})", 402, K::Unknown, "gone"},
      {R"({"error":"slow"})", 408, K::Unknown, "slow"},
      {R"({"error":"down"})", 503, K::Server, "down"},
      {R"({"error":"x"})", 422, K::InvalidRequest, "Missing required fields: x"},
      {R"({"error":"x"})", 429, K::RateLimited, "x"},
  };
  for (const auto& c : cases) {
    auto error = xai_error_from_body(Json::parse(c.error), c.status);
    EXPECT_EQ(error.kind, c.kind) << c.error;
    EXPECT_EQ(error.message, c.message) << c.error;
  }
}

TEST(CitationTitles, UsableTitlesAndUrlTitlesTable) {
  struct Case {
    std::optional<std::string> title;
    bool usable;
  };
  // A title is refused when it is absent, empty or parses whole as a signed 32-bit integer. So
  // 2147483647 is refused, but 2147483648 overflows and is kept.
  const Case titles[] = {{"7", false},  {"+7", false},          {"-12", false},       {"2147483647", false},
                         {"", false},   {std::nullopt, false},  {"+", true},          {"2147483648", true},
                         {" 7", true},  {"7.", true},           {"Page 7", true},     {"   ", true},
                         {"42 ways", true}, {"-2147483648", false}, {"-2147483649", true}};
  for (const auto& c : titles) EXPECT_EQ(usable_citation_title(c.title).has_value(), c.usable) << c.title.value_or("<none>");

  struct UrlCase {
    const char* url;
    const char* title;
  };
  // The last path segment becomes the title, with "-" and "_" as spaces and ".html" removed.
  // Segments such as "a-b", "a.pdf" or ".hidden" give the host instead, and text that is no URL
  // comes back unchanged.
  const UrlCase urls[] = {
      {"https://news.test/world/2024/big-storm_hits-coast.html", "Big Storm Hits Coast"},
      {"https://news.test/a-b", "news.test"},
      {"https://news.test/", "news.test"},
      {"https://news.test/.hidden", "news.test"},
      {"https://news.test/docs/a.pdf", "news.test"},
      {"https://news.test/guides/", "Guides"},
      {"https://news.test/straße-ßig", "Straße Sig"},
      {"not a url", "not a url"},
  };
  for (const auto& c : urls) EXPECT_EQ(citation_title_from_url(c.url), c.title) << c.url;
}

TEST(StreamDonePayload, WritesCamelCaseKeysInOrder) {
  StreamDonePayload payload{"r1", FinishReason::ToolCalls, {}};
  EXPECT_EQ(write_stream_done_payload(payload),
            R"({"requestId":"r1","finishReason":"toolCalls","usage":{"inputTokens":0,"outputTokens":0}})");
  payload.finish_reason = FinishReason::ContentFilter;
  // A zero that is set is written, while an empty optional is left out: "cachedTokens":0 appears,
  // the two nullopt fields do not.
  payload.usage = StreamTokenUsage{10, 2, 10, std::nullopt, std::nullopt, 0};
  EXPECT_EQ(write_stream_done_payload(payload),
            R"({"requestId":"r1","finishReason":"contentFilter","usage":{"inputTokens":10,"outputTokens":2,"uncachedInputTokens":10,"cachedTokens":0}})");
}

}  // namespace
}  // namespace zarvo::providers::openai_responses
