/*
 * Checks the helpers that providers share: reading and writing content parts, turning failures
 * into a ProviderError, emitting stream events, cancelling requests and building tool result
 * payloads. Most tests are tables whose rows hold an input and the exact text or kind expected, so
 * a changed message or key name fails here. Failures enter by four routes, an HTTP status, a
 * response body, a transport error and a stream error, and all end in the same kind and message,
 * some with details. Each test builds its own objects, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "commands/agent/providers/cancellation_registry.h"
#include "commands/agent/providers/content_part.h"
#include "commands/agent/providers/provider_error.h"
#include "commands/agent/providers/provider_records.h"
#include "commands/agent/providers/stream_emitter.h"
#include "commands/agent/providers/provider_log.h"
#include "commands/agent/providers/stream_events.h"
#include "commands/agent/providers/tool_result.h"
#include "providers/provider_test_app.h"

namespace zarvo::providers {
namespace {

using json::Json;

// Tags are matched exactly. A capital letter, a leading space, a camel case form of image_url and
// an empty tag are all refused, and the error quotes the tag as given before listing the choices.
TEST(ContentPartTags, RefusedTagsNameTheAcceptedOnes) {
  const std::string expected =
      ", expected one of `text`, `image`, `image_url`, `file`, `toolCall`, `tool_call`, `toolResult`, "
      "`tool_result`, `thinking`, `redacted_thinking`";
  for (const char* tag : {"Text", " text", "imageUrl", ""}) {
    auto read = deserialize_content_part(json::Json{{"type", tag}, {"text", "x"}});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), fmt::format("unknown variant `{}`", tag) + expected);
  }
  // A tag that is not a string fails earlier, as a type error, so the message has no list of
  // variants.
  auto numbered = deserialize_content_part(json::Json{{"type", 0}, {"text", "x"}});
  ASSERT_FALSE(numbered);
  EXPECT_EQ(numbered.error(), "invalid type: integer `0`, expected variant identifier");
  // Both spellings give the same part type, and the short keys id, name and arguments are accepted
  // with either.
  for (const char* tag : {"tool_call", "toolCall"}) {
    auto read = deserialize_content_part(json::Json{{"type", tag}, {"id", "c"}, {"name", "n"}, {"arguments", {}}});
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(std::holds_alternative<ToolCallPart>(*read));
  }
}

// A 403 has the most outcomes. It counts as a fair usage limit when the connection is the
// unlimited plan and the failure is tied to OpenRouter, either by the body text or by the flag.
// The same body on connection "other" stays an authentication error. A 302 fits none of the error
// classes and falls through to Unknown.
TEST(ProviderError, StatusTable) {
  struct Case {
    int status;
    std::optional<std::string> body;
    std::optional<std::string> connection;
    // When set, no body is needed: the unlimited connection reads as rate limited from the flag
    // alone, and without a connection the message names OpenRouter.
    bool openrouter;
    ProviderErrorKind kind;
    const char* message;
  };
  const std::string unlimited(unlimited_plan_connection_id);
  const Case cases[] = {
      {401, std::nullopt, std::nullopt, false, ProviderErrorKind::Authentication,
       "Invalid API key. Check your credentials and try again."},
      {429, std::nullopt, std::nullopt, false, ProviderErrorKind::RateLimited,
       "The provider is rate limiting requests. Please wait a moment and try again."},
      {403, "Key LIMIT EXCEEDED at OpenRouter", unlimited, false, ProviderErrorKind::RateLimited,
       "Fair usage limit reached for Unlimited plan"},
      {403, "Key LIMIT EXCEEDED at OpenRouter", "other", false, ProviderErrorKind::Authentication,
       "Access denied. Check your API key permissions and billing status."},
      {403, std::nullopt, unlimited, true, ProviderErrorKind::RateLimited, "Fair usage limit reached for Unlimited plan"},
      {403, std::nullopt, std::nullopt, true, ProviderErrorKind::Authentication,
       "OpenRouter denied the request. Check your API key, credits, and model access."},
      {418, std::nullopt, std::nullopt, false, ProviderErrorKind::InvalidRequest,
       "The provider rejected the request. Please review the prompt or settings and try again."},
      {503, std::nullopt, std::nullopt, false, ProviderErrorKind::Server,
       "The AI service is currently unavailable. Please try again later."},
      {302, std::nullopt, std::nullopt, false, ProviderErrorKind::Unknown, "An unexpected error occurred. Please try again."},
  };
  for (const auto& c : cases) {
    auto e = provider_error_from_status(c.status, c.body, c.connection, c.openrouter);
    EXPECT_EQ(e.kind, c.kind) << c.status;
    EXPECT_EQ(e.message, c.message) << c.status;
  }
  // This body is lower case and the one in the table has capitals, and both are recognized, so the
  // match ignores case. The details carry the connection id and a reason, which tell this limit
  // apart from a plain 429.
  auto fair = provider_error_from_status(403, "limit exceeded openrouter", unlimited, false);
  EXPECT_EQ(json::dump(*fair.details), R"({"connection_id":")" + unlimited + R"(","reason":"unlimited_plan_fair_use"})");
  // An Unknown status has nothing to add, so details stays empty. Code that dereferences it must
  // check first.
  EXPECT_FALSE(provider_error_from_status(302, std::nullopt, std::nullopt, false).details);
}

// The body can overrule the status. A 429 with insufficient_quota becomes Authentication, where
// the status alone gives RateLimited, and a 200 still yields an error if the body describes one.
// The fields are read from the error object or, without one, from the top level, as in the row
// with param.
TEST(ProviderError, OpenAIBodyTable) {
  struct Case {
    int status;
    const char* body;
    // Empty means the body gave no usable error: a message of blanks, or text that is not JSON.
    // The details column is not compared for those rows.
    std::optional<ProviderErrorKind> kind;
    const char* details;
  };
  const Case cases[] = {
      {429, R"({"error":{"message":"quota","code":"insufficient_quota"}})", ProviderErrorKind::Authentication,
       R"({"code":"insufficient_quota","reason":"authentication"})"},
      {200, R"({"error":{"message":"m","type":"not_found_error"}})", ProviderErrorKind::InvalidRequest,
       R"({"reason":"invalid_request","type":"not_found_error"})"},
      {200, R"({"message":"m","param":"p"})", ProviderErrorKind::Unknown, R"({"param":"p","reason":"openai_error"})"},
      {500, R"({"error":{"message":"  "}})", std::nullopt, ""},
      {500, "not json", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto e = provider_error_from_openai_body(c.status, c.body);
    // Presence is compared first and with ASSERT, because the checks below dereference both
    // optionals.
    ASSERT_EQ(e.has_value(), c.kind.has_value()) << c.body;
    if (!e) continue;
    EXPECT_EQ(e->kind, *c.kind) << c.body;
    EXPECT_EQ(json::dump(*e->details), c.details) << c.body;
  }
}

TEST(ProviderError, TransportTable) {
  struct Case {
    net::HttpErrorKind kind;
    const char* cause;
    const char* url;
    ProviderErrorKind expected_kind;
    const char* message;
  };
  const Case cases[] = {
      {net::HttpErrorKind::Timeout, "", "https://x.example", ProviderErrorKind::Timeout,
       "The request timed out. Please try again."},
      {net::HttpErrorKind::Connect, "connection refused", "http://192.168.1.20:8080/v1", ProviderErrorKind::Transport,
       "Unable to connect to the local server. Make sure it's running and accessible."},
      {net::HttpErrorKind::Connect, "dns error: failed to lookup address information", "https://api.example.com",
       ProviderErrorKind::Offline, "You appear to be offline. Please check your internet connection."},
      {net::HttpErrorKind::Connect, "connection refused", "http://172.32.0.1/v1", ProviderErrorKind::Transport,
       "Unable to reach the server. Please check your connection and try again."},
      {net::HttpErrorKind::Connect, "connection refused", "http://172.31.0.1/v1", ProviderErrorKind::Transport,
       "Unable to connect to the local server. Make sure it's running and accessible."},
      {net::HttpErrorKind::Request, "broken pipe", "http://[::1]:1/v1", ProviderErrorKind::Transport,
       "Unable to reach the language model. Please try again."},
      {net::HttpErrorKind::Body, "x", "http://a/", ProviderErrorKind::Transport,
       "Something went wrong while connecting to the provider. Please try again."},
  };
  for (const auto& c : cases) {
    net::HttpError error{c.kind, "m", c.cause, std::string(c.url)};
    auto e = provider_error_from_transport_error(error, std::string_view(c.url));
    EXPECT_EQ(e.kind, c.expected_kind) << c.url;
    EXPECT_EQ(e.message, c.message) << c.url;
  }
  // A whole answer past our own bound says so, as a streamed one does.
  auto e = provider_error_from_transport_error(net::body_too_large_error(9, "http://a/"), std::nullopt);
  // Exceeding the size bound gives Unknown, unlike the Body row in the table, which gives
  // Transport. The 9 passed as the limit is the number quoted in the message.
  EXPECT_EQ(e.kind, ProviderErrorKind::Unknown);
  EXPECT_EQ(e.message, "The provider's answer was too large and was stopped: the response body exceeds 9 bytes.");
}

// A stream cut by our own bound on the answer says so, and is not read as a
// failed connection worth asking again.
TEST(ProviderError, StreamTable) {
  // The same HTTP failure can map differently once a stream is open: Timeout gives the Timeout
  // kind for a whole request, but Transport here.
  struct Case {
    net::SseErrorKind kind;
    std::optional<net::HttpErrorKind> transport;  // none for a transport failure: our bound on the body
    ProviderErrorKind expected_kind;
    const char* message;
  };
  const Case cases[] = {
      {net::SseErrorKind::Transport, std::nullopt, ProviderErrorKind::Unknown,
       "The provider's answer was too large and was stopped: the response body exceeds 9 bytes."},
      {net::SseErrorKind::Transport, net::HttpErrorKind::Timeout, ProviderErrorKind::Transport,
       "The streaming connection failed. Please try again."},
      // A connection cut mid-stream fails the body too, and is worth asking again.
      {net::SseErrorKind::Transport, net::HttpErrorKind::Body, ProviderErrorKind::Transport,
       "The streaming connection failed. Please try again."},
      {net::SseErrorKind::Parser, std::nullopt, ProviderErrorKind::Transport,
       "The provider returned data in an unexpected format. Please try again."},
  };
  for (const auto& c : cases) {
    net::SseError error;
    error.kind = c.kind;
    // Only a transport failure carries an HttpError, so the parser row leaves error.transport at
    // its default. A transport row without a kind gets the size bound error with limit 9, matching
    // its expected message.
    if (c.kind == net::SseErrorKind::Transport) {
      error.transport = c.transport ? net::HttpError{*c.transport, "error decoding response body", "", "http://a/"}
                                    : net::body_too_large_error(9, "http://a/");
    }
    auto e = provider_error_from_stream_error(error);
    EXPECT_EQ(e.kind, c.expected_kind) << c.message;
    EXPECT_EQ(e.message, c.message);
  }
}

// The emitters and emit_text_done all write to the same TestApp, which records events in order, so
// the indexes below follow the order of the calls. The error event spells its key request_id,
// while the other two use requestId.
TEST(StreamEmitter, PayloadsOfTheThreeEvents) {
  TestApp t;
  StreamEmitter streamed{"r1", t.app, ErrorProvider::Groq, ErrorTransport::Stream, true};
  ASSERT_TRUE(streamed.emit_stream_chunk("abc"));
  ASSERT_TRUE(streamed.emit_stream_error(ProviderError{"boom", std::nullopt, ProviderErrorKind::Server}));
  // The fourth value is empty and its key is left out of the usage object, not written as null.
  // The other five appear in the payload.
  TokenUsageProjection usage{10, 2, 7, std::nullopt, 3, 3};
  ASSERT_TRUE(emit_text_done(t.app, "r1", FinishReason::ContentFilter, usage));
  StreamEmitter single{"r2", t.app, ErrorProvider::Custom, ErrorTransport::Request, false};
  ASSERT_TRUE(single.emit_stream_chunk("ignored"));
  // Four calls succeeded but three events were recorded. The request emitter accepts a chunk,
  // returns success and sends nothing, so a true result does not prove that an event went out.
  ASSERT_EQ(t.events.size(), 3u);
  // The text is sent with two line breaks before it and one after it, so abc does not arrive
  // unchanged.
  EXPECT_EQ(t.events[0].second, R"({"requestId":"r1","textDelta":"\n\nabc\n"})");
  EXPECT_EQ(t.events[1].second,
            R"({"details":null,"error":"boom","kind":"server","provider":"groq","request_id":"r1","stream":true,"transport":"stream"})");
  EXPECT_EQ(t.events[2].second,
            R"({"requestId":"r1","finishReason":"contentFilter","usage":{"inputTokens":10,"outputTokens":2,"uncachedInputTokens":7,"cacheReadTokens":3,"cachedTokens":3}})");
}

// A key is trimmed and given the Bearer prefix unless it already starts with that scheme in any
// letter case. The word Bearer with no token after it is taken as the key itself, hence "Bearer
// Bearer". Blank input gives no value at all.
TEST(StreamAuthHelpers, BearerValuesAndModelPrefixes) {
  EXPECT_EQ(bearer_authorization_value("  sk-1  "), "Bearer sk-1");
  EXPECT_EQ(bearer_authorization_value("BEARER abc"), "BEARER abc");
  EXPECT_EQ(bearer_authorization_value("   "), std::nullopt);
  EXPECT_EQ(bearer_authorization_value("Bearer"), "Bearer Bearer");
  // The cut is made after the last colon, so a:b:c gives c. A trailing colon leaves an empty name,
  // and text without a colon is returned whole.
  EXPECT_EQ(strip_model_prefix("a:b"), "b");
  EXPECT_EQ(strip_model_prefix("a:b:c"), "c");
  EXPECT_EQ(strip_model_prefix("abc"), "abc");
  EXPECT_EQ(strip_model_prefix("abc:"), "");
  // A missing or empty credential yields no header, so a request does not carry an Authorization
  // line with nothing in it.
  EXPECT_TRUE(auth_headers(stream_auth::OptionalBearer{std::nullopt}).empty());
  EXPECT_TRUE(auth_headers(stream_auth::Bearer{""}).empty());
  EXPECT_EQ(auth_headers(stream_auth::ApiKeyHeader{"k"}), (std::vector<net::HttpHeader>{{"x-api-key", "k"}}));
}

// Two overlapping calls under one key: the first one's end must not take the
// second one's entry away.
TEST(CancellationRegistry, EndingARequestRemovesOnlyItsOwnToken) {
  CancellationRegistry registry;
  CancellationKey key{cancel_kind_chat_completion, "conv-1"};
  auto first = registry.register_token(key);
  auto second = registry.register_token(key);
  // The second registration replaced the first token under this key. Removal compares the token as
  // well as the key, so this call finds an entry that is not its own and leaves it in place.
  registry.remove(key, first);
  EXPECT_TRUE(registry.contains(key));
  EXPECT_TRUE(registry.cancel(key));
  // The local token shares its state with the registry's entry: cancelling by key is visible
  // through the copy that the running request holds.
  EXPECT_TRUE(second.is_cancelled());
  EXPECT_FALSE(first.is_cancelled());  // replaced, never cancelled
  registry.remove(key, second);
  EXPECT_FALSE(registry.contains(key));
  // With no entry under the key, cancel returns false instead of failing, so the result tells
  // whether there was something to stop.
  EXPECT_FALSE(registry.cancel(key));
  // The conversation id is used as the key when there is one, and the request id is the fallback.
  EXPECT_EQ(chat_completion_cancellation_key(std::nullopt, "req").text, "req");
  EXPECT_EQ(chat_completion_cancellation_key("conv", "req").text, "conv");
}

TEST(StreamEvents, FinishReasonCaptureAndUsageReaders) {
  std::vector<ProviderStreamEvent> seen;
  // The returned callback wraps the listener: it passes events on and also notes what a Completion
  // reports in the slot. The slot is read separately, after the events have gone through.
  auto [wrapped, slot] = capture_finish_reason(make_stream_callback([&](const ProviderStreamEvent& e) { seen.push_back(e); }));
  (*wrapped)(stream_event::TextDelta{"x"});
  (*wrapped)(stream_event::Completion{{}, FinishReason::Length});
  (*wrapped)(stream_event::Completion{{}, FinishReason::ContentFilter});
  // Two completions arrive, and the later one wins. The reason is spelled content_filter here,
  // while the text done event writes contentFilter.
  EXPECT_EQ(read_finish_reason(slot), "content_filter");
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(response_tokens(slot).input, 0u);
  // Without a listener the capture still learns the usage for the call's log.
  auto [quiet, quiet_slot] = capture_finish_reason(nullptr);
  // Before a Completion arrives there is no reason to report, which differs from a reason that is
  // empty.
  EXPECT_EQ(read_finish_reason(quiet_slot), std::nullopt);
  ASSERT_TRUE(quiet);
  (*quiet)(stream_event::Completion{{12, 7, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, FinishReason::Stop});
  EXPECT_EQ(read_finish_reason(quiet_slot), "stop");
  EXPECT_EQ(response_tokens(quiet_slot).input, 12u);
  EXPECT_EQ(response_tokens(quiet_slot).output, 7u);

  // The readers treat zero differently. A cached count of 0 is reported as 0, but a cache creation
  // total of 0 counts as absent. When both lifetimes are present they are added, 10 + 5 = 15.
  EXPECT_EQ(cached_input_tokens(Json::parse(R"({"prompt_tokens_details":{"cached_tokens":0}})")), 0u);
  EXPECT_EQ(cache_creation_input_tokens(Json::parse(R"({"cache_creation":{"ephemeral_5m_input_tokens":0}})")), std::nullopt);
  EXPECT_EQ(cache_creation_input_tokens(
                Json::parse(R"({"cache_creation":{"ephemeral_5m_input_tokens":10,"ephemeral_1h_input_tokens":5}})")),
            15u);
  // A negative count is not usable, so the reader skips the -3 and goes on to the nested field,
  // which gives 7.
  EXPECT_EQ(cache_read_input_tokens(Json::parse(R"({"cache_read_tokens":-3,"prompt_tokens_details":{"cache_read_input_tokens":7}})")),
            7u);
  std::optional<std::vector<Tool>> tools = std::vector<Tool>{{"function", {"t", "", {}}, std::nullopt, std::nullopt},
                                                             {"function", {"t", "", {}}, "srv", std::nullopt}};
  // Two tools share the name t, the first without a value and the second with "srv". The lookup
  // returns nothing, so the second one's value does not show through.
  EXPECT_EQ(find_tool_attribute(tools, "t"), std::nullopt);
  // An empty string that is present is kept as it is and not replaced by the unknown text.
  EXPECT_EQ(text_or_unknown(std::string("")), "");
}

// The description is meant for diagnostics: the key and header values must not appear anywhere in
// it, while header names stay readable. The last check stops right after "apikey: ", so it does
// not fix what the masked value looks like.
TEST(ProviderRecords, DiagnosticTextMasksSecrets) {
  ProviderConfig config;
  config.model = "m";
  config.apikey = "sk-secret-123";
  config.custom_headers = std::vector<CustomHeader>{{"X-Token", "tok-abc"}};
  auto text = describe(config);
  EXPECT_EQ(text.find("sk-secret-123"), std::string::npos) << text;
  EXPECT_EQ(text.find("tok-abc"), std::string::npos) << text;
  EXPECT_NE(text.find("X-Token"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("ProviderConfig { model: \"m\", apikey: ")) << text;
}

// Reading is lenient about names and strict about types. Aliases such as id and arguments are
// accepted, unknown keys are dropped, and a wrong type or an alias beside its full name rejects
// the part. Arguments given as a string stay a string and are not parsed. A tool result may have a
// null output, but not a missing one.
TEST(ContentPart, ReadAndWriteTable) {
  struct Case {
    const char* input;
    const char* written;  // empty: rejected
  };
  // For images a blob: URL gives way to hostPath, while an https URL wins over it. A hostPath that
  // is not a string yields an empty URL without trying path. For files an empty content still
  // counts as present and beats both path and file_url. The array form works for text but is
  // refused for image and toolCall.
  const Case cases[] = {
      {R"({"type":"text","text":"hi","cache_control":{}})", R"({"type":"text","text":"hi"})"},
      {R"({"type":"text","text":"hi","thoughtSignature":null})", R"({"type":"text","text":"hi"})"},
      {R"({"type":"Text","text":"hi"})", ""},
      {R"({"type":"text","text":1})", ""},
      {R"({"type":"tool_call","id":"c1"})", R"({"type":"toolCall","tool_call_id":"c1","toolName":"","input":null})"},
      {R"({"type":"toolCall","id":"c1","tool_call_id":"c1"})", ""},
      {R"({"type":"tool_call","id":"c","arguments":"{\"a\":1}"})",
       R"({"type":"toolCall","tool_call_id":"c","toolName":"","input":"{\"a\":1}"})"},
      {R"({"type":"tool_result","id":"c","output":null})",
       R"({"type":"toolResult","tool_call_id":"c","toolName":"","output":null,"isError":false})"},
      {R"({"type":"tool_result","id":"c"})", ""},
      {R"({"type":"tool_result","id":"c","output":1,"isError":"true"})", ""},
      {R"({"type":"image_url","image_url":"  a.png "})", R"({"type":"image","image_url":"a.png","media_type":"image/png"})"},
      {R"({"type":"image_url","image_url":{"url":"blob:x","hostPath":"/p.png"}})",
       R"({"type":"image","image_url":"/p.png","media_type":"image/png"})"},
      {R"({"type":"image_url","image_url":{"url":"https://a/b","hostPath":"/p.png"}})",
       R"({"type":"image","image_url":"https://a/b","media_type":"image/png"})"},
      {R"({"type":"image_url","image_url":{"hostPath":3,"path":"/p"}})", R"({"type":"image","image_url":"","media_type":"image/png"})"},
      {R"({"type":"image_url","image_url":{"path":"/p","mimeType":"image/jpeg"}})",
       R"({"type":"image","image_url":"/p","media_type":"image/jpeg"})"},
      {R"({"type":"image","image_url":{}, "media_type":"x"})", ""},
      {R"({"type":"file"})", R"({"type":"file","file_url":"","media_type":"application/octet-stream"})"},
      {R"({"type":"file","file_url":"u","file":{"mimeType":"t","content":"","path":"p"}})",
       R"({"type":"file","file_url":"","media_type":"t"})"},
      {R"({"type":"file","file":{"path":"p"}})", ""},
      {R"(["text","hi"])", R"({"type":"text","text":"hi"})"},
      {R"(["image","x"])", ""},
      {R"(["toolCall","x"])", ""},
      {R"([])", ""},
      {R"("text")", ""},
      {R"({"type":"thinking","thinking":"t","thoughtSignature":"s"})", R"({"type":"thinking","thinking":"t"})"},
      {R"({"type":"redacted_thinking","data":"d"})", R"({"type":"redactedThinking","data":"d"})"},
  };
  for (const auto& c : cases) {
    auto part = deserialize_content_part(Json::parse(c.input));
    // The first character of an empty string is the terminator, so this tests for the rejected
    // rows. They stop here because there is no part to write.
    if (!*c.written) {
      EXPECT_FALSE(part) << c.input;
      continue;
    }
    ASSERT_TRUE(part) << c.input << ": " << part.error();
    auto written = content_part_text(*part);
    EXPECT_EQ(written, c.written) << c.input;
    // What is written must read back as an equal part, so a key renamed in the writer has to be
    // accepted by the reader too.
    auto again = deserialize_content_part(Json::parse(written));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *part);
  }
}

// A success keeps the content list and the rest of the output as raw_output, with content and
// _meta taken out. A failure replaces both with an error object. Messages are compared without a
// leading "Error: ", so "a" and "Error: a" collapse into one, while a different "b" goes to
// alternate_errors. Several text items are joined by a line break when they serve as the message.
TEST(ToolResultPayload, Table) {
  struct Case {
    const char* output;
    // Either side can mark a failure. In the last row this is false, but isError in the output
    // makes the payload an error. That row also shows proposedContent replaced by a note of its
    // length, 10 characters, instead of the text.
    bool is_error;
    const char* payload;
  };
  const Case cases[] = {
      {R"({"content":[{"type":"text","text":"ok"}],"_meta":{"x":1}})", false,
       R"({"content":[{"text":"ok","type":"text"}],"is_error":false,"raw_output":{},"tool_name":"t","tool_use_id":"c"})"},
      {R"("bare")", false, R"({"content":[{"text":"bare","type":"text"}],"is_error":false,"raw_output":"bare","tool_name":"t","tool_use_id":"c"})"},
      // A null error is no error: a successful Python run reports one.
      {R"({"error":null})", false,
       R"({"content":[],"is_error":false,"raw_output":{"error":null},"tool_name":"t","tool_use_id":"c"})"},
      {R"({"success":true,"stdout":"42\n","error":null,"errorMessage":null})", false,
       R"({"content":[],"is_error":false,"raw_output":{"error":null,"errorMessage":null,"stdout":"42\n","success":true},"tool_name":"t","tool_use_id":"c"})"},
      {R"({"stdoutTruncated":true,"stdout_bytes":12})", false,
       R"({"content":[],"is_error":false,"meta":{"stdout_bytes":12,"stdout_truncated":true},"raw_output":{"stdoutTruncated":true,"stdout_bytes":12},"tool_name":"t","tool_use_id":"c"})"},
      {R"({"content":[{"type":"text","text":"Error: file not found"}],"structuredContent":{"ok":false,"action":"read","error":"file not found","code":"ENOENT"}})",
       true, R"({"error":{"action":"read","code":"ENOENT","message":"file not found"},"is_error":true,"tool_name":"t","tool_use_id":"c"})"},
      {R"({"error":"a","errorMessage":"Error: a"})", true, R"({"error":{"message":"a"},"is_error":true,"tool_name":"t","tool_use_id":"c"})"},
      {R"({"error":"a","errorMessage":"b"})", true,
       R"({"error":{"alternate_errors":["b"],"message":"a"},"is_error":true,"tool_name":"t","tool_use_id":"c"})"},
      {R"({"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})", true,
       R"({"error":{"message":"a\nb"},"is_error":true,"tool_name":"t","tool_use_id":"c"})"},
      {R"({"structuredContent":{"proposedContent":"0123456789"},"isError":true})", false,
       R"({"error":{"message":"Tool call failed without a textual error message.","tool_result":{"structured":{"proposedContent":{"chars":10,"omitted":true,"reason":"ui_only_file_review_snapshot"}}}},"is_error":true,"tool_name":"t","tool_use_id":"c"})"},
  };
  for (const auto& c : cases) {
    ToolResultPart part{"c", "t", Json::parse(c.output), c.is_error, std::nullopt};
    // The canonical form writes keys in sorted order, so the expected text does not depend on the
    // order in which the payload was built.
    EXPECT_EQ(canonical_json_string(build_tool_result_payload(part)), c.payload) << c.output;
  }
}

}  // namespace
}  // namespace zarvo::providers
