/*
 * Builds the page events of a streamed answer as JSON and hands them to the app, and turns a
 * StreamAuth into request headers and an event-stream reader. The three events all leave through
 * send, which turns a listener's exception into an error string for the caller. StreamEmitter
 * holds the context of one request and adds redaction and framing to the free functions. On the
 * request side, build_stream_request_with_auth logs which authentication applies, then takes the
 * headers themselves from auth_headers, so the two variant visits have to agree.
 */
#include "commands/agent/providers/stream_emitter.h"

#include <array>
#include <cctype>
#include <cstdio>

#include <fmt/format.h>

#include "commands/agent/providers/model_provider.h"
#include "commands/agent/providers/stream_done_payload.h"
#include "json/writer.h"
#include "util/text.h"

namespace zarvo::providers {

namespace {

void console(std::string_view line) { fmt::print(stderr, "{}\n", line); }

// Listeners run on this thread; a listener that throws must not unwind
// through the adapter.
std::expected<void, std::string> send(const framework::AppHandle& app, std::string_view event, std::string payload) {
  try {
    app.emit(event, payload);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("failed to emit {}: {}", event, e.what()));
  }
  return {};
}

}  // namespace

std::string_view finish_reason_event_name(FinishReason reason) {
  // Indexed by the enum's value, so the order must follow FinishReason: ToolCalls is 3 and gives
  // "toolCalls". A new enumerator needs an entry here and in finish_reason_name.
  static constexpr std::array<std::string_view, 7> names{"stop",  "length",    "contentFilter", "toolCalls",
                                                         "error", "cancelled", "other"};
  return names[static_cast<std::size_t>(reason)];
}

std::expected<void, std::string> emit_text_chunk(const framework::AppHandle& app, std::string_view request_id,
                                                 std::string_view text) {
  // The fixed part, {"requestId":"","textDelta":""}, takes 31 bytes, so 40 leaves 9 over for
  // escapes.
  json::JsonWriter w(request_id.size() + text.size() + 40);
  w.begin_object().key("requestId").value(request_id).key("textDelta").value(text).end_object();
  return send(app, text_stream_chunk_event, std::move(w).str());
}

std::expected<void, std::string> emit_text_done(const framework::AppHandle& app, std::string_view request_id,
                                                FinishReason reason, const TokenUsageProjection& usage) {
  return send(app, text_stream_done_event,
              write_stream_done_payload(StreamDonePayload{std::string(request_id), reason, usage}));
}

std::expected<void, std::string> StreamEmitter::emit_stream_chunk(std::string_view text) const {
  // A request that is not streamed counts as success, so callers need not test the flag
  // themselves.
  if (!stream) return {};
  // Redaction happens here and not in emit_text_chunk, which sends its text as given. A text "hi"
  // that redaction leaves alone goes out as "\n\nhi\n".
  return emit_text_chunk(app, request_id, fmt::format("\n\n{}\n", redact_provider_text(text)));
}

std::expected<void, std::string> StreamEmitter::emit_stream_error(ProviderError error) const {
  // Keys in ascending byte order.
  json::JsonWriter w;
  w.begin_object();
  w.key("details");
  // Absent details are written as null, so the key is present in every error event.
  if (error.details) w.value(*error.details);
  else w.null();
  w.key("error").value(redact_provider_text(error.message));
  w.key("kind").value(provider_error_kind_json(error.kind));
  w.key("provider").value(provider_error_provider_json(provider));
  // The id's key is "request_id" here but "requestId" in the chunk event; a listener to both has
  // to read both spellings.
  w.key("request_id").value(request_id);
  // Errors are sent for unstreamed requests too, and this flag lets the page tell them apart.
  w.key("stream").value(stream);
  w.key("transport").value(provider_error_transport_json(transport));
  w.end_object();
  return send(app, text_stream_error_event, std::move(w).str());
}

std::optional<std::string> bearer_authorization_value(std::string_view api_key) {
  // Trimming comes first, so that a key of nothing but whitespace counts as no key and the scheme
  // test starts at the first real character.
  auto key = util::trim_unicode(api_key);
  if (key.empty()) return std::nullopt;
  // "bearer " is 7 bytes, and substr(0, 7) gives a full 7 to compare only from this size on.
  // "BEARER abc" passes the test and is returned unchanged; "abc" becomes "Bearer abc".
  if (key.size() >= 7) {
    auto scheme = key.substr(0, 7);
    bool bearer = true;
    constexpr std::string_view word = "bearer ";
    for (std::size_t i = 0; i < 7; ++i) {
      // std::tolower is undefined for negative values other than EOF, which a plain char above
      // 0x7F can be; hence the cast.
      if (std::tolower(static_cast<unsigned char>(scheme[i])) != word[i]) bearer = false;
    }
    if (bearer) return std::string(key);
  }
  return "Bearer " + std::string(key);
}

