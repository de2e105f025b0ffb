#pragma once
// The token-stream path: the page hands each piece of a streamed answer over
// and gets back the HTML that piece completed. Without a stream id the
// streamer of the calling thread serves; with one, the streamer of that
// stream, so two answers streamed at once never mix.
#include <optional>
#include <string>
#include <string_view>

namespace zarvo::commands::renderer {

inline constexpr std::size_t MAX_STREAM_ID_BYTES = 256;
// Streams whose flush never came are dropped, oldest first, beyond this many.
inline constexpr std::size_t MAX_KEYED_STREAMS = 256;

std::string stream_token_html(std::string_view token, const std::optional<std::string>& stream_id = std::nullopt);
// Ends the stream: its streamer's held text as HTML; a keyed stream is then
// forgotten.
std::string flush_thread_streamer(const std::optional<std::string>& stream_id = std::nullopt);

}  // namespace zarvo::commands::renderer
