// The event-stream parser on arbitrary bytes, in pieces: it never crashes,
// and neither the split of the bytes nor the way they are parsed (queued by
// `feed`, in place by `next_event`, handed to an open data line) changes the
// events or the failure.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/sse_reader.h"

namespace {

struct Parsed {
  std::vector<zarvo::net::SseMessage> events;
  std::optional<zarvo::net::SseErrorKind> failure;
};

Parsed fed(std::string_view bytes, std::size_t piece) {
  zarvo::net::SseParser parser;
  Parsed out;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    parser.feed(bytes.substr(at, piece));
    while (auto message = parser.take()) out.events.push_back(std::move(*message));
  }
  out.failure = parser.failure();
  return out;
}

// As the reader does: each piece is first offered to an open data line, and
// what that leaves is parsed in place (with `absorb` off, only the latter).
Parsed in_place(std::string_view bytes, std::size_t piece, bool absorb) {
  zarvo::net::SseParser parser;
  Parsed out;
  zarvo::net::SseMessage message;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    auto part = bytes.substr(at, piece);
    if (absorb) part.remove_prefix(parser.absorb_open_line(part));
    parser.start(part);
    while (parser.next_event(message)) out.events.push_back(message);
  }
  out.failure = parser.failure();
  return out;
}

void same_or_abort(const Parsed& a, const Parsed& b) {
  if (a.failure != b.failure || a.events.size() != b.events.size()) std::abort();
  for (std::size_t i = 0; i < a.events.size(); ++i) {
    if (a.events[i].event != b.events[i].event || a.events[i].data != b.events[i].data ||
        a.events[i].id != b.events[i].id) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t piece = 1 + data[0] % 17;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto whole = fed(bytes, bytes.size() + 1);
  same_or_abort(whole, fed(bytes, piece));
  same_or_abort(whole, in_place(bytes, piece, false));
  same_or_abort(whole, in_place(bytes, piece, true));
  same_or_abort(whole, in_place(bytes, bytes.size() + 1, false));
  return 0;
}
