/*
 * Checks how failures reported by the service become a message for the user and an error kind.
 * Three sources are covered: an error object, an HTTP status with a body already split into type
 * and message, and a status alone. The body reader tested last yields the type and message pair
 * that the second source takes. The tables fix exact wording, so a change to a message has to be
 * made here as well.
 */
#include <gtest/gtest.h>

#include "commands/agent/providers/adapters/anthropic/anthropic_errors.h"

namespace zarvo::providers::anthropic {
namespace {

using json::Json;
using K = ProviderErrorKind;

// With an object there is no status to go by, so the kind rests on its "type". A type that is not
// recognised counts as Server.
TEST(AnthropicErrors, FromObjectTable) {
  struct Case {
    const char* value;
    K kind;
    const char* message;
  };
  // Without a usable type and message the whole value is quoted in the text, as for
  // {"message":"m"}. The array form is read by position, message first and type second.
  std::vector<Case> cases = {
      {R"({"type":"overloaded_error","message":"m"})", K::Server, "Service temporarily overloaded: m"},
      {R"({"type":"error","message":"m"})", K::Server, "m"},
      {R"({"message":"m"})", K::Server, R"(Anthropic API error: {"message":"m"})"},
      {R"(["m","overloaded_error"])", K::Server, "Service temporarily overloaded: m"},
      {R"({"type":"invalid_api_key","message":"m"})", K::Server, "m"},
      {R"({"type":"billing_error","message":"m"})", K::Authentication, "m"},
      {R"({"type":"timeout_error","message":"m"})", K::Timeout, "m"},
      {R"({"type":"not_found_error","message":"m"})", K::InvalidRequest, "m"},
      {R"({"type":"rate_limit_error","message":"m"})", K::RateLimited, "m"},
      {R"({"type":"invalid_request_error","message":"m"})", K::InvalidRequest, "m"},
      {R"("text")", K::Server, R"(Anthropic API error: "text")"},
  };
  for (const auto& c : cases) {
    auto error = anthropic_error_from_object(Json::parse(c.value));
    EXPECT_EQ(error.kind, c.kind) << c.value;
    EXPECT_EQ(error.message, c.message) << c.value;
    // The details repeat the kind by its JSON name under "reason", so the two must not drift
    // apart.
    EXPECT_EQ(error.details, Json({{"reason", std::string(provider_error_kind_json(c.kind))}})) << c.value;
  }
}

// Here the status leads and the type refines it: a 403 is Authentication even with "timeout_error"
// as its type.
TEST(AnthropicErrors, FromBodyTable) {
  struct Case {
    std::uint16_t status;
    std::optional<std::string> type;
    const char* message;
    K kind;
    const char* text;
  };
  // For a 400 the wording counts too. "credit balance" or "billing" in the message turns it into
  // Authentication, while a prompt that is too long stays InvalidRequest.
  std::vector<Case> cases = {
      {400, "invalid_request_error", "your credit balance is too low", K::Authentication,
       "Billing issue: your credit balance is too low"},
      // A plain bad request is the caller's fault, not the account's.
      {400, "invalid_request_error", "prompt is too long: 250000 tokens > 200000 maximum", K::InvalidRequest,
       "Invalid request: prompt is too long: 250000 tokens > 200000 maximum"},
      {400, std::nullopt, "max_tokens: must be positive", K::InvalidRequest, "Bad request: max_tokens: must be positive"},
      {400, "permission_error", "not allowed", K::Authentication, "Account issue: not allowed"},
      {400, std::nullopt, "Your billing is overdue", K::Authentication, "Bad request: Your billing is overdue"},
      {529, "overloaded_error", "Overloaded", K::Server, "Anthropic servers are overloaded. Please try again in a moment"},
      {404, "not_found_error", "model: x", K::InvalidRequest, "Model 'claude-x' not found"},
      {408, std::nullopt, "m", K::Server, "m"},
      {401, "invalid_api_key", "m", K::Authentication,
       "Invalid API key. Please check your Anthropic API key in Settings → Connections"},
      {401, "authentication_error", "bad key", K::Authentication, "Authentication failed: bad key"},
      {402, std::nullopt, "m", K::Authentication, "Payment required: m"},
      {403, "timeout_error", "m", K::Authentication, "Access denied: m"},
      {429, "rate_limit_error", "slow", K::RateLimited, "Rate limited: slow"},
      {503, std::nullopt, "down", K::Server, "Anthropic server error: down"},
  };
  for (const auto& c : cases) {
    // The text is returned beside the error and must equal the error's own message. The last
    // argument is the model name, used for the 404 text.
    auto [text, error] = anthropic_error_from_body(c.status, c.type, c.message, "claude-x");
    EXPECT_EQ(text, c.text) << c.status << " " << c.message;
    EXPECT_EQ(error.message, c.text);
    EXPECT_EQ(error.kind, c.kind) << c.status << " " << c.message;
  }
}

// Used with no body to quote, so the texts are fixed apart from the model name in the 404 and the
// number in the fallback, shown by 418.
TEST(AnthropicErrors, FromStatusTable) {
  struct Case {
    std::uint16_t status;
    K kind;
    const char* text;
  };
  std::vector<Case> cases = {
      {400, K::InvalidRequest,
       "Request failed (400). This is usually a billing issue - please check your Anthropic credit balance at "
       "console.anthropic.com"},
      {401, K::Authentication, "Invalid or expired Anthropic API key. Please check your API key in Settings → Connections"},
      {402, K::Authentication, "Insufficient credits. Please add credits to your Anthropic account at console.anthropic.com"},
      {403, K::Authentication, "Access forbidden. Your API key may lack permissions or your account may have billing issues"},
      {404, K::InvalidRequest, "Model 'claude-x' not found. Check if this is a valid Anthropic model ID"},
      {429, K::RateLimited, "Rate limited by Anthropic. Please wait a moment before retrying"},
      {500, K::Server, "Anthropic service error. Please try again in a moment"},
      {418, K::Server, "Anthropic request failed with HTTP 418"},
  };
  for (const auto& c : cases) {
    auto [text, error] = anthropic_error_from_status(c.status, "claude-x");
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(error.message, c.text);
    EXPECT_EQ(error.kind, c.kind) << c.status;
  }
}

TEST(AnthropicErrors, ErrorBodyReading) {
  using P = std::pair<std::optional<std::string>, std::string>;
  // Type and message are taken from the nested "error" object and not from the outer
  // "type":"error".
  EXPECT_EQ(parse_anthropic_error_body(529, R"({"type":"error","error":{"type":"overloaded_error","message":"m"}})"),
            P("overloaded_error", "m"));
  // With no nested object the top level is read. The type survives, but 5 is not a string, so the
  // message falls back to one made from the status.
  EXPECT_EQ(parse_anthropic_error_body(400, R"({"type":"x","message":5})"), P("x", "HTTP 400 error"));
  // A body that is not JSON becomes the message as it stands, without a type; an empty one gets
  // the "(no body)" text so that the message is never blank.
  EXPECT_EQ(parse_anthropic_error_body(502, "<html>bad gateway</html>"), P(std::nullopt, "<html>bad gateway</html>"));
  EXPECT_EQ(parse_anthropic_error_body(502, ""), P(std::nullopt, "HTTP 502 error (no body)"));
}

}  // namespace
}  // namespace zarvo::providers::anthropic
