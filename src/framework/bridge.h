#pragma once
// The headless JSON-lines bridge: the router served on standard input and
// output, one JSON object per line.
//   in:  {"id": <any>, "cmd": "<name>", "args": {...}, "window": "<label>"}
//   out: {"id": <same>, "ok": <result>} | {"id": <same>, "error": "<text>"}
//        {"event": "<name>", "payload": <json>}
// End of input waits for the calls in flight, then calls `quit`. The reader
// thread is stopped and joined when the bridge goes away, so it never posts to
// a loop that is being torn down.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "framework/application.h"

namespace zarvo::framework {

// One parsed input line, or the error answer for it.
struct BridgeRequest {
  json::Json id;
  Invocation call;
};
std::expected<BridgeRequest, std::string> parse_bridge_line(std::string_view line, json::Json& id_out);

std::string bridge_answer(const json::Json& id, const CommandResult& result);
std::string bridge_event(std::string_view event, std::string_view payload);

// An output line as pieces written one after another, without its line feed.
using BridgeLineWriter = std::function<void(std::span<const std::string_view> pieces)>;

// The longest input line read; a longer one is answered with an error and
// skipped up to its line end, never held whole.
inline constexpr std::size_t MAX_BRIDGE_LINE_BYTES = 64 * 1024 * 1024;

class Bridge {
 public:
  // `write_line` receives each output line; it is called from many threads,
  // one at a time. An event's payload is one of the pieces, as the emitter
  // holds it: a line of a hundred megabytes (a recording's bytes) is never
  // copied to be written.
  Bridge(Application& app, BridgeLineWriter write_line, std::size_t max_line_bytes = MAX_BRIDGE_LINE_BYTES);
  ~Bridge();

  // Reads lines from the file descriptor `fd` on a thread of its own until
  // end of input or until the bridge is destroyed.
  void start(int fd);
  // Handles one input line (posts it to the loop thread).
  void submit(std::string line);

 private:
  void write(std::string_view line);
  void write_event(std::string_view event, std::string_view payload);

  Application& app_;
  BridgeLineWriter write_line_;
  std::size_t max_line_bytes_;
  void read_lines(int fd);
  void refuse_long_line();
  void call_done();

  std::mutex write_mutex_;
  std::uint64_t listener_ = 0;
  std::mutex flight_mutex_;
  std::condition_variable flight_cv_;
  int in_flight_ = 0;
  bool stopping_ = false;
  int stop_pipe_[2] = {-1, -1};
  std::thread reader_;
};

}  // namespace zarvo::framework
