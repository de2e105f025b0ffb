#pragma once
// One HTTP request sent on the page's behalf (an automation webhook, say):
// the answer unwrapped, reported as the command's result and as events
// tagged with the conversation, streamed "data:" blocks passed on as they
// arrive, and a cancel by conversation id that ends every wait.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/remote/remote_request.h"
#include "json/json.h"

namespace zarvo::framework {
class CommandRouter;
}

namespace zarvo::commands::remote {

inline constexpr std::string_view REMOTE_RESULT_EVENT = "remote-result";
inline constexpr std::string_view REMOTE_PARTIAL_EVENT = "remote-partial-response";
inline constexpr std::string_view REMOTE_ERROR_EVENT = "remote-error";

// Receives each event's content; the caller wraps it in the envelope.
using RemoteEventSink = std::function<void(std::string_view event, const json::Json& content)>;

// Requests to one origin (scheme, host and port) running or waiting to run
// at once; past them a request to that origin is refused at once.
inline constexpr std::size_t kMaxRemoteRequestsPerOrigin = 8;

struct RemoteRequestLimits {
  std::chrono::milliseconds connect{30'000};
  // Longest silence from the peer (before the answer's head or between two
  // pieces of its body); a long stream that keeps sending is never cut.
  std::chrono::milliseconds stall{120'000};
  std::size_t max_body_bytes = std::size_t{64} << 20;
  int max_redirects = 10;
};

// The text for an unsuccessful status when the body names no error itself.
std::string remote_status_message(int status, std::string_view url, std::string_view body);

// The value of an object's only member when that member is "data".
std::optional<json::Json> single_data_property(const json::Json& value);

// The automation service's webhook domain: ZARVO_REMOTE_WEBHOOK_DOMAIN, else
// the build's setting.
std::string automation_webhook_domain();

// The whole operation; the error is the command's error text.
std::expected<json::Json, std::string> send_remote_request(const RemoteRequest& request, const RemoteEventSink& emit,
                                                           const RemoteRequestLimits& limits = {});

void register_remote_commands(framework::CommandRouter& router);

}  // namespace zarvo::commands::remote
