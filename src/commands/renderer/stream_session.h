/*
 * Holds the data of a stream and the functions that drive it. A start request becomes a session,
 * shared by the registry and the job that runs it; each event takes its number from the session,
 * goes to the app as JSON and is then kept in the session's replay buffer. The `Record`
 * specialisations at the end fix the JSON keys: snake_case for the requests, the options and the
 * response, camelCase for the events.
 */
#pragma once
// Markdown stream sessions: one text rendered as a tree of blocks and
// delivered as numbered "markdown-stream" events, with a replay buffer of the
// latest events for snapshots.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "commands/renderer/render_ops.h"
#include "framework/cancellation.h"
#include "json/json.h"
#include "json/record.h"

namespace zarvo::framework {
class AppHandle;
}

namespace zarvo::commands::renderer {

class StreamRegistry;

// One event name serves all streams; listeners tell them apart by the ids in the event, and the
// kinds by its `type`.
inline constexpr std::string_view MARKDOWN_STREAM_EVENT = "markdown-stream";

struct StreamOptions {
  std::uint64_t payload_limit = 32768;
  // The most events the replay buffer keeps; 0 keeps none.
  std::uint64_t buffer_capacity = 256;
  std::uint64_t heartbeat_interval_ms = 500;
};

struct StartStreamRequest {
  std::string message_id;
  std::string markdown;
  bool dark_mode = false;
  // When empty, `start_markdown_stream` uses zeros, not the defaults above.
  std::optional<StreamOptions> options;
};

struct StartStreamResponse {
  std::string session_id;
};

// The same value is sent to the client and kept for replay, so a replayed event has its first
// number and timestamp.
struct MarkdownStreamEvent {
  std::string type;
  std::string message_id;
  std::string session_id;
  std::uint64_t sequence = 0;
  std::uint64_t timestamp = 0;
  // Starts as an object, so an event given no payload is written with {} there.
  json::Json payload = json::Json::object();
};

// Shared by the job, the registry and callers that looked it up. The mutexes make it neither
// copyable nor movable, hence the shared pointer. Ids and options are read without a lock, so they
// must not change once the session is shared.
struct StreamSession {
  std::string message_id;
  std::string session_id;
  framework::CancellationToken cancel_token;
  StreamOptions options;

  // Each mutex guards the member after it. The functions here hold no two of them at once, so
  // there is no lock order to keep; new code that nests them would need one.
  std::mutex sequence_mutex;
  // The number the next event gets, and so also the count of events numbered so far.
  std::uint64_t next_sequence = 0;
  std::mutex replay_mutex;
  // Oldest event at the front. Events are added after they are emitted, so their order may differ
  // from their numbers when two threads emit.
  std::deque<MarkdownStreamEvent> replay_buffer;
  std::mutex checksum_mutex;
  // Empty until the renderer sends a checksum; "stream_end" then carries null.
  std::optional<std::string> checksum;
};

std::shared_ptr<StreamSession> new_stream_session(std::string message_id, std::string session_id,
                                                  StreamOptions options);
std::optional<std::string> read_stream_checksum(StreamSession& session);

// Numbers, stamps, emits and records one event. Never fails.
void emit_markdown_stream(const framework::AppHandle& app, StreamSession& session, std::string_view type,
                          json::Json payload);
// Sends a "stream_error" event marked as not recoverable. It does not end the session: the caller
// does that.
void emit_markdown_stream_error(const framework::AppHandle& app, StreamSession& session, std::string_view code,
                                std::string_view message);

// The session task: "stream_start", then `produce` (when given) fills the
// channel and closes it, then one event per operation and "stream_end" (or
// "stream_error" when the session was cancelled).
void run_markdown_stream(const framework::AppHandle& app, StreamSession& session, RenderOpChannel& channel,
                         bool dark_mode, const std::function<void(RenderOpChannel&)>& produce = {});

// Registers the session and starts its job; the new session id.
StartStreamResponse start_markdown_stream(const framework::AppHandle& app,
                                          const std::shared_ptr<StreamRegistry>& registry,
                                          StartStreamRequest request);
// Does nothing for an id that is unknown or whose stream is over. Without a reason the message is
// "Cancelled by user".
void cancel_markdown_stream(const framework::AppHandle& app, StreamRegistry& registry, const std::string& session_id,
                            const std::optional<std::string>& reason);

}  // namespace zarvo::commands::renderer

namespace zarvo::json {

template <>
struct Record<commands::renderer::StreamOptions> {
  using T = commands::renderer::StreamOptions;
  static constexpr auto layout = record<T>("StreamOptions", field("payload_limit", &T::payload_limit).defaulted(),
                                           field("buffer_capacity", &T::buffer_capacity).defaulted(),
                                           field("heartbeat_interval_ms", &T::heartbeat_interval_ms).defaulted());
};

template <>
struct Record<commands::renderer::StartStreamRequest> {
  using T = commands::renderer::StartStreamRequest;
  static constexpr auto layout =
      record<T>("StartStreamRequest", field("message_id", &T::message_id), field("markdown", &T::markdown),
                field("dark_mode", &T::dark_mode).defaulted(), field("options", &T::options).defaulted());
};

template <>
struct Record<commands::renderer::StartStreamResponse> {
  using T = commands::renderer::StartStreamResponse;
  static constexpr auto layout = record<T>("StartStreamResponse", field("session_id", &T::session_id));
};

template <>
struct Record<commands::renderer::MarkdownStreamEvent> {
  using T = commands::renderer::MarkdownStreamEvent;
  // These keys are what the client reads: a change here has to be matched there, while the C++
  // member names are free to change.
  static constexpr auto layout =
      record<T>("MarkdownStreamEvent", field("type", &T::type), field("messageId", &T::message_id),
                field("sessionId", &T::session_id), field("sequence", &T::sequence),
                field("timestamp", &T::timestamp), field("payload", &T::payload));
};

}  // namespace zarvo::json
