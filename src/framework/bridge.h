#pragma once
// The headless JSON-lines bridge: the router served on standard input and
// output, one JSON object per line.
//   in:  {"id": <any>, "cmd": "<name>", "args": {...}, "window": "<label>"}
//   out: {"id": <same>, "ok": <result>} | {"id": <same>, "error": "<text>"}
//        {"event": "<name>", "payload": <json>}
// End of input waits for the calls in flight, then calls `quit`. The reader
// thread is stopped and joined when the bridge goes away, so it never posts to
// a loop that is being torn down.
// Output lines go through one bounded queue to one writer thread, in the order
// they were queued: an emitter never does I/O itself and waits for room only
// on the queue's own condition.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <functional>
#include <memory>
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

// The longest input line read; a longer one is answered with an error and
// skipped up to its line end, never held whole.
inline constexpr std::size_t MAX_BRIDGE_LINE_BYTES = 64 * 1024 * 1024;

// The calls read and not yet answered, at most, and their lines' bytes: past
// either the reader waits until some are answered, so that a page that writes
// calls without reading the answers is held up by its own pipe rather than
// grow our memory (one call is always let in, however long its line).
inline constexpr int MAX_BRIDGE_CALLS_IN_FLIGHT = 1024;
inline constexpr std::size_t MAX_BRIDGE_BYTES_IN_FLIGHT = 4 * MAX_BRIDGE_LINE_BYTES;

// The output queued and not yet written, at most (a line longer than this
// still goes, alone).
inline constexpr std::size_t MAX_BRIDGE_OUTPUT_BYTES = 256 * 1024 * 1024;
// Once the program is ending: how long the consumer may take no line before it
// counts as stalled, and how long the last lines get to go out.
inline constexpr std::chrono::milliseconds BRIDGE_OUTPUT_GRACE{3000};
// The program's exit status when its input failed (a read or a wait on it
// gave an error) rather than ended: the calls in flight are still answered,
// as at the input's end, and then the program ends without the page's quit.
inline constexpr int BRIDGE_INPUT_FAILED_EXIT_CODE = 1;

// Writes whole output lines, one or more, given as pieces to be written one
// after another (each line ends with a piece of its own, its line feed);
// false once the output is gone.
using BridgeLineWriter = std::function<bool(std::span<const std::string_view> pieces)>;

// An event payload at least this long is written from the emitter's own
// bytes, the emitter waiting until it is out, instead of being copied into the
// queue: a line of a hundred megabytes (a recording's bytes) costs its payload
// once.
inline constexpr std::size_t BRIDGE_BORROWED_PAYLOAD_BYTES = 1024 * 1024;

class Bridge {
 public:
  // `write_lines` receives the output lines, as many as are queued, on the
  // bridge's writer thread (which has SIGPIPE blocked), and returns false once
  // the output is gone (a consumer that closed its end): the lines after that
  // are dropped. When the consumer stops reading, the writer can stay blocked
  // in it past the bridge's end, so it must not use what the bridge's owner
  // frees (the owner ends the process when `finish_output` fails).
  Bridge(Application& app, BridgeLineWriter write_lines,
         std::size_t max_line_bytes = MAX_BRIDGE_LINE_BYTES, std::size_t max_output_bytes = MAX_BRIDGE_OUTPUT_BYTES);
  ~Bridge();

  // Reads lines from the file descriptor `fd` on a thread of its own until
  // end of input or until the bridge is destroyed.
  void start(int fd);
  // Handles one input line (posts it to the loop thread).
  void submit(std::string line);

  // The program is ending (end of input does this too): from now on an
  // emitter waits for room only while the consumer keeps taking lines; once it
  // has taken none for the grace, the output counts as stalled and further
  // lines are dropped.
  void close_output();
  // Closes the output and waits, at most `grace`, until every line queued so
  // far is written or dropped; false when the consumer did not take them.
  bool finish_output(std::chrono::milliseconds grace = BRIDGE_OUTPUT_GRACE);
  // Runs `hook` once the input has ended, before the calls in flight are
  // waited for: what waits on an outsider (a tool call to a server that went
  // silent) can be ended then, rather than hold up the exit. Set before `start`.
  void on_input_end(std::function<void()> hook) { input_end_ = std::move(hook); }

 private:
  struct Output;
  void write(std::string line);
  void write_answer(const json::Json& id, CommandResult result);
  void write_event(std::string_view event, std::string_view payload);

  Application& app_;
  std::size_t max_line_bytes_;
  void read_lines(int fd);
  // Waits until a call of `bytes` may be read (false: the bridge is going
  // away). Input that ends meanwhile closes the output, as its end does.
  bool wait_for_room(int fd, std::size_t bytes);
  void refuse_long_line();
  void call_done(std::size_t bytes);

  std::function<void()> input_end_;
  // Shared with the writer thread, which may outlive the bridge (see above).
  std::shared_ptr<Output> output_;
  std::thread writer_;
  std::uint64_t listener_ = 0;
  std::mutex flight_mutex_;
  std::condition_variable flight_cv_;
  int in_flight_ = 0;
  std::size_t bytes_in_flight_ = 0;
  bool stopping_ = false;
  int stop_pipe_[2] = {-1, -1};
  std::thread reader_;
};

}  // namespace zarvo::framework
