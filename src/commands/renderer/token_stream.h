#pragma once
// The token-stream path: the page hands each piece of a streamed answer over
// and gets back the HTML that piece completed. Without a stream id the one
// stream of the calling window serves; with one, the stream of that id, so
// two answers streamed at once never mix. A piece may carry its place in the
// stream: pieces that arrive early wait for the ones before them.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo::framework {
class AsyncRuntime;
}

namespace zarvo::commands::renderer {

inline constexpr std::size_t MAX_STREAM_ID_BYTES = 256;
// At most this many streams are kept, each with where its calls stand and
// what it holds. Beyond it the least recently used stream goes, one with no
// answer open first; the calls that still come for a dropped open answer are
// refused (STREAM_DROPPED, once) until its flush, and the next answer on that
// stream starts afresh.
inline constexpr std::size_t MAX_KEYED_STREAMS = 256;
// Dropped streams remembered for that refusal, at most.
inline constexpr std::size_t MAX_DROPPED_STREAMS = 1024;
inline constexpr std::string_view STREAM_DROPPED =
    "<p class=\"error\">Markdown stream dropped: more than 256 streams were left open, and this one was the least "
    "recently used</p>";
// Pieces held for a missing earlier one, at most: beyond this the gap is
// given up and the held pieces render in their order.
inline constexpr std::size_t MAX_EARLY_TOKENS = 4096;
inline constexpr std::size_t MAX_EARLY_BYTES = 4 * 1024 * 1024;

struct KeyedStream;  // one stream's arrivals, queue and streamer

struct TokenStreamCall {
  std::string window;  // label of the calling window
  std::optional<std::string> stream_id;
  // The piece's place in its stream, counted from 0; for a flush, the number
  // of pieces before it. Absent: arrival order.
  std::optional<std::uint64_t> sequence;
  // Which of the stream's answers the call belongs to, counted by the flushes
  // that came before it (see `in_arrival_order`).
  std::optional<std::uint64_t> answer{};
  // For a flush without a sequence: how many pieces came before it, which
  // it waits for before it ends the stream.
  std::optional<std::uint64_t> pieces_before{};
  // The stream the call took its place in; none before it took one, or when
  // it was refused.
  std::shared_ptr<KeyedStream> stream{};
  // Refused: its stream was dropped with its answer open; what it answers.
  std::optional<std::string_view> refusal{};
};

// Gives a call its place as it arrives, before any call after it is handled:
// a call without a sequence takes the next one of its answer; a flush ends
// the answer, and the calls after it belong to the next.
TokenStreamCall in_arrival_order(TokenStreamCall call, bool flush);

// Both handle the call on the calling thread, placing it first when it has
// no place yet.
std::string stream_token_html(std::string_view token, const TokenStreamCall& call);
// Ends the stream: its held text as HTML, and the stream starts afresh. A
// flush whose pieces have not all arrived returns nothing; its HTML then
// follows the piece that completes the stream.
std::string flush_thread_streamer(const TokenStreamCall& call);

// The commands' way: places the call as it arrives, then handles it on the
// runtime's workers behind the calls of its stream that came before it, one
// call of a stream at a time, and hands `answer` its HTML. `token` absent:
// a flush. A refused call is answered at once.
void queue_token_stream_call(framework::AsyncRuntime& runtime, TokenStreamCall call, std::optional<std::string> token,
                             std::move_only_function<void(std::string html)> answer);

}  // namespace zarvo::commands::renderer
