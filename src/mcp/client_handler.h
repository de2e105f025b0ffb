#pragma once
// What a connected server may ask of us and tell us: sampling requests go to
// the page (guarded by rate and depth limits) and come back through
// `respond_to_sampling_request`; other requests get their fixed answers;
// notifications become events for the page.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/app_handle.h"
#include "json/json.h"
#include "json/record.h"
#include "mcp/jsonrpc_session.h"
#include "mcp/notification_gate.h"

namespace zarvo::mcp {

inline constexpr auto kSamplingAnswerWait = std::chrono::seconds(330);
// How long the page's answer waits to learn whether the server took it:
// past the transport's own wait for the server to take or refuse it.
inline constexpr auto kSamplingDeliveryWait = std::chrono::seconds(150);
inline constexpr std::uint64_t kSamplingWindowMs = 3'600'000;
inline constexpr std::size_t kSamplingPerServerLimit = 10;
inline constexpr std::size_t kSamplingGlobalLimit = 100;
inline constexpr std::int64_t kSamplingMaxDepth = 2;

// The sliding one-hour window of accepted sampling requests.
struct SamplingRateLimiter {
  std::map<std::string, std::deque<std::uint64_t>> per_server;
  std::deque<std::uint64_t> global;

  // Records the request at `now_ms` or gives the rejection text.
  std::expected<void, std::string> check(const std::string& server_id, std::uint64_t now_ms);
  json::Json status(std::uint64_t now_ms) const;
};

// One sampling request the page is answering.
struct PendingSampling {
  std::mutex mutex;
  std::condition_variable wake;
  std::optional<json::Json> result;
  bool cancelled = false;
  // The page side went away (the application is exiting) without an answer.
  bool channel_closed = false;
  bool waiting = true;  // false once the handler stopped waiting
  // Once the answer went to the server: whether the server took it.
  std::optional<std::expected<void, std::string>> delivered;
};

// Managed state beside the connections.
struct McpSamplingState {
  std::mutex mutex;
  SamplingRateLimiter limiter;
  // By the request id the page knows.
  std::map<std::string, std::shared_ptr<PendingSampling>> pending;
  // Requests of a server in flight, by (server id, the server's JSON-RPC id
  // as text): what a server's cancellation reaches. Our own requests to the
  // server are never keyed here, and one server cannot cancel another's.
  std::map<std::pair<std::string, std::string>, std::shared_ptr<PendingSampling>> incoming;
  // Answered requests whose answer is on its way to the server, by the same key.
  std::map<std::pair<std::string, std::string>, std::shared_ptr<PendingSampling>> delivering;
  // The answer wait and the delivery wait; tests shorten them.
  std::chrono::milliseconds answer_wait = kSamplingAnswerWait;
  std::chrono::milliseconds delivery_wait = kSamplingDeliveryWait;
  // Set at exit: nothing waits for the page any more.
  bool closed = false;
  // Handlers between registering a request and giving their answer; exit
  // waits for them so that none still uses the application afterwards.
  std::size_t active_handlers = 0;
  std::condition_variable idle;
};

// Ends every waiting sampling request with the closed-channel answer, refuses
// new ones the same way, and waits up to `grace` for their handlers to
// return. True when they all did.
bool close_sampling_channels(McpSamplingState& state, std::chrono::milliseconds grace);

// The page's answer to a sampling request, read like every command
// argument record (by key, or as an array in field order).
struct SamplingContentPart {
  // Set for a text part; an image part is read and then dropped.
  std::optional<std::string> text;
};
struct SamplingMessage {
  std::string role;
  std::vector<SamplingContentPart> content;
};
struct SamplingResponse {
  SamplingMessage message;
  std::string model;
  std::optional<std::string> stop_reason;
};

// The sampling result for the server from the page's answer, or the
// reader's error for a malformed answer.
std::expected<json::Json, std::string> sampling_result_from_response(const json::Json& response);
json::Json sampling_result(const SamplingResponse& response);
// One message of a sampling request in the form the page reads.
json::Json sampling_message_from_mcp(const json::Json& message);

// Hands the page's answer to the waiting request, then waits until the
// server took it: a refused answer fails with the server's refusal.
std::expected<void, std::string> respond_to_sampling_request(McpSamplingState& state, const std::string& request_id,
                                                             const SamplingResponse& response);

// The handler of one server's session. `app` must outlive the session.
struct McpClientHandler {
  const framework::AppHandle* app = nullptr;
  std::string server_id;
  std::string server_name;
  // The session's notifications pass it on their way to the page.
  std::shared_ptr<NotificationGate> gate = std::make_shared<NotificationGate>();

  RpcAnswer on_request(const std::string& method, const json::Json& params, const json::Json& id) const;
  void on_notification(const std::string& method, const json::Json& params) const;
  // The answer to the server's request `method` went out, or was refused.
  void on_answer_sent(const std::string& method, const json::Json& id, const std::expected<void, std::string>& sent) const;
};

}  // namespace zarvo::mcp

namespace zarvo::json {

template <>
struct Reader<mcp::SamplingContentPart> {
  static Result<mcp::SamplingContentPart> read(const Json& v);
};
template <>
struct Record<mcp::SamplingMessage> {
  static constexpr auto layout = record<mcp::SamplingMessage>("SamplingMessage", field("role", &mcp::SamplingMessage::role),
                                                              field("content", &mcp::SamplingMessage::content));
};
template <>
struct Record<mcp::SamplingResponse> {
  static constexpr auto layout =
      record<mcp::SamplingResponse>("SamplingResponse", field("message", &mcp::SamplingResponse::message),
                                    field("model", &mcp::SamplingResponse::model),
                                    field("stop_reason", &mcp::SamplingResponse::stop_reason));
};

}  // namespace zarvo::json
