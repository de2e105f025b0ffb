#pragma once
// The page events of a streamed answer ("text_stream_chunk",
// "text_stream_done", "text_stream_error"), the per-request emitter, and the
// authenticated opening of an event-stream request.
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "commands/agent/providers/provider_error.h"
#include "commands/agent/providers/stream_events.h"
#include "framework/app_handle.h"
#include "framework/cancellation.h"
#include "net/http_client.h"
#include "net/sse_reader.h"

namespace zarvo::providers {

inline constexpr std::string_view text_stream_chunk_event = "text_stream_chunk";
inline constexpr std::string_view text_stream_done_event = "text_stream_done";
inline constexpr std::string_view text_stream_error_event = "text_stream_error";

// The camelCase finish-reason names of "text_stream_done".
std::string_view finish_reason_event_name(FinishReason reason);

// Sends "text_stream_chunk" with the bare fragment.
std::expected<void, std::string> emit_text_chunk(const framework::AppHandle& app, std::string_view request_id,
                                                 std::string_view text);
// Sends "text_stream_done".
std::expected<void, std::string> emit_text_done(const framework::AppHandle& app, std::string_view request_id,
                                                FinishReason reason, const TokenUsageProjection& usage);

// One per streamed request; borrows everything.
struct StreamEmitter {
  std::string_view request_id;
  const framework::AppHandle& app;
  ErrorProvider provider;
  ErrorTransport transport;
  bool stream;

  // "text_stream_chunk" with the text framed as a paragraph of its own
  // ("\n\n{}\n"); nothing when `stream` is false.
  std::expected<void, std::string> emit_stream_chunk(std::string_view text) const;
  // "text_stream_error", always.
  std::expected<void, std::string> emit_stream_error(ProviderError error) const;
};

namespace stream_auth {
struct Bearer { std::string key; };
struct ApiKeyHeader { std::string key; };
struct GoogApiKeyHeader { std::string key; };
struct QueryParam {};
struct OptionalBearer { std::optional<std::string> key; };
struct RawAuthorization { std::string value; };
}  // namespace stream_auth
using StreamAuth = std::variant<stream_auth::Bearer, stream_auth::ApiKeyHeader, stream_auth::GoogApiKeyHeader,
                                stream_auth::QueryParam, stream_auth::OptionalBearer, stream_auth::RawAuthorization>;

// Nothing for a blank key; a key that already starts "Bearer " (any case) as
// it stands, trimmed; otherwise "Bearer " and the trimmed key.
std::optional<std::string> bearer_authorization_value(std::string_view api_key);

// The headers `auth` adds to a request.
std::vector<net::HttpHeader> auth_headers(const StreamAuth& auth);

// The most a model's answer may send, streamed or whole. Far above any
// answer a model writes (a long one streams some 50 MB with its events'
// envelopes), it keeps a server that never stops from making us hold all it
// sends until the call's time limit.
inline constexpr std::size_t max_answer_bytes = 256 * 1024 * 1024;

// The client options of a provider call: its time limits and the answer's bound.
inline net::HttpClientOptions provider_client_options(std::chrono::seconds connect, std::chrono::seconds total) {
  net::HttpClientOptions options{connect, total};
  options.max_body_bytes = max_answer_bytes;
  return options;
}

// A POST of `body` (JSON) to `url` with the authentication and the extra
// headers, as an event-stream reader. The request is sent on the first read.
std::expected<net::SseReader, std::string> build_stream_request_with_auth(
    const net::HttpClient& client, std::string_view url, const StreamAuth& auth, const json::Json& body,
    const std::vector<std::pair<std::string, std::string>>& extra_headers,
    std::optional<framework::CancellationToken> cancel = std::nullopt);

// The part after the last ":", or the whole id when it has none.
std::string strip_model_prefix(std::string_view model);

}  // namespace zarvo::providers
