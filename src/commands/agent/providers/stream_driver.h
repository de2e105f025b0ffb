#pragma once
// The receive loop every streaming adapter runs: the first-item deadline, the
// silence limit, the cancel check between items, and the hand-over of each
// item to the adapter's handler. The handler owns what the items mean.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/agent/providers/model_provider.h"
#include "commands/agent/providers/surrogate_escapes.h"
#include "framework/cancellation.h"
#include "framework/held_wakes.h"
#include "net/sse_reader.h"

namespace zarvo::providers {

enum class StreamStep { Continue, Finish };
using StreamStepResult = std::expected<StreamStep, ProviderFailure>;

// The longest silence allowed between two events of a streamed answer: 90 s,
// or the milliseconds ZARVO_PROVIDER_STREAM_SILENCE_MS names (1 ms to 10 min).
// A model that stops sending mid-answer would otherwise hold its worker lane
// until the transfer's own limit, minutes later.
std::chrono::milliseconds stream_silence_limit();

struct StreamDriveOptions {
  // How long the first item (normally the open event) may take.
  std::chrono::milliseconds first_item_limit{30'000};
  // The longest silence after the first item; none: wait as long as the
  // transfer lives. Running out calls the handler's `on_silence` when it has
  // one, else its `on_failure` with a transport failure: a transient failure
  // of the attempt.
  std::optional<std::chrono::milliseconds> read_limit = stream_silence_limit();
  // The call's failure when the first item does not come in time; no page
  // event goes with it.
  std::string first_item_timeout_message;
  // The call's failure when the token fires; looked at only as items arrive
  // (the token also aborts the transfer itself).
  std::string cancelled_message = "Request cancelled";
};

// The timing and count of an answer's text as it streams, for the stream
// entries of the developer log.
struct StreamTiming {
  using Clock = std::chrono::steady_clock;
  Clock::time_point start = Clock::now();
  std::optional<Clock::time_point> first_text;
  std::uint64_t text_chunks = 0;

  // One more fragment of text arrived.
  void text_arrived() {
    if (!first_text) first_text = Clock::now();
    ++text_chunks;
  }
  std::optional<std::uint64_t> time_to_first_text_ms() const {
    if (!first_text) return std::nullopt;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(*first_text - start).count());
  }
  std::uint64_t elapsed_ms() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  }
};

// The finish reasons of chat-completion chunks ("stop", "length",
// "tool_calls", "content_filter", and the "end_turn"/"max_tokens" some
// compatible servers send); anything else is Other.
FinishReason finish_reason_from_wire(std::string_view text);
// "stop", "length", "tool_calls", or "other" for every other reason.
std::string_view finish_reason_log_name(FinishReason reason);

// The reader's failure of a stream that fell silent past the read limit.
net::SseError stream_silence_error();

// Runs `reader` to the end of the call. The handler supplies:
//   StreamStepResult on_message(const std::string& data)   one event's data
//   ProviderResult on_failure(const net::SseError& error)  an error item; the
//                  reader ends after it, so this decides the call
//   ProviderResult on_end()       the items ran out without a Finish step
//   ProviderResult finish()       after a Finish step
// and optionally StreamStepResult on_open() and, with a read limit,
// ProviderResult on_silence().
template <class Handler>
ProviderResult drive_event_stream(net::SseReader& reader, const framework::CancellationToken& cancel,
                                  const StreamDriveOptions& options, Handler& handler) {
  using Clock = std::chrono::steady_clock;
  // The events of one network read come many at a time: the page lines and
  // log entries they cause wake their writers once per read (the reader lets
  // the wakes go before it reads again), not once per event.
  framework::HeldWakes hold;
  bool first = true;
  // An event whose text ends in the high half of a surrogate pair waits for
  // the next one, which may begin with the low half; whatever stays lone is
  // read as U+FFFD (see surrogate_escapes.h).
  std::optional<std::string> held;
  auto settle = [&](StreamStepResult step) -> std::optional<ProviderResult> {
    if (!step) {
      reader.close();
      return ProviderResult(std::unexpected(std::move(step.error())));
    }
    if (*step == StreamStep::Finish) {
      reader.close();
      return handler.finish();
    }
    return std::nullopt;
  };
  auto release_held = [&]() -> std::optional<ProviderResult> {
    if (!held) return std::nullopt;
    std::string data = std::move(*held);
    held.reset();
    replace_lone_surrogates(data);
    return settle(handler.on_message(data));
  };
  while (true) {
    std::optional<Clock::time_point> deadline;
    if (first) deadline = Clock::now() + options.first_item_limit;
    else if (options.read_limit) deadline = Clock::now() + *options.read_limit;
    const auto& item = reader.next(deadline);
    if (item.type == net::SseItem::Type::Pending) {
      if (auto ended = release_held()) return std::move(*ended);
      reader.close();
      if (first) return std::unexpected(ProviderFailure(options.first_item_timeout_message));
      if constexpr (requires { handler.on_silence(); }) return handler.on_silence();
      return handler.on_failure(stream_silence_error());
    }
    first = false;
    if (item.type == net::SseItem::Type::End) {
      if (auto ended = release_held()) return std::move(*ended);
      return handler.on_end();
    }
    if (cancel.is_cancelled()) {
      reader.close();
      return std::unexpected(ProviderFailure(options.cancelled_message));
    }
    StreamStepResult step = StreamStep::Continue;
    switch (item.type) {
      case net::SseItem::Type::Open:
        if constexpr (requires { handler.on_open(); }) step = handler.on_open();
        break;
      case net::SseItem::Type::Message: {
        const std::string& data = item.message.data;
        if (!held && !may_hold_surrogate_escape(data)) {
          step = handler.on_message(data);
          break;
        }
        std::string mended = data;
        if (held) {
          join_split_surrogates(*held, mended);
          if (auto ended = release_held()) return std::move(*ended);
        }
        if (ends_with_split_surrogate(mended)) {
          held = std::move(mended);
          break;
        }
        replace_lone_surrogates(mended);
        step = handler.on_message(mended);
        break;
      }
      case net::SseItem::Type::Error: {
        if (auto ended = release_held()) return std::move(*ended);
        auto result = handler.on_failure(item.error);
        reader.close();
        return result;
      }
      default: break;
    }
    if (auto ended = settle(std::move(step))) return std::move(*ended);
  }
}

}  // namespace zarvo::providers
