/*
 * Runs a stream from request to last event. Starting one registers a session and hands a job to
 * the blocking pool; the job renders the markdown into a channel, then drains it, turning
 * operations into numbered events. A cancel comes from outside the job: it takes the session out
 * of the registry and sets its token, which the job reads between operations. The two may emit at
 * the same time, so the session's counter, replay buffer and checksum each have their own mutex.
 */
#include "commands/renderer/stream_session.h"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "commands/renderer/block_tree.h"
#include "commands/renderer/stream_registry.h"
#include "framework/app_handle.h"
#include "framework/async_runtime.h"
#include "util/ids.h"

namespace zarvo::commands::renderer {

namespace {

// A clock set before 1970 gives a negative count, which would wrap to a huge number as unsigned,
// so it becomes 0. The wall clock can also be set back: events are ordered by their sequence, not
// by this.
std::uint64_t now_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Starts from an array, so that no items give an empty array.
json::Json string_list(const std::vector<std::string>& items) {
  json::Json list = json::Json::array();
  for (const auto& item : items) list.push_back(item);
  return list;
}

// An empty flag becomes null and its key stays in the payload, unlike in the block state record,
// which leaves the key out.
json::Json optional_flag(const std::optional<bool>& flag) { return flag ? json::Json(*flag) : json::Json(nullptr); }

}  // namespace

// Fills in only what the caller chooses; the counter starts at 0 and the buffers are empty. The
// session is not registered here.
std::shared_ptr<StreamSession> new_stream_session(std::string message_id, std::string session_id,
                                                  StreamOptions options) {
  auto session = std::make_shared<StreamSession>();
  session->message_id = std::move(message_id);
  session->session_id = std::move(session_id);
  session->options = options;
  return session;
}

// Returns a copy, so the caller holds no lock while using it.
std::optional<std::string> read_stream_checksum(StreamSession& session) {
  std::lock_guard lock(session.checksum_mutex);
  return session.checksum;
}

void emit_markdown_stream(const framework::AppHandle& app, StreamSession& session, std::string_view type,
                          json::Json payload) {
  MarkdownStreamEvent event;
  {
    // The lock covers the number alone and is released before the emit. Two threads emitting at
    // once get different numbers, but their events may arrive in either order.
    std::lock_guard lock(session.sequence_mutex);
    event.sequence = session.next_sequence++;
  }
  event.type = std::string(type);
  event.message_id = session.message_id;
  event.session_id = session.session_id;
  event.timestamp = now_millis();
  event.payload = std::move(payload);
  // Written out before the event is moved into the buffer below. A failed emit is only logged: the
  // number stays used and the event is still recorded.
  auto emitted = app.emit(MARKDOWN_STREAM_EVENT, json::write_text(event));
  if (!emitted) fmt::print(stderr, "[MarkdownStream] failed to emit event: {}\n", emitted.error());
  std::lock_guard lock(session.replay_mutex);
  // The oldest events go first: with a capacity of 2, adding event 2 to events 0 and 1 drops event
  // 0. A capacity of 0 leaves the buffer empty after each call.
  session.replay_buffer.push_back(std::move(event));
  while (session.replay_buffer.size() > session.options.buffer_capacity) session.replay_buffer.pop_front();
}

void emit_markdown_stream_error(const framework::AppHandle& app, StreamSession& session, std::string_view code,
                                std::string_view message) {
  emit_markdown_stream(app, session, "stream_error",
                       json::Json{{"code", code}, {"message", message}, {"recoverable", false}});
}

void run_markdown_stream(const framework::AppHandle& app, StreamSession& session, RenderOpChannel& channel,
                         bool dark_mode, const std::function<void(RenderOpChannel&)>& produce) {
  emit_markdown_stream(app, session, "stream_start",
                       json::Json{{"isRetry", false},
                                  {"renderContext", {{"darkMode", dark_mode}}},
                                  {"rootBlock", {{"blockId", "root"}, {"classList", {"renderer"}}, {"tag", "div"}}}});
  // `produce` runs to its end before the first receive, so the channel has to hold all its
  // operations with no reader. Closing the sender is what lets the loop below find the end.
  if (produce) {
    produce(channel);
    channel.close_sender();
  }
  while (true) {
    auto op = channel.receive();
    if (!op) {
      // Read in a scope of its own, as the emit below locks the same mutex, which is not
      // recursive. After "stream_start" (0) and three block events (1 to 3) this is 4, the number
      // "stream_end" itself gets if no other thread emits in between.
      std::uint64_t final_sequence;
      {
        std::lock_guard lock(session.sequence_mutex);
        final_sequence = session.next_sequence;
      }
      auto checksum = read_stream_checksum(session);
      emit_markdown_stream(app, session, "stream_end",
                           json::Json{{"checksum", checksum ? json::Json(*checksum) : json::Json(nullptr)},
                                      {"finalSequence", final_sequence},
                                      {"messageId", session.message_id}});
      return;
    }
    // Looked at once an operation has arrived, so that operation is dropped, not emitted.
    if (session.cancel_token.is_cancelled()) {
      emit_markdown_stream_error(app, session, "cancelled", "Stream cancelled");
      channel.close_receiver();
      return;
    }
    std::visit(
        [&](auto& o) {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, BlockOpen>) {
            emit_markdown_stream(app, session, "block_open",
                                 json::Json{{"attributes", o.attributes},
                                            {"blockId", o.id},
                                            {"classList", string_list(o.classes)},
                                            {"parentId", o.parent_id},
                                            {"tag", o.tag}});
          } else if constexpr (std::is_same_v<T, BlockClose>) {
            emit_markdown_stream(app, session, "block_close", json::Json{{"blockId", o.id}});
          } else if constexpr (std::is_same_v<T, BlockState>) {
            emit_markdown_stream(app, session, "block_state",
                                 json::Json{{"attributes", o.attributes},
                                            {"blockId", o.block_id},
                                            {"collapsed", optional_flag(o.collapsed)},
                                            {"thinking", optional_flag(o.thinking)}});
          } else if constexpr (std::is_same_v<T, StreamAppend>) {
            emit_markdown_stream(app, session, "stream_append",
                                 json::Json{{"blockId", o.block_id}, {"html", o.html}, {"isTrusted", o.is_trusted}});
          } else if constexpr (std::is_same_v<T, StreamReplace>) {
            emit_markdown_stream(app, session, "stream_replace", json::Json{{"blockId", o.block_id}, {"html", o.html}});
          } else if constexpr (std::is_same_v<T, Checksum>) {
            // Sends no event and uses up no number: the value is kept for "stream_end", and a
            // later checksum replaces it.
            std::lock_guard lock(session.checksum_mutex);
            session.checksum = o.checksum;
          } else {
            // Takes every operation type not named above, so a type newly added to the variant
            // compiles and goes out as a heartbeat until it gets a branch.
            emit_markdown_stream(app, session, "heartbeat", json::Json::object());
          }
        },
        *op);
  }
}

