#pragma once
// A server spoken to over a child process's standard input and output, one
// JSON-RPC message per line. The child runs without a shell in a process
// group of its own; closing the transport sends that group SIGTERM and, when
// it lingers, SIGKILL. Messages go out through a writer thread of the
// transport's own, so a server that stops reading never blocks the caller,
// and closing never waits for a write.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "mcp/jsonrpc_session.h"
#include "mcp/mcp_transport.h"

namespace zarvo::mcp {

struct StdioCommand {
  std::string program;  // a full path: nothing is looked up
  std::vector<std::string> args;
  // Set on top of the inherited environment; a later pair replaces an earlier one.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> cwd;
};

// One line from the server is cut off (and the transport closed) past this size.
inline constexpr std::size_t kMaxStdioLine = kMaxPeerMessageBytes;
// Bytes waiting for a server that does not read; a send beyond them fails.
inline constexpr std::size_t kMaxStdioQueued = 64 * 1024 * 1024;

// Cuts the server's output into lines (a trailing CR dropped, empty lines
// skipped). What it holds was searched already and holds no line end: only
// a new piece is, or a long line would be searched again from its start with
// each piece.
class LineSplitter {
 public:
  template <class OnLine>
  void feed(std::string_view piece, OnLine&& on_line) {
    std::size_t from = buffer_.size();
    buffer_.append(piece);
    std::size_t start = 0;
    while (true) {
      const auto nl = buffer_.find('\n', from);
      searched_bytes_ += (nl == std::string::npos ? buffer_.size() : nl + 1) - from;
      if (nl == std::string::npos) break;
      std::string line = buffer_.substr(start, nl - start);
      start = from = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) on_line(std::move(line));
    }
    buffer_.erase(0, start);
  }
  // The start of a line still waiting for its end.
  std::size_t pending() const { return buffer_.size(); }
  // Bytes looked at for line ends so far.
  std::size_t searched_bytes() const { return searched_bytes_; }

 private:
  std::string buffer_;
  std::size_t searched_bytes_ = 0;
};

class StdioTransport : public McpTransport {
 public:
  using OnLine = std::function<void(std::string line)>;
  // `message_too_large`: the server's output ended here because one line of
  // it passed `kMaxStdioLine`.
  using OnClosed = std::function<void(std::string reason, bool message_too_large)>;

  // Starts the child; the reader begins delivering lines once `start_reading` runs.
  static std::expected<std::unique_ptr<StdioTransport>, std::string> spawn(const StdioCommand& command);
  ~StdioTransport() override;

  void start_reading(OnLine on_line, OnClosed on_closed);
  // Queues one line for the writer and returns at once: the caller's own
  // deadline (the request's time limit) covers the write. Fails when the
  // transport is closed, a write failed, or too much is waiting already.
  std::expected<void, std::string> send(std::string_view line);
  // Ends the child (group SIGTERM, then SIGKILL after `grace`) and waits for
  // the reader and the writer. Safe to call more than once.
  void close_within(std::chrono::milliseconds grace) override;
  int pid() const override { return pid_; }

 private:
  StdioTransport() = default;
  void read_loop();
  void write_loop();
  // Writes all of `data` to the server's input; false when the transport
  // stops first or the write fails (then `write_error_` says why).
  bool write_all(const std::string& data);

  std::atomic<int> pid_{-1};
  int stdin_fd_ = -1;   // the writer's alone once it runs (non-blocking)
  int stdout_fd_ = -1;
  // Readable once the server process has exited: a child of its own that
  // left its group may hold the output open, so the output's end alone never
  // tells (-1 where the kernel has none).
  int pid_fd_ = -1;
  int wake_read_fd_ = -1;   // wakes the writer out of its wait for the pipe
  int wake_write_fd_ = -1;
  std::mutex queue_mutex_;  // never held across a write
  std::condition_variable queue_wake_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  bool stopping_ = false;
  std::string write_error_;
  std::thread writer_;
  std::mutex close_mutex_;
  bool closed_ = false;
  std::atomic<bool> closing_{false};
  OnLine on_line_;
  OnClosed on_closed_;
  std::thread reader_;
};

}  // namespace zarvo::mcp