std::vector<net::HttpHeader> auth_headers(const StreamAuth& auth) {
  std::vector<net::HttpHeader> headers;
  // QueryParam matches no branch and adds no header. The url is sent as the caller gave it, so a
  // key meant for the query must already be in it.
  std::visit(
      [&](const auto& mode) {
        using M = std::decay_t<decltype(mode)>;
        if constexpr (std::is_same_v<M, stream_auth::Bearer>) {
          // A blank key leaves the Authorization header out altogether instead of sending an empty
          // one.
          if (auto value = bearer_authorization_value(mode.key)) headers.push_back({"Authorization", *value});
        } else if constexpr (std::is_same_v<M, stream_auth::ApiKeyHeader>) {
          // Unlike the Bearer modes, this key goes out as it stands, neither trimmed nor tested
          // for being blank.
          headers.push_back({"x-api-key", mode.key});
        } else if constexpr (std::is_same_v<M, stream_auth::GoogApiKeyHeader>) {
          headers.push_back({"x-goog-api-key", mode.key});
        } else if constexpr (std::is_same_v<M, stream_auth::OptionalBearer>) {
          // No key and a blank key end the same way, without a header; only the log in
          // build_stream_request_with_auth tells them apart.
          if (mode.key)
            if (auto value = bearer_authorization_value(*mode.key)) headers.push_back({"Authorization", *value});
        } else if constexpr (std::is_same_v<M, stream_auth::RawAuthorization>) {
          headers.push_back({"Authorization", mode.value});
        }
      },
      auth);
  return headers;
}

std::expected<net::SseReader, std::string> build_stream_request_with_auth(
    const net::HttpClient& client, std::string_view url, const StreamAuth& auth, const json::Json& body,
    const std::vector<std::pair<std::string, std::string>>& extra_headers,
    std::optional<framework::CancellationToken> cancel) {
  console(fmt::format("🔧 STREAMING: Creating EventSource for URL: {}", url));
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::string(url);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = json::dump(body);
  // Only the key's length is ever printed.
  std::visit(
      [&](const auto& mode) {
        using M = std::decay_t<decltype(mode)>;
        if constexpr (std::is_same_v<M, stream_auth::Bearer>) {
          console(fmt::format("🔧 STREAMING: Using Bearer auth (key length: {})", mode.key.size()));
        } else if constexpr (std::is_same_v<M, stream_auth::ApiKeyHeader>) {
          console("🔧 STREAMING: Using x-api-key auth");
        } else if constexpr (std::is_same_v<M, stream_auth::GoogApiKeyHeader>) {
          console("🔧 STREAMING: Using x-goog-api-key auth (Gemini)");
        } else if constexpr (std::is_same_v<M, stream_auth::QueryParam>) {
          console("🔧 STREAMING: Using query param auth");
        } else if constexpr (std::is_same_v<M, stream_auth::OptionalBearer>) {
          // These three cases mirror how auth_headers treats OptionalBearer, including the trim
          // that decides what is blank. Change both together, or the log will misreport what is
          // sent.
          if (!mode.key) console("🔧 STREAMING: No auth provided");
          else if (util::trim_unicode(*mode.key).empty())
            console("🔧 STREAMING: Empty auth key, sending without auth");
          else console("🔧 STREAMING: Using optional Bearer auth");
        } else {
          // This branch takes whatever is not named above, today only RawAuthorization. A new
          // StreamAuth alternative would be logged as raw here while auth_headers silently added
          // nothing for it.
          console("🔧 STREAMING: Using raw Authorization header (already formatted)");
        }
      },
      auth);
  for (auto& header : auth_headers(auth)) request.headers.push_back(std::move(header));
  for (const auto& [name, value] : extra_headers) {
    console(fmt::format("🔧 STREAMING: Adding header: {}", name));
    // Extra headers are appended after the authentication and replace nothing: one with a name
    // already in the list becomes a second entry. Only the name is logged, not the value.
    request.headers.push_back({name, value});
  }
  console("🔧 STREAMING: Attempting to create EventSource...");
  // A url without "://", such as "localhost/v1", is reported as an error here, before a reader
  // exists.
  if (request.url.find("://") == std::string::npos) {
    auto failure = fmt::format("relative URL without a base: {}", url);
    console(fmt::format("🔴 STREAMING: EventSource creation failed: {}", failure));
    return std::unexpected("Failed to create EventSource: " + failure);
  }
  return net::SseReader(client, std::move(request), std::move(cancel));
}

std::string strip_model_prefix(std::string_view model) {
  // The last colon decides, so "a:b:c" gives "c", and an id that ends in a colon gives an empty
  // string.
  auto colon = model.rfind(':');
  if (colon == std::string_view::npos) return std::string(model);
  return std::string(model.substr(colon + 1));
}

}  // namespace zarvo::providers
