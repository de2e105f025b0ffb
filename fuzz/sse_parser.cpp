// The event-stream parser on arbitrary bytes, fed in pieces: it never
// crashes, and the split of the bytes does not change the events.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "net/sse_reader.h"

namespace {

std::vector<zarvo::net::SseMessage> events_of(std::string_view bytes, std::size_t piece) {
  zarvo::net::SseParser parser;
  std::vector<zarvo::net::SseMessage> out;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    parser.feed(bytes.substr(at, piece));
    while (auto message = parser.take()) out.push_back(std::move(*message));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t piece = 1 + data[0] % 17;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto whole = events_of(bytes, bytes.size() + 1);
  auto split = events_of(bytes, piece);
  if (whole.size() != split.size()) std::abort();
  for (std::size_t i = 0; i < whole.size(); ++i) {
    if (whole[i].event != split[i].event || whole[i].data != split[i].data || whole[i].id != split[i].id) {
      std::abort();
    }
  }
  return 0;
}
