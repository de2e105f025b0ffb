#pragma once
// The token-stream path: the page hands each piece of a streamed answer over
// and gets back the HTML that piece completed. Without a stream id the one
// stream of the calling window serves; with one, the stream of that id, so
// two answers streamed at once never mix. A piece may carry its place in the
// stream: pieces that arrive early wait for the ones before them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo::commands::renderer {

inline constexpr std::size_t MAX_STREAM_ID_BYTES = 256;
// Streams whose flush never came are dropped, oldest first, beyond this many.
inline constexpr std::size_t MAX_KEYED_STREAMS = 256;
// Pieces held for a missing earlier one, at most: beyond this the gap is
// given up and the held pieces render in their order.
inline constexpr std::size_t MAX_EARLY_TOKENS = 4096;
inline constexpr std::size_t MAX_EARLY_BYTES = 4 * 1024 * 1024;

struct TokenStreamCall {
  std::string window;  // label of the calling window
  std::optional<std::string> stream_id;
  // The piece's place in its stream, counted from 0; for a flush, the number
  // of pieces before it. Absent: arrival order.
  std::optional<std::uint64_t> sequence;
  // Which of the stream's answers the call belongs to, counted by the flushes
  // that came before it (see `in_arrival_order`); absent, the current one.
  std::optional<std::uint64_t> answer;
  // For a flush without a sequence: how many pieces came before it, which
  // it waits for before it ends the stream.
  std::optional<std::uint64_t> pieces_before;
};

// Gives a call its place as it arrives, before any call after it is handled:
// calls are then handled side by side, so arrival order is kept only by the
// place each took. A call without a sequence takes the next one of its
// answer; a flush ends the answer, and the calls after it belong to the next.
TokenStreamCall in_arrival_order(TokenStreamCall call, bool flush);

std::string stream_token_html(std::string_view token, const TokenStreamCall& call);
// Ends the stream: its held text as HTML, and the stream is forgotten. A flush
// whose pieces have not all arrived returns nothing; its HTML then follows
// the piece that completes the stream.
std::string flush_thread_streamer(const TokenStreamCall& call);

}  // namespace zarvo::commands::renderer