StartStreamResponse start_markdown_stream(const framework::AppHandle& app,
                                          const std::shared_ptr<StreamRegistry>& registry,
                                          StartStreamRequest request) {
  // Without options all three values are 0, not the struct's defaults, so the replay buffer keeps
  // nothing.
  StreamOptions options = request.options.value_or(StreamOptions{0, 0, 0});
  auto session = new_stream_session(request.message_id, util::new_uuid_v4(), options);
  // Has to come before the job is spawned: a quick job could otherwise remove the session before
  // it was registered, and the entry would then stay. The job shares ownership of registry and
  // session but holds `app` by reference, so `app` must outlive it.
  registry->register_session(session);
  StartStreamResponse response{session->session_id};
  // One job on the blocking pool renders and then emits: the render job
  // collects every operation before it sends any, so running the two one
  // after the other loses nothing and never waits on a second pool thread.
  app.runtime().spawn_blocking_detached([&app, registry, session, markdown = std::move(request.markdown),
                                         dark = request.dark_mode] {
    RenderOpChannel channel;
    run_markdown_stream(app, *session, channel, dark, [&](RenderOpChannel& out) {
      try {
        process_markdown_for_stream(markdown, dark, out);
      } catch (...) {
        // A fault of the renderer ends its operations; the session still ends.
      }
    });
    session->cancel_token.cancel();
    // Finds nothing when a cancel has already removed the session, which does no harm.
    registry->remove(session->session_id);
  });
  return response;
}

// Removing the session first settles who ends it: a second cancel, or one after the job's own
// removal, gets null and emits nothing. The token is set before the event goes out, so the job can
// stop as early as possible.
void cancel_markdown_stream(const framework::AppHandle& app, StreamRegistry& registry, const std::string& session_id,
                            const std::optional<std::string>& reason) {
  auto session = registry.remove(session_id);
  if (!session) return;
  session->cancel_token.cancel();
  emit_markdown_stream_error(app, *session, "cancelled", reason.value_or("Cancelled by user"));
}

}  // namespace zarvo::commands::renderer
